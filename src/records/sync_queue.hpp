// The synchronisation queue: one sync_items row per record of the vault, with the revision this
// device holds, the revision it last pushed or pulled, and what waits to be pushed. The record
// writes queue what they change in their own transaction; the synchronisation run and the conflict
// resolutions read and settle the rows through the same functions. The only module with SQL on it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "src/database/database.hpp"

namespace qf::records {

// The four states of a row, exactly as stored.
inline constexpr std::string_view kSyncPending = "pending";
inline constexpr std::string_view kSyncTombstonePending = "tombstone_pending";
inline constexpr std::string_view kSyncSynced = "synced";
inline constexpr std::string_view kSyncTombstone = "tombstone";

struct SyncItem {
    std::string object_id;
    std::int64_t local_revision = 0;
    std::int64_t remote_revision = 0;
    std::string sync_status;
    std::optional<std::string> conflict_id;

    bool waiting() const noexcept { return sync_status == kSyncPending || sync_status == kSyncTombstonePending; }
};

// The record's row; nothing when it has none.
VaultResult<std::optional<SyncItem>> read_sync_item(database::Connection& db, std::string_view vault_id,
                                                    std::string_view record_id);

// The remote revision of every record's row, by record id: what a run compares each object
// folder's newest revision with, read at once.
VaultResult<std::map<std::string, std::int64_t, std::less<>>> remote_revisions(database::Connection& db,
                                                                               std::string_view vault_id);

// How many rows hold a remote revision: records this device took from or gave to the folder.
VaultResult<std::uint32_t> count_exchanged_items(database::Connection& db, std::string_view vault_id);

// Every row waiting to be pushed, in table order.
VaultResult<std::vector<SyncItem>> waiting_items(database::Connection& db, std::string_view vault_id);

// How many rows wait to be pushed.
VaultResult<std::uint32_t> count_waiting_items(database::Connection& db, std::string_view vault_id);

// The record's row 'pending' at `local_revision`, keeping an existing row's id and conflict.
VaultResult<void> queue_record_sync(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                    std::int64_t local_revision);

// Every record of the vault queued at once (archived and trashed ones too): a new row 'pending' at
// the record's revision, an existing row set 'pending' with its revisions and conflict left as
// they are. Rows of records deleted here (tombstones) are not touched.
VaultResult<void> queue_all_records_sync(database::Connection& db, std::string_view vault_id);

// Marks the record as deleted ('tombstone_pending', local revision = last revision + 1), keeping
// the id of an existing row. Runs inside the caller's transaction.
VaultResult<void> write_tombstone(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                  std::int64_t last_revision);

// Creates or updates the record's row with both revisions, the status and now as its last
// synchronisation; an existing row keeps its id and its conflict.
VaultResult<void> upsert_sync_item(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                   std::int64_t local_revision, std::int64_t remote_revision,
                                   std::string_view status);

// The row's status and local revision set after a resolution, its conflict cleared; a record
// without a row gets one (remote revision 0).
VaultResult<void> settle_sync_item(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                   std::int64_t local_revision, std::string_view status);

// The record's row names the conflict that `remote_revision` of another device opened.
VaultResult<void> mark_sync_conflict(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                     std::int64_t remote_revision, std::string_view conflict_id);

// Every row forgets what it last exchanged (remote revision 0), as for a folder never used before.
VaultResult<void> forget_remote_revisions(database::Connection& db, std::string_view vault_id);

}  // namespace qf::records
