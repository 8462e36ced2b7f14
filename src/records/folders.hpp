// Folders: named nodes of a tree that records sit in (at most one each). Names are sealed under the
// "record_metadata" domain key; no change here is audited or queued for synchronisation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/views.hpp"
#include "base/error.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::records {

// The parent is guarded only by the schema's foreign key: one that names no folder fails
// ("INTERNAL", "database: FOREIGN KEY constraint failed").
VaultResult<FolderView> create_folder(vault::UnlockedVault& vault, std::string_view name,
                                      const std::optional<std::string>& parent_folder_id,
                                      const std::optional<std::string>& icon);

// The search index keeps the former name until the next full build or refresh of a record.
VaultResult<void> rename_folder(vault::UnlockedVault& vault, std::string_view folder_id, std::string_view name);

// Its records fall out of every folder and its child folders become top-level ones; the index is
// rebuilt.
VaultResult<void> delete_folder(vault::UnlockedVault& vault, std::string_view folder_id);

// By sort order, then creation time; `recordCount` counts the folder's records not in the trash.
// A name that does not open fails the whole list ("RECORD_DECRYPT_FAILED").
VaultResult<std::vector<FolderView>> list_folders(vault::UnlockedVault& vault);

}  // namespace qf::records
