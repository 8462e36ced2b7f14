// The full build of a vault's search index from its database: one entry per record, with the
// decrypted title, field labels, non-sensitive values, folder, tag and attachment names as text.
// Sensitive values never enter it.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "src/database/database.hpp"
#include "src/error.hpp"
#include "src/search.hpp"
#include "src/vault/key_hierarchy.hpp"

namespace qf::records {

struct IndexDocs {
    // (summary with subtitle, search text not yet lower-cased), one per record.
    std::vector<std::pair<search::RecordSummary, std::string>> docs;
    // Records left out because their title would not open: the vault still opens, and the count
    // shows what is missing.
    std::size_t skipped = 0;
};

// Every record of the vault (archived and trashed ones too). Labels, values, names and record keys
// that do not open are left out of the text; a database failure fails the whole build.
VaultResult<IndexDocs> index_docs(database::Connection& db, const vault::VaultKeys& keys);

}  // namespace qf::records
