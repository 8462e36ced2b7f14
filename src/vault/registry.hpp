// The registry of known vaults: "vault-registry.json" in the application data directory, listing
// each vault the program created, opened, restored or joined. It holds no secret.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/views.hpp"
#include "base/error.hpp"

namespace qf {

// One entry {vaultId, path, createdAt, lastOpenedAt}: the same type the command interface shows.
using KnownVault = KnownVaultView;

namespace vault::registry {

inline constexpr std::string_view file_name = "vault-registry.json";

// The entries in file order; no file gives an empty list. A file that does not read as a registry
// is "VAULT_CORRUPT" ("vault registry parse: ..."); read failures are converted as I/O errors.
VaultResult<std::vector<KnownVault>> list(const std::filesystem::path& app_data_dir);

// Records a vault: updates the lastOpenedAt of the entry with the same id and the same folder (copies
// of one vault in two folders are two entries) or appends one, then
// writes the whole registry anew (temporary file, fsync, rename), owner-only. A registry that
// cannot be read is moved aside under a "vault-registry.json.damaged-..." name, never overwritten,
// so no entry it held is lost.
VaultResult<void> upsert(const std::filesystem::path& app_data_dir, std::string_view vault_id,
                         const std::filesystem::path& vault_dir);

}  // namespace vault::registry
}  // namespace qf
