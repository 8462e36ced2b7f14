// Where the vault synchronises to, and how it stands: the folder switched on and off, and the
// status every synchronisation command answers with. The configuration is the one row of
// sync_journal; the run reads it to find its folder and writes its outcome into it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/sync/last_run.hpp"
#include "src/vault/vault.hpp"

namespace qf::sync {

// The only adapter there is.
inline constexpr std::string_view kLocalFolderAdapter = "local_folder";

struct AdapterChoice {
    std::string adapter;
    std::string target;
};

// The configured adapter and target; nothing when synchronisation is off.
VaultResult<std::optional<AdapterChoice>> current_adapter(vault::UnlockedVault& open);

// Creates the folder with its missing parents (new ones owner-only), replaces the configuration by
// one for that folder, turns the vault's flag on, queues every record and audits "sync_enabled".
// Moving to another folder forgets what was seen of the old one (every remote revision back to 0),
// so that the new folder's objects are all fetched; the same folder again keeps them.
VaultResult<void> configure_local_folder(vault::UnlockedVault& open, std::string_view target);

// Removes the configuration, turns the flag off and audits "sync_disabled"; the queue and the
// conflicts stay.
VaultResult<void> disable_sync(vault::UnlockedVault& open);

// Whether a run has ended well since synchronisation was switched on for this folder. Until then
// the objects the folder holds under this device's identity are taken in like any device's: they
// were written before (by this vault before it was restored from a backup, or before sync was
// switched off and on again), and this vault may not hold all they carry.
VaultResult<bool> synced_since_configured(vault::UnlockedVault& open);

// What the last successful run remembered of the folder's hints (src/sync/hints.hpp), as stored;
// '{}' when nothing is, or synchronisation is off.
VaultResult<std::string> remembered_hints(vault::UnlockedVault& open);

// Whether synchronisation is configured and where to, its last outcome, the records waiting to be
// pushed, the open conflicts, and what `last_run` (the application's record of this device's last
// run) tells of the objects refused. Changes nothing.
VaultResult<SyncStatus> status(vault::UnlockedVault& open, const LastRun& last_run = {});

}  // namespace qf::sync
