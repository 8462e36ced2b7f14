#include "src/sync/conflicts.hpp"

#include "base/b64.hpp"
#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "contracts/audit_details.hpp"
#include "crypto/hashes.hpp"
#include "src/audit/audit.hpp"
#include "src/records/records.hpp"
#include "src/sync/record_rows.hpp"

namespace qf::sync {

namespace {

VaultError invalid() { return VaultError(ErrorCode::SyncSignatureInvalid); }

// The title and change time of one side, as far as they can be shown.
void describe_side(vault::UnlockedVault& open, const std::optional<RecordPayload>& side,
                   std::optional<std::string>& title, std::optional<std::string>& updated_at) {
    if (!side) return;
    const std::string* id = rows::text_of(side->record, "id");
    const std::string* title_b64 = rows::text_of(side->record, "title_enc");
    if (id != nullptr && title_b64 != nullptr) {
        if (auto sealed = b64::deserialize(*title_b64)) {
            if (auto plain = records::open_title(open.keys, open.vault_id, *id, *sealed)) {
                title = std::string(plain->view());
            }
        }
    }
    if (const std::string* at = rows::text_of(side->record, "updated_at")) updated_at = *at;
}

// A field of one side as the conflict list compares and shows it.
struct SideField {
    FieldView view;       // the value left out when the field is sensitive
    SecretString value;   // the whole value, to compare with
};

// The content key a side's record row carries, opened; nothing when the side is a deletion or the
// key does not open.
std::optional<Key32> side_content_key(vault::UnlockedVault& open, const std::optional<RecordPayload>& side) {
    if (!side || side->record.empty()) return std::nullopt;
    const std::string* id = rows::text_of(side->record, "id");
    const std::string* wrapped_b64 = rows::text_of(side->record, "wrapped_content_key");
    if (id == nullptr || wrapped_b64 == nullptr) return std::nullopt;
    auto wrapped = b64::deserialize(*wrapped_b64);
    if (!wrapped) return std::nullopt;
    auto key = records::open_content_key(open.keys, open.vault_id, *id, *wrapped);
    if (!key) return std::nullopt;
    return std::move(*key);
}

// One field row of a side, opened under its record's content key; nothing when any part does not open.
std::optional<SideField> open_side_field(vault::UnlockedVault& open, const Key32& key, const std::string& record_id,
                                         const rows::RowObject& row) {
    const std::string* field_id = rows::text_of(row, "id");
    const std::string* type = rows::text_of(row, "field_type");
    const std::string* value_b64 = rows::text_of(row, "value_enc");
    if (field_id == nullptr || type == nullptr || value_b64 == nullptr) return std::nullopt;
    auto sealed_value = b64::deserialize(*value_b64);
    if (!sealed_value) return std::nullopt;
    auto value = records::open_field(key, open.vault_id, record_id, *field_id, records::FieldPart::Value, *sealed_value);
    if (!value) return std::nullopt;
    std::string label;
    if (const std::string* label_b64 = rows::text_of(row, "label_enc")) {
        auto sealed_label = b64::deserialize(*label_b64);
        if (!sealed_label) return std::nullopt;
        auto opened = records::open_field(key, open.vault_id, record_id, *field_id, records::FieldPart::Label, *sealed_label);
        if (!opened) return std::nullopt;
        label = std::string(opened->view());
    }
    const rows::Cell* sensitive = rows::cell_of(row, "is_sensitive");
    const rows::Cell* sort = rows::cell_of(row, "sort_order");
    SideField f;
    f.view.id = *field_id;
    f.view.fieldType = *type;
    f.view.label = std::move(label);
    f.view.isSensitive = sensitive != nullptr && sensitive->kind == rows::Cell::Kind::Integer && sensitive->integer != 0;
    f.view.sortOrder = sort != nullptr && sort->kind == rows::Cell::Kind::Integer ? sort->integer : 0;
    if (!f.view.isSensitive) f.view.value = std::string(value->view());
    f.value = std::move(*value);
    return f;
}

// One side's fields; nothing when the side is a deletion, or its key or any field does not open.
std::optional<std::vector<SideField>> open_side_fields(vault::UnlockedVault& open, const std::optional<RecordPayload>& side) {
    auto key = side_content_key(open, side);
    if (!key) return std::nullopt;
    const std::string& id = *rows::text_of(side->record, "id");
    std::vector<SideField> out;
    for (const rows::RowObject& row : side->fields) {
        auto f = open_side_field(open, *key, id, row);
        if (!f) return std::nullopt;
        out.push_back(std::move(*f));
    }
    return out;
}

bool same_field(const SideField& a, const SideField& b) {
    return a.view.fieldType == b.view.fieldType && a.view.label == b.view.label &&
           a.view.isSensitive == b.view.isSensitive && a.value.view() == b.value.view();
}

// The fields of `side` that the other side has no equal of (same type, label, sensitivity and value,
// whatever the field's id: an edit may give a field a new one).
std::vector<FieldView> differing(const std::vector<SideField>& side, const std::vector<SideField>& other) {
    std::vector<FieldView> out;
    for (const SideField& f : side) {
        bool matched = false;
        for (const SideField& g : other) matched = matched || same_field(f, g);
        if (!matched) out.push_back(f.view);
    }
    return out;
}

// The record's row without the columns that differ between devices holding the same version.
rows::RowObject comparable(const rows::RowObject& row) {
    rows::RowObject out = row;
    out.erase("sync_state");
    out.erase("accessed_at");
    return out;
}

struct OpenConflict {
    std::string object_id;
    Bytes local_side;
    Bytes remote_side;
};

VaultResult<std::optional<OpenConflict>> find_open_conflict(vault::UnlockedVault& open,
                                                            std::string_view conflict_id) {
    auto st = database::Statement::prepare(
        open.conn,
        "SELECT object_id, local_version_enc, remote_version_enc FROM conflicts "
        "WHERE id=?1 AND vault_id=?2 AND resolved_at IS NULL");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, conflict_id).bind_text(2, open.vault_id);
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<OpenConflict>{};
    return std::optional<OpenConflict>(OpenConflict{st->text(0), st->blob(1), st->blob(2)});
}

VaultResult<std::int64_t> remote_revision_of(vault::UnlockedVault& open, std::string_view record_id) {
    auto item = read_sync_item(open.conn, open.vault_id, record_id);
    if (!item) return tl::unexpected(item.error());
    return *item ? (*item)->remote_revision : 0;
}

VaultResult<void> keep_local(vault::UnlockedVault& open, const std::string& record_id) {
    auto raised = records::raise_revision(open.conn, open.vault_id, record_id);
    if (!raised) return tl::unexpected(raised.error());
    if (*raised) return settle_sync_item(open.conn, open.vault_id, record_id, std::max<std::int64_t>(**raised, 1), kPending);
    // Deleted here: the deletion is what this device keeps, so it is what the others must get.
    auto remote = remote_revision_of(open, record_id);
    if (!remote) return tl::unexpected(remote.error());
    return settle_sync_item(open.conn, open.vault_id, record_id, *remote + 1, kTombstonePending);
}

VaultResult<void> keep_remote(vault::UnlockedVault& open, const std::string& record_id, const RecordPayload& remote,
                              std::vector<std::string>& files) {
    auto remote_rev = remote_revision_of(open, record_id);
    if (!remote_rev) return tl::unexpected(remote_rev.error());
    // Pushed again in either case: a device that took this device's version meanwhile takes the
    // chosen one back.
    if (remote.record.empty()) {
        return apply_remote_tombstone(open, record_id, ItemWrite{*remote_rev + 1, *remote_rev, kTombstonePending},
                                      &files);
    }
    if (auto r = apply_remote_record(open, remote, record_id); !r) return r;
    auto revision = records::read_revision(open.conn, open.vault_id, record_id);
    if (!revision) return tl::unexpected(revision.error());
    return settle_sync_item(open.conn, open.vault_id, record_id, *revision, kPending);
}

// Puts the record back as it was before keep_both wrote over it.
void restore_local(vault::UnlockedVault& open, const std::string& record_id, const std::optional<RecordPayload>& local,
                   std::vector<std::string>& files) {
    if (local) {
        (void)apply_remote_record(open, *local, record_id);
    } else {
        (void)apply_remote_tombstone(open, record_id, std::nullopt, &files);
    }
}

VaultResult<void> keep_both(vault::UnlockedVault& open, const std::string& record_id, RecordPayload remote,
                            std::vector<std::string>& files) {
    if (!remote.record.empty()) {
        // The record keeps the conflict's own id, whatever id the payload names: a payload whose
        // rows belong to another record is refused by the write below.
        remote.record["id"] = rows::Cell::of_text(record_id);
        auto local = load_record_payload(open, record_id);
        if (!local) return tl::unexpected(local.error());
        if (auto r = apply_remote_record(open, remote, record_id); !r) return r;
        auto copy = records::duplicate_record(open, record_id);
        if (!copy) {
            restore_local(open, record_id, *local, files);
            return tl::unexpected(copy.error());
        }
        if (auto r = records::update_record_title_suffix(open, copy->summary.id, " (conflict copy)"); !r) {
            restore_local(open, record_id, *local, files);
            return r;
        }
        if (*local) {
            if (auto r = apply_remote_record(open, **local, record_id); !r) return r;
        } else {
            // Deleted here: the copy holds the other version, and the deletion stands.
            if (auto r = apply_remote_tombstone(open, record_id, std::nullopt, &files); !r) return r;
            auto rev = remote_revision_of(open, record_id);
            if (!rev) return tl::unexpected(rev.error());
            return settle_sync_item(open.conn, open.vault_id, record_id, *rev + 1, kTombstonePending);
        }
    }
    auto item = read_sync_item(open.conn, open.vault_id, record_id);
    if (!item) return tl::unexpected(item.error());
    auto exists = records::record_exists(open.conn, open.vault_id, record_id);
    if (!exists) return tl::unexpected(exists.error());
    const std::int64_t local_rev = *item ? (*item)->local_revision : 1;
    return settle_sync_item(open.conn, open.vault_id, record_id, local_rev, *exists ? kPending : kTombstonePending);
}

}  // namespace

