/*
 * Holds the SQL for the vault's row. Apart from the two lookups of the first row, which are how a
 * caller learns the vault id, the functions select the row by the id bound to ?1. A database
 * failure comes back as an error, except in lock_timeout, which turns it into none. Nothing here
 * opens a transaction, so a caller whose changes must stand or fall together has to open one
 * around the calls. Times are passed in by the caller as text, so one value can be shared by
 * several writes.
 */
#include "src/vault/meta.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

namespace qf::vault::meta {
namespace {

using database::Statement;

// Clamps before narrowing, so that an out-of-range value does not wrap round: a stored -1 reads as
// 0 and 4294967296 reads as 4294967295, where a bare cast would give 4294967295 and 0.
std::uint32_t column_u32(const Statement& st, int column) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(st.int64(column), 0, std::numeric_limits<std::uint32_t>::max()));
}

// One update of the vault's row with the id in ?1 and `now` in ?2.
VaultResult<void> stamp(database::Connection& db, std::string_view sql, std::string_view vault_id,
                        std::string_view now) {
    // The SQL passed in must use ?1 for the id and ?2 for the time. An update that matches no row
    // is no error to SQLite, and the changed rows are not counted here.
    auto st = Statement::prepare(db, sql);
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_text(2, now);
    return st->run();
}

}  // namespace

VaultResult<void> insert(database::Connection& db, std::string_view vault_id, ByteView sealed_display_name,
                         std::string_view now) {
    // ?3 is bound once and used three times, so the three times of a new row are equal.
    auto st = Statement::prepare(db,
                                 "INSERT INTO vault_meta (id, schema_version, display_name_enc, "
                                 "created_at, updated_at, last_unlocked_at) VALUES (?1, 1, ?2, ?3, ?3, ?3)");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_blob(2, sealed_display_name).bind_text(3, now);
    return st->run();
}

VaultResult<std::optional<std::string>> first_vault_id(database::Connection& db) {
    auto st = Statement::prepare(db, "SELECT id FROM vault_meta LIMIT 1");
    if (!st) return tl::unexpected(st.error());
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    // The result has two layers: a failed step is an error, while an empty table is a success that
    // holds none.
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>{st->text(0)};
}

VaultResult<std::optional<Facts>> first_facts(database::Connection& db) {
    // The column numbers used below are positions in this list, counted from 0. A column inserted
    // in the middle shifts all those after it, so the reads have to change with it.
    auto st = Statement::prepare(
        db,
        "SELECT id, failed_unlock_attempts, last_failed_unlock_at, last_unlocked_at, last_backup_at, "
        "lock_timeout_seconds, clipboard_clear_seconds, recovery_enabled, sync_enabled, "
        "key_rotation_status "
        "FROM vault_meta LIMIT 1");
    if (!st) return tl::unexpected(st.error());
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<Facts>{};
    Facts facts;
    facts.vault_id = st->text(0);
    facts.failed_unlock_attempts = column_u32(*st, 1);
    facts.last_failed_unlock_at = st->opt_text(2);
    facts.last_unlocked_at = st->opt_text(3);
    facts.last_backup_at = st->opt_text(4);
    facts.lock_timeout_seconds = column_u32(*st, 5);
    facts.clipboard_clear_seconds = column_u32(*st, 6);
    facts.recovery_enabled = st->int64(7) != 0;
    facts.sync_enabled = st->int64(8) != 0;
    facts.key_rotation_status = st->text(9);
    return std::optional<Facts>{std::move(facts)};
}

VaultResult<std::optional<Bytes>> sealed_display_name(database::Connection& db, std::string_view vault_id) {
    auto st = Statement::prepare(db, "SELECT display_name_enc FROM vault_meta WHERE id = ?1");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id);
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<Bytes>{};
    return st->opt_blob(0);
}

