/*
 * Keeps records in SQLite as sealed rows and builds them back from those rows. Each record has a
 * content key that is wrapped under a vault key and seals its fields, while titles are sealed
 * directly under another vault key. Sealed bytes are bound to the ids they belong to, so they open
 * only in their own place. Reads come in three shapes: one record through prepared statements, the
 * whole vault in memory, or a stream of joined rows. No function begins a transaction, so a caller
 * that needs several statements to stand or fall together must hold one around them.
 */
#include "src/records/store.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/uuid.hpp"
#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "src/records/arena.hpp"

namespace qf::records {
namespace {

using database::Statement;

VaultResult<Statement> prepared(database::Connection& db, std::string_view sql) { return Statement::prepare(db, sql); }

// Steps `stmt` to its end, handing each row to `each`.
template <class Each>
VaultResult<void> each_row(Statement& stmt, const Each& each) {
    // A step gives two answers: the outer result says whether it failed, the inner bool whether
    // there is a row. `each` cannot stop the walk, and rows handed over before a failure stay with
    // the caller, which is why the callers below return the error and drop their half-filled
    // vectors.
    for (;;) {
        auto row = stmt.step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) return {};
        each(stmt);
    }
}

// The listed columns of a records row, read from `first` on: record_type, folder_id, title_enc,
// favourite, created_at, updated_at, archived_at, trashed_at. Tags, attachments and TOTP stay unset.
void read_summary_columns(const Statement& st, int first, SummaryRow& out) {
    // The eight columns are read by position, so their order is shared by three SELECTs:
    // kRecordColumns (first = 0), scan_vault (first = 1, after the id) and stream_records (first =
    // 2, after rowid and id). A column moved in one of them must move here and in the others.
    out.record_type = st.text(first);
    out.folder_id = st.opt_text(first + 1);
    out.title_enc = st.blob(first + 2);
    out.favourite = st.int64(first + 3) != 0;
    out.created_at = st.text(first + 4);
    out.updated_at = st.text(first + 5);
    out.archived_at = st.opt_text(first + 6);
    out.trashed_at = st.opt_text(first + 7);
}

// The first eight columns feed read_summary_columns; RecordReader::read then takes revision at 8,
// accessed_at at 9, the wrapped key at 10 and sync_state at 11. New columns belong at the end, or
// those numbers shift.
constexpr std::string_view kRecordColumns =
    "SELECT record_type, folder_id, title_enc, favourite, created_at, updated_at, archived_at, trashed_at, "
    "revision, accessed_at, wrapped_content_key, sync_state FROM records WHERE id = ?1 AND vault_id = ?2";
// Each of these is read through the index on its record id, which gives the rows in the order the
// store promises without a sort (and without an ORDER BY, which costs more than the whole read):
// fields by sort order, then row id; tag links by tag id; attachments by row id.
constexpr std::string_view kFieldColumns =
    "SELECT id, field_type, label_enc, value_enc, is_sensitive, sort_order, created_at FROM record_fields "
    "WHERE record_id = ?1";
// With no ORDER BY, the order of the ids rests on the index chosen for record_id; a change of that
// index changes what readers get.
constexpr std::string_view kTagColumns = "SELECT tag_id FROM record_tags WHERE record_id = ?1";
// Attachments marked as deleted are left out, so a count made from these rows covers the live ones
// only. attachment_blob_refs reads the same table without this filter.
constexpr std::string_view kAttachmentColumns =
    "SELECT id, display_name_enc, mime_type_enc, size_bytes, created_at FROM attachments "
    "WHERE record_id = ?1 AND deleted_at IS NULL";

// Expects the seven columns of kFieldColumns in that order; read_field writes its own SELECT and
// has to list them the same way. The label may be NULL in the table and then stays unset, which
// differs from a sealed empty label.
SealedField field_from(const Statement& st) {
    return SealedField{st.text(0), st.text(1), st.opt_blob(2), st.blob(3), st.int64(4) != 0, st.int64(5), st.text(6)};
}

// Follows the column order of kAttachmentColumns. The MIME type may be NULL, the name may not.
StoredAttachment attachment_from(const Statement& st) {
    return StoredAttachment{st.text(0), st.blob(1), st.opt_blob(2), st.int64(3), st.text(4)};
}

// Takes the vault id before the record id but binds them the other way round: ?1 is the row's id,
// ?2 the vault. SQL passed here must keep to that, and its own parameters start at ?3. The folder
// queries use it too, with a folder id as ?1.
VaultResult<Statement> bound(database::Connection& db, std::string_view sql, std::string_view vault_id,
                             std::string_view record_id) {
    auto stmt = prepared(db, sql);
    if (!stmt) return stmt;
    stmt->bind_text(1, record_id).bind_text(2, vault_id);
    return stmt;
}

// Runs a statement bound by bound() and gives whether it changed a row.
VaultResult<bool> changed(database::Connection& db, VaultResult<Statement> stmt) {
    // Takes the result of bound() unopened, so callers can pass a failed prepare straight through
    // and have it reported here. The count must be read right after the run, before another write
    // on the connection replaces it. SQLite counts a matched row even when the new values equal
    // the old, so false means that no row matched.
    if (!stmt) return tl::unexpected(stmt.error());
    if (auto r = stmt->run(); !r) return tl::unexpected(r.error());
    return db.changes() != 0;
}

// Shared by insert_record and replace_content. Fields go in one by one in the order given, and
// that order decides ties later: two fields with the same sort order are read back by row id.
VaultResult<void> insert_fields_and_tags(database::Connection& db, std::string_view record_id,
                                         std::span<const SealedField> fields, std::span<const std::string> tag_ids) {
    if (!fields.empty()) {
        // ?8 is used twice, so a newly written field starts with updated_at equal to created_at.
        auto insert = prepared(
            db, "INSERT INTO record_fields (id, record_id, field_type, label_enc, value_enc, is_sensitive, sort_order, "
                "created_at, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?8)");
        if (!insert) return tl::unexpected(insert.error());
        // The values are bound borrowed: each stays as it is until the statement is bound again.
        for (const SealedField& f : fields) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reset comes first in each round.
            insert->reset();
            insert->bind_text_borrowed(1, f.id)
                .bind_text_borrowed(2, record_id)
                .bind_text_borrowed(3, f.type)
                .bind_int(6, f.sensitive ? 1 : 0)
                .bind_int(7, f.sort_order)
                .bind_text_borrowed(8, f.created_at)
                .bind_blob_borrowed(5, f.value);
            // A missing label is bound as NULL explicitly. A reset in SQLite does not by itself
            // clear earlier bindings, so without this a field with no label could be stored with
            // the label of the field before it.
            if (f.label) insert->bind_blob_borrowed(4, *f.label);
            else insert->bind_null(4);
            if (auto r = insert->run(); !r) return r;
        }
    }
    // OR IGNORE drops a repeated link: tag ids a, a, b leave two rows. It does not silence foreign
    // keys in SQLite, so a tag id that names no tag still fails, and the caller's transaction must
    // undo what was written before it.
    auto tag = prepared(db, "INSERT OR IGNORE INTO record_tags (record_id, tag_id) VALUES (?1, ?2)");
    if (!tag) return tl::unexpected(tag.error());
    for (const std::string& tag_id : tag_ids) {
        tag->reset();
        tag->bind_text(1, record_id).bind_text(2, tag_id);
        if (auto r = tag->run(); !r) return r;
    }
    return {};
}

}  // namespace

