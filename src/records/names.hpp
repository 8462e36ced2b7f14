// The sealed names of folders and tags: the name rule they share, the associated data that binds a
// name to its row, and the deletion both end with (the row goes, then the index is rebuilt).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::records {

enum class Grouping { Folder, Tag };

// ("vault", vault id), ("folder" or "tag", row id).
Bytes name_aad(std::string_view vault_id, Grouping kind, std::string_view id);

// The name without White_Space at either end, 1-120 (folder) or 1-60 (tag) characters;
// otherwise "INVALID_INPUT" ("folder name must be 1-120 characters", "tag name must be 1-60 characters").
VaultResult<std::string> checked_name(std::string_view name, Grouping kind);

// The name sealed under the "record_metadata" domain key for the row `id`.
VaultResult<Bytes> seal_name(const vault::UnlockedVault& vault, Grouping kind, std::string_view id,
                             std::string_view name);
// The opened name, or nothing when it does not open.
std::optional<std::string> open_name(const vault::UnlockedVault& vault, Grouping kind, std::string_view id,
                                     ByteView sealed);

// The name of one folder or tag of the vault; nothing when there is no such row or it does not open.
VaultResult<std::optional<std::string>> load_name(vault::UnlockedVault& vault, Grouping kind, std::string_view id);

// Seals the checked name afresh for the row and stores it; the name check comes first, so an invalid
// name wins over an unknown id. "RECORD_NOT_FOUND" when the vault has no such row.
VaultResult<void> rename_grouping(vault::UnlockedVault& vault, Grouping kind, std::string_view id, std::string_view name);

// Deletes the row (the schema clears or removes what refers to it), then rebuilds the vault's search
// index. "RECORD_NOT_FOUND" when the vault has no such row; a failed rebuild keeps the old index.
VaultResult<void> delete_grouping(vault::UnlockedVault& vault, Grouping kind, std::string_view id);

}  // namespace qf::records