VaultResult<void> set_sealed_display_name(database::Connection& db, std::string_view vault_id, ByteView sealed) {
    // Parameters are bound by number, not by their place in the text, so ?1 stays the id although
    // ?2 comes first.
    auto st = Statement::prepare(db, "UPDATE vault_meta SET display_name_enc = ?2 WHERE id = ?1");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_blob(2, sealed);
    return st->run();
}

VaultResult<std::string> settings_json(database::Connection& db, std::string_view vault_id) {
    auto st = Statement::prepare(db, "SELECT settings_json FROM vault_meta WHERE id = ?1");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id);
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    // Here no row is an error rather than none, because the return type has no way to say that the
    // document is absent.
    if (!*row) return tl::unexpected(errors::from_database_text("query returned no rows"));
    return st->text(0);
}

VaultResult<void> set_settings_json(database::Connection& db, std::string_view vault_id,
                                    std::string_view json, std::string_view now) {
    auto st =
        Statement::prepare(db, "UPDATE vault_meta SET settings_json = ?2, updated_at = ?3 WHERE id = ?1");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_text(2, json).bind_text(3, now);
    return st->run();
}

// Returns the integer as stored, without the clamping of first_facts: a stored -1 comes back as -1
// here and as 0 there.
std::optional<std::int64_t> lock_timeout(database::Connection& db, std::string_view vault_id) {
    // Raw SQLite here: a stored text or real must count as unreadable, not be converted.
    sqlite3_stmt* statement = nullptr;
    // The length -1 makes SQLite read the SQL up to its terminating zero. When preparing fails the
    // statement is null, and finalizing null does nothing.
    if (sqlite3_prepare_v2(db.handle(), "SELECT lock_timeout_seconds FROM vault_meta WHERE id=?1", -1,
                           &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return std::nullopt;
    }
    std::optional<std::int64_t> timeout;
    // The order matters: the step needs the bound id, and the type can be asked only while a row
    // is current. The type is checked before the value is read, since sqlite3_column_int64 would
    // convert a text such as '300' to 300. The id is passed with its length because a string_view
    // need not end in a zero.
    if (sqlite3_bind_text(statement, 1, vault_id.data(), static_cast<int>(vault_id.size()),
                          SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) == SQLITE_INTEGER) {
        timeout = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return timeout;
}

VaultResult<void> set_timeouts(database::Connection& db, std::string_view vault_id,
                               std::uint32_t lock_timeout_seconds, std::uint32_t clipboard_clear_seconds) {
    // Both values go into one statement, so a failure cannot leave one timeout changed without the
    // other.
    auto st = Statement::prepare(
        db, "UPDATE vault_meta SET lock_timeout_seconds=?2, clipboard_clear_seconds=?3 WHERE id=?1");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_int(2, lock_timeout_seconds).bind_int(3, clipboard_clear_seconds);
    return st->run();
}

// Reads the pair of columns that count_failed_unlock raises and record_unlock clears; after a
// successful unlock it gives 0 and none.
VaultResult<Failures> failures(database::Connection& db, std::string_view vault_id) {
    auto st = Statement::prepare(
        db, "SELECT failed_unlock_attempts, last_failed_unlock_at FROM vault_meta WHERE id = ?1");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id);
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(errors::from_database_text("Query returned no rows"));
    return Failures{column_u32(*st, 0), st->opt_text(1)};
}

VaultResult<std::uint32_t> count_failed_unlock(database::Connection& db, std::string_view vault_id,
                                               std::string_view now) {
    // RETURNING gives the value after the update: a stored 2 becomes 3, and 3 is returned. Because
    // the addition happens inside the statement, two connections that count at the same time
    // cannot both write the same number.
    auto st = Statement::prepare(db,
                                 "UPDATE vault_meta SET failed_unlock_attempts = failed_unlock_attempts + 1, "
                                 "last_failed_unlock_at = ?2, updated_at = ?2 WHERE id = ?1 "
                                 "RETURNING failed_unlock_attempts");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_text(2, now);
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(errors::from_database_text("Query returned no rows"));
    // The count is copied out while its row is still current. The statement is then run to its
    // end, and an error there is returned in place of the count.
    const std::uint32_t count = column_u32(*st, 0);
    if (auto done = st->run(); !done) return tl::unexpected(done.error());
    return count;
}

VaultResult<void> record_unlock(database::Connection& db, std::string_view vault_id, std::string_view now) {
    return stamp(db,
                 "UPDATE vault_meta SET failed_unlock_attempts = 0, last_failed_unlock_at = NULL, "
                 "last_unlocked_at = ?2, updated_at = ?2 WHERE id = ?1",
                 vault_id, now);
}

// lock() calls this in the same transaction as its audit event, so the time is not committed
// without the event.
VaultResult<void> record_lock(database::Connection& db, std::string_view vault_id, std::string_view now) {
    return stamp(db, "UPDATE vault_meta SET last_locked_at = ?2, updated_at = ?2 WHERE id = ?1", vault_id,
                 now);
}

VaultResult<void> set_sync_enabled(database::Connection& db, std::string_view vault_id, bool enabled,
                                   std::string_view now) {
    auto st = database::Statement::prepare(db, "UPDATE vault_meta SET sync_enabled = ?3, updated_at = ?2 WHERE id = ?1");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_text(2, now).bind_int(3, enabled ? 1 : 0);
    return st->run();
}

// Both flags are overwritten whatever the restored row held, so a recovery flag of 1 goes back to
// 0 when the argument is false. No time is taken, and updated_at stays as it was.
VaultResult<void> record_restore(database::Connection& db, std::string_view vault_id, bool recovery_enabled) {
    auto st = database::Statement::prepare(db, "UPDATE vault_meta SET sync_enabled = 0, recovery_enabled = ?2 WHERE id = ?1");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_int(2, recovery_enabled ? 1 : 0);
    return st->run();
}

// The backup's time goes in the place where stamp expects `now`; this SQL uses it for
// last_backup_at alone.
VaultResult<void> record_backup(database::Connection& db, std::string_view vault_id, std::string_view created_at) {
    return stamp(db, "UPDATE vault_meta SET last_backup_at = ?2 WHERE id = ?1", vault_id, created_at);
}

VaultResult<void> raise_key_derivation_version(database::Connection& db, std::string_view vault_id,
                                               std::string_view now) {
    // The version is raised from the value in the row, for instance from 4 to 5, so the caller
    // does not have to read it first.
    return stamp(db,
                 "UPDATE vault_meta SET key_derivation_version = key_derivation_version + 1, "
                 "updated_at = ?2 WHERE id = ?1",
                 vault_id, now);
}

VaultResult<void> record_recovery_enabled(database::Connection& db, std::string_view vault_id,
                                          std::string_view now) {
    return stamp(db, "UPDATE vault_meta SET recovery_enabled = 1, updated_at = ?2 WHERE id = ?1", vault_id,
                 now);
}

VaultResult<void> record_master_rotation(database::Connection& db, std::string_view vault_id,
                                         std::string_view now) {
    // The flag and the status change in one statement, so neither is seen without the other. The
    // status stays until set_key_rotation_status replaces it.
    return stamp(db,
                 "UPDATE vault_meta SET recovery_enabled = 0, key_rotation_status = 'master_rotated', "
                 "updated_at = ?2 WHERE id = ?1",
                 vault_id, now);
}

VaultResult<void> set_key_rotation_status(database::Connection& db, std::string_view vault_id,
                                          std::string_view status) {
    // The status is stored as given; it is not compared with a list of known values.
    auto st = Statement::prepare(db, "UPDATE vault_meta SET key_rotation_status = ?2 WHERE id = ?1");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_text(2, status);
    return st->run();
}

}  // namespace qf::vault::meta
