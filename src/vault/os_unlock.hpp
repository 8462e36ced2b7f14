// OS unlock, the vault's side: the master key sealed under a key-encryption key that the caller
// keeps in the system's credential store, as one live "os_credential" envelope.
#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::vault {

// Seals the master key under `kek`; the new envelope replaces any live "os_credential" one (whose
// sealed key is destroyed). Checks no passphrase: the caller has done so.
VaultResult<void> enable_os_unlock(UnlockedVault& vault, const Key32& kek);

// Retires every live "os_credential" envelope (destroying its sealed key); succeeds, and records
// the event, also when none was live.
VaultResult<void> disable_os_unlock(UnlockedVault& vault);

}  // namespace qf::vault