// Borrows rather than copies: the refs point into `record`, which must outlive them and keep its
// fields unchanged meanwhile.
std::vector<SealedFieldRef> field_refs(const StoredRecord& record) {
    std::vector<SealedFieldRef> out;
    out.reserve(record.fields.size());
    for (const SealedField& f : record.fields)
        out.push_back({f.id, f.type, f.label ? std::optional<ByteView>(*f.label) : std::nullopt, f.value, f.sensitive});
    return out;
}

// These refs borrow from `record` in the same way as field_refs.
std::vector<SealedNameRef> attachment_name_refs(const StoredRecord& record) {
    std::vector<SealedNameRef> out;
    out.reserve(record.attachments.size());
    for (const StoredAttachment& a : record.attachments) out.push_back({a.id, a.name_enc});
    return out;
}

// This context is authenticated with the wrapped key, so the bytes unwrap only for the same vault
// and record; copied into another record's row they fail. The names and their order are part of
// what was sealed, so changing them makes stored keys impossible to open. The same holds for the
// two contexts below.
Bytes record_key_aad(std::string_view vault_id, std::string_view record_id) {
    return aad::context({{"vault", vault_id}, {"record_key", record_id}});
}

// The part "title" sets this context apart from the field contexts, which start with the same
// vault and record.
Bytes title_aad(std::string_view vault_id, std::string_view record_id) {
    return aad::context({{"vault", vault_id}, {"record", record_id}, {"part", "title"}});
}

// Label and value of one field get different contexts, so the two sealed columns cannot stand in
// for each other. The field id is in the context as well, so a field given a new id has to be
// sealed again.
Bytes field_aad(std::string_view vault_id, std::string_view record_id, std::string_view field_id, FieldPart part) {
    return aad::context({{"vault", vault_id},
                         {"record", record_id},
                         {"field", field_id},
                         {"part", part == FieldPart::Label ? "label" : "value"}});
}

// The result is tied to this record id, so the id must be settled before the key is wrapped.
// seal_new_record makes the id first for that reason.
VaultResult<Bytes> wrap_content_key(const vault::VaultKeys& keys, std::string_view vault_id,
                                    std::string_view record_id, const Key32& content_key) {
    auto wrapped = keys::wrap_key(keys.domain(vault::Domain::RecordContent), content_key,
                                  record_key_aad(vault_id, record_id));
    if (!wrapped) return tl::unexpected(errors::from_crypto(wrapped.error()));
    return keys::wrapped_to_bytes(*wrapped);
}

VaultResult<Key32> open_content_key(const vault::VaultKeys& keys, std::string_view vault_id,
                                    std::string_view record_id, ByteView wrapped_bytes) {
    auto wrapped = keys::wrapped_from_bytes(wrapped_bytes);
    // Two failures are told apart: bytes that do not parse as a wrapped key mean a corrupt vault,
    // while a well-formed key that does not unwrap for this vault and record gives
    // RecordDecryptFailed.
    if (!wrapped) return tl::unexpected(VaultError::vault_corrupt("record key parse"));
    auto key = keys::unwrap_key(keys.domain(vault::Domain::RecordContent), *wrapped, record_key_aad(vault_id, record_id));
    if (!key) return tl::unexpected(VaultError(ErrorCode::RecordDecryptFailed));
    return std::move(*key);
}

// Sealed under the vault's metadata key and not the record's content key, so titles can be opened
// for a list without unwrapping a key for each record.
VaultResult<Bytes> seal_title(const vault::VaultKeys& keys, std::string_view vault_id, std::string_view record_id,
                              std::string_view title) {
    auto sealed = aead::seal_str(keys.domain(vault::Domain::RecordMetadata), title_aad(vault_id, record_id), title);
    if (!sealed) return tl::unexpected(errors::from_crypto(sealed.error()));
    return std::move(*sealed);
}

// Gives nullopt for any failure and drops the reason, so the caller decides whether an unreadable
// title is an error or something to show differently.
std::optional<SecretString> open_title(const vault::VaultKeys& keys, std::string_view vault_id,
                                       std::string_view record_id, ByteView sealed) {
    auto title = aead::open_str(keys.domain(vault::Domain::RecordMetadata), title_aad(vault_id, record_id), sealed);
    if (!title) return std::nullopt;
    return std::move(*title);
}

VaultResult<SealedField> seal_field(const Key32& content_key, std::string_view vault_id, std::string_view record_id,
                                    const FieldDraft& field, std::string_view created_at) {
    SealedField out;
    // The id is fixed before anything is sealed, because both contexts below contain it. An id in
    // the draft is kept; otherwise the field gets a new one.
    out.id = field.id ? *field.id : uuid::new_v4_string();
    // The label is sealed even when it is empty, so a field made here has a label set. An unset
    // label comes only from a NULL in the table.
    auto label = aead::seal_str(content_key, field_aad(vault_id, record_id, out.id, FieldPart::Label), field.label);
    if (!label) return tl::unexpected(errors::from_crypto(label.error()));
    auto value =
        aead::seal_str(content_key, field_aad(vault_id, record_id, out.id, FieldPart::Value), field.value.view());
    if (!value) return tl::unexpected(errors::from_crypto(value.error()));
    out.type = field.fieldType;
    out.label = std::move(*label);
    out.value = std::move(*value);
    // This is the draft's own flag. seal_content in storage.cpp replaces it with the answer of
    // is_sensitive after this call.
    out.sensitive = field.isSensitive;
    out.sort_order = field.sortOrder;
    out.created_at = std::string(created_at);
    return out;
}

