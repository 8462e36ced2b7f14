// The synchronisation commands: the status, one run, turning synchronisation on for a folder and
// off again, and the open conflicts with their resolution. The four about the set-up answer with
// the status read right after their own change, under the same hold of the vault.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::commands {

VaultResult<SyncStatus> sync_status(vault::UnlockedVault& open);
VaultResult<SyncStatus> sync_now(vault::UnlockedVault& open);
VaultResult<SyncStatus> sync_configure_local(vault::UnlockedVault& open, const std::string& target);
VaultResult<SyncStatus> sync_disable(vault::UnlockedVault& open);
VaultResult<std::vector<ConflictView>> conflicts_list(vault::UnlockedVault& open);
VaultResult<void> conflict_resolve(vault::UnlockedVault& open, const std::string& conflict_id,
                                   const std::string& resolution);

}  // namespace qf::commands
