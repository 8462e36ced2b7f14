/*
 * Keeps the sync configuration as a single journal row whose presence means synchronisation is on.
 * The readers take that row and turn its absence into a plain answer (no adapter, empty hints, not
 * yet synced) rather than an error. Switching on or off replaces or deletes the row in one
 * transaction with the vault's flag and the audit event, so these cannot disagree after a failure
 * halfway. The status combines the row with counts from the queue and the conflicts, and with the
 * caller's record of the last run.
 */
#include "src/sync/config.hpp"

#include <filesystem>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/uuid.hpp"
#include "src/audit/audit.hpp"
#include "src/records/records.hpp"
#include "src/sync/conflicts.hpp"
#include "src/vault/vault.hpp"

namespace qf::sync {

namespace {

VaultResult<void> exec(database::Connection& db, std::string_view sql) {
    auto st = database::Statement::prepare(db, sql);
    if (!st) return tl::unexpected(st.error());
    return st->run();
}

}  // namespace

// An error means the database failed; a successful but empty optional means there is no row, so
// callers must check both levels.
VaultResult<std::optional<AdapterChoice>> current_adapter(vault::UnlockedVault& open) {
    auto st = database::Statement::prepare(open.conn, "SELECT adapter, target FROM sync_journal LIMIT 1");
    if (!st) return tl::unexpected(st.error());
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<AdapterChoice>{};
    return std::optional<AdapterChoice>(AdapterChoice{st->text(0), st->text(1)});
}

VaultResult<std::string> remembered_hints(vault::UnlockedVault& open) {
    auto st = database::Statement::prepare(open.conn, "SELECT device_heads_json FROM sync_journal LIMIT 1");
    if (!st) return tl::unexpected(st.error());
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    return *row ? st->text(0) : std::string("{}");
}

// SQL reduces the time to 0 or 1, so its text is never parsed here. With no row the left operand
// is false and the column is not read.
VaultResult<bool> synced_since_configured(vault::UnlockedVault& open) {
    auto st = database::Statement::prepare(open.conn, "SELECT last_synced_at IS NOT NULL FROM sync_journal LIMIT 1");
    if (!st) return tl::unexpected(st.error());
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    return *row && st->int64(0) != 0;
}

VaultResult<void> configure_local_folder(vault::UnlockedVault& open, std::string_view target) {
    // An empty path would name whatever the process's working folder happens to be.
    if (target.empty()) return tl::unexpected(VaultError::invalid_input("sync folder path is empty"));
    // Made before the transaction begins, so a folder that cannot be created leaves the old
    // configuration untouched.
    if (auto made = files::create_private_dirs(std::filesystem::path(target)); !made) return made;

    // Must be read before the DELETE below, which removes the row it compares with.
    auto previous = current_adapter(open);
    if (!previous) return tl::unexpected(previous.error());
    // The target is compared as text: "/a/b" and "/a/b/" count as two folders. After disable_sync
    // there is no previous row, so even the same path counts as new.
    const bool same_folder = *previous && (*previous)->adapter == kLocalFolderAdapter && (*previous)->target == target;

    const std::string now = clock::now_rfc3339();
    auto& db = open.conn;
    {
        // The new configuration and what it forgets of the old folder go together.
        auto tx = database::Transaction::begin(db);
        if (!tx) return tl::unexpected(tx.error());
        // Each insert takes a fresh id, so the old row must go first to leave one for the LIMIT 1
        // readers. Its last outcome and remembered hints go with it, even for the same folder.
        if (auto r = exec(db, "DELETE FROM sync_journal"); !r) return r;
        auto insert = database::Statement::prepare(
            db, "INSERT INTO sync_journal (id, adapter, target, updated_at) VALUES (?1,'local_folder',?2,?3)");
        if (!insert) return tl::unexpected(insert.error());
        insert->bind_text(1, uuid::new_v4_string()).bind_text(2, target).bind_text(3, now);
        if (auto r = insert->run(); !r) return r;
        if (!same_folder) {
            if (auto r = records::forget_remote_revisions(db, open.vault_id); !r) return r;
        }
        if (auto r = vault::meta::set_sync_enabled(db, open.vault_id, true, now); !r) return r;
        if (auto r = records::queue_all_records_sync(db, open.vault_id); !r) return r;
        if (auto r = audit::append(open.audit_log(), {audit::events::sync_enabled, "Sync enabled (local folder adapter)"}); !r)
            return r;
        if (auto r = tx->commit(); !r) return r;
    }
    return {};
}

VaultResult<void> disable_sync(vault::UnlockedVault& open) {
    auto& db = open.conn;
    auto tx = database::Transaction::begin(db);
    if (!tx) return tl::unexpected(tx.error());
    if (auto r = exec(db, "DELETE FROM sync_journal"); !r) return r;
    if (auto r = vault::meta::set_sync_enabled(db, open.vault_id, false, clock::now_rfc3339()); !r) return r;
    if (auto r = audit::append(open.audit_log(), {audit::events::sync_disabled, "Sync disabled"}); !r) return r;
    return tx->commit();
}

VaultResult<SyncStatus> status(vault::UnlockedVault& open, const LastRun& last_run) {
    auto& db = open.conn;
    SyncStatus out;
    auto journal = database::Statement::prepare(
        db, "SELECT adapter, target, last_synced_at, last_error FROM sync_journal LIMIT 1");
    if (!journal) return tl::unexpected(journal.error());
    auto row = journal->step();
    if (!row) return tl::unexpected(row.error());
    if (*row) {
        out.enabled = true;
        out.adapter = journal->text(0);
        out.target = journal->text(1);
        out.lastSyncedAt = journal->opt_text(2);
        out.lastError = journal->opt_text(3);
    }
    // Counted whether or not a row was found, because switching off leaves the queue and the
    // conflicts in place.
    auto pending = records::count_waiting_items(db, open.vault_id);
    if (!pending) return tl::unexpected(pending.error());
    auto conflicts = count_open_conflicts(db, open.vault_id);
    if (!conflicts) return tl::unexpected(conflicts.error());
    out.pendingPush = *pending;
    out.unresolvedConflicts = *conflicts;
    out.lastRunRejected = last_run.rejected;
    return out;
}

}  // namespace qf::sync