std::optional<SecretString> open_field(const Key32& content_key, std::string_view vault_id, std::string_view record_id,
                                       std::string_view field_id, FieldPart part, ByteView sealed) {
    // `part` must be the one the bytes were sealed with: a sealed value asked for as a label fails
    // to open and gives nullopt, like a wrong key or changed bytes.
    auto text = aead::open_str(content_key, field_aad(vault_id, record_id, field_id, part), sealed);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// --- Reading -----------------------------------------------------------------------------------

RecordReader::RecordReader(std::string_view vault_id, Statement record, Statement tags, Statement fields,
                           Statement attachments) noexcept
    : vault_id_(vault_id),
      record_(std::move(record)),
      tags_(std::move(tags)),
      fields_(std::move(fields)),
      attachments_(std::move(attachments)) {}

// Compiles the four statements once, so that one reader can serve many records by resetting and
// binding them again. The first statement that fails to compile ends the work.
VaultResult<RecordReader> RecordReader::prepare(database::Connection& db, std::string_view vault_id) {
    auto record = prepared(db, kRecordColumns);
    if (!record) return tl::unexpected(record.error());
    auto tags = prepared(db, kTagColumns);
    if (!tags) return tl::unexpected(tags.error());
    auto fields = prepared(db, kFieldColumns);
    if (!fields) return tl::unexpected(fields.error());
    auto attachments = prepared(db, kAttachmentColumns);
    if (!attachments) return tl::unexpected(attachments.error());
    return RecordReader(vault_id, std::move(*record), std::move(*tags), std::move(*fields), std::move(*attachments));
}

// The vault is checked on the records row only; tags, fields and attachments are then looked up by
// record id alone. The order matters: a record of another vault ends at the first query, before
// its other rows are read.
VaultResult<std::optional<StoredRecord>> RecordReader::read(std::string_view record_id) {
    record_.reset();
    record_.bind_text(1, record_id).bind_text(2, vault_id_);
    auto row = record_.step();
    if (!row) return tl::unexpected(row.error());
    // A record that does not exist is an empty optional and not an error, so callers must test
    // both levels. update_record turns the empty one into RecordNotFound itself.
    if (!*row) return std::optional<StoredRecord>{};

    StoredRecord r;
    r.id = std::string(record_id);
    read_summary_columns(record_, 0, r.columns);
    r.revision = record_.int64(8);
    r.accessed_at = record_.opt_text(9);
    r.wrapped_key = record_.blob(10);
    r.sync_state = record_.text(11);

    // Resets before binding because the statement may still stand where the previous record left
    // it.
    const auto run = [&](Statement& stmt, const auto& each) {
        stmt.reset();
        stmt.bind_text(1, record_id);
        return each_row(stmt, each);
    };
    if (auto ok = run(tags_, [&](const Statement& st) { r.columns.tag_ids.push_back(st.text(0)); }); !ok)
        return tl::unexpected(ok.error());
    if (auto ok = run(fields_, [&](const Statement& st) { r.fields.push_back(field_from(st)); }); !ok)
        return tl::unexpected(ok.error());
    if (auto ok = run(attachments_,
                      [&](const Statement& st) {
                          r.attachments.push_back(attachment_from(st));
                      });
        !ok)
        return tl::unexpected(ok.error());
    // Derived from the rows just read, so it has to come after the attachment query, and it leaves
    // deleted attachments out.
    r.columns.attachment_count = static_cast<std::uint32_t>(r.attachments.size());
    // The TOTP flag is not stored; it is worked out from the field types. scan_vault applies the
    // same rule to its rows, and the two must agree on the type name.
    r.columns.has_totp = std::any_of(r.fields.begin(), r.fields.end(),
                                     [](const SealedField& f) { return f.type == "totp_secret"; });
    return std::optional<StoredRecord>(std::move(r));
}

// Compiles all four statements for one read. A caller with many records to load should keep a
// RecordReader.
VaultResult<std::optional<StoredRecord>> read_record(database::Connection& db, std::string_view vault_id,
                                                     std::string_view record_id) {
    auto reader = RecordReader::prepare(db, vault_id);
    if (!reader) return tl::unexpected(reader.error());
    return reader->read(record_id);
}

// Here a missing record is the error RecordNotFound, unlike read_record, which gives an empty
// optional.
VaultResult<Bytes> read_wrapped_key(database::Connection& db, std::string_view vault_id, std::string_view record_id) {
    auto select = bound(db, "SELECT wrapped_content_key FROM records WHERE id = ?1 AND vault_id = ?2", vault_id, record_id);
    if (!select) return tl::unexpected(select.error());
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    return select->blob(0);
}

VaultResult<FieldReader> FieldReader::prepare(database::Connection& db) {
    auto fields = prepared(db, kFieldColumns);
    if (!fields) return tl::unexpected(fields.error());
    return FieldReader(std::move(*fields));
}

// Returns the fields in sort order, then row id. An unknown record id gives an empty vector, the
// same as a record without fields, and the vault is not checked.
VaultResult<std::vector<SealedField>> FieldReader::read(std::string_view record_id) {
    fields_.reset();
    fields_.bind_text(1, record_id);
    std::vector<SealedField> out;
    if (auto ok = each_row(fields_, [&](const Statement& st) { out.push_back(field_from(st)); }); !ok)
        return tl::unexpected(ok.error());
    return out;
}

VaultResult<std::vector<SealedField>> read_fields(database::Connection& db, std::string_view record_id) {
    auto reader = FieldReader::prepare(db);
    if (!reader) return tl::unexpected(reader.error());
    return reader->read(record_id);
}

// Both ids have to match, so asking for a field through the wrong record gives the empty optional
// and not the field.
VaultResult<std::optional<SealedField>> read_field(database::Connection& db, std::string_view record_id,
                                                   std::string_view field_id) {
    auto select = prepared(db,
                           "SELECT id, field_type, label_enc, value_enc, is_sensitive, sort_order, created_at "
                           "FROM record_fields WHERE id = ?1 AND record_id = ?2");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, field_id).bind_text(2, record_id);
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<SealedField>{};
    return std::optional<SealedField>(field_from(*select));
}

// Reads one column without loading the record; a record missing from this vault is RecordNotFound.
VaultResult<std::int64_t> read_revision(database::Connection& db, std::string_view vault_id,
                                        std::string_view record_id) {
    auto select = bound(db, "SELECT revision FROM records WHERE id = ?1 AND vault_id = ?2", vault_id, record_id);
    if (!select) return tl::unexpected(select.error());
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    return select->int64(0);
}

// Revision and update time come from one row and so belong together. Unlike read_revision, a
// missing record is an empty optional.
VaultResult<std::optional<RecordVersion>> read_version(database::Connection& db, std::string_view vault_id,
                                                      std::string_view record_id) {
    auto select =
        bound(db, "SELECT revision, updated_at FROM records WHERE id = ?1 AND vault_id = ?2", vault_id, record_id);
    if (!select) return tl::unexpected(select.error());
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<RecordVersion>();
    return std::optional<RecordVersion>(RecordVersion{select->int64(0), select->text(1)});
}

VaultResult<bool> record_exists(database::Connection& db, std::string_view vault_id, std::string_view record_id) {
    auto select = bound(db, "SELECT 1 FROM records WHERE id = ?1 AND vault_id = ?2", vault_id, record_id);
    if (!select) return tl::unexpected(select.error());
    // The step's own answer, row or no row, is the result, so no column is read.
    return select->step();
}

VaultResult<bool> folder_exists(database::Connection& db, std::string_view vault_id, std::string_view folder_id) {
    auto select = bound(db, "SELECT 1 FROM folders WHERE id = ?1 AND vault_id = ?2", vault_id, folder_id);
    if (!select) return tl::unexpected(select.error());
    return select->step();
}

