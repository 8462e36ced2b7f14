// The full build of a vault's search index from its database: one entry per record, with the
// decrypted title, field labels, non-sensitive values, folder, tag and attachment names as text.
// Sensitive values never enter it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/database/database.hpp"
#include "base/error.hpp"
#include "src/records/views.hpp"
#include "src/search/search.hpp"
#include "src/vault/key_hierarchy.hpp"

namespace qf::records {

struct IndexDocs {
    // (summary with subtitle, search text not yet lower-cased), one per record.
    std::vector<std::pair<search::RecordSummary, std::string>> docs;
    // Records left out because their title would not open: the vault still opens, and the count
    // shows what is missing.
    std::size_t skipped = 0;
};

// A folder's or tag's name by its id, or nothing.
using NameLookup = std::function<std::optional<std::string>(std::string_view id)>;

// Makes the index entry of one record at a time, over statements prepared once, so that a full
// build and the refresh of a single entry give the same entry for the same record: the title, each
// field's label and non-sensitive value in the database's row order, the folder's name, the tag
// names in tag-id order and the live attachments' names; the subtitle is the first non-empty,
// non-sensitive value of a "username" or "url" field. Labels, values, names and record keys that do
// not open are left out. Borrows the connection and keys for its lifetime.
class EntryComposer {
public:
    static VaultResult<EntryComposer> prepare(database::Connection& db, const vault::VaultKeys& keys,
                                              std::string_view vault_id);
    // (summary with subtitle, text not yet lower-cased); nothing when the vault has no such record;
    // "RECORD_DECRYPT_FAILED" when its title does not open.
    VaultResult<std::optional<std::pair<search::RecordSummary, std::string>>> compose(std::string_view record_id,
                                                                                      const NameLookup& folder_name,
                                                                                      const NameLookup& tag_name);

private:
    EntryComposer(const vault::VaultKeys& keys, std::string_view vault_id, SummaryReader summaries,
                  database::Statement wrapped_key, database::Statement fields,
                  database::Statement attachment_names) noexcept;
    const vault::VaultKeys* keys_;
    std::string vault_id_;
    SummaryReader summaries_;
    database::Statement wrapped_key_, fields_, attachment_names_;
};

// Every stored row the index entries are made of. Reading them needs no key, so an unlock reads them
// while its key is being derived.
struct IndexRows;
struct IndexRowsDeleter {
    void operator()(IndexRows* rows) const noexcept;
};
using PrefetchedRows = std::unique_ptr<IndexRows, IndexRowsDeleter>;
VaultResult<PrefetchedRows> read_index_rows(database::Connection& db, std::string_view vault_id);

// The full index, from rows read earlier when given (they must still be what the database holds),
// otherwise from the database now. Same entries as SearchIndex::build.
VaultResult<search::SearchIndex> build_index(database::Connection& db, const vault::VaultKeys& keys,
                                             PrefetchedRows rows);

// Every record of the vault (archived and trashed ones too). Labels, values, names and record keys
// that do not open are left out of the text; a database failure fails the whole build.
VaultResult<IndexDocs> index_docs(database::Connection& db, const vault::VaultKeys& keys);

}  // namespace qf::records
