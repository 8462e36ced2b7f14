#include "src/commands/sync_commands.hpp"

#include "src/sync/config.hpp"
#include "src/sync/conflicts.hpp"
#include "src/sync/run.hpp"

namespace qf::commands {

VaultResult<SyncStatus> sync_status(vault::UnlockedVault& open) { return sync::status(open); }

VaultResult<SyncStatus> sync_now(vault::UnlockedVault& open) {
    // The run's counts are not part of the answer; a run that took nothing in shows in lastError.
    if (auto run = sync::sync_now(open); !run) return tl::unexpected(run.error());
    return sync::status(open);
}

VaultResult<SyncStatus> sync_configure_local(vault::UnlockedVault& open, const std::string& target) {
    if (auto r = sync::configure_local_folder(open, target); !r) return tl::unexpected(r.error());
    return sync::status(open);
}

VaultResult<SyncStatus> sync_disable(vault::UnlockedVault& open) {
    if (auto r = sync::disable_sync(open); !r) return tl::unexpected(r.error());
    return sync::status(open);
}

VaultResult<std::vector<ConflictView>> conflicts_list(vault::UnlockedVault& open) {
    return sync::list_conflicts(open);
}

VaultResult<void> conflict_resolve(vault::UnlockedVault& open, const std::string& conflict_id,
                                   const std::string& resolution) {
    return sync::resolve_conflict(open, conflict_id, resolution);
}

}  // namespace qf::commands