// Hands back the statement bound but not stepped; the caller walks it. SELECT * follows the table,
// so column positions change with the schema and should not be taken from kRecordColumns.
VaultResult<database::Statement> select_record_row(database::Connection& db, std::string_view vault_id,
                                                   std::string_view record_id) {
    return bound(db, "SELECT * FROM records WHERE id = ?1 AND vault_id = ?2", vault_id, record_id);
}

VaultResult<database::Statement> select_field_rows(database::Connection& db, std::string_view record_id) {
    // Sorted by row id, that is by insertion, and not by sort order as kFieldColumns gives them.
    auto select = prepared(db, "SELECT * FROM record_fields WHERE record_id = ?1 ORDER BY rowid");
    if (!select) return select;
    select->bind_text(1, record_id);
    return select;
}

// Gives the tags in the order they were linked, while read_record gives them by tag id. For links
// made as b, then a, this returns b, a and read_record a, b. replace_content takes care to
// preserve this order.
VaultResult<std::vector<std::string>> linked_tag_ids(database::Connection& db, std::string_view record_id) {
    auto select = prepared(db, "SELECT tag_id FROM record_tags WHERE record_id = ?1 ORDER BY rowid");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, record_id);
    std::vector<std::string> ids;
    for (;;) {
        auto row = select->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) return ids;
        ids.push_back(select->text(0));
    }
}

// Looks the field id up across the whole table, with no limit to a vault or record, so it also
// finds an id already in use elsewhere. Empty means that no field has it.
VaultResult<std::optional<std::string>> field_owner(database::Connection& db, std::string_view field_id) {
    auto select = prepared(db, "SELECT record_id FROM record_fields WHERE id = ?1");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, field_id);
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(select->text(0));
}

// Returns the name still sealed. The outer optional is empty when this vault has no such folder.
VaultResult<std::optional<Bytes>> folder_name_enc(database::Connection& db, std::string_view vault_id,
                                                  std::string_view folder_id) {
    auto select = bound(db, "SELECT name_enc FROM folders WHERE id = ?1 AND vault_id = ?2", vault_id, folder_id);
    if (!select) return tl::unexpected(select.error());
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<Bytes>{};
    return std::optional<Bytes>(select->blob(0));
}

VaultResult<void> insert_folder_if_missing(database::Connection& db, std::string_view vault_id,
                                           std::string_view folder_id, ByteView name_enc, std::string_view now) {
    // A folder that already has this id is left as it is, name and times included, and the call
    // still succeeds. The conflict is on the id alone, whichever vault the folder belongs to. ?4
    // sets both times.
    auto insert = prepared(db, "INSERT INTO folders (id, vault_id, name_enc, created_at, updated_at) "
                               "VALUES (?1, ?2, ?3, ?4, ?4) ON CONFLICT (id) DO NOTHING");
    if (!insert) return tl::unexpected(insert.error());
    insert->bind_text(1, folder_id).bind_text(2, vault_id).bind_blob(3, name_enc).bind_text(4, now);
    return insert->run();
}

// Replaces the links but passes over tags that do not exist, where insert_fields_and_tags would
// fail on the foreign key. The old links are gone before the first new one is made, so a failure
// part way needs the caller's transaction to bring them back.
VaultResult<void> replace_known_tag_links(database::Connection& db, std::string_view record_id,
                                          std::span<const std::string> tag_ids) {
    auto remove = prepared(db, "DELETE FROM record_tags WHERE record_id = ?1");
    if (!remove) return tl::unexpected(remove.error());
    remove->bind_text(1, record_id);
    if (auto r = remove->run(); !r) return r;
    // The SELECT yields one row when the tag exists and none otherwise. With tags x and y asked
    // for and only x present, the run for y inserts nothing and is not an error.
    auto link = prepared(db, "INSERT OR IGNORE INTO record_tags (record_id, tag_id) "
                             "SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM tags WHERE id = ?2)");
    if (!link) return tl::unexpected(link.error());
    for (const std::string& tag : tag_ids) {
        link->reset();
        link->bind_text(1, record_id).bind_text(2, tag);
        if (auto r = link->run(); !r) return r;
    }
    return {};
}

// Changes the state alone: revision and updated_at stay, so the mark does not itself look like an
// edit.
VaultResult<void> mark_synced(database::Connection& db, std::string_view record_id) {
    auto update = prepared(db, "UPDATE records SET sync_state = 'synced' WHERE id = ?1");
    if (!update) return tl::unexpected(update.error());
    update->bind_text(1, record_id);
    return update->run();
}

// Leaves the records row as it is, including its revision. A record without fields is a success.
VaultResult<void> delete_fields(database::Connection& db, std::string_view record_id) {
    auto remove = prepared(db, "DELETE FROM record_fields WHERE record_id = ?1");
    if (!remove) return tl::unexpected(remove.error());
    remove->bind_text(1, record_id);
    return remove->run();
}

// Counts archived and trashed records too.
VaultResult<std::int64_t> count_records(database::Connection& db, std::string_view vault_id) {
    auto count = prepared(db, "SELECT COUNT(*) FROM records WHERE vault_id = ?1");
    if (!count) return tl::unexpected(count.error());
    count->bind_text(1, vault_id);
    auto row = count->step();
    if (!row) return tl::unexpected(row.error());
    return *row ? count->int64(0) : 0;
}

// Pages through the ids by cursor: pass the last id of one batch as `after` to get the next. With
// ids a, b, c, d and limit 2, after a comes b, c, and after c comes d. A batch shorter than the
// limit is the last. Removing records between calls does not make it skip others, as an offset
// would.
VaultResult<std::vector<std::string>> record_ids_after(database::Connection& db, std::string_view vault_id,
                                                       std::string_view after, std::int64_t limit) {
    // The unary "+" keeps the planner on the id's own index, read in order from the cursor and
    // stopped at the limit, rather than on the vault's: every record, sorted, for each batch.
    auto select = prepared(db, "SELECT id FROM records WHERE +vault_id = ?1 AND id > ?2 ORDER BY id LIMIT ?3");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, vault_id).bind_text(2, after).bind_int(3, limit);
    std::vector<std::string> ids;
    if (auto ok = each_row(*select, [&](const Statement& st) { ids.push_back(st.text(0)); }); !ok)
        return tl::unexpected(ok.error());
    return ids;
}

VaultResult<std::vector<std::string>> untrashed_record_ids_of_types(database::Connection& db,
                                                                    std::string_view vault_id,
                                                                    std::span<const std::string_view> types) {
    std::string sql = "SELECT id FROM records WHERE vault_id = ?1 AND record_type IN (";
    // Only placeholders are joined into the SQL; the types themselves are bound below. Numbering
    // starts at 2 because ?1 is the vault, so two types give "?2, ?3". With no types the list is
    // empty, which SQLite accepts and matches with no row.
    for (std::size_t k = 0; k < types.size(); ++k) sql += (k ? ", ?" : "?") + std::to_string(k + 2);
    // An empty text in trashed_at is treated like NULL, as not trashed.
    sql += ") AND (trashed_at IS NULL OR trashed_at = '')";
    auto select = prepared(db, sql);
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, vault_id);
    // Uses the same k + 2 as the placeholder loop above; the two have to change together.
    for (std::size_t k = 0; k < types.size(); ++k) select->bind_text(static_cast<int>(k + 2), types[k]);
    std::vector<std::string> ids;
    if (auto ok = each_row(*select, [&](const Statement& st) { ids.push_back(st.text(0)); }); !ok)
        return tl::unexpected(ok.error());
    return ids;
}

