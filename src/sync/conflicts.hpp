// Conflicts between this device's version of a record and another device's: recorded by the run,
// listed with both sides' titles, and resolved by the user's choice. Both sides stay sealed under
// the sync key at rest. Also the deletion of a record that another device deleted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/records/records.hpp"
#include "src/sync/remote_object.hpp"
#include "src/sync/items.hpp"
#include "src/vault/vault.hpp"

namespace qf::sync {

inline constexpr std::string_view kKeepLocal = "keep_local";
inline constexpr std::string_view kKeepRemote = "keep_remote";
inline constexpr std::string_view kKeepBoth = "keep_both";

// How many conflicts of the vault are still open (not resolved).
VaultResult<std::uint32_t> count_open_conflicts(database::Connection& db, std::string_view vault_id);

// The open conflicts of the vault, newest first. A side that does not open shows no title and no
// time. Each side's field list holds the fields the other side has no equal of (same type, label,
// sensitivity and value), in that side's order; a sensitive field comes without its value. The
// lists stay empty unless both sides open (a deletion has no fields to compare).
VaultResult<std::vector<ConflictView>> list_conflicts(vault::UnlockedVault& open);

// Resolves one open conflict so that every device ends with the same record:
//   keep_local   this device's version is pushed again above the other's (a record deleted here
//                queues its deletion instead);
//   keep_remote  the other device's version (or deletion) is written here and pushed again, so that
//                a device that meanwhile took this device's version takes it back;
//   keep_both    this device's version stays under the conflict's own record id and the other's
//                becomes a new record titled "... (copy) (conflict copy)"; both are pushed.
// Unknown, another vault's or already resolved: RECORD_NOT_FOUND. Any other resolution:
// INVALID_INPUT "unknown resolution: {text}". A remote side that does not open, or names another
// record: SYNC_SIGNATURE_INVALID, nothing written. The resolution is audited ("conflict_resolved")
// together with marking the conflict resolved, then the index is rebuilt and the files of a record
// it deleted are removed (one that cannot be: reported, the resolution stands).
VaultResult<void> resolve_conflict(vault::UnlockedVault& open, std::string_view conflict_id,
                                   std::string_view resolution);

inline constexpr std::string_view kLocalSide = "local";
inline constexpr std::string_view kRemoteSide = "remote";

// One field's value on one side ("local" or "remote") of an open conflict, the field named by its id
// as the conflict list gives it: gated and audited as a reveal of the record's own field. Unknown,
// another vault's or already resolved conflict, or no such field on that side (a deletion has none):
// RECORD_NOT_FOUND; any other side: INVALID_INPUT "unknown side: {text}"; a side that does not open:
// SYNC_SIGNATURE_INVALID; a field that does not open: RECORD_DECRYPT_FAILED.
VaultResult<SecretString> reveal_conflict_field(vault::UnlockedVault& open, std::string_view conflict_id,
                                                std::string_view side, std::string_view field_id);

// The record deleted because another device deleted it (records::delete_by_tombstone): with `item`,
// its new synchronisation row is written in the same transaction as the deletion; a caller inside its own
// transaction passes `files_after_commit` and removes the files (records::remove_attachment_files) once it
// committed, passing over what cannot be removed.
VaultResult<void> apply_remote_tombstone(vault::UnlockedVault& open, std::string_view record_id,
                                         std::optional<records::TombstoneRow> item = std::nullopt,
                                         std::vector<std::string>* files_after_commit = nullptr);

// Records a conflict between the local state of the record (its row, or its deletion) and the
// pulled object, whose payload hash must match (SYNC_SIGNATURE_INVALID otherwise): the conflict row
// and the record's remote revision and conflict id in one transaction. The record stays waiting, so
// the same run still pushes it.
VaultResult<void> record_conflict(vault::UnlockedVault& open, std::string_view pseudonym,
                                  const RemoteObject& object, const records::SyncItem& item,
                                  const std::optional<RecordPayload>& local);

}  // namespace qf::sync
