#include "src/sync/record_rows.hpp"

#include <string>

#include "src/database/database.hpp"
#include "src/records/index_refresh.hpp"
#include "src/records/moved_record.hpp"
#include "src/records/store.hpp"
#include "src/rows/table_dump.hpp"

namespace qf::sync {

namespace {

VaultError invalid() { return VaultError(ErrorCode::SyncSignatureInvalid); }

}  // namespace

VaultResult<std::optional<RecordPayload>> load_record_payload(vault::UnlockedVault& open, std::string_view record_id) {
    auto& db = open.conn;
    auto row = records::select_record_row(db, open.vault_id, record_id);
    if (!row) return tl::unexpected(row.error());
    auto record_rows = rows::dump_rows(*row);
    if (!record_rows) return tl::unexpected(record_rows.error());
    if (record_rows->empty()) return std::optional<RecordPayload>{};

    RecordPayload payload;
    payload.record = std::move(record_rows->front());
    auto fields = records::select_field_rows(db, record_id);
    if (!fields) return tl::unexpected(fields.error());
    auto field_rows = rows::dump_rows(*fields);
    if (!field_rows) return tl::unexpected(field_rows.error());
    payload.fields = std::move(*field_rows);
    auto tags = records::linked_tag_ids(db, record_id);
    if (!tags) return tl::unexpected(tags.error());
    payload.tag_ids = std::move(*tags);
    if (const std::string* folder_id = rows::text_of(payload.record, "folder_id")) {
        auto name = records::folder_name_enc(db, open.vault_id, *folder_id);
        if (!name) return tl::unexpected(name.error());
        if (*name) payload.folder = PayloadFolder{*folder_id, std::move(**name)};
    }
    return std::optional<RecordPayload>(std::move(payload));
}

VaultResult<void> apply_remote_record(vault::UnlockedVault& open, const RecordPayload& payload,
                                      std::optional<std::string_view> expected_record_id) {
    const std::string* found = rows::text_of(payload.record, "id");
    if (found == nullptr) return tl::unexpected(invalid());
    const std::string id = *found;
    if (expected_record_id && *expected_record_id != id) return tl::unexpected(invalid());

    std::optional<records::MovedFolder> folder;
    if (payload.folder) folder = records::MovedFolder{payload.folder->id, payload.folder->name_enc};
    const records::MovedRecord moved{id, payload.record, payload.fields, payload.tag_ids, folder};
    if (auto written = records::write_moved_record(open, moved, records::MovedFrom::Device); !written)
        return written;
    return records::refresh_index_entry(open, id);
}

}  // namespace qf::sync
