// The synchronisation commands: the status, one run, turning synchronisation on for a folder and
// off again. Each answers with the status read right after its own change, under the same hold of
// the vault.
#pragma once

#include <string>

#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/app/app.hpp"

namespace qf::commands {

// The status tells what the last run refused, as the application's state holds it: read from its
// slot before the vault is taken, and written there by sync_now once the vault is let go.
VaultResult<SyncStatus> sync_status(AppState& state);
VaultResult<SyncStatus> sync_now(AppState& state);
VaultResult<SyncStatus> sync_configure_local(AppState& state, const std::string& target);
VaultResult<SyncStatus> sync_disable(AppState& state);

}  // namespace qf::commands
