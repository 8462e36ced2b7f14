// The vault lifecycle as the interface drives it: status, selection, creation, unlock, lock, and
// OS unlock through the system's credential store.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "contracts/arguments.hpp"
#include "contracts/views.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "src/app/app.hpp"
#include "src/vault/vault.hpp"

namespace qf::commands {

// The registry's list in file order and the status; selects the registry's first vault when nothing
// is selected yet.
VaultResult<std::pair<std::vector<KnownVault>, VaultStatus>> vault_bootstrap(AppState& state);
VaultResult<VaultStatus> vault_status(AppState& state);
// Locks an open vault and selects the directory, which must hold "vault.db" (else "NO_VAULT").
VaultResult<VaultStatus> vault_select(AppState& state, const std::string& path);
// Locks an open vault, then creates "vault-XXXXXXXX" under parentDir or the data directory's
// "vaults", registers, selects and opens it.
VaultResult<VaultStatus> vault_create(AppState& state, const CreateVaultRequest& request);
// Opens the selected vault with its passphrase and registers it.
VaultResult<VaultStatus> vault_unlock(AppState& state, const UnlockRequest& request);
VaultResult<VaultStatus> vault_lock(AppState& state);
// Opens the selected vault with the key-encryption key kept in the credential store.
VaultResult<VaultStatus> os_unlock_try(AppState& state);
// Confirms the passphrase, stores a fresh key in the credential store and seals the master key
// under it.
VaultResult<void> os_unlock_enable(vault::UnlockedVault& open, const SecretString& passphrase);
// Deletes the stored key (whatever the outcome) and retires the vault's OS-unlock envelope.
VaultResult<void> os_unlock_disable(vault::UnlockedVault& open);

}  // namespace qf::commands
