// The record store: the one place that knows the rows of records, record_fields, record_tags and the
// attachments' rows. A record is read here as a StoredRecord (every secret still sealed) and opened
// by the caller with the open_* functions; writes take sealed rows made with the seal_* functions
// (both in sealing.hpp). What the modules above may use of it is in queries.hpp, and the types of
// its rows in stored_record.hpp; the rest is this module's own. Runs inside the caller's
// transaction where one is open.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/record_types.hpp"
#include "crypto/keys.hpp"
#include "src/database/database.hpp"
#include "src/records/queries.hpp"
#include "src/records/sealing.hpp"
#include "src/records/stored_record.hpp"
#include "src/vault/vault.hpp"

namespace qf::records {

// The borrowed rows of a stored record, in the shapes the index entry is opened from.
std::vector<SealedFieldRef> field_refs(const StoredRecord& record);
std::vector<SealedNameRef> attachment_name_refs(const StoredRecord& record);

// --- Reading -----------------------------------------------------------------------------------

// The record of this vault with everything that belongs to it; nothing when there is none.
VaultResult<std::optional<StoredRecord>> read_record(database::Connection& db, std::string_view vault_id,
                                                     std::string_view record_id);

// Reads records one at a time over statements prepared once, for callers that read many.
class RecordReader {
public:
    static VaultResult<RecordReader> prepare(database::Connection& db, std::string_view vault_id);
    VaultResult<std::optional<StoredRecord>> read(std::string_view record_id);

private:
    RecordReader(std::string_view vault_id, database::Statement record, database::Statement tags,
                 database::Statement fields, database::Statement attachments) noexcept;
    std::string vault_id_;
    database::Statement record_, tags_, fields_, attachments_;
};

// The record's wrapped content key; "RECORD_NOT_FOUND" when the vault has no such record.
VaultResult<Bytes> read_wrapped_key(database::Connection& db, std::string_view vault_id, std::string_view record_id);
// The record's field rows, by sort order, then in row order (no record check).
VaultResult<std::vector<SealedField>> read_fields(database::Connection& db, std::string_view record_id);
// One field row of the record; nothing when there is none.
VaultResult<std::optional<SealedField>> read_field(database::Connection& db, std::string_view record_id,
                                                   std::string_view field_id);
VaultResult<bool> folder_exists(database::Connection& db, std::string_view vault_id, std::string_view folder_id);
// Every field row of the record (its row and everything else about it stay).
VaultResult<void> delete_fields(database::Connection& db, std::string_view record_id);
// (id, revision) of every record moved to the trash before `cutoff`. The table is read in its own
// order: through the vault's index every row would be looked up a second time.
VaultResult<std::vector<std::pair<std::string, std::int64_t>>> trashed_before(database::Connection& db,
                                                                              std::string_view vault_id,
                                                                              std::string_view cutoff);
// By folder id, the number of records in the folder that are not in the trash (folders without such
// records are absent).
VaultResult<std::map<std::string, std::int64_t, std::less<>>> untrashed_counts_by_folder(database::Connection& db);
// By tag id, the number of records carrying the tag, trashed and archived ones too.
VaultResult<std::map<std::string, std::int64_t, std::less<>>> counts_by_tag(database::Connection& db);
// The record's live attachments, in row order.
VaultResult<std::vector<StoredAttachment>> read_attachments(database::Connection& db, std::string_view record_id);
// The blob references of every attachment row of the record, deleted ones too.
VaultResult<std::vector<std::string>> attachment_blob_refs(database::Connection& db, std::string_view record_id);

// --- One record's rows as they are stored, for moving them to another device -------------------
// Each statement is bound and ready to step; its columns are every column of the table ("SELECT *"),
// so the caller turns the rows into whatever form it carries them in. Rows moved in come back
// through write_moved_record (moved_record.hpp).

// The records row of the record (at most one).
VaultResult<database::Statement> select_record_row(database::Connection& db, std::string_view vault_id,
                                                   std::string_view record_id);
// The record's record_fields rows, in row order.
VaultResult<database::Statement> select_field_rows(database::Connection& db, std::string_view record_id);
// The tag ids linked to the record, in the order the links were made.
VaultResult<std::vector<std::string>> linked_tag_ids(database::Connection& db, std::string_view record_id);
// The record a field row belongs to; nothing when no field has that id.
VaultResult<std::optional<std::string>> field_owner(database::Connection& db, std::string_view field_id);
// The folder's sealed name; nothing when the vault has no such folder.
VaultResult<std::optional<Bytes>> folder_name_enc(database::Connection& db, std::string_view vault_id,
                                                  std::string_view folder_id);

// --- Writing -----------------------------------------------------------------------------------

// The records row, its fields and its tag links (a tag named twice is linked once).
VaultResult<void> insert_record(database::Connection& db, std::string_view vault_id, const StoredRecord& record);

// The new content of an existing record: the row's type, folder, title, favourite flag, update time
// and revision, its fields and tag links replaced whole, and the row marked 'dirty'. Nothing else of
// the row changes. `before` is the row as read for this write: a folder and a state that stay as
// they were, and tag links that would be made again as they are, are not written (each write of an
// indexed column rewrites its index entry, one more page in the commit).
struct ContentReplacement {
    std::string record_type;
    std::optional<std::string> folder_id;
    Bytes title_enc;
    bool favourite = false;
    std::string updated_at;
    std::int64_t revision = 0;
    std::span<const SealedField> fields;
    std::span<const std::string> tag_ids;
    const StoredRecord& before;
};
VaultResult<void> replace_content(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                  const ContentReplacement& content);

// A top-level folder with an already sealed name, unless the folder is there already.
VaultResult<void> insert_folder_if_missing(database::Connection& db, std::string_view vault_id,
                                           std::string_view folder_id, ByteView name_enc, std::string_view now);
// The record's tag links replaced by these: a tag the vault does not have is left out, and a tag
// named twice is linked once.
VaultResult<void> replace_known_tag_links(database::Connection& db, std::string_view record_id,
                                          std::span<const std::string> tag_ids);
// The record's row marked as in step with the other devices.
VaultResult<void> mark_synced(database::Connection& db, std::string_view record_id);

// Each of these returns whether the vault had the record.
VaultResult<bool> write_favourite(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                  bool favourite, std::string_view now);
// Sets (to `at`) or clears the flag, raising the revision.
VaultResult<bool> write_timestamp_flag(database::Connection& db, std::string_view vault_id,
                                       std::string_view record_id, TimestampFlag flag,
                                       const std::optional<std::string>& at, std::string_view now);
VaultResult<bool> write_title(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                              ByteView title_enc, std::string_view now);
VaultResult<void> write_accessed(database::Connection& db, std::string_view record_id, std::string_view now);
// The field's label (none stays none) and value sealed anew.
VaultResult<void> write_field_seals(database::Connection& db, const SealedField& field);
// A new wrapped content key, raising the revision; the new revision, or nothing without the record.
VaultResult<std::optional<std::int64_t>> write_wrapped_key(database::Connection& db, std::string_view vault_id,
                                                           std::string_view record_id, ByteView wrapped);
// Deletes the row; the schema removes everything that belongs to it.
VaultResult<void> delete_record(database::Connection& db, std::string_view vault_id, std::string_view record_id);
// Deletes the row by id alone, for ids read from this vault a moment ago.
VaultResult<void> delete_record_by_id(database::Connection& db, std::string_view record_id);

// --- The whole vault at once --------------------------------------------------------------------

// One record of the scan: borrowed rows that stay valid while the scan lives.
struct ScannedRecord {
    std::string id;
    SummaryRow columns;
    ByteView wrapped_key;
    std::span<const SealedFieldRef> fields;        // by sort order, then in row order
    std::span<const SealedNameRef> attachments;    // live ones, in row order
};

// Every row the index entries are made of, read with one scan per table instead of several
// statements per record; it needs no key.
struct VaultScan;
struct VaultScanDeleter {
    void operator()(VaultScan* scan) const noexcept;
};
using ScanPtr = std::unique_ptr<VaultScan, VaultScanDeleter>;
VaultResult<ScanPtr> scan_vault(database::Connection& db, std::string_view vault_id);
const std::string& scan_vault_id(const VaultScan& scan) noexcept;
std::span<ScannedRecord> scanned_records(VaultScan& scan) noexcept;

// --- The whole vault streamed, in parts that several connections read at once ----------------------

// The smallest and largest rowid of the vault's records; nothing when it has none.
VaultResult<std::optional<std::pair<std::int64_t, std::int64_t>>> record_rowid_range(database::Connection& db,
                                                                                      std::string_view vault_id);

// What a record's tag links and live attachments add to its entry, for every record that has any.
struct RecordLinks {
    std::vector<std::string> tag_ids;                        // in tag-id order
    std::vector<std::pair<std::string, Bytes>> attachments;  // (id, sealed display name), in row order
};
using LinksById = std::map<std::string, RecordLinks, std::less<>>;
VaultResult<LinksById> read_record_links(database::Connection& db);

// Receives streamed records. What it is handed borrows SQLite's row memory: valid during the call
// only, so sealed values are opened straight from it, never copied.
class RecordVisitor {
public:
    virtual ~RecordVisitor() = default;
    // A record's row (tags, attachments and TOTP left unset) and its wrapped content key.
    virtual void begin(std::string_view id, SummaryRow columns, ByteView wrapped_key) = 0;
    // Each of its fields, in the store's field order (sort order, then row order).
    virtual void field(const SealedFieldRef& field) = 0;
    // False stops the stream after this record.
    virtual bool end() = 0;
};
// The vault's records whose rowid is in [first, last], in rowid order, with their fields. Nothing
// when it read through; the rowid of the first record not handed over when the visitor stopped it.
VaultResult<std::optional<std::int64_t>> stream_records(database::Connection& db, std::string_view vault_id,
                                                        std::int64_t first, std::int64_t last, RecordVisitor& visitor);

}  // namespace qf::records
