// The open vault's search index, which only this module writes: kept current (one record's entry
// after a change of that record, or the whole index anew) and read by the others through the
// functions below.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "src/records/index_build.hpp"
#include "src/search/search.hpp"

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

// The summaries the filter finds, ranked; borrowed from the index until it next changes.
std::vector<const search::RecordSummary*> indexed_summaries(const vault::UnlockedVault& vault,
                                                            const search::ListFilter& filter);

// One window of those summaries (search::window_of).
VaultResult<search::RecordWindow> indexed_window(const vault::UnlockedVault& vault, const search::ListFilter& filter,
                                                 const search::ListWindow& window);

// The record's index entry; nothing when the index has none (a record gone, or whose title does not
// open). Borrowed until the index next changes.
const search::Doc* indexed_entry(const vault::UnlockedVault& vault, std::string_view record_id);

}  // namespace qf::records
