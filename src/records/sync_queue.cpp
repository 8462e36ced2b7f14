/*
 * Reads and writes the sync_items rows, which are told apart by vault, object type 'record' and
 * record id. Three of the writers (queueing one record, tombstones, settling) share set_local,
 * which changes the local revision and status and never touches the remote revision. The remote
 * revision is written by upsert_sync_item after an exchange, by mark_sync_conflict, and by
 * forget_remote_revisions, which puts it back to 0. The read functions turn rows into SyncItem or
 * into plain counts and maps. Database errors go back to the caller unchanged, and no transaction
 * is opened here.
 */
#include "src/records/sync_queue.hpp"

#include "base/clock.hpp"
#include "base/uuid.hpp"

namespace qf::records {

namespace {

// The order of these columns is the contract with item_of, which reads them by position. The
// trailing space lets a WHERE clause be appended directly.
constexpr std::string_view kColumns =
    "SELECT object_id, local_revision, remote_revision, sync_status, conflict_id FROM sync_items ";

// The statement must stand on a row of a kColumns query. Only conflict_id is read as optional, so
// a NULL there means that no conflict is open.
SyncItem item_of(const database::Statement& st) {
    return SyncItem{st.text(0), st.int64(1), st.int64(2), st.text(3), st.opt_text(4)};
}

// Sets the record's local revision and status, creating its row (remote revision 0) when it has
// none; a settled row also has its conflict cleared.
enum class Conflict { Keep, Clear };
// Tries up to two upserts: a narrow one that inserts or changes only the revision, then, if that
// touched nothing, one that also writes the status. Both run on the caller's connection, and the
// first that changes a row ends the work.
VaultResult<void> set_local(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                            std::int64_t local_revision, std::string_view status, Conflict conflict) {
// All four texts number their parameters alike, ?1 to ?5, so one set of binds serves whichever is
// chosen. Renumbering one of them would mean binding per text.
#define QF_SET_LOCAL                                                                              \
    "INSERT INTO sync_items (id, vault_id, object_type, object_id, local_revision, sync_status) "  \
    "VALUES (?1,?2,'record',?3,?4,?5) ON CONFLICT(vault_id, object_type, object_id) "
    // Fixed texts, so that a write per record finds its compiled statement without building one.
    // Mostly the row is new or holds this status already: the first text then inserts it, or writes
    // only its revision, which leaves the status index as it was (setting the status, even to the
    // same text, rewrites its entry: one more page in the commit). Only a row whose status (or
    // conflict) changes takes the second.
    constexpr std::string_view texts[2][2] = {
        {QF_SET_LOCAL "DO UPDATE SET local_revision=?4 WHERE sync_status=?5",
         QF_SET_LOCAL "DO UPDATE SET local_revision=?4 WHERE sync_status=?5 AND conflict_id IS NULL"},
        {QF_SET_LOCAL "DO UPDATE SET local_revision=?4, sync_status=?5",
         QF_SET_LOCAL "DO UPDATE SET local_revision=?4, sync_status=?5, conflict_id=NULL"}};
#undef QF_SET_LOCAL
    // Used only when a row is inserted. On a conflict neither text assigns id, so an existing row
    // keeps its own.
    const std::string row_id = uuid::new_v4_string();
    // Example: a row 'synced' at revision 4 is queued at 5. The first text meets the row, its
    // WHERE fails and nothing changes, so the second sets revision 5 and 'pending'. Queued again
    // at 6, the row is already 'pending' and the first text is enough.
    for (const auto& pair : texts) {
        // With Clear, the narrow text also demands that conflict_id is NULL. A row that has the
        // right status but still names a conflict therefore falls through to the second text,
        // which clears it.
        auto st = database::Statement::prepare(db, pair[conflict == Conflict::Clear ? 1 : 0]);
        if (!st) return tl::unexpected(st.error());
        st->bind_text(1, row_id)
            .bind_text(2, vault_id)
            .bind_text(3, record_id)
            .bind_int(4, local_revision)
            .bind_text(5, status);
        if (auto r = st->run(); !r) return r;
        // Has to be read straight after the run, before another write on this connection replaces
        // the count. An upsert whose WHERE is false succeeds with 0 changes, which is the signal
        // to go on.
        if (db.changes() != 0) return {};
    }
    return {};
}

}  // namespace

// At most one row can match, because the upserts' conflict target requires vault, type and object
// id to be unique together. One step is therefore enough.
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

// Rows that were never exchanged are included with 0, and deleted records' rows are included too,
// so a missing key means that the record has no row at all.
VaultResult<std::map<std::string, std::int64_t, std::less<>>> remote_revisions(database::Connection& db,
                                                                               std::string_view vault_id) {
    auto st = database::Statement::prepare(
        db, "SELECT object_id, remote_revision FROM sync_items WHERE vault_id=?1 AND object_type='record'");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id);
    std::map<std::string, std::int64_t, std::less<>> out;
    for (;;) {
        auto row = st->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) break;
        // The end hint makes insertion cheap when ids arrive in ascending order. The query
        // promises no order, and a wrong hint costs only time, since the map still places the key
        // correctly.
        out.emplace_hint(out.end(), st->text(0), st->int64(1));
    }
    return out;
}

