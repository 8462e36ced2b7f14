#include "src/commands/sync_commands.hpp"

#include "src/commands/frame.hpp"

#include "src/sync/sync.hpp"

namespace qf::commands {

namespace {

sync::LastRun last_run(AppState& state) {
    return state.last_sync_run.with([](const sync::LastRun& last) { return last; });
}

}  // namespace

VaultResult<SyncStatus> sync_status(AppState& state) {
    const sync::LastRun last = last_run(state);
    return with_open_vault(state, [&](vault::UnlockedVault& open) { return sync::status(open, last); });
}

VaultResult<SyncStatus> sync_now(AppState& state) {
    // A run that starts writes its outcome over the record; one that never starts leaves it.
    sync::LastRun last = last_run(state);
    bool held = false;
    auto status = with_open_vault(state, [&](vault::UnlockedVault& open) -> VaultResult<SyncStatus> {
        held = true;
        // The run's counts are not part of the answer; a run that took nothing in shows in lastError.
        if (auto run = sync::sync_now(open, last); !run) return tl::unexpected(run.error());
        return sync::status(open, last);
    });
    if (held) state.last_sync_run.replace(last);
    return status;
}

VaultResult<SyncStatus> sync_configure_local(AppState& state, const std::string& target) {
    const sync::LastRun last = last_run(state);
    return with_open_vault(state, [&](vault::UnlockedVault& open) -> VaultResult<SyncStatus> {
        if (auto r = sync::configure_local_folder(open, target); !r) return tl::unexpected(r.error());
        return sync::status(open, last);
    });
}

VaultResult<SyncStatus> sync_disable(AppState& state) {
    const sync::LastRun last = last_run(state);
    return with_open_vault(state, [&](vault::UnlockedVault& open) -> VaultResult<SyncStatus> {
        if (auto r = sync::disable_sync(open); !r) return tl::unexpected(r.error());
        return sync::status(open, last);
    });
}

}  // namespace qf::commands
