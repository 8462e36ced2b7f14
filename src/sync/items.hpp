// The synchronisation queue as the run and the conflict resolutions see it (the rows themselves are
// the records module's), and the objects this device refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "src/database/database.hpp"
#include "src/records/records.hpp"

namespace qf::sync {

using records::SyncItem;
inline constexpr std::string_view kPending = records::kSyncPending;
inline constexpr std::string_view kTombstonePending = records::kSyncTombstonePending;
inline constexpr std::string_view kSynced = records::kSyncSynced;
inline constexpr std::string_view kTombstone = records::kSyncTombstone;
using records::read_sync_item;
using records::settle_sync_item;
using records::upsert_sync_item;
using records::waiting_items;

// Records that the object (its folder's name and sequence number; 0 for a folder that could not be
// read) was refused. True the first time, false when it was refused before: only the first refusal
// is audited.
VaultResult<bool> note_refusal(database::Connection& db, std::string_view vault_id, std::string_view object_id,
                               std::int64_t seq);

// The object folders in which this device ever refused an object, each once.
VaultResult<std::vector<std::string>> refused_folders(database::Connection& db, std::string_view vault_id);

}  // namespace qf::sync