bool same_content(const std::optional<RecordPayload>& a, const std::optional<RecordPayload>& b) {
    const bool a_gone = !a || a->record.empty();
    const bool b_gone = !b || b->record.empty();
    if (a_gone || b_gone) return a_gone == b_gone;
    return comparable(a->record) == comparable(b->record) && a->fields == b->fields && a->tag_ids == b->tag_ids &&
           a->folder == b->folder;
}

VaultResult<std::uint32_t> count_open_conflicts(database::Connection& db, std::string_view vault_id) {
    auto st = database::Statement::prepare(db, "SELECT COUNT(*) FROM conflicts WHERE vault_id=?1 AND resolved_at IS NULL");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id);
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    return *row ? static_cast<std::uint32_t>(st->int64(0)) : 0u;
}

VaultResult<std::vector<ConflictView>> list_conflicts(vault::UnlockedVault& open) {
    const std::string pseudonym = vault_pseudonym(open);
    auto st = database::Statement::prepare(
        open.conn,
        "SELECT id, object_type, object_id, detected_at, local_version_enc, remote_version_enc FROM conflicts "
        "WHERE vault_id=?1 AND resolved_at IS NULL ORDER BY detected_at DESC");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, open.vault_id);
    std::vector<ConflictView> out;
    for (;;) {
        auto row = st->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) break;
        ConflictView view;
        view.id = st->text(0);
        view.objectType = st->text(1);
        view.objectId = st->text(2);
        view.detectedAt = st->text(3);
        const Bytes local = st->blob(4), remote = st->blob(5);
        const auto local_side = open_conflict_side(open, pseudonym, view.objectId, local);
        const auto remote_side = open_conflict_side(open, pseudonym, view.objectId, remote);
        describe_side(open, local_side, view.localTitle, view.localUpdatedAt);
        describe_side(open, remote_side, view.remoteTitle, view.remoteUpdatedAt);
        // Which fields the two versions disagree on, each side's own; a sensitive field's value is
        // never listed. Both sides must open for a comparison to mean anything.
        const auto local_fields = open_side_fields(open, local_side);
        const auto remote_fields = open_side_fields(open, remote_side);
        if (local_fields && remote_fields) {
            view.localFields = differing(*local_fields, *remote_fields);
            view.remoteFields = differing(*remote_fields, *local_fields);
        }
        out.push_back(std::move(view));
    }
    return out;
}