// Times are compared as text, which follows time order only when the cutoff has the same format
// and offset as the stored values. The comparison is strict, so a record trashed exactly at the
// cutoff is not returned. The revision comes along with each id, which saves the caller another
// read.
VaultResult<std::vector<std::pair<std::string, std::int64_t>>> trashed_before(database::Connection& db,
                                                                              std::string_view vault_id,
                                                                              std::string_view cutoff) {
    auto select = prepared(
        db, "SELECT id, revision FROM records NOT INDEXED WHERE vault_id = ?1 AND trashed_at IS NOT NULL "
        "AND trashed_at < ?2");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, vault_id).bind_text(2, cutoff);
    std::vector<std::pair<std::string, std::int64_t>> out;
    if (auto ok = each_row(*select, [&](const Statement& st) { out.emplace_back(st.text(0), st.int64(1)); }); !ok)
        return tl::unexpected(ok.error());
    return out;
}

namespace {

// Expects a key in column 0 and a count in column 1. emplace keeps the first value for a repeated
// key, so the SQL must group by the key for the counts to be whole.
VaultResult<std::map<std::string, std::int64_t, std::less<>>> counts(database::Connection& db, std::string_view sql) {
    auto select = prepared(db, sql);
    if (!select) return tl::unexpected(select.error());
    std::map<std::string, std::int64_t, std::less<>> out;
    if (auto ok = each_row(*select, [&](const Statement& st) { out.emplace(st.text(0), st.int64(1)); }); !ok)
        return tl::unexpected(ok.error());
    return out;
}

}  // namespace

// A folder with no untrashed record has no entry at all, so a failed lookup means zero. The count
// is not limited to one vault.
VaultResult<std::map<std::string, std::int64_t, std::less<>>> untrashed_counts_by_folder(database::Connection& db) {
    return counts(db, "SELECT folder_id, COUNT(*) FROM records WHERE folder_id IS NOT NULL AND trashed_at IS NULL "
                      "GROUP BY folder_id");
}

// Counts link rows without looking at the records, so links of trashed records are included,
// unlike in the folder counts. An unused tag has no entry.
VaultResult<std::map<std::string, std::int64_t, std::less<>>> counts_by_tag(database::Connection& db) {
    return counts(db, "SELECT tag_id, COUNT(*) FROM record_tags GROUP BY tag_id");
}

VaultResult<std::vector<StoredAttachment>> read_attachments(database::Connection& db, std::string_view record_id) {
    auto select = prepared(db, kAttachmentColumns);
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, record_id);
    std::vector<StoredAttachment> out;
    if (auto ok = each_row(*select, [&](const Statement& st) { out.push_back(attachment_from(st)); }); !ok)
        return tl::unexpected(ok.error());
    return out;
}

// Includes attachments marked as deleted, because their rows still name a blob. Ask before the
// rows are removed, as afterwards nothing here can tell which blobs they named.
VaultResult<std::vector<std::string>> attachment_blob_refs(database::Connection& db, std::string_view record_id) {
    auto select = prepared(db, "SELECT blob_ref FROM attachments WHERE record_id = ?1");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, record_id);
    std::vector<std::string> out;
    if (auto ok = each_row(*select, [&](const Statement& st) { out.push_back(st.text(0)); }); !ok)
        return tl::unexpected(ok.error());
    return out;
}

// --- Writing -----------------------------------------------------------------------------------

VaultResult<void> insert_record(database::Connection& db, std::string_view vault_id, const StoredRecord& r) {
    // accessed_at is not in the list, so a new record starts with the column's default. The
    // attachments in `r` are not written either.
    auto insert = prepared(
        db, "INSERT INTO records (id, vault_id, record_type, folder_id, title_enc, favourite, created_at, updated_at, "
            "archived_at, trashed_at, revision, wrapped_content_key, sync_state) "
            "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)");
    if (!insert) return tl::unexpected(insert.error());
    // Borrowed: `r` outlives the run below.
    insert->bind_text_borrowed(1, r.id)
        .bind_text_borrowed(2, vault_id)
        .bind_text_borrowed(3, r.columns.record_type)
        .bind_opt_text(4, r.columns.folder_id)
        .bind_blob_borrowed(5, r.columns.title_enc)
        .bind_int(6, r.columns.favourite ? 1 : 0)
        .bind_text_borrowed(7, r.columns.created_at)
        .bind_text_borrowed(8, r.columns.updated_at)
        .bind_opt_text(9, r.columns.archived_at)
        .bind_opt_text(10, r.columns.trashed_at)
        .bind_int(11, r.revision)
        .bind_blob_borrowed(12, r.wrapped_key)
        .bind_text_borrowed(13, r.sync_state);
    if (auto ok = insert->run(); !ok) return ok;
    // The record row goes in first and the rows that carry its id follow. A failure here leaves
    // the record row behind unless the caller's transaction undoes it.
    return insert_fields_and_tags(db, r.id, r.fields, r.columns.tag_ids);
}

