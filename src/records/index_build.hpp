// The search index entries of a vault's records: the decrypted title, field labels, non-sensitive
// values, folder, tag and attachment names as text. Sensitive values never enter it. The full build
// reads the whole vault at once; the refresh of one entry reads that record; a write composes the
// entry of what it wrote. All three make the entry through EntryText.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/database/database.hpp"
#include "base/error.hpp"
#include "src/records/stored_record.hpp"
#include "src/records/trash.hpp"
#include "src/search/search.hpp"
#include "src/vault/vault.hpp"

namespace qf::records {

class RecordReader;

// (summary with subtitle, search text not yet lower-cased).
using IndexEntry = std::pair<search::RecordSummary, std::string>;

struct IndexDocs {
    std::vector<IndexEntry> docs;  // one per record
    // Records left out because their title would not open: the vault still opens, and the count
    // shows what is missing.
    std::size_t skipped = 0;
};

// A folder's or tag's name by its id, or nothing.
using NameLookup = std::function<std::optional<std::string>(std::string_view id)>;

// One entry, made in the order every entry is: the title, then each field's label and
// non-sensitive value in the store's field order (sort order, then row order), the folder's name,
// the tag names in tag-id order and the live attachments' names in row order. The subtitle is the
// first non-empty value of a "username" field given, otherwise of a "url" field (as a view's).
class EntryText {
public:
    explicit EntryText(search::RecordSummary summary);
    // `label` when the field has one that opened; `value` only when it is not sensitive and opened.
    void add_field(std::string_view type, std::optional<std::string_view> label, std::optional<std::string_view> value);
    // The summary's folder and tag names, those the lookups know.
    void add_groupings(const NameLookup& folder_name, const NameLookup& tag_name);
    // One more name (an attachment's).
    void add_name(std::string_view name);
    // The summary being made, for what is learnt while its fields are read.
    search::RecordSummary& summary() noexcept { return summary_; }
    IndexEntry finish() &&;

private:
    search::RecordSummary summary_;
    std::string text_;
    std::optional<std::string> username_, url_;
};

// Adds the names of these live attachments of the record that open.
void add_attachment_names(EntryText& entry, const vault::VaultKeys& keys, std::string_view vault_id,
                          std::string_view record_id, std::span<const SealedNameRef> attachments);

// The entry of one record from its sealed rows. `fields` are only looked at when the content key
// opened; labels, values and names that do not open are left out.
IndexEntry entry_from_rows(const vault::VaultKeys& keys, std::string_view vault_id, search::RecordSummary summary,
                           const std::optional<Key32>& content_key, std::span<const SealedFieldRef> fields,
                           std::span<const SealedNameRef> attachments, const NameLookup& folder_name,
                           const NameLookup& tag_name);

// Makes the index entry of one record at a time from the store's reads, so that a full build and
// the refresh of a single entry give the same entry for the same record. Borrows the connection and
// keys for its lifetime.
class EntryComposer {
public:
    static VaultResult<EntryComposer> prepare(database::Connection& db, const vault::VaultKeys& keys,
                                              std::string_view vault_id);
    // Nothing when the vault has no such record; "RECORD_DECRYPT_FAILED" when its title does not open.
    VaultResult<std::optional<IndexEntry>> compose(std::string_view record_id, const NameLookup& folder_name,
                                                   const NameLookup& tag_name);

    EntryComposer(EntryComposer&&) noexcept;
    EntryComposer& operator=(EntryComposer&&) noexcept;
    ~EntryComposer();

private:
    EntryComposer(const vault::VaultKeys& keys, std::string_view vault_id, std::unique_ptr<RecordReader> reader) noexcept;
    const vault::VaultKeys* keys_;
    std::string vault_id_;
    // The store's reader is the store's own: held here by pointer, so that this header need not
    // declare it.
    std::unique_ptr<RecordReader> reader_;
};

// The index's rows read ahead, before the key is at hand (reading them needs no key): an unlock
// reads them while its key is derived. A vault of up to `limits.scan_records_up_to` records is read whole
// on this connection with one scan per table, which one thread does in a fraction of a derivation.
// A larger one is read in rowid ranges on a few read-only connections at once, each in a read
// transaction kept until the build, and at most about `limits.budget` bytes of it are kept, without the
// sensitive values the index never opens; the build streams the rest of each range on its
// connection and opens it as it goes by. Nothing is read ahead for a connection held in memory or
// in a transaction, or a vault without records.
struct IndexPrefetch;
struct IndexPrefetchDeleter {
    void operator()(IndexPrefetch* rows) const noexcept;
};
using PrefetchedRows = std::unique_ptr<IndexPrefetch, IndexPrefetchDeleter>;
// The parts' reads compete with the derivation's lanes for the cores: on a loaded machine they cost
// the derivation more than they hide, so a larger vault is read ahead only with a budget given
// (none by default: its index is then built after the derivation, streamed on several
// connections).
struct ReadAheadLimits {
    std::int64_t scan_records_up_to = 30'000;
    std::size_t budget = 0;
};
VaultResult<PrefetchedRows> read_index_rows(database::Connection& db, std::string_view vault_id,
                                            ReadAheadLimits limits = {});

// Reads on the connection the rows were read ahead for the trash that expires at `retention_days`
// (expired_trash), so that an unlock need not look for it after its key is at hand.
VaultResult<void> read_ahead_expired_trash(database::Connection& db, IndexPrefetch& rows,
                                           std::uint32_t retention_days);
// That expired trash, when it was read ahead for `retention_days` and no other connection has
// written since the rows were read; nothing otherwise.
VaultResult<std::optional<ExpiredTrash>> expired_trash_read_ahead(database::Connection& db, IndexPrefetch* rows,
                                                                  std::uint32_t retention_days);

// The full index, from rows read ahead on this connection when given and no other connection has
// written since (otherwise from the database now). The connection's own writes since are the
// caller's to rule out.
VaultResult<search::SearchIndex> build_index(database::Connection& db, const vault::VaultKeys& keys,
                                             PrefetchedRows rows = nullptr);

// Every record of the vault (archived and trashed ones too). Labels, values, names and record keys
// that do not open are left out of the text; a database failure fails the whole build.
VaultResult<IndexDocs> index_docs(database::Connection& db, const vault::VaultKeys& keys);

}  // namespace qf::records
