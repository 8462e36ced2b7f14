// The registry of known vaults: "vault-registry.json" in the application data directory, listing
// each vault the program created, opened, restored or joined, with the name it was given. It holds
// no secret.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/views.hpp"
#include "base/error.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf {

// One entry {vaultId, path, createdAt, lastOpenedAt, displayName}: the same type the command
// interface shows. The name is not secret (it is what the user typed to name the vault), and the
// list needs it while every vault is locked.
using KnownVault = KnownVaultView;

namespace vault::registry {

inline constexpr std::string_view file_name = "vault-registry.json";

// The entries in file order; no file gives an empty list. A file that does not read as a registry
// is "VAULT_CORRUPT" ("vault registry parse: ..."); read failures are converted as I/O errors. An
// entry recorded without a name is named by its folder.
VaultResult<std::vector<KnownVault>> list(const std::filesystem::path& app_data_dir);

// Records a vault: updates the lastOpenedAt of the entry with the same id and the same folder (copies
// of one vault in two folders are two entries) or appends one, then writes the whole registry anew
// (temporary file, fsync, rename), owner-only. A display name given replaces the one recorded; none
// keeps it. A registry that cannot be read is moved aside under a "vault-registry.json.damaged-..."
// name, never overwritten, so no entry it held is lost.
VaultResult<void> upsert(const std::filesystem::path& app_data_dir, std::string_view vault_id,
                         const std::filesystem::path& vault_dir, std::optional<std::string_view> display_name);

// Records an open vault in its folder with the display name it holds.
VaultResult<void> upsert_open(const std::filesystem::path& app_data_dir, UnlockedVault& open,
                              const std::filesystem::path& vault_dir);

}  // namespace vault::registry
}  // namespace qf