// `c.before` must be what the row holds now, read inside the same transaction, because it decides
// which columns and links are left unwritten; an outdated one would leave an old folder or tag in
// place. The wrapped key, creation time, archive and trash state are not touched.
VaultResult<void> replace_content(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                  const ContentReplacement& c) {
    // One fixed text for each choice of the indexed columns written, so that each finds its
    // compiled statement.
#define QF_REPLACE(folder, state)                                                                   \
    "UPDATE records SET record_type=?3, " folder "title_enc=?5, favourite=?6, updated_at=?7, " \
    "revision=?8" state " WHERE id=?1 AND vault_id=?2"
    // The first index says whether the folder is written, the second whether the state is. An
    // unchanged folder on a record in state 'synced' picks texts[0][1], which leaves folder_id out
    // and sets 'dirty'.
    static constexpr std::string_view texts[2][2] = {
        {QF_REPLACE("", ""), QF_REPLACE("", ", sync_state='dirty'")},
        {QF_REPLACE("folder_id=?4, ", ""), QF_REPLACE("folder_id=?4, ", ", sync_state='dirty'")}};
#undef QF_REPLACE
    const bool folder_moves = c.folder_id != c.before.columns.folder_id;
    // A row that is already dirty has the wanted value, so the column and its index can be left
    // alone.
    const bool state_moves = c.before.sync_state != "dirty";
    auto update = bound(db, texts[folder_moves][state_moves], vault_id, record_id);
    if (!update) return tl::unexpected(update.error());
    update->bind_text(3, c.record_type)
        .bind_blob(5, c.title_enc)
        .bind_int(6, c.favourite ? 1 : 0)
        .bind_text(7, c.updated_at)
        .bind_int(8, c.revision);
    // ?4 appears only in the texts that write the folder. The parameters are numbered explicitly,
    // so its absence does not shift the others.
    if (folder_moves) update->bind_opt_text(4, c.folder_id);
    if (auto ok = update->run(); !ok) return ok;

    const auto remove_rows = [&](std::string_view sql) -> VaultResult<void> {
        auto remove = prepared(db, sql);
        if (!remove) return tl::unexpected(remove.error());
        remove->bind_text(1, record_id);
        return remove->run();
    };
    // The old fields go before the new ones come in, since a field that keeps its id would
    // otherwise meet its own old row.
    if (auto ok = remove_rows("DELETE FROM record_fields WHERE record_id = ?1"); !ok) return ok;
    // Links are listed in the order they were made; with at most one there is no order to lose, so
    // the same link is kept rather than made again.
    const std::span<const std::string> linked = c.before.columns.tag_ids;
    // This form of std::equal compares lengths too. With a before and a in the draft the link
    // stays; with none on both sides there is nothing to do; with a, b on both sides the links are
    // made again, since a match in tag-id order does not show the order they were linked in. The
    // empty list passed on means that no link is written.
    if (linked.size() <= 1 && std::equal(linked.begin(), linked.end(), c.tag_ids.begin(), c.tag_ids.end()))
        return insert_fields_and_tags(db, record_id, c.fields, {});
    if (auto ok = remove_rows("DELETE FROM record_tags WHERE record_id = ?1"); !ok) return ok;
    // The links are inserted in the draft's order, which is then the order linked_tag_ids reports.
    // Repeated tags in the draft are dropped by the insert.
    return insert_fields_and_tags(db, record_id, c.fields, c.tag_ids);
}

// Marks the record dirty and moves updated_at, but leaves the revision as it is, unlike
// write_timestamp_flag.
VaultResult<bool> write_favourite(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                  bool favourite, std::string_view now) {
    auto update = bound(db,
                        "UPDATE records SET favourite = ?3, updated_at = ?4, sync_state = 'dirty' "
                        "WHERE id = ?1 AND vault_id = ?2",
                        vault_id, record_id);
    // Binds only when the statement was compiled; a failed one goes on to changed(), which returns
    // its error.
    if (update) update->bind_int(3, favourite ? 1 : 0).bind_text(4, now);
    return changed(db, std::move(update));
}

// An empty `at` writes NULL and so takes the record out of the archive or the trash; a time puts
// it in. The revision is raised inside the SQL and not returned, so a caller that needs the new
// number has to read it.
VaultResult<bool> write_timestamp_flag(database::Connection& db, std::string_view vault_id,
                                       std::string_view record_id, TimestampFlag flag,
                                       const std::optional<std::string>& at, std::string_view now) {
    // The column is fixed by the flag, never taken from outside.
    const std::string_view sql =
        flag == TimestampFlag::Archived
            ? "UPDATE records SET archived_at = ?3, updated_at = ?4, revision = revision + 1, sync_state = 'dirty' "
              "WHERE id = ?1 AND vault_id = ?2"
            : "UPDATE records SET trashed_at = ?3, updated_at = ?4, revision = revision + 1, sync_state = 'dirty' "
              "WHERE id = ?1 AND vault_id = ?2";
    auto update = bound(db, sql, vault_id, record_id);
    if (update) update->bind_opt_text(3, at).bind_text(4, now);
    return changed(db, std::move(update));
}

// Writes the title and updated_at only; revision and sync_state stay. `title_enc` must have been
// sealed for these same two ids, or it will not open again.
VaultResult<bool> write_title(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                              ByteView title_enc, std::string_view now) {
    auto update =
        bound(db, "UPDATE records SET title_enc = ?3, updated_at = ?4 WHERE id = ?1 AND vault_id = ?2", vault_id, record_id);
    if (update) update->bind_blob(3, title_enc).bind_text(4, now);
    return changed(db, std::move(update));
}

// Sets accessed_at and nothing else, so looking at a record does not count as changing it:
// updated_at, revision and sync_state stay.
VaultResult<void> write_accessed(database::Connection& db, std::string_view record_id, std::string_view now) {
    auto stamp = prepared(db, "UPDATE records SET accessed_at = ?2 WHERE id = ?1");
    if (!stamp) return tl::unexpected(stamp.error());
    stamp->bind_text(1, record_id).bind_text(2, now);
    return stamp->run();
}

// Puts new sealed bytes in the place of the old ones and leaves type, order and sensitivity alone.
// The field keeps its id, so the bytes must be sealed for that id. An unset label is written as
// NULL.
VaultResult<void> write_field_seals(database::Connection& db, const SealedField& field) {
    auto update = prepared(db, "UPDATE record_fields SET label_enc = ?2, value_enc = ?3 WHERE id = ?1");
    if (!update) return tl::unexpected(update.error());
    update->bind_text(1, field.id).bind_opt_blob(2, field.label).bind_blob(3, field.value);
    return update->run();
}

// Stores the new wrap and raises the revision in one statement, and RETURNING gives the number it
// reached, so no other write can come between the change and the read. Empty means that the vault
// has no such record.
VaultResult<std::optional<std::int64_t>> write_wrapped_key(database::Connection& db, std::string_view vault_id,
                                                           std::string_view record_id, ByteView wrapped) {
    auto update = bound(db,
                        "UPDATE records SET wrapped_content_key = ?3, revision = revision + 1, "
                        "sync_state = 'dirty' WHERE id = ?1 AND vault_id = ?2 RETURNING revision",
                        vault_id, record_id);
    if (!update) return tl::unexpected(update.error());
    update->bind_blob(3, wrapped);
    auto row = update->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<std::int64_t>{};
    // Copied out before run() is called, since a column can be read only while the statement
    // stands on its row.
    const std::int64_t revision = update->int64(0);
    if (auto ok = update->run(); !ok) return tl::unexpected(ok.error());
    return std::optional<std::int64_t>(revision);
}

// Works like write_wrapped_key but changes only the revision and the state; updated_at stays as it
// was. The returned number is the one after the increase.
VaultResult<std::optional<std::int64_t>> raise_revision(database::Connection& db, std::string_view vault_id,
                                                        std::string_view record_id) {
    auto update = bound(db,
                        "UPDATE records SET revision = revision + 1, sync_state = 'dirty' "
                        "WHERE id = ?1 AND vault_id = ?2 RETURNING revision",
                        vault_id, record_id);
    if (!update) return tl::unexpected(update.error());
    auto row = update->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<std::int64_t>{};
    const std::int64_t revision = update->int64(0);
    if (auto ok = update->run(); !ok) return tl::unexpected(ok.error());
    return std::optional<std::int64_t>(revision);
}

