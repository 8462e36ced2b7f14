// Tags: flat labels, any number per record. Names are sealed under the "record_metadata" domain
// key; no change here is audited or queued for synchronisation.
#pragma once

#include <string_view>
#include <vector>

#include "contracts/views.hpp"
#include "base/error.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::records {

VaultResult<TagView> create_tag(vault::UnlockedVault& vault, std::string_view name);

// The same check as creating (1-60 characters once trimmed); then the index is rebuilt, since every
// record carrying the tag is found by its name. "RECORD_NOT_FOUND" for an id the vault does not have.
VaultResult<void> rename_tag(vault::UnlockedVault& vault, std::string_view tag_id, std::string_view name);

// The tag leaves every record; the index is rebuilt.
VaultResult<void> delete_tag(vault::UnlockedVault& vault, std::string_view tag_id);

// By creation time; `recordCount` counts every record carrying the tag, trashed and archived ones
// too. A name that does not open fails the whole list ("RECORD_DECRYPT_FAILED").
VaultResult<std::vector<TagView>> list_tags(vault::UnlockedVault& vault);

}  // namespace qf::records
