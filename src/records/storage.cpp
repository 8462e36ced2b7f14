#include "src/records/storage.hpp"
#include "base/clock.hpp"

#include <utility>

#include "crypto/aead.hpp"
#include "crypto/hashes.hpp"
#include "crypto/keys.hpp"
#include "base/uuid.hpp"
#include "src/audit/audit.hpp"
#include "src/records/index_refresh.hpp"
#include "src/records/record_keys.hpp"
#include "src/records/views.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::records {
namespace {

using database::Statement;

VaultResult<Bytes> seal_title(const vault::UnlockedVault& vault, std::string_view record_id, const RecordDraft& draft) {
    auto sealed = aead::seal_str(vault.keys.domain(vault::Domain::RecordMetadata), title_aad(vault.vault_id, record_id),
                                 stored_title(draft));
    if (!sealed) return tl::unexpected(errors::from_crypto(sealed.error()));
    return std::move(*sealed);
}

// The statement that writes the record row, with what create and update both write bound: ?1 the
// id, ?2 the vault, ?3 the record type, ?4 the folder, ?5 the sealed title, ?6 the favourite flag and
// ?7 now.
VaultResult<Statement> record_row(vault::UnlockedVault& vault, std::string_view sql, std::string_view record_id,
                                  const RecordDraft& draft, ByteView title, std::string_view now) {
    auto stmt = Statement::prepare(vault.conn, sql);
    if (!stmt) return stmt;
    stmt->bind_text(1, record_id)
        .bind_text(2, vault.vault_id)
        .bind_text(3, draft.recordType)
        .bind_opt_text(4, draft.folderId)
        .bind_blob(5, title)
        .bind_int(6, draft.favourite ? 1 : 0)
        .bind_text(7, now);
    return stmt;
}

// The fields with a value and the tag links of the draft, in draft order; inside the caller's
// transaction.
VaultResult<void> write_fields_and_tags(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                        const Key32& content_key, const RecordDraft& draft, std::string_view now) {
    for (const FieldDraft& field : draft.fields) {
        if (field.value.empty()) continue;
        if (auto r = insert_field(db, vault_id, record_id, content_key, field, now); !r) return r;
    }
    auto tag = Statement::prepare(db, "INSERT OR IGNORE INTO record_tags (record_id, tag_id) VALUES (?1, ?2)");
    if (!tag) return tl::unexpected(tag.error());
    for (const std::string& tag_id : draft.tagIds) {
        tag->reset();
        tag->bind_text(1, record_id).bind_text(2, tag_id);
        if (auto r = tag->run(); !r) return r;
    }
    return {};
}

}  // namespace

VaultResult<void> record_event(vault::UnlockedVault& vault, std::string_view record_id, audit::EventType event,
                               std::string_view summary, std::optional<audit::Details> details) {
    return audit::append(vault.conn, vault.vault_id, &vault.keys.domain(vault::Domain::Audit), vault.device_id,
                         record_id, event, summary, std::move(details));
}

VaultResult<void> insert_field(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                               const Key32& content_key, const FieldDraft& field, std::string_view now) {
    const std::string id = field.id ? *field.id : uuid::new_v4_string();
    auto label = aead::seal_str(content_key, field_aad(vault_id, record_id, id, FieldPart::Label), field.label);
    if (!label) return tl::unexpected(errors::from_crypto(label.error()));
    auto value = aead::seal_str(content_key, field_aad(vault_id, record_id, id, FieldPart::Value), field.value.view());
    if (!value) return tl::unexpected(errors::from_crypto(value.error()));
    auto insert = Statement::prepare(
        db, "INSERT INTO record_fields (id, record_id, field_type, label_enc, value_enc, is_sensitive, sort_order, "
            "created_at, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?8)");
    if (!insert) return tl::unexpected(insert.error());
    insert->bind_text(1, id)
        .bind_text(2, record_id)
        .bind_text(3, field.fieldType)
        .bind_blob(4, *label)
        .bind_blob(5, *value)
        .bind_int(6, is_sensitive(field) ? 1 : 0)
        .bind_int(7, field.sortOrder)
        .bind_text(8, now);
    return insert->run();
}