// Deleting a record that is not there succeeds as well, so the result does not say whether a row
// went.
VaultResult<void> delete_record(database::Connection& db, std::string_view vault_id, std::string_view record_id) {
    auto remove = bound(db, "DELETE FROM records WHERE id = ?1 AND vault_id = ?2", vault_id, record_id);
    if (!remove) return tl::unexpected(remove.error());
    return remove->run();
}

// Not limited to a vault: the id alone decides which record goes.
VaultResult<void> delete_record_by_id(database::Connection& db, std::string_view record_id) {
    auto remove = prepared(db, "DELETE FROM records WHERE id = ?1");
    if (!remove) return tl::unexpected(remove.error());
    remove->bind_text(1, record_id);
    return remove->run();
}

// --- The whole vault at once --------------------------------------------------------------------

namespace {

// Used for sizing vectors. It counts the whole table, which may hold rows of other vaults, so the
// number is an upper bound and not the count of what a scan keeps.
VaultResult<std::size_t> count_rows(database::Connection& db, std::string_view sql) {
    auto st = Statement::prepare(db, sql);
    if (!st) return tl::unexpected(st.error());
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    return *row ? static_cast<std::size_t>(st->int64(0)) : 0;
}

}  // namespace

// The tables are read in their own order rather than through their indexes (which would look up
// every row a second time); each record's fields are then put in the order read_record gives (sort
// order, then row id), so both make the same entries. Borrowed rows point into `arena`.
struct VaultScan {
    // The spans in `records` point into `fields` and `attachments`, whose views in turn point into
    // `arena`. The parts therefore live and die together, and the two vectors must not grow once
    // scan_vault has handed out the spans.
    std::string vault_id;
    std::vector<ScannedRecord> records;
    std::vector<SealedFieldRef> fields;       // grouped by record
    std::vector<SealedNameRef> attachments;   // grouped by record, in row order
    Arena arena;
};

// Defined here because deleting needs the complete type; other files can hold a ScanPtr while
// knowing VaultScan by name only.
void VaultScanDeleter::operator()(VaultScan* scan) const noexcept { delete scan; }
const std::string& scan_vault_id(const VaultScan& scan) noexcept { return scan.vault_id; }
// The span is writable and lasts as long as the scan does.
std::span<ScannedRecord> scanned_records(VaultScan& scan) noexcept { return scan.records; }

// Reads the records first, because the other tables are matched to them by position, then tags,
// fields and attachments, and last gives each record its span of the two grouped vectors. These
// are separate SELECTs, so a caller that needs them to show one state of the database must hold a
// transaction.
VaultResult<ScanPtr> scan_vault(database::Connection& db, std::string_view vault_id) {
    ScanPtr holder(new VaultScan);
    VaultScan& out = *holder;
    out.vault_id = std::string(vault_id);
    const auto scan = [&db](std::string_view sql, std::string_view bind, const auto& each) -> VaultResult<void> {
        auto st = Statement::prepare(db, sql);
        if (!st) return tl::unexpected(st.error());
        // Only the records query has a parameter; the others pass {} and are read whole.
        if (!bind.empty()) st->bind_text(1, bind);
        return each_row(*st, each);
    };
    auto records = count_rows(db, "SELECT count(*) FROM records");
    if (!records) return tl::unexpected(records.error());
    out.records.reserve(*records);
    auto read = scan(
        "SELECT id, record_type, folder_id, title_enc, favourite, created_at, updated_at, archived_at, trashed_at, "
        "wrapped_content_key FROM records NOT INDEXED WHERE vault_id = ?1",
        vault_id, [&](const Statement& st) {
            ScannedRecord r;
            r.id = st.text(0);
            read_summary_columns(st, 1, r.columns);
            // SQLite's view of the column is good only until the next step, so the bytes are
            // copied into the arena and the record keeps a view of the copy.
            r.wrapped_key = out.arena.put(st.blob_view(9));
            out.records.push_back(std::move(r));
        });
    if (!read) return tl::unexpected(read.error());
    // Views of the ids: the records vector is complete and no longer moves.
    std::unordered_map<std::string_view, std::size_t> slot;
    slot.reserve(out.records.size());
    for (std::size_t k = 0; k < out.records.size(); ++k) slot.emplace(out.records[k].id, k);
    // Gives the record's position in out.records, or nothing for a row whose record belongs to
    // another vault. The queries below do not filter by vault, so they rely on this to pass over
    // such rows.
    const auto record_of = [&slot](std::string_view id) -> std::optional<std::size_t> {
        auto it = slot.find(id);
        if (it == slot.end()) return std::nullopt;
        return it->second;
    };

    // Sorting by tag id within a record gives the same tag order as read_record.
    read = scan("SELECT record_id, tag_id FROM record_tags ORDER BY record_id, tag_id", {}, [&](const Statement& st) {
        if (auto k = record_of(st.text_view(0))) out.records[*k].columns.tag_ids.push_back(st.text(1));
    });
    if (!read) return tl::unexpected(read.error());

    // Holds the sort keys beside the ref, since the ref itself has neither record position, sort
    // order nor row id.
    struct FieldSlot {
        std::size_t record;
        std::int64_t sort_order, rowid;
        SealedFieldRef ref;
    };
    std::vector<FieldSlot> fields;
    auto field_count = count_rows(db, "SELECT count(*) FROM record_fields");
    if (!field_count) return tl::unexpected(field_count.error());
    fields.reserve(*field_count);
    read = scan(
        "SELECT record_id, id, field_type, label_enc, value_enc, is_sensitive, sort_order, rowid "
        "FROM record_fields NOT INDEXED",
        {}, [&](const Statement& st) {
            auto k = record_of(st.text_view(0));
            if (!k) return;
            SealedFieldRef f{.id = out.arena.put(st.text_view(1)),
                             .type = out.arena.put(st.text_view(2)),
                             .label = std::nullopt,
                             .value = out.arena.put(st.blob_view(4)),
                             .sensitive = st.int64(5) != 0};
            // A NULL label stays unset, which keeps it distinct from one that is present but seals
            // an empty text.
            if (!st.is_null(3)) f.label = out.arena.put(st.blob_view(3));
            if (f.type == "totp_secret") out.records[*k].columns.has_totp = true;
            fields.push_back({*k, st.int64(6), st.int64(7), f});
        });
    if (!read) return tl::unexpected(read.error());
    // Row ids are unique, so no two slots compare equal and an unstable sort still gives one fixed
    // order. For one record with (sort order, row id) pairs (10, 7), (10, 3), (5, 9), the result
    // is row 9, then 3, then 7.
    std::sort(fields.begin(), fields.end(), [](const FieldSlot& a, const FieldSlot& b) {
        return std::tie(a.record, a.sort_order, a.rowid) < std::tie(b.record, b.sort_order, b.rowid);
    });
    out.fields.reserve(fields.size());
    // out.fields gets the refs in exactly the order of `fields`, so position f means the same
    // field in both; the loop that makes the spans depends on that.
    for (const FieldSlot& f : fields) out.fields.push_back(f.ref);

    std::vector<std::pair<std::size_t, SealedNameRef>> attachments;
    read = scan("SELECT record_id, id, display_name_enc FROM attachments NOT INDEXED WHERE deleted_at IS NULL", {},
                [&](const Statement& st) {
                    auto k = record_of(st.text_view(0));
                    if (!k) return;
                    ++out.records[*k].columns.attachment_count;
                    attachments.push_back({*k, {out.arena.put(st.text_view(1)), out.arena.put(st.blob_view(2))}});
                });
    if (!read) return tl::unexpected(read.error());
    // Compares the record position alone, so the sort has to be stable to keep the table's row
    // order within a record.
    std::stable_sort(attachments.begin(), attachments.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out.attachments.reserve(attachments.size());
    for (const auto& a : attachments) out.attachments.push_back(a.second);

    // Both lists are grouped by ascending record position, so one pass with two cursors finds each
    // record's run. If the fields belong to records 0, 0, 2, then record 0 gets offset 0 and
    // length 2, record 1 an empty span at 2, and record 2 offset 2 and length 1.
    for (std::size_t k = 0, f = 0, a = 0; k < out.records.size(); ++k) {
        const std::size_t f0 = f, a0 = a;
        while (f < fields.size() && fields[f].record == k) ++f;
        while (a < attachments.size() && attachments[a].first == k) ++a;
        out.records[k].fields = std::span<const SealedFieldRef>(out.fields).subspan(f0, f - f0);
        out.records[k].attachments = std::span<const SealedNameRef>(out.attachments).subspan(a0, a - a0);
    }
    return holder;
}

// --- The whole vault streamed -------------------------------------------------------------------

VaultResult<std::optional<std::pair<std::int64_t, std::int64_t>>> record_rowid_range(database::Connection& db,
                                                                                      std::string_view vault_id) {
    using Range = std::optional<std::pair<std::int64_t, std::int64_t>>;
    // The range may have gaps and may enclose records of other vaults, so it bounds the work but
    // does not count it. stream_records filters by vault again within it.
    auto st = prepared(db, "SELECT min(rowid), max(rowid) FROM records WHERE vault_id = ?1");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id);
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    // An aggregate without GROUP BY gives a row even when nothing matches, with NULL in it, so the
    // NULL test is what detects a vault without records.
    if (!*row || st->is_null(0)) return Range{};
    return Range(std::pair{st->int64(0), st->int64(1)});
}

