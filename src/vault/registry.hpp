// The registry of known vaults: "vault-registry.json" in the application data directory, listing
// each vault the program created, opened, restored or joined. It holds no secret and no name: a
// vault's name is sealed inside it, readable only once it is open.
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
// Keys an entry does not have are skipped.
VaultResult<std::vector<KnownVault>> list(const std::filesystem::path& app_data_dir);

// Records a vault: updates the lastOpenedAt of the entry with the same id and the same folder (copies
// of one vault in two folders are two entries) or appends one, then writes the whole registry anew
// (temporary file, fsync, rename), owner-only, with the four keys of an entry and nothing else. A
// registry that cannot be read is moved aside under a "vault-registry.json.damaged-..." name, never
// overwritten, so no entry it held is lost.
VaultResult<void> upsert(const std::filesystem::path& app_data_dir, std::string_view vault_id,
                         const std::filesystem::path& vault_dir);

// Writes an existing registry anew with only the keys of an entry, so that what earlier versions
// kept beside them (the vaults' names) leaves the disk. No registry, one already in that form, or
// one that cannot be read, is left as it is (the next upsert sets a damaged one aside).
VaultResult<void> rewrite(const std::filesystem::path& app_data_dir);

}  // namespace vault::registry
}  // namespace qf
