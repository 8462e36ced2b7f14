// Revisions: earlier states of a record's content, sealed under the "revisions" domain key, one
// row per revision number, each row chained to the record's previous row by a BLAKE3 hash.
//
// Row N holds the content the record had while its `revision` column was N. Creation writes row 1;
// an update writes the row of the revision it replaces (unless that row exists) before its own
// transaction, and prunes afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

#include "contracts/contract.hpp"
#include "contracts/views.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::records {

struct SnapshotField {
    std::string field_type{};
    std::string label{};
    SecretString value{};  // empty when the field had no value
    bool is_sensitive = false;
    std::int64_t sort_order = 0;
};

// A record's content at one revision: no field ids, attachments, archive or trash state, or times.
struct Snapshot {
    std::string title{};
    std::string record_type{};
    std::optional<std::string> folder_id{};
    bool favourite = false;
    std::vector<SnapshotField> fields{};  // in view order
    std::vector<std::string> tag_ids{};
};

}  // namespace qf::records

namespace qf::contracts {
template <>
inline constexpr auto contract<records::SnapshotField> =
    Contract{"SnapshotField",
             Unknown::Ignore,
             F("field_type", &records::SnapshotField::field_type),
             F("label", &records::SnapshotField::label),
             F("value", &records::SnapshotField::value),
             F("is_sensitive", &records::SnapshotField::is_sensitive),
             F("sort_order", &records::SnapshotField::sort_order)};
template <>
inline constexpr auto contract<records::Snapshot> = Contract{"Snapshot",
                                                             Unknown::Ignore,
                                                             F("title", &records::Snapshot::title),
                                                             F("record_type", &records::Snapshot::record_type),
                                                             F("folder_id", &records::Snapshot::folder_id),
                                                             F("favourite", &records::Snapshot::favourite),
                                                             F("fields", &records::Snapshot::fields),
                                                             F("tag_ids", &records::Snapshot::tag_ids)};
}  // namespace qf::contracts

namespace qf::records {

// The operation that wrote a revision row, stored as its text.
enum class ChangeType { Create, Update, RevisionRestore };
std::string_view change_type_text(ChangeType type) noexcept;

// Compact JSON, keys in the order "title", "record_type", "folder_id" (null when none), "favourite",
// "fields" (each "field_type", "label", "value", "is_sensitive", "sort_order"), "tag_ids". Holds
// sensitive values, hence the self-wiping text.
SecretString snapshot_to_json(const Snapshot& snapshot);
// Keys in any order, unknown keys skipped, every key but "folder_id" required, no key twice, nothing
// but white space after the object. The error is the reader's text.
tl::expected<Snapshot, std::string> snapshot_from_json(std::string_view text);

// ("vault", vault id), ("record", record id), ("snapshot", revision number in decimal).
Bytes snapshot_aad(std::string_view vault_id, std::string_view record_id, std::int64_t revision_number);

// The chain hash covers ("record"), ("rev", decimal), ("body", Base64 of snapshot_enc) and ("prev",
// the previous row's hash or "genesis"); the vault id is bound by the sealing only.
std::string revision_hash(std::string_view record_id, std::int64_t revision_number, ByteView snapshot_enc,
                          std::optional<std::string_view> previous_hash);

// Writes row `revision_number` of the record unless it exists.
VaultResult<void> write_revision(vault::UnlockedVault& vault, std::string_view record_id,
                                 std::int64_t revision_number, ChangeType change_type, const Snapshot& snapshot);
// The first row (number 1, a creation) of a new record, sealed and hashed but not yet written:
// made apart from the write, so that many records can be sealed at once beside a single writer.
// Touches nothing of the vault but its keys and identifiers.
struct SealedRevision {
    std::string id;
    Bytes snapshot_enc;
    std::string created_at;
    std::string hash;
};
VaultResult<SealedRevision> seal_first_revision(const vault::UnlockedVault& vault, std::string_view record_id,
                                                const Snapshot& snapshot, std::string_view created_at);
// Writes a first row sealed by seal_first_revision, for a record made in the current transaction,
// which has none yet: nothing to look up first.
VaultResult<void> write_first_revision(vault::UnlockedVault& vault, std::string_view record_id,
                                       const SealedRevision& revision);

// Keeps at most `revisionKeep` rows (the newest) and none older than `revisionDays`.
VaultResult<void> prune_revisions(vault::UnlockedVault& vault, std::string_view record_id);

// Newest first; an unknown record id gives an empty list.
VaultResult<std::vector<RevisionView>> list_revisions(vault::UnlockedVault& vault, std::string_view record_id);

// The stored snapshot of row `revision_number`: "RECORD_NOT_FOUND" (no such row),
// "RECORD_DECRYPT_FAILED" (it does not open), "VAULT_CORRUPT" ("snapshot decode").
VaultResult<Snapshot> read_revision(vault::UnlockedVault& vault, std::string_view record_id,
                                    std::int64_t revision_number);
// What row `revision_number` holds, as a record's detail shows it: a sensitive value withheld. A
// version's fields have no ids of their own, so each is named by its position in it ("0", "1", ...).
// Errors as read_revision's.
VaultResult<RevisionContentView> revision_content(vault::UnlockedVault& vault, std::string_view record_id,
                                                  std::int64_t revision_number);
// The position a field name of revision_content stands for, when it names one of `count` fields.
std::optional<std::size_t> revision_field_index(std::string_view field_id, std::size_t count);
// A snapshot sealed as row `revision_number` of the record stores it, wherever the bytes were read:
// "RECORD_DECRYPT_FAILED" (it does not open), "VAULT_CORRUPT" ("snapshot decode").
VaultResult<Snapshot> open_snapshot(vault::UnlockedVault& vault, std::string_view record_id,
                                    std::int64_t revision_number, ByteView snapshot_enc);

}  // namespace qf::records