// Covers the whole database, not one vault. A record with neither tags nor attachments has no
// entry, so a failed lookup means that both lists are empty. The texts and blobs are owned copies
// and outlive the statements.
VaultResult<LinksById> read_record_links(database::Connection& db) {
    LinksById out;
    auto tags = prepared(db, "SELECT record_id, tag_id FROM record_tags ORDER BY record_id, tag_id");
    if (!tags) return tl::unexpected(tags.error());
    auto read = each_row(*tags, [&](const Statement& st) {
        auto it = out.try_emplace(std::string(st.text_view(0))).first;
        it->second.tag_ids.push_back(st.text(1));
    });
    if (!read) return tl::unexpected(read.error());
    // The table in its own (row) order, which is the order each record's attachments are listed in.
    auto names =
        prepared(db, "SELECT record_id, id, display_name_enc FROM attachments NOT INDEXED WHERE deleted_at IS NULL");
    if (!names) return tl::unexpected(names.error());
    read = each_row(*names, [&](const Statement& st) {
        // Looks up by view first, so a key string is built only for a record that had no tags and
        // no earlier attachment.
        auto it = out.find(st.text_view(0));
        if (it == out.end()) it = out.try_emplace(std::string(st.text_view(0))).first;
        it->second.attachments.emplace_back(st.text(1), st.blob(2));
    });
    if (!read) return tl::unexpected(read.error());
    return out;
}

// Sends the visitor begin, its fields and end for each record with a row id from `first` to
// `last`, both included. If the visitor stops, the result is the row id to pass as `first` next
// time; an empty optional means that the range was finished.
VaultResult<std::optional<std::int64_t>> stream_records(database::Connection& db, std::string_view vault_id,
                                                        std::int64_t first, std::int64_t last, RecordVisitor& visitor) {
    // The records in rowid order, each joined to its fields through their index on (record id, sort
    // order): the index gives the store's field order, so SQLite needs no sort.
    auto st = prepared(
        db,
        "SELECT r.rowid, r.id, r.record_type, r.folder_id, r.title_enc, r.favourite, r.created_at, r.updated_at, "
        "r.archived_at, r.trashed_at, r.wrapped_content_key, f.id, f.field_type, f.label_enc, f.value_enc, "
        "f.is_sensitive FROM records AS r NOT INDEXED "
        "LEFT JOIN record_fields AS f INDEXED BY idx_fields_record ON f.record_id = r.id "
        "WHERE r.vault_id = ?1 AND r.rowid BETWEEN ?2 AND ?3 ORDER BY r.rowid, f.sort_order, f.rowid");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_int(2, first).bind_int(3, last);
    // `open` says whether `current` means anything yet; a starting value of 0 alone would not do,
    // as 0 can be a real row id in SQLite.
    bool open = false;
    std::int64_t current = 0;
    for (;;) {
        auto more = st->step();
        if (!more) return tl::unexpected(more.error());
        if (!*more) break;
        const Statement& row = *st;
        const std::int64_t rowid = row.int64(0);
        // A change of row id ends one record and starts the next. For rows 4, 4, 7 the visitor
        // gets both fields of 4, and its end is called when 7 is seen. If that end answers false,
        // 7 is returned: record 4 is complete, record 7 not begun, so resuming at 7 neither skips
        // nor repeats.
        if (!open || rowid != current) {
            if (open && !visitor.end()) return std::optional<std::int64_t>(rowid);
            SummaryRow columns;
            read_summary_columns(row, 2, columns);
            // The id and the wrapped key are views into the current row and lapse at the next
            // step, so a visitor that needs them later must copy them. The same goes for the field
            // refs below; the summary columns are owned and moved.
            visitor.begin(row.text_view(1), std::move(columns), row.blob_view(10));
            open = true;
            current = rowid;
        }
        // The left join gives such a record a single row with NULL in the field columns; it has
        // been begun above and will still be ended.
        if (row.is_null(11)) continue;  // a record without fields
        SealedFieldRef f{.id = row.text_view(11),
                         .type = row.text_view(12),
                         .label = std::nullopt,
                         .value = row.blob_view(14),
                         .sensitive = row.int64(15) != 0};
        if (!row.is_null(13)) f.label = row.blob_view(13);
        visitor.field(f);
    }
    // The last record has no following row to trigger its end. The answer is ignored because there
    // is nothing left to resume from.
    if (open) (void)visitor.end();
    return std::optional<std::int64_t>{};
}

}  // namespace qf::records