VaultResult<void> queue_record_sync(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                    std::int64_t local_revision) {
    auto upsert = Statement::prepare(
        db, "INSERT INTO sync_items (id, vault_id, object_type, object_id, local_revision, sync_status) "
            "VALUES (?1,?2,?3,?4,?5,'pending') ON CONFLICT(vault_id, object_type, object_id) "
            "DO UPDATE SET local_revision=excluded.local_revision, sync_status='pending'");
    if (!upsert) return tl::unexpected(upsert.error());
    upsert->bind_text(1, uuid::new_v4_string())
        .bind_text(2, vault_id)
        .bind_text(3, "record")
        .bind_text(4, record_id)
        .bind_int(5, local_revision);
    return upsert->run();
}

VaultResult<std::int64_t> current_revision(vault::UnlockedVault& vault, std::string_view record_id) {
    auto select = Statement::prepare(vault.conn, "SELECT revision FROM records WHERE id = ?1 AND vault_id = ?2");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, record_id).bind_text(2, vault.vault_id);
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    return select->int64(0);
}

VaultResult<Snapshot> load_snapshot(vault::UnlockedVault& vault, std::string_view record_id) {
    auto view = load_record_view(vault, record_id, true);
    if (!view) return tl::unexpected(view.error());
    Snapshot s;
    s.title = std::move(view->summary.title);
    s.record_type = std::move(view->summary.recordType);
    s.folder_id = std::move(view->summary.folderId);
    s.favourite = view->summary.favourite;
    s.tag_ids = std::move(view->summary.tagIds);
    s.fields.reserve(view->fields.size());
    for (FieldView& f : view->fields) {
        SecretString value(f.value.value_or(std::string()));
        // The view's copy of the value is an ordinary string: wipe it before it is released.
        if (f.value) secure_wipe(f.value->data(), f.value->size());
        s.fields.push_back(SnapshotField{std::move(f.fieldType), std::move(f.label), std::move(value), f.isSensitive,
                                         f.sortOrder});
    }
    return s;
}

RecordDraft draft_from_snapshot(const Snapshot& s) {
    RecordDraft draft;
    draft.recordType = s.record_type;
    draft.title = s.title;
    draft.folderId = s.folder_id;
    draft.favourite = s.favourite;
    draft.tagIds = s.tag_ids;
    draft.fields.reserve(s.fields.size());
    for (const SnapshotField& f : s.fields) {
        draft.fields.push_back(FieldDraft{std::nullopt, f.field_type, f.label, f.value, f.is_sensitive, f.sort_order});
    }
    return draft;
}

