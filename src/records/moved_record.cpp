/*
 * Turns sealed database rows of a record into comparable content, decides how that version stands
 * to the one held here, and writes or gathers such rows. Comparison runs two ways: by opened
 * content, where note_moved_revision marks a HereVersion that compare_moved then reads, and by raw
 * rows in compare_device_version, which opens nothing. write_moved_record stores a chosen version
 * in one transaction, keep_as_revision stores a losing one as history, and read_leaving_record
 * collects the rows of a record held here. Helpers keep "does not open" apart from database
 * errors, because the comparison treats the first as an answer and the second as a failure.
 */
#include "src/records/moved_record.hpp"

#include <algorithm>
#include <tuple>

#include "base/b64.hpp"
#include "base/clock.hpp"
#include "src/database/database.hpp"
#include "src/records/index_refresh.hpp"
#include "src/records/names.hpp"
#include "src/records/storage.hpp"
#include "src/records/store.hpp"
#include "src/rows/rows.hpp"
#include "src/vault/vault.hpp"
#include "src/records/sync_queue.hpp"

namespace qf::records {

namespace {

// The table must be one that table_spec knows, since the result is dereferenced unchecked; the
// callers here pass "records" and "record_fields".
std::span<const std::string_view> blob_columns(std::string_view table) {
    return rows::table_spec(table)->blob_columns;
}

// Whether every field row is the record's own, by its own record_id and by what this vault holds.
VaultResult<bool> fields_belong(database::Connection& db, const MovedRecord& moved) {
    for (const rows::RowObject& field : moved.fields) {
        const std::string* id = rows::text_of(field, "id");
        const std::string* owner = rows::text_of(field, "record_id");
        if (id == nullptr || owner == nullptr || *owner != moved.id) return false;
        // A field id that another record already holds must be refused: the write clears only this
        // record's fields beforehand, so the other record's row would still be there under the
        // same id. An id held by nobody, or by this record, passes.
        auto held = field_owner(db, *id);
        if (!held) return tl::unexpected(held.error());
        if (*held && **held != moved.id) return false;
    }
    return true;
}

// The records row as it can be written here: its folder made from the moved one when this vault
// lacks it, or dropped when nothing brings it.
VaultResult<rows::RowObject> with_local_folder(vault::UnlockedVault& open, const MovedRecord& moved) {
    rows::RowObject record = moved.record;
    const std::string* folder_id = rows::text_of(record, "folder_id");
    // A record in no folder needs nothing from this vault and is written as it came.
    if (folder_id == nullptr) return record;
    auto exists = folder_exists(open.conn, open.vault_id, *folder_id);
    if (!exists) return tl::unexpected(exists.error());
    if (*exists) return record;
    // The folder sent along counts only when it is the one the row names; otherwise the row falls
    // through and loses its folder_id, so it never points at a folder this vault lacks.
    if (moved.folder && moved.folder->id == *folder_id) {
        // A name this vault cannot open would break every folder list: such a folder is not made.
        if (!open_name(open, Grouping::Folder, *folder_id, moved.folder->name_enc))
            return tl::unexpected(VaultError(ErrorCode::RecordDecryptFailed));
        if (auto made = insert_folder_if_missing(open.conn, open.vault_id, *folder_id, moved.folder->name_enc,
                                                 clock::now_rfc3339());
            !made)
            return tl::unexpected(made.error());
        return record;
    }
    record["folder_id"] = rows::Cell::null();
    return record;
}

// Another device's version replaces this one's as a local edit would: the content it replaces is
// kept as the revision it stood at, so that nothing written here is lost to a version from elsewhere.
VaultResult<void> keep_replaced_content(vault::UnlockedVault& open, std::string_view record_id) {
    // A record that is new here has no content to lose, so there is nothing to keep and the write
    // goes on. When the record exists but its content cannot be loaded, the error goes back to
    // write_moved_record, which stops before overwriting anything.
    auto exists = record_exists(open.conn, open.vault_id, record_id);
    if (!exists) return tl::unexpected(exists.error());
    if (!*exists) return {};
    auto revision = read_revision(open.conn, open.vault_id, record_id);
    if (!revision) return tl::unexpected(revision.error());
    auto snapshot = load_snapshot(open, record_id);
    if (!snapshot) return tl::unexpected(snapshot.error());
    return write_revision(open, record_id, *revision, ChangeType::Update, *snapshot);
}

// Nothing is returned both for a cell without text and for text that does not decode. A caller
// that must tell an absent value from a damaged one checks text_of first, as open_field_row does
// for the label.
std::optional<Bytes> bytes_of(const rows::RowObject& row, std::string_view key) {
    const std::string* text = rows::text_of(row, key);
    if (text == nullptr) return std::nullopt;
    auto bytes = b64::deserialize(*text);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// A missing cell and a cell of another kind both read as 0, so a flag counts as unset and a sort
// order as first.
std::int64_t integer_of(const rows::RowObject& row, std::string_view key) {
    const rows::Cell* cell = rows::cell_of(row, key);
    return cell != nullptr && cell->kind == rows::Cell::Kind::Integer ? cell->integer : 0;
}

VaultError decrypt_failed() {
    return VaultError(ErrorCode::RecordDecryptFailed);
}

// A field as it is compared, its value included.
auto field_key(const SnapshotField* f) {
    return std::tuple(f->sort_order, std::string_view(f->field_type), std::string_view(f->label),
                      f->is_sensitive, std::string_view(f->value.view()));
}

// The fields in one order whatever order they were stored in.
std::vector<const SnapshotField*> ordered(const Snapshot& s) {
    std::vector<const SnapshotField*> out;
    out.reserve(s.fields.size());
    for (const SnapshotField& f : s.fields) out.push_back(&f);
    std::sort(out.begin(), out.end(),
              [](const SnapshotField* a, const SnapshotField* b) { return field_key(a) < field_key(b); });
    return out;
}

}  // namespace

namespace {

// The content key the moved records row carries, opened.
VaultResult<Key32> moved_content_key(const vault::UnlockedVault& open, const MovedRecord& moved) {
    // A wrapped key that is absent or undecodable is reported as a decryption failure, the same
    // kind of answer as a key that is there but does not open, so callers need not tell them
    // apart.
    const auto wrapped = bytes_of(moved.record, "wrapped_content_key");
    if (!wrapped) return tl::unexpected(decrypt_failed());
    return open_content_key(open.keys, open.vault_id, moved.id, *wrapped);
}

// One field row opened under the record's content key; nothing when its id, type or value is
// missing or any part does not open.
std::optional<MovedField> open_field_row(const vault::UnlockedVault& open, const Key32& key,
                                         std::string_view record_id, const rows::RowObject& row) {
    const std::string* id = rows::text_of(row, "id");
    const std::string* field_type = rows::text_of(row, "field_type");
    const auto value_enc = bytes_of(row, "value_enc");
    if (id == nullptr || field_type == nullptr || !value_enc) return std::nullopt;
    MovedField out{
        *id, {*field_type, {}, {}, integer_of(row, "is_sensitive") != 0, integer_of(row, "sort_order")}};
    // A row without a label is valid and keeps the empty label set above; a label that is present
    // but cannot be decoded or opened fails the whole field.
    if (rows::text_of(row, "label_enc") != nullptr) {
        const auto label_enc = bytes_of(row, "label_enc");
        if (!label_enc) return std::nullopt;
        auto label = open_field(key, open.vault_id, record_id, *id, FieldPart::Label, *label_enc);
        if (!label) return std::nullopt;
        out.field.label = std::string(label->view());
    }
    auto value = open_field(key, open.vault_id, record_id, *id, FieldPart::Value, *value_enc);
    if (!value) return std::nullopt;
    out.field.value = std::move(*value);
    return out;
}

}  // namespace

std::optional<std::string> moved_title(const vault::UnlockedVault& open, const MovedRecord& moved) {
    const auto title_enc = bytes_of(moved.record, "title_enc");
    if (!title_enc) return std::nullopt;
    auto title = open_title(open.keys, open.vault_id, moved.id, *title_enc);
    if (!title) return std::nullopt;
    return std::string(title->view());
}

// All or nothing: one field that does not open makes the whole result empty, so a caller never
// shows a partial list as if it were the complete record.
std::optional<std::vector<MovedField>> moved_fields(const vault::UnlockedVault& open,
                                                    const MovedRecord& moved) {
    auto key = moved_content_key(open, moved);
    if (!key) return std::nullopt;
    std::vector<MovedField> out;
    out.reserve(moved.fields.size());
    for (const rows::RowObject& row : moved.fields) {
        auto field = open_field_row(open, *key, moved.id, row);
        if (!field) return std::nullopt;
        out.push_back(std::move(*field));
    }
    return out;
}

VaultResult<MovedField> moved_field(const vault::UnlockedVault& open, const MovedRecord& moved,
                                    std::string_view field_id) {
    for (const rows::RowObject& row : moved.fields) {
        const std::string* id = rows::text_of(row, "id");
        if (id == nullptr || *id != field_id) continue;
        // The content key is opened only once the row is found, so an unknown field id gives
        // RecordNotFound even when the key would not open, and RecordDecryptFailed means that the
        // field exists.
        auto key = moved_content_key(open, moved);
        if (!key) return tl::unexpected(decrypt_failed());
        auto field = open_field_row(open, *key, moved.id, row);
        if (!field) return tl::unexpected(decrypt_failed());
        return std::move(*field);
    }
    return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
}

// Builds the same Snapshot form that load_snapshot gives for the record here, so that same_content
// can compare the two and write_revision can store this one. Unreadable content and database
// errors come back as different codes, which compare_moved relies on.
VaultResult<Snapshot> moved_snapshot(vault::UnlockedVault& open, const MovedRecord& moved) {
    const std::string* type = rows::text_of(moved.record, "record_type");
    if (type == nullptr) return tl::unexpected(decrypt_failed());
    auto title = moved_title(open, moved);
    if (!title) return tl::unexpected(decrypt_failed());
    auto key = moved_content_key(open, moved);
    if (!key) return tl::unexpected(key.error());

    Snapshot out;
    out.title = std::move(*title);
    out.record_type = *type;
    out.favourite = integer_of(moved.record, "favourite") != 0;
    // A folder this vault does not hold is left out, so that the snapshot names only folders that
    // exist here.
    if (const std::string* folder = rows::text_of(moved.record, "folder_id")) {
        auto exists = folder_exists(open.conn, open.vault_id, *folder);
        if (!exists) return tl::unexpected(exists.error());
        if (*exists) out.folder_id = *folder;
    }
    // The tags come from the links this vault has for the record, not from moved.tag_ids;
    // same_content ignores tags, so this has no effect on a comparison.
    auto tags = linked_tag_ids(open.conn, moved.id);
    if (!tags) return tl::unexpected(tags.error());
    out.tag_ids = std::move(*tags);

    out.fields.reserve(moved.fields.size());
    for (const rows::RowObject& row : moved.fields) {
        auto field = open_field_row(open, *key, moved.id, row);
        if (!field) return tl::unexpected(decrypt_failed());
        out.fields.push_back(std::move(field->field));
    }
    // The sort is stable, so fields sharing a sort_order keep the order of their rows.
    std::stable_sort(
        out.fields.begin(), out.fields.end(),
        [](const SnapshotField& a, const SnapshotField& b) { return a.sort_order < b.sort_order; });
    return out;
}

std::optional<Snapshot> moved_revision_snapshot(vault::UnlockedVault& open, std::string_view record_id,
                                                const rows::RowObject& revision_row) {
    // The row must name this record and carry an integer revision number, because both go into
    // opening the snapshot. A row that fails any check gives nothing instead of an error, so one
    // bad row does not stop a walk through the history.
    const std::string* owner = rows::text_of(revision_row, "record_id");
    const rows::Cell* number = rows::cell_of(revision_row, "revision_number");
    const auto sealed = bytes_of(revision_row, "snapshot_enc");
    if (owner == nullptr || *owner != record_id || number == nullptr ||
        number->kind != rows::Cell::Kind::Integer || !sealed)
        return std::nullopt;
    auto snapshot = open_snapshot(open, record_id, number->integer, *sealed);
    if (!snapshot) return std::nullopt;
    return std::move(*snapshot);
}

// Compares title, type and fields only: versions that differ just in favourite flag, folder or
// tags count as the same content. The field counts are checked first, which keeps the pairwise
// loop within both lists.
bool same_content(const Snapshot& a, const Snapshot& b) {
    if (a.title != b.title || a.record_type != b.record_type || a.fields.size() != b.fields.size())
        return false;
    const auto x = ordered(a);
    const auto y = ordered(b);
    for (std::size_t k = 0; k < x.size(); ++k)
        if (field_key(x[k]) != field_key(y[k])) return false;
    return true;
}

// The current content is tried first, then each stored revision until one matches. A current
// record that cannot be loaded is an error, while a revision that cannot be read is passed over.
VaultResult<bool> holds_content(vault::UnlockedVault& open, std::string_view record_id,
                                const Snapshot& content) {
    auto current = load_snapshot(open, record_id);
    if (!current) return tl::unexpected(current.error());
    if (same_content(*current, content)) return true;
    auto rows = list_revisions(open, record_id);
    if (!rows) return tl::unexpected(rows.error());
    for (const RevisionView& row : *rows) {
        // A row that no longer opens holds nothing that can be compared.
        auto held = read_revision(open, record_id, row.revisionNumber);
        if (held && same_content(*held, content)) return true;
    }
    return false;
}

// Stores another version as history of the record while its current content stays as it is. Row
// choice, revision raises, queueing and pruning share one transaction, so a failure on the way
// returns before the commit.
VaultResult<void> keep_as_revision(vault::UnlockedVault& open, std::string_view record_id,
                                   const Snapshot& version) {
    auto& db = open.conn;
    auto tx = database::Transaction::begin(db);
    if (!tx) return tl::unexpected(tx.error());
    auto current = read_revision(db, open.vault_id, record_id);
    if (!current) return tl::unexpected(current.error());
    auto rows = list_revisions(open, record_id);
    if (!rows) return tl::unexpected(rows.error());
    // Row N is what the record held at N: the current revision's row, when there is one already,
    // holds this record's own content, so the kept version takes the next number.
    std::int64_t number = *current;
    // With the record at revision 5 and no row 5 yet, the version becomes row 5; when row 5
    // exists, it becomes row 6.
    if (std::any_of(rows->begin(), rows->end(),
                    [&](const RevisionView& r) { return r.revisionNumber == number; }))
        ++number;
    if (auto written = write_revision(open, record_id, number, ChangeType::Update, version); !written)
        return written;
    // The record moves past the kept version, so that its own content is stored as the next row.
    std::int64_t revision = *current;
    // Raises until the record stands above the row just written. If each raise adds one, a version
    // kept as row 5 leaves the record at 6, and one kept as row 6 takes two raises, to 7. Without
    // this, the next stored revision would claim a number already used.
    while (revision <= number) {
        auto raised = raise_revision(db, open.vault_id, record_id);
        if (!raised) return tl::unexpected(raised.error());
        if (!*raised) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
        revision = **raised;
    }
    if (auto queued = queue_record_sync(db, open.vault_id, record_id, revision); !queued) return queued;
    if (auto pruned = prune_revisions(open, record_id); !pruned) return pruned;
    return tx->commit();
}

namespace {

// These two codes mean that the content is unreadable, which a comparison can work with; other
// errors, such as a failed query, must be passed on.
bool does_not_open(const VaultError& e) {
    return e.code() == ErrorCode::RecordDecryptFailed || e.code() == ErrorCode::VaultCorrupt;
}

// The content of the record here, read once; nothing when it does not open.
VaultResult<const Snapshot*> here_content(vault::UnlockedVault& open, std::string_view record_id, HereVersion& here) {
    if (!here.content && here.opens) {
        auto content = load_snapshot(open, record_id);
        if (!content && !does_not_open(content.error())) return tl::unexpected(content.error());
        if (content) here.content = std::move(*content);
        else here.opens = false;
    }
    return here.content ? &*here.content : nullptr;
}

}  // namespace

// Marks `here` once one of the moved side's revisions equals the content held here, which shows
// that the moved version was built on it. It must run before compare_moved to have an effect.
// Nothing is opened when the moved record is not newer or a match was already found, and a row
// that does not open is skipped.
VaultResult<void> note_moved_revision(vault::UnlockedVault& open, std::string_view record_id,
                                      std::int64_t moved_revision, HereVersion& here,
                                      const rows::RowObject& revision_row) {
    if (moved_revision <= here.revision || here.in_moved_history) return {};
    auto earlier = moved_revision_snapshot(open, record_id, revision_row);
    if (!earlier) return {};
    auto mine = here_content(open, record_id, here);
    if (!mine) return tl::unexpected(mine.error());
    if (*mine != nullptr) here.in_moved_history = same_content(**mine, *earlier);
    return {};
}

VaultResult<Compared> compare_moved(vault::UnlockedVault& open, const MovedRecord& moved,
                                    std::int64_t moved_revision, HereVersion* here) {
    // No version here means nothing to weigh against, so the moved one is taken without being
    // opened.
    if (here == nullptr) return Compared{Parting::Moved, std::nullopt};
    auto theirs = moved_snapshot(open, moved);
    if (!theirs && !does_not_open(theirs.error())) return tl::unexpected(theirs.error());
    auto mine = here_content(open, moved.id, *here);
    if (!mine) return tl::unexpected(mine.error());
    const bool newer = moved_revision > here->revision;
    // A version that does not open here cannot be compared: the revision numbers decide.
    if (!theirs || *mine == nullptr) return Compared{newer ? Parting::Moved : Parting::Same, std::nullopt};
    // Newer on the moved side, and what is here is in its past: the moved edit is taken.
    if (newer) {
        // Equal current content also counts, so the higher revision is taken even without an edit.
        // Example: here at 3, moved at 5; if a moved revision or the moved content itself equals
        // ours, the answer is Moved. Otherwise both sides were edited, and the check below decides
        // between Same and Diverged.
        if (!here->in_moved_history) here->in_moved_history = same_content(**mine, *theirs);
        if (here->in_moved_history) return Compared{Parting::Moved, std::nullopt};
    }
    // The moved version is what this vault holds or held: nothing of it is missing here.
    auto known = holds_content(open, moved.id, *theirs);
    if (!known) return tl::unexpected(known.error());
    if (*known) return Compared{Parting::Same, std::nullopt};
    // The opened content goes back with the answer, so the caller can store it, for instance
    // through keep_as_revision, without opening the rows again.
    return Compared{Parting::Diverged, std::move(*theirs)};
}

namespace {

// A missing version and one with an empty records row both stand for a deletion, so same_rows
// treats them as equal.
bool is_deletion(const MovedRecord* version) {
    return version == nullptr || version->record.empty();
}

// The records row without the columns that differ between devices holding the same version.
rows::RowObject comparable(const rows::RowObject& row) {
    rows::RowObject out = row;
    out.erase("sync_state");
    out.erase("accessed_at");
    return out;
}

// Absent tags differ from an empty list: absent says nothing about the tags, while empty says
// there are none. Order matters too, so both sides must list the ids in the same order.
bool same_tags(const std::optional<std::span<const std::string>>& a,
               const std::optional<std::span<const std::string>>& b) {
    if (!a || !b) return !a && !b;
    return std::ranges::equal(*a, *b);
}

bool same_folder(const std::optional<MovedFolder>& a, const std::optional<MovedFolder>& b) {
    if (!a || !b) return !a && !b;
    return a->id == b->id && std::ranges::equal(a->name_enc, b->name_enc);
}

}  // namespace

// Compares the stored rows as they are, without a key, so the same content sealed anew counts as
// different. Field rows must come in the same order on both sides. If either side is a deletion,
// the two match only when both are.
bool same_rows(const MovedRecord* a, const MovedRecord* b) {
    if (is_deletion(a) || is_deletion(b)) return is_deletion(a) == is_deletion(b);
    return comparable(a->record) == comparable(b->record) && std::ranges::equal(a->fields, b->fields) &&
           same_tags(a->tag_ids, b->tag_ids) && same_folder(a->folder, b->folder);
}

VaultResult<Parting> compare_device_version(const MovedRecord* here, const MovedRecord* theirs,
                                            const EarlierVersions& earlier) {
    if (same_rows(here, theirs)) return Parting::Same;
    // A deletion here is not looked up in the history: unless the other side is a deletion as
    // well, the answer is Diverged.
    if (!is_deletion(here)) {
        // Each call to `earlier` must yield a further version and finally a null pointer, which
        // ends the loop. Finding our rows among them means that the other device started from what
        // is held here, so its version can simply be taken.
        for (;;) {
            auto before = earlier();
            if (!before) return tl::unexpected(before.error());
            if (*before == nullptr) break;
            if (same_rows(here, *before)) return Parting::Moved;
        }
    }
    return Parting::Diverged;
}

VaultResult<void> write_moved_record(vault::UnlockedVault& open, const MovedRecord& moved, MovedFrom from) {
    auto& db = open.conn;
    auto tx = database::Transaction::begin(db);
    if (!tx) return tl::unexpected(tx.error());
    if (from == MovedFrom::Device) {
        // Checked before anything is written, since the rows come from another device and could
        // name fields of other records. Rows of other origin skip this check.
        auto own = fields_belong(db, moved);
        if (!own) return tl::unexpected(own.error());
        if (!*own) return tl::unexpected(VaultError(ErrorCode::SyncSignatureInvalid));
    }
    if (from == MovedFrom::Device) {
        // Must come before the records row is overwritten, because it reads the current revision
        // and content from the tables.
        if (auto kept = keep_replaced_content(open, moved.id); !kept) return kept;
    }
    auto record = with_local_folder(open, moved);
    if (!record) return tl::unexpected(record.error());
    if (auto written = rows::restore_table(db, "records", blob_columns("records"), std::span(&*record, 1),
                                           rows::RestoreMode::Update);
        !written)
        return written;
    // The old fields are cleared first, so that a field the moved version no longer has does not
    // survive next to the new ones.
    if (auto removed = delete_fields(db, moved.id); !removed) return removed;
    const auto fields_mode =
        from == MovedFrom::Device ? rows::RestoreMode::Update : rows::RestoreMode::Replace;
    if (auto written = rows::restore_table(db, "record_fields", blob_columns("record_fields"), moved.fields,
                                           fields_mode);
        !written)
        return written;
    // Without a tag list the existing links stay; a list that is present replaces them, even when
    // it is empty.
    if (moved.tag_ids) {
        if (auto linked = replace_known_tag_links(db, moved.id, *moved.tag_ids); !linked) return linked;
    }
    if (from == MovedFrom::Device) {
        // The kept content above may have added a revision row, so pruning follows. The record is
        // then marked synced and not queued, because this version came from another device and
        // need not be sent back.
        if (auto pruned = prune_revisions(open, moved.id); !pruned) return pruned;
        if (auto marked = mark_synced(db, moved.id); !marked) return marked;
    } else {
        // Like any other write here, a merged record reaches the other devices.
        auto revision = read_revision(db, open.vault_id, moved.id);
        if (!revision) return tl::unexpected(revision.error());
        if (auto queued = queue_record_sync(db, open.vault_id, moved.id, *revision); !queued) return queued;
    }
    return tx->commit();
}

VaultResult<void> take_device_version(vault::UnlockedVault& open, const MovedRecord& moved) {
    if (auto written = write_moved_record(open, moved, MovedFrom::Device); !written) return written;
    // The index entry is refreshed only after the write has succeeded, so it is built from the new
    // rows. A refresh error is returned although the record itself has been written.
    return refresh_index_entry(open, moved.id);
}

VaultResult<std::optional<LeavingRecord>> read_leaving_record(vault::UnlockedVault& open, std::string_view record_id) {
    auto& db = open.conn;
    auto row = select_record_row(db, open.vault_id, record_id);
    if (!row) return tl::unexpected(row.error());
    auto record_rows = rows::dump_rows(*row);
    if (!record_rows) return tl::unexpected(record_rows.error());
    // A record that is not in the vault is a success holding nothing, which callers must tell
    // apart from an error.
    if (record_rows->empty()) return std::optional<LeavingRecord>{};

    LeavingRecord out;
    out.record = std::move(record_rows->front());
    auto fields = select_field_rows(db, record_id);
    if (!fields) return tl::unexpected(fields.error());
    auto field_rows = rows::dump_rows(*fields);
    if (!field_rows) return tl::unexpected(field_rows.error());
    out.fields = std::move(*field_rows);
    auto tags = linked_tag_ids(db, record_id);
    if (!tags) return tl::unexpected(tags.error());
    out.tag_ids = std::move(*tags);
    // The sealed folder name travels with the record so that a vault lacking the folder can create
    // it, as with_local_folder does. When no name is found, `folder` stays empty while the row
    // keeps its folder_id.
    if (const std::string* folder_id = rows::text_of(out.record, "folder_id")) {
        auto name = folder_name_enc(db, open.vault_id, *folder_id);
        if (!name) return tl::unexpected(name.error());
        if (*name) out.folder = LeavingFolder{*folder_id, std::move(**name)};
    }
    return std::optional<LeavingRecord>(std::move(out));
}

}  // namespace qf::records
