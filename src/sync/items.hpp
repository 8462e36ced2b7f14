// The synchronisation queue as the run and the conflict resolutions see it: one sync_items row per
// record of the vault, with what this device last pushed or pulled of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "src/database/database.hpp"

namespace qf::sync {

// The four states of a row, exactly as stored.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kTombstonePending = "tombstone_pending";
inline constexpr std::string_view kSynced = "synced";
inline constexpr std::string_view kTombstone = "tombstone";

struct SyncItem {
    std::string object_id;
    std::int64_t local_revision = 0;
    std::int64_t remote_revision = 0;
    std::string sync_status;
    std::optional<std::string> conflict_id;

    bool waiting() const noexcept { return sync_status == kPending || sync_status == kTombstonePending; }
};

// The record's row; nothing when it has none.
VaultResult<std::optional<SyncItem>> read_sync_item(database::Connection& db, std::string_view vault_id,
                                                    std::string_view record_id);

// Every row waiting to be pushed, in table order.
VaultResult<std::vector<SyncItem>> waiting_items(database::Connection& db, std::string_view vault_id);

// Creates or updates the record's row with both revisions, the status and now as its last
// synchronisation; an existing row keeps its id and its conflict.
VaultResult<void> upsert_sync_item(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                   std::int64_t local_revision, std::int64_t remote_revision,
                                   std::string_view status);

// The row's status and local revision set after a resolution, its conflict cleared; a record
// without a row gets one (remote revision 0).
VaultResult<void> settle_sync_item(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                   std::int64_t local_revision, std::string_view status);

// Records that the object (its folder's name and sequence number; 0 for a folder that could not be
// read) was refused. True the first time, false when it was refused before: only the first refusal
// is audited.
VaultResult<bool> note_refusal(database::Connection& db, std::string_view vault_id, std::string_view object_id,
                               std::int64_t seq);

}  // namespace qf::sync