VaultResult<RecordView> create_record_with_options(vault::UnlockedVault& vault, const RecordDraft& draft,
                                                   bool write_audit) {
    if (auto valid = validate_draft(draft); !valid) return tl::unexpected(valid.error());
    const std::string id = uuid::new_v4_string();
    const std::string now = clock::now_rfc3339();
    const Key32 content_key = Key32::random();
    auto wrapped = keys::wrap_key(vault.keys.domain(vault::Domain::RecordContent), content_key,
                                  record_key_aad(vault.vault_id, id));
    if (!wrapped) return tl::unexpected(errors::from_crypto(wrapped.error()));
    auto title = seal_title(vault, id, draft);
    if (!title) return tl::unexpected(title.error());

    {
        auto tx = database::Transaction::begin(vault.conn);
        if (!tx) return tl::unexpected(tx.error());
        auto insert = record_row(
            vault, "INSERT INTO records (id, vault_id, record_type, folder_id, title_enc, favourite, created_at, "
                        "updated_at, revision, wrapped_content_key, sync_state) "
                        "VALUES (?1,?2,?3,?4,?5,?6,?7,?7,1,?8,'dirty')",
            id, draft, *title, now);
        if (!insert) return tl::unexpected(insert.error());
        insert->bind_blob(8, keys::wrapped_to_bytes(*wrapped));
        if (auto r = insert->run(); !r) return tl::unexpected(r.error());
        if (auto r = write_fields_and_tags(vault.conn, vault.vault_id, id, content_key, draft, now); !r)
            return tl::unexpected(r.error());
        if (auto r = queue_record_sync(vault.conn, vault.vault_id, id, 1); !r) return tl::unexpected(r.error());
        if (auto r = tx->commit(); !r) return tl::unexpected(r.error());
    }

    if (write_audit) {
        audit::Details details(audit_details::RecordCreated{draft.recordType});
        if (auto r = record_event(vault, id, audit::events::record_created, "Record created", std::move(details)); !r)
            return tl::unexpected(r.error());
    }
    auto snapshot = load_snapshot(vault, id);
    if (!snapshot) return tl::unexpected(snapshot.error());
    if (auto r = write_revision(vault, id, 1, ChangeType::Create, *snapshot); !r) return tl::unexpected(r.error());
    if (auto r = refresh_index_entry(vault, id); !r) return tl::unexpected(r.error());
    return load_record_view(vault, id, false);
}

VaultResult<RecordView> update_record(vault::UnlockedVault& vault, std::string_view record_id,
                                      const RecordDraft& draft, ChangeType change_type) {
    if (auto valid = validate_draft(draft); !valid) return tl::unexpected(valid.error());
    auto before = load_snapshot(vault, record_id);
    if (!before) return tl::unexpected(before.error());
    auto current = current_revision(vault, record_id);
    if (!current) return tl::unexpected(current.error());
    const std::int64_t revision = *current;

    if (auto r = write_revision(vault, record_id, revision, change_type, *before); !r) return tl::unexpected(r.error());
    auto content_key = unwrap_record_key(vault, record_id);
    if (!content_key) return tl::unexpected(content_key.error());
    const std::string now = clock::now_rfc3339();
    auto title = seal_title(vault, record_id, draft);
    if (!title) return tl::unexpected(title.error());

    {
        auto tx = database::Transaction::begin(vault.conn);
        if (!tx) return tl::unexpected(tx.error());
        auto update = record_row(
            vault, "UPDATE records SET record_type=?3, folder_id=?4, title_enc=?5, favourite=?6, updated_at=?7, "
                        "revision=?8, sync_state='dirty' WHERE id=?1 AND vault_id=?2",
            record_id, draft, *title, now);
        if (!update) return tl::unexpected(update.error());
        update->bind_int(8, revision + 1);
        if (auto r = update->run(); !r) return tl::unexpected(r.error());
        for (std::string_view sql : {"DELETE FROM record_fields WHERE record_id = ?1",
                                     "DELETE FROM record_tags WHERE record_id = ?1"}) {
            auto remove = Statement::prepare(vault.conn, sql);
            if (!remove) return tl::unexpected(remove.error());
            remove->bind_text(1, record_id);
            if (auto r = remove->run(); !r) return tl::unexpected(r.error());
        }
        if (auto r = write_fields_and_tags(vault.conn, vault.vault_id, record_id, *content_key, draft, now); !r)
            return tl::unexpected(r.error());
        if (auto r = queue_record_sync(vault.conn, vault.vault_id, record_id, revision + 1); !r)
            return tl::unexpected(r.error());
        if (auto r = tx->commit(); !r) return tl::unexpected(r.error());
    }

    if (auto r = prune_revisions(vault, record_id); !r) return tl::unexpected(r.error());
    if (auto r = record_event(vault, record_id, audit::events::record_updated, "Record updated", std::nullopt); !r)
        return tl::unexpected(r.error());
    if (auto r = refresh_index_entry(vault, record_id); !r) return tl::unexpected(r.error());
    return load_record_view(vault, record_id, false);
}

}  // namespace qf::records
