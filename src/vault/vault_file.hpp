// The database file of a vault directory: where it lives, whether it is there, and opening an
// existing one at the current schema.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/database/database.hpp"
#include "base/error.hpp"

namespace qf::vault {

inline constexpr const char* database_file_name = "vault.db";
inline constexpr const char* blobs_dir_name = "blobs";

std::filesystem::path database_path(const std::filesystem::path& vault_dir);

// Whether the file system reports an entry for "vault.db" (a path that cannot be examined counts
// as absent).
bool database_exists(const std::filesystem::path& vault_dir);

// For a vault folder just made and filled (its rows committed): flushes the folder, so that the
// names of its database, log and "blobs" are on the disk, then the folder that holds it. Only then
// may the registry name it.
VaultResult<void> flush_new_vault(const std::filesystem::path& vault_dir);

// "NO_VAULT" when there is no "vault.db"; otherwise the connection, migrated to the current
// schema (the errors of opening and migrating are returned unchanged).
VaultResult<database::Connection> open_existing(const std::filesystem::path& vault_dir);

// The attachment id and ".qfb".
std::string blob_ref_for(std::string_view attachment_id);
// Whether a stored reference names a file directly inside "blobs": 36 hexadecimal digits or "-",
// then ".qfb".
bool is_valid_blob_ref(std::string_view blob_ref) noexcept;
// <vault dir>/blobs/<blob ref>; touches no file.
std::filesystem::path blob_path(const std::filesystem::path& vault_dir, std::string_view blob_ref);

// Removes what a write killed mid-way left in "blobs": temporary files (".<blob ref>.tmp-<uuid>"),
// never a blob itself. Returns how many went; a file that cannot be removed is left for next time.
std::size_t remove_leftover_blob_temps(const std::filesystem::path& vault_dir);

}  // namespace qf::vault