VaultResult<void> resolve_conflict(vault::UnlockedVault& open, std::string_view conflict_id,
                                   std::string_view resolution) {
    auto found = find_open_conflict(open, conflict_id);
    if (!found) return tl::unexpected(found.error());
    if (!*found) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    const std::string record_id = (*found)->object_id;
    const std::string pseudonym = vault_pseudonym(open);
    if (resolution != kKeepLocal && resolution != kKeepRemote && resolution != kKeepBoth)
        return tl::unexpected(VaultError::invalid_input("unknown resolution: " + std::string(resolution)));

    // The records the resolution writes, the conflict's state and the event commit together: a
    // resolution answered as failed has changed nothing and can be made again.
    std::vector<std::string> files;  // of records the resolution deletes, removed once it committed
    auto resolved = [&]() -> VaultResult<void> {
        auto tx = database::Transaction::begin(open.conn);
        if (!tx) return tl::unexpected(tx.error());
        if (resolution == kKeepLocal) {
            if (auto r = keep_local(open, record_id); !r) return r;
        } else {
            auto remote = open_conflict_side(open, pseudonym, record_id, (*found)->remote_side);
            if (!remote) return tl::unexpected(invalid());
            auto done = resolution == kKeepRemote ? keep_remote(open, record_id, *remote, files)
                                                  : keep_both(open, record_id, std::move(*remote), files);
            if (!done) return done;
        }
        auto update = database::Statement::prepare(
            open.conn, "UPDATE conflicts SET resolved_at=?3, resolution_type=?4 WHERE id=?1 AND vault_id=?2");
        if (!update) return tl::unexpected(update.error());
        update->bind_text(1, conflict_id)
            .bind_text(2, open.vault_id)
            .bind_text(3, clock::now_rfc3339())
            .bind_text(4, resolution);
        if (auto r = update->run(); !r) return r;
        if (auto r = audit::append(open.audit_log(),
                                   {audit::events::conflict_resolved, "Sync conflict resolved", record_id,
                                    audit::Details(audit_details::ConflictResolved{std::string(resolution)})});
            !r)
            return r;
        return tx->commit();
    }();
    // The record writes above already told the index what they wrote; after a rollback it must
    // forget that again, so it is built anew whichever way the resolution ended.
    auto rebuilt = records::rebuild_index(open);
    if (!resolved) return resolved;
    auto removed = records::remove_attachment_files(open, files);
    if (!rebuilt) return rebuilt;
    return removed;
}

