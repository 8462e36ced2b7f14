/*
 * Carries one record between the vault's rows and a payload. Both directions go through the
 * records module for the database work; this code shapes the payload and checks its id.
 */
#include "src/sync/record_rows.hpp"

#include <string>

#include "src/records/records.hpp"

namespace qf::sync {

namespace {

VaultError invalid() { return VaultError(ErrorCode::SyncSignatureInvalid); }

}  // namespace

VaultResult<std::optional<RecordPayload>> load_record_payload(vault::UnlockedVault& open, std::string_view record_id) {
    auto rows = records::read_leaving_record(open, record_id);
    if (!rows) return tl::unexpected(rows.error());
    // A missing record is a success holding nothing, so callers must test both the result and the
    // optional.
    if (!*rows) return std::optional<RecordPayload>{};
    RecordPayload payload{std::move((*rows)->record), std::move((*rows)->fields), std::move((*rows)->tag_ids), {}};
    if ((*rows)->folder) payload.folder = PayloadFolder{std::move((*rows)->folder->id), std::move((*rows)->folder->name_enc)};
    return std::optional<RecordPayload>(std::move(payload));
}

records::MovedRecord moved_rows(const RecordPayload& payload) {
    const std::string* id = rows::text_of(payload.record, "id");
    std::optional<records::MovedFolder> folder;
    if (payload.folder) folder = records::MovedFolder{payload.folder->id, payload.folder->name_enc};
    // The id views text inside the payload, so the payload must outlive the result.
    return records::MovedRecord{id != nullptr ? std::string_view(*id) : std::string_view(), payload.record,
                                payload.fields, payload.tag_ids, folder};
}

VaultResult<void> apply_remote_record(vault::UnlockedVault& open, const RecordPayload& payload,
                                      std::optional<std::string_view> expected_record_id) {
    const std::string* found = rows::text_of(payload.record, "id");
    if (found == nullptr) return tl::unexpected(invalid());
    const std::string id = *found;
    // Stops a payload of another record before any write; without an expected id, the payload's
    // own id decides which record is written.
    if (expected_record_id && *expected_record_id != id) return tl::unexpected(invalid());
    return records::take_device_version(open, moved_rows(payload));
}

}  // namespace qf::sync
