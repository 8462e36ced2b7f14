// Locking an open vault: the lock is recorded, then the vault is released (connection closed,
// every key wiped) on every path, also when recording fails.
#pragma once

#include "base/error.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::vault {

VaultResult<void> lock(UnlockedVault vault);

}  // namespace qf::vault