VaultResult<SecretString> reveal_conflict_field(vault::UnlockedVault& open, std::string_view conflict_id,
                                                std::string_view side, std::string_view field_id) {
    if (auto gate = records::check_reveal_gate(open); !gate) return tl::unexpected(gate.error());
    auto found = find_open_conflict(open, conflict_id);
    if (!found) return tl::unexpected(found.error());
    if (!*found) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    if (side != kLocalSide && side != kRemoteSide)
        return tl::unexpected(VaultError::invalid_input("unknown side: " + std::string(side)));
    const std::string& record_id = (*found)->object_id;
    auto payload = open_conflict_side(open, vault_pseudonym(open), record_id,
                                      side == kLocalSide ? (*found)->local_side : (*found)->remote_side);
    if (!payload) return tl::unexpected(invalid());
    if (payload->record.empty()) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    for (const rows::RowObject& row : payload->fields) {
        const std::string* id = rows::text_of(row, "id");
        if (id == nullptr || *id != field_id) continue;
        auto key = side_content_key(open, payload);
        if (!key) return tl::unexpected(VaultError(ErrorCode::RecordDecryptFailed));
        auto field = open_side_field(open, *key, *rows::text_of(payload->record, "id"), row);
        if (!field) return tl::unexpected(VaultError(ErrorCode::RecordDecryptFailed));
        if (auto r = records::audit_reveal(open, record_id, field->view.fieldType, records::RevealPurpose::Reveal); !r)
            return tl::unexpected(r.error());
        return std::move(field->value);
    }
    return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
}

VaultResult<void> apply_remote_tombstone(vault::UnlockedVault& open, std::string_view record_id,
                                         std::optional<ItemWrite> item, std::vector<std::string>* files_after_commit) {
    return records::delete_by_tombstone(open, record_id, item, files_after_commit);
}

VaultResult<void> record_conflict(vault::UnlockedVault& open, std::string_view pseudonym, const RemoteObject& object,
                                  const SyncItem& item, const std::optional<RecordPayload>& local) {
    const Key32& sync_key = open.keys.domain(vault::Domain::Sync);
    auto sealed = seal_record_payload(sync_key, pseudonym, object.object_id, item.local_revision, false,
                                      local ? *local : RecordPayload::tombstone());
    if (!sealed) return tl::unexpected(sealed.error());
    const Bytes local_side = conflict_side_to_bytes({item.local_revision, false, std::move(sealed->payload_b64)});

    auto bytes = b64::deserialize(object.payload_b64);
    if (!bytes || hashes::blake3_hex(*bytes) != object.payload_hash) return tl::unexpected(invalid());
    const Bytes remote_side = conflict_side_to_bytes({object.revision, object.tombstone, object.payload_b64});

    auto& db = open.conn;
    auto tx = database::Transaction::begin(db);
    if (!tx) return tl::unexpected(tx.error());
    const std::string id = uuid::new_v4_string();
    auto insert = database::Statement::prepare(
        db,
        "INSERT INTO conflicts (id, vault_id, object_type, object_id, local_version_enc, remote_version_enc, "
        "detected_at) VALUES (?1,?2,'record',?3,?4,?5,?6)");
    if (!insert) return tl::unexpected(insert.error());
    insert->bind_text(1, id)
        .bind_text(2, open.vault_id)
        .bind_text(3, object.object_id)
        .bind_blob(4, local_side)
        .bind_blob(5, remote_side)
        .bind_text(6, clock::now_rfc3339());
    if (auto r = insert->run(); !r) return r;
    if (auto r = records::mark_sync_conflict(db, open.vault_id, object.object_id, object.revision, id); !r) return r;
    return tx->commit();
}

}  // namespace qf::sync
