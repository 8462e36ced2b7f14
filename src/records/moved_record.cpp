#include "src/records/moved_record.hpp"

#include "base/clock.hpp"
#include "src/database/database.hpp"
#include "src/records/names.hpp"
#include "src/records/storage.hpp"
#include "src/records/store.hpp"
#include "src/rows/table_dump.hpp"
#include "src/vault/unlocked_vault.hpp"
#include "src/records/sync_queue.hpp"

namespace qf::records {

namespace {

std::span<const std::string_view> blob_columns(std::string_view table) {
    return rows::table_spec(table)->blob_columns;
}

// Whether every field row is the record's own, by its own record_id and by what this vault holds.
VaultResult<bool> fields_belong(database::Connection& db, const MovedRecord& moved) {
    for (const rows::RowObject& field : moved.fields) {
        const std::string* id = rows::text_of(field, "id");
        const std::string* owner = rows::text_of(field, "record_id");
        if (id == nullptr || owner == nullptr || *owner != moved.id) return false;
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
    if (folder_id == nullptr) return record;
    auto exists = folder_exists(open.conn, open.vault_id, *folder_id);
    if (!exists) return tl::unexpected(exists.error());
    if (*exists) return record;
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
    auto exists = record_exists(open.conn, open.vault_id, record_id);
    if (!exists) return tl::unexpected(exists.error());
    if (!*exists) return {};
    auto revision = read_revision(open.conn, open.vault_id, record_id);
    if (!revision) return tl::unexpected(revision.error());
    auto snapshot = load_snapshot(open, record_id);
    if (!snapshot) return tl::unexpected(snapshot.error());
    return write_revision(open, record_id, *revision, ChangeType::Update, *snapshot);
}

}  // namespace

VaultResult<void> write_moved_record(vault::UnlockedVault& open, const MovedRecord& moved, MovedFrom from) {
    auto& db = open.conn;
    auto tx = database::Transaction::begin(db);
    if (!tx) return tl::unexpected(tx.error());
    if (from == MovedFrom::Device) {
        auto own = fields_belong(db, moved);
        if (!own) return tl::unexpected(own.error());
        if (!*own) return tl::unexpected(VaultError(ErrorCode::SyncSignatureInvalid));
    }
    if (from == MovedFrom::Device) {
        if (auto kept = keep_replaced_content(open, moved.id); !kept) return kept;
    }
    auto record = with_local_folder(open, moved);
    if (!record) return tl::unexpected(record.error());
    if (auto written = rows::restore_table(db, "records", blob_columns("records"), std::span(&*record, 1),
                                           rows::RestoreMode::Update);
        !written)
        return written;
    if (auto removed = delete_fields(db, moved.id); !removed) return removed;
    const auto fields_mode =
        from == MovedFrom::Device ? rows::RestoreMode::Update : rows::RestoreMode::Replace;
    if (auto written = rows::restore_table(db, "record_fields", blob_columns("record_fields"), moved.fields,
                                           fields_mode);
        !written)
        return written;
    if (moved.tag_ids) {
        if (auto linked = replace_known_tag_links(db, moved.id, *moved.tag_ids); !linked) return linked;
    }
    if (from == MovedFrom::Device) {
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

}  // namespace qf::records
