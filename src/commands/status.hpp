// What several commands share on the application state: the vault status the interface switches
// screens on, the internal lock, and putting a newly opened vault into its slot.
#pragma once

#include <filesystem>

#include "contracts/views.hpp"
#include "base/error.hpp"
#include "src/app/app.hpp"
#include "src/vault/vault.hpp"

namespace qf::commands {

// Whether the directory holds "vault.db"; a failed query of the file's metadata counts as absence.
bool holds_vault_file(const std::filesystem::path& dir);

// "unlocked" with the open vault's figures, "locked" for a selected directory that holds
// "vault.db", "none" otherwise. Changes nothing.
VaultResult<VaultStatus> status_for(AppState& state);

// Takes the open vault out of its slot, takes the remembered copy off the clipboard when the
// clipboard still holds it, and locks the vault (the lock is recorded). Without an open vault it does
// nothing. The vault has left the slot even when recording the lock fails.
VaultResult<void> lock_internal(AppState& state);

// Puts a newly opened vault into the slot. A vault another command put there in the meantime is
// locked as the internal lock does (its lock recorded, the remembered copy taken off the
// clipboard), never just dropped; its lock's failure is not the caller's: the new vault is open.
void install_open_vault(AppState& state, vault::UnlockedVault opened);

}  // namespace qf::commands
