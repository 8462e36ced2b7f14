// Keeping the open vault's search index current: one record's entry after a change of that record,
// or the whole index anew.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "src/records/index_build.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::records {

// The names of the open vault's folders and tags as the index shows them: nothing for one that is
// missing or does not open, as in a full build.
NameLookup folder_names(vault::UnlockedVault& vault);
NameLookup tag_names(vault::UnlockedVault& vault);

// Replaces the record's entry with the very entry a full build makes of it (tag names included, the
// same subtitle), or removes it when the record is gone, so that what a search finds does not
// depend on how an entry was last made. A title that does not open ("RECORD_DECRYPT_FAILED") or a
// database failure is returned, and the previous entry stays.
VaultResult<void> refresh_index_entry(vault::UnlockedVault& vault, std::string_view record_id);

// Builds the whole index anew and puts it in place; on failure the previous index stays in use.
VaultResult<void> rebuild_index(vault::UnlockedVault& vault);

}  // namespace qf::records
