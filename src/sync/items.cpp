#include "src/sync/items.hpp"

#include "base/clock.hpp"
#include "base/uuid.hpp"

namespace qf::sync {

namespace {

constexpr std::string_view kColumns =
    "SELECT object_id, local_revision, remote_revision, sync_status, conflict_id FROM sync_items ";

SyncItem item_of(const database::Statement& st) {
    return SyncItem{st.text(0), st.int64(1), st.int64(2), st.text(3), st.opt_text(4)};
}

}  // namespace

VaultResult<std::optional<SyncItem>> read_sync_item(database::Connection& db, std::string_view vault_id,
                                                    std::string_view record_id) {
    auto st = database::Statement::prepare(
        db, std::string(kColumns) + "WHERE vault_id=?1 AND object_type='record' AND object_id=?2");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_text(2, record_id);
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<SyncItem>{};
    return std::optional<SyncItem>(item_of(*st));
}

VaultResult<std::vector<SyncItem>> waiting_items(database::Connection& db, std::string_view vault_id) {
    auto st = database::Statement::prepare(
        db, std::string(kColumns) +
                "WHERE vault_id=?1 AND object_type='record' AND sync_status IN ('pending','tombstone_pending')");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id);
    std::vector<SyncItem> out;
    for (;;) {
        auto row = st->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) break;
        out.push_back(item_of(*st));
    }
    return out;
}

VaultResult<void> upsert_sync_item(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                   std::int64_t local_revision, std::int64_t remote_revision,
                                   std::string_view status) {
    auto st = database::Statement::prepare(
        db,
        "INSERT INTO sync_items (id, vault_id, object_type, object_id, local_revision, remote_revision, "
        "sync_status, last_synced_at) VALUES (?1,?2,'record',?3,?4,?5,?6,?7) "
        "ON CONFLICT(vault_id, object_type, object_id) "
        "DO UPDATE SET local_revision=?4, remote_revision=?5, sync_status=?6, last_synced_at=?7");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, uuid::new_v4_string())
        .bind_text(2, vault_id)
        .bind_text(3, record_id)
        .bind_int(4, local_revision)
        .bind_int(5, remote_revision)
        .bind_text(6, status)
        .bind_text(7, clock::now_rfc3339());
    return st->run();
}

VaultResult<void> settle_sync_item(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                   std::int64_t local_revision, std::string_view status) {
    auto st = database::Statement::prepare(
        db,
        "INSERT INTO sync_items (id, vault_id, object_type, object_id, local_revision, sync_status) "
        "VALUES (?1,?2,'record',?3,?4,?5) ON CONFLICT(vault_id, object_type, object_id) "
        "DO UPDATE SET local_revision=?4, sync_status=?5, conflict_id=NULL");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, uuid::new_v4_string())
        .bind_text(2, vault_id)
        .bind_text(3, record_id)
        .bind_int(4, local_revision)
        .bind_text(5, status);
    return st->run();
}

VaultResult<bool> note_refusal(database::Connection& db, std::string_view vault_id, std::string_view object_id,
                               std::int64_t seq) {
    auto st = database::Statement::prepare(
        db, "INSERT OR IGNORE INTO sync_refusals (vault_id, object_id, seq, refused_at) VALUES (?1,?2,?3,?4)");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_text(2, object_id).bind_int(3, seq).bind_text(4, clock::now_rfc3339());
    if (auto r = st->run(); !r) return tl::unexpected(r.error());
    return db.changes() > 0;
}

}  // namespace qf::sync
