#include "src/sync/conflicts.hpp"

#include "base/b64.hpp"
#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "contracts/audit_details.hpp"
#include "crypto/hashes.hpp"
#include "src/audit/audit.hpp"
#include "src/devices/devices.hpp"
#include "src/records/records.hpp"
#include "src/sync/record_rows.hpp"

namespace qf::sync {

namespace {

VaultError invalid() { return VaultError(ErrorCode::SyncSignatureInvalid); }

// The title and change time of one side, as far as they can be shown.
void describe_side(vault::UnlockedVault& open, const std::optional<RecordPayload>& side,
                   std::optional<std::string>& title, std::optional<std::string>& updated_at) {
    if (!side) return;
    if (rows::text_of(side->record, "id") != nullptr) title = records::moved_title(open, moved_rows(*side));
    if (const std::string* at = rows::text_of(side->record, "updated_at")) updated_at = *at;
}

// A field of one side as the conflict list compares and shows it.
struct SideField {
    FieldView view;       // the value left out when the field is sensitive
    SecretString value;   // the whole value, to compare with
};

SideField side_field(records::MovedField opened) {
    SideField f;
    f.view.id = std::move(opened.id);
    f.view.fieldType = std::move(opened.field.field_type);
    f.view.label = std::move(opened.field.label);
    f.view.isSensitive = opened.field.is_sensitive;
    f.view.sortOrder = opened.field.sort_order;
    if (!f.view.isSensitive) f.view.value = std::string(opened.field.value.view());
    f.value = std::move(opened.field.value);
    return f;
}

// One side's fields; nothing when the side is a deletion, or its key or any field does not open.
std::optional<std::vector<SideField>> open_side_fields(vault::UnlockedVault& open, const std::optional<RecordPayload>& side) {
    if (!side || side->record.empty() || rows::text_of(side->record, "id") == nullptr) return std::nullopt;
    auto opened = records::moved_fields(open, moved_rows(*side));
    if (!opened) return std::nullopt;
    std::vector<SideField> out;
    out.reserve(opened->size());
    for (records::MovedField& f : *opened) out.push_back(side_field(std::move(f)));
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

// The registry's name for the device that signed the other side, when the side names one and the
// registry still lists it.
std::optional<std::string> author_name(const std::vector<DeviceView>& devices, ByteView stored_side) {
    auto side = read_conflict_side(stored_side);
    if (!side || !side->device) return std::nullopt;
    for (const DeviceView& d : devices) {
        if (d.id == *side->device) return d.displayName;
    }
    return std::nullopt;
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
    auto item = records::read_sync_item(open.conn, open.vault_id, record_id);
    if (!item) return tl::unexpected(item.error());
    return *item ? (*item)->remote_revision : 0;
}

VaultResult<void> keep_local(vault::UnlockedVault& open, const std::string& record_id) {
    auto raised = records::raise_revision(open.conn, open.vault_id, record_id);
    if (!raised) return tl::unexpected(raised.error());
    if (*raised)
        return records::settle_sync_item(open.conn, open.vault_id, record_id,
                                         std::max<std::int64_t>(**raised, 1), records::kSyncPending);
    // Deleted here: the deletion is what this device keeps, so it is what the others must get.
    auto remote = remote_revision_of(open, record_id);
    if (!remote) return tl::unexpected(remote.error());
    return records::settle_sync_item(open.conn, open.vault_id, record_id, *remote + 1,
                                     records::kSyncTombstonePending);
}

VaultResult<void> keep_remote(vault::UnlockedVault& open, const std::string& record_id, const RecordPayload& remote,
                              std::vector<std::string>& files) {
    auto remote_rev = remote_revision_of(open, record_id);
    if (!remote_rev) return tl::unexpected(remote_rev.error());
    // Pushed again in either case: a device that took this device's version meanwhile takes the
    // chosen one back.
    if (remote.record.empty()) {
        return apply_remote_tombstone(
            open, record_id,
            records::TombstoneRow{*remote_rev + 1, *remote_rev, records::kSyncTombstonePending}, &files);
    }
    if (auto r = apply_remote_record(open, remote, record_id); !r) return r;
    auto revision = records::read_revision(open.conn, open.vault_id, record_id);
    if (!revision) return tl::unexpected(revision.error());
    return records::settle_sync_item(open.conn, open.vault_id, record_id, *revision, records::kSyncPending);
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
        // The copy is named for what it is, once: not also " (copy)" as a duplicate made by hand.
        auto copy = records::duplicate_record(open, record_id, "");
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
            return records::settle_sync_item(open.conn, open.vault_id, record_id, *rev + 1,
                                             records::kSyncTombstonePending);
        }
    }
    auto item = records::read_sync_item(open.conn, open.vault_id, record_id);
    if (!item) return tl::unexpected(item.error());
    auto exists = records::record_exists(open.conn, open.vault_id, record_id);
    if (!exists) return tl::unexpected(exists.error());
    const std::int64_t local_rev = *item ? (*item)->local_revision : 1;
    return records::settle_sync_item(open.conn, open.vault_id, record_id, local_rev,
                                     *exists ? records::kSyncPending : records::kSyncTombstonePending);
}

}  // namespace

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
    auto devices = devices::list_devices(open);
    if (!devices) return tl::unexpected(devices.error());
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
        view.remoteDeviceName = author_name(*devices, remote);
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
    // Another device's deletion, taken: what is left of its files here is passed over.
    (void)records::remove_attachment_files(open, files);
    return rebuilt;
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
    auto field = records::moved_field(open, moved_rows(*payload), field_id);
    if (!field) return tl::unexpected(field.error());
    if (auto r =
            records::audit_reveal(open, record_id, field->field.field_type, records::RevealPurpose::Reveal);
        !r)
        return tl::unexpected(r.error());
    return std::move(field->field.value);
}

VaultResult<void> apply_remote_tombstone(vault::UnlockedVault& open, std::string_view record_id,
                                         std::optional<records::TombstoneRow> item,
                                         std::vector<std::string>* files_after_commit) {
    return records::delete_by_tombstone(open, record_id, item, files_after_commit);
}

VaultResult<void> record_conflict(vault::UnlockedVault& open, std::string_view pseudonym,
                                  const RemoteObject& object, const records::SyncItem& item,
                                  const std::optional<RecordPayload>& local) {
    const Key32& sync_key = open.keys.domain(vault::Domain::Sync);
    auto sealed = seal_record_payload(sync_key, pseudonym, object.object_id, item.local_revision, false,
                                      local ? *local : RecordPayload::tombstone());
    if (!sealed) return tl::unexpected(sealed.error());
    const Bytes local_side =
        conflict_side_to_bytes({item.local_revision, false, std::move(sealed->payload_b64), std::nullopt});

    auto bytes = b64::deserialize(object.payload_b64);
    if (!bytes || hashes::blake3_hex(*bytes) != object.payload_hash) return tl::unexpected(invalid());
    const Bytes remote_side =
        conflict_side_to_bytes({object.revision, object.tombstone, object.payload_b64, object.device_id});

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