// Returns changed and deleted records together; the caller tells them apart by sync_status. The
// two statuses listed in the SQL must stay the same as those in SyncItem::waiting().
VaultResult<std::vector<SyncItem>> waiting_items(database::Connection& db, std::string_view vault_id) {
    auto st = database::Statement::prepare(
        db, std::string(kColumns) +
                // The unary "+" keeps the planner on the status index: the few waiting rows rather than a
                // walk of every row of the vault through the unique index's prefix.
                "WHERE +vault_id=?1 AND +object_type='record' AND sync_status IN ('pending','tombstone_pending')");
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

namespace {

// The number of the vault's rows that one COUNT(*) statement, bound to the vault id, answers.
VaultResult<std::uint32_t> count_rows(database::Connection& db, std::string_view vault_id, std::string_view sql) {
    auto st = database::Statement::prepare(db, sql);
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id);
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    return static_cast<std::uint32_t>(*row ? st->int64(0) : 0);
}

}  // namespace

// A remote revision of 0 stands for never exchanged, so the count drops to 0 after
// forget_remote_revisions. Rows given a remote revision by mark_sync_conflict count as well.
VaultResult<std::uint32_t> count_exchanged_items(database::Connection& db, std::string_view vault_id) {
    return count_rows(db, vault_id,
                      "SELECT COUNT(*) FROM sync_items WHERE vault_id=?1 AND object_type='record' AND remote_revision > 0");
}

// The unary "+" serves the same purpose as in waiting_items. The object type is not tested; the
// inserts in this module all write 'record'.
VaultResult<std::uint32_t> count_waiting_items(database::Connection& db, std::string_view vault_id) {
    return count_rows(
        db, vault_id,
        "SELECT COUNT(*) FROM sync_items WHERE +vault_id=?1 AND sync_status IN ('pending','tombstone_pending')");
}

// A row in another state, a tombstone included, becomes 'pending' again. Its remote revision
// stays, so what was last exchanged is still known.
VaultResult<void> queue_record_sync(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                    std::int64_t local_revision) {
    return set_local(db, vault_id, record_id, local_revision, kSyncPending, Conflict::Keep);
}

// One statement does the whole vault, so it takes effect for all records or, on an error, for
// none. The ids are made in SQL because each inserted row needs its own. The SELECT's WHERE also
// matters to the parser: without one, SQLite could take ON CONFLICT for a join condition.
VaultResult<void> queue_all_records_sync(database::Connection& db, std::string_view vault_id) {
    auto queue = database::Statement::prepare(
        db, "INSERT INTO sync_items (id, vault_id, object_type, object_id, local_revision, sync_status) "
            "SELECT lower(hex(randomblob(16))), vault_id, 'record', id, revision, 'pending' FROM records "
            "WHERE vault_id = ?1 "
            "ON CONFLICT(vault_id, object_type, object_id) DO UPDATE SET sync_status = 'pending'");
    if (!queue) return tl::unexpected(queue.error());
    queue->bind_text(1, vault_id);
    return queue->run();
}

// The deletion counts as a revision of its own: a record last at 7 leaves a tombstone at 8, above
// the content it removes. An open conflict stays on the row.
VaultResult<void> write_tombstone(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                  std::int64_t last_revision) {
    return set_local(db, vault_id, record_id, last_revision + 1, kSyncTombstonePending, Conflict::Keep);
}

// The only writer here that sets last_synced_at. It writes both revisions and the status
// unconditionally, without set_local's narrow first attempt.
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

// The remote revision is left alone, so the one that mark_sync_conflict stored still stands once
// the conflict is cleared.
VaultResult<void> settle_sync_item(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                   std::int64_t local_revision, std::string_view status) {
    return set_local(db, vault_id, record_id, local_revision, status, Conflict::Clear);
}

// Changes an existing row only: for a record without one, the update matches nothing and still
// succeeds. Status and local revision stay, so a row that was waiting to be pushed goes on
// waiting.
VaultResult<void> mark_sync_conflict(database::Connection& db, std::string_view vault_id, std::string_view record_id,
                                     std::int64_t remote_revision, std::string_view conflict_id) {
    auto update = database::Statement::prepare(
        db, "UPDATE sync_items SET remote_revision=?3, conflict_id=?4 "
            "WHERE vault_id=?1 AND object_type='record' AND object_id=?2");
    if (!update) return tl::unexpected(update.error());
    update->bind_text(1, vault_id).bind_text(2, record_id).bind_int(3, remote_revision).bind_text(4, conflict_id);
    return update->run();
}

// Statuses are not changed, so a 'synced' row does not start waiting because of this call. Putting
// the vault's records back in the queue is the work of queue_all_records_sync.
VaultResult<void> forget_remote_revisions(database::Connection& db, std::string_view vault_id) {
    auto reset = database::Statement::prepare(
        db, "UPDATE sync_items SET remote_revision = 0 WHERE vault_id = ?1 AND object_type = 'record'");
    if (!reset) return tl::unexpected(reset.error());
    reset->bind_text(1, vault_id);
    return reset->run();
}

}  // namespace qf::records
