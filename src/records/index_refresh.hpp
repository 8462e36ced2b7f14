// Keeping the open vault's search index current: one record's entry after a change of that record,
// or the whole index anew.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/error.hpp"
#include "src/search.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::records {

// The entry a full build makes of one record (summary with subtitle, text not yet lower-cased):
// the title, each field's label and non-sensitive value in the database's row order, the folder's
// name, the tag names, the live attachments' names; the subtitle is the first non-empty,
// non-sensitive "username" or "url" value. Nothing when the vault has no such record. A title, label
// or shown value that does not open fails ("RECORD_DECRYPT_FAILED"), as does a record key that does
// not open; folder, tag and attachment names that do not open are left out.
VaultResult<std::optional<std::pair<search::RecordSummary, std::string>>> index_entry(vault::UnlockedVault& vault,
                                                                                      std::string_view record_id);

// Replaces the record's entry with the one a full build would make of it, or removes it when the
// record is gone. On failure the previous entry stays.
VaultResult<void> refresh_index_entry(vault::UnlockedVault& vault, std::string_view record_id);

// Builds the whole index anew and puts it in place; on failure the previous index stays in use.
VaultResult<void> rebuild_index(vault::UnlockedVault& vault);

}  // namespace qf::records
