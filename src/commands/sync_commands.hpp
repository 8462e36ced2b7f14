// The synchronisation commands: the status, one run, turning synchronisation on for a folder and
// off again, and the open conflicts with their resolution. The four about the set-up answer with
// the status read right after their own change, under the same hold of the vault.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/app/state.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::commands {

// The status tells what the last run refused, as the application's state holds it: read from its
// slot before the vault is taken, and written there by sync_now once the vault is let go.
VaultResult<SyncStatus> sync_status(AppState& state);
VaultResult<SyncStatus> sync_now(AppState& state);
VaultResult<SyncStatus> sync_configure_local(AppState& state, const std::string& target);
VaultResult<SyncStatus> sync_disable(AppState& state);
VaultResult<std::vector<ConflictView>> conflicts_list(vault::UnlockedVault& open);
VaultResult<void> conflict_resolve(vault::UnlockedVault& open, const std::string& conflict_id,
                                   const std::string& resolution);
VaultResult<SecretString> conflict_reveal(vault::UnlockedVault& open, const std::string& conflict_id,
                                                const std::string& side, const std::string& field_id);

}  // namespace qf::commands
