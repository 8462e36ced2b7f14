// The vault's own row (vault_meta): the one place that reads or writes it, the stored settings
// document included. Every other module goes through these operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "src/database/database.hpp"

namespace qf::vault::meta {

// The row's facts that need no key.
struct Facts {
    std::string vault_id;
    std::uint32_t failed_unlock_attempts = 0;
    std::optional<std::string> last_failed_unlock_at;
    std::optional<std::string> last_unlocked_at;
    std::optional<std::string> last_backup_at;
    std::uint32_t lock_timeout_seconds = 0;
    std::uint32_t clipboard_clear_seconds = 0;
    bool recovery_enabled = false;
    bool sync_enabled = false;
    std::string key_rotation_status;

    bool operator==(const Facts&) const = default;
};

// The failed unlocks counted since the last success.
struct Failures {
    std::uint32_t attempts = 0;
    std::optional<std::string> last_failed_at;
};

// A new vault's row: created, updated and last unlocked `now`; every other column its default.
VaultResult<void> insert(database::Connection& db, std::string_view vault_id, ByteView sealed_display_name,
                         std::string_view now);

// The id of the first row, or none when the table is empty.
VaultResult<std::optional<std::string>> first_vault_id(database::Connection& db);

// The first row's facts (counters clamped to 0..2^32-1), or none when the table is empty.
VaultResult<std::optional<Facts>> first_facts(database::Connection& db);

// The sealed display name; none without the row or without a stored name.
VaultResult<std::optional<Bytes>> sealed_display_name(database::Connection& db, std::string_view vault_id);
// Replaces the sealed display name (the row is not stamped); an unknown vault id changes nothing.
VaultResult<void> set_sealed_display_name(database::Connection& db, std::string_view vault_id, ByteView sealed);

// The stored settings document as it is; a missing row is "INTERNAL".
VaultResult<std::string> settings_json(database::Connection& db, std::string_view vault_id);
// Stores the settings document and stamps the row; an unknown vault id changes nothing.
VaultResult<void> set_settings_json(database::Connection& db, std::string_view vault_id,
                                    std::string_view json, std::string_view now);

// The idle timeout; none on any failure or a stored value that is not an integer.
std::optional<std::int64_t> lock_timeout(database::Connection& db, std::string_view vault_id);
// The idle and clipboard timeouts, both at once (the row is not stamped).
VaultResult<void> set_timeouts(database::Connection& db, std::string_view vault_id,
                               std::uint32_t lock_timeout_seconds, std::uint32_t clipboard_clear_seconds);

// The back-off counters; a missing row is "INTERNAL".
VaultResult<Failures> failures(database::Connection& db, std::string_view vault_id);
// Counts one failed unlock at `now` in a single update (raised by the database, not read and
// written back) and returns the new count; a missing row is "INTERNAL".
VaultResult<std::uint32_t> count_failed_unlock(database::Connection& db, std::string_view vault_id,
                                               std::string_view now);
// A successful unlock at `now`: the failure counters cleared.
VaultResult<void> record_unlock(database::Connection& db, std::string_view vault_id, std::string_view now);
// A lock at `now`.
VaultResult<void> record_lock(database::Connection& db, std::string_view vault_id, std::string_view now);

// A backup made at `created_at` (the row is not stamped otherwise).
VaultResult<void> record_backup(database::Connection& db, std::string_view vault_id, std::string_view created_at);

// A new passphrase envelope: the key-derivation version raised by 1.
VaultResult<void> raise_key_derivation_version(database::Connection& db, std::string_view vault_id,
                                               std::string_view now);
// A new recovery package: recovery on.
VaultResult<void> record_recovery_enabled(database::Connection& db, std::string_view vault_id,
                                          std::string_view now);
// Synchronisation switched on or off at `now`.
VaultResult<void> set_sync_enabled(database::Connection& db, std::string_view vault_id, bool enabled,
                                   std::string_view now);
// A vault just restored from a backup: synchronisation off (it has no synchronisation state of its
// own yet) and recovery on only when a live recovery envelope came with it.
VaultResult<void> record_restore(database::Connection& db, std::string_view vault_id, bool recovery_enabled);
// A new master key: recovery off and the rotation status "master_rotated".
VaultResult<void> record_master_rotation(database::Connection& db, std::string_view vault_id,
                                         std::string_view now);
// The rotation status alone (the row is not stamped).
VaultResult<void> set_key_rotation_status(database::Connection& db, std::string_view vault_id,
                                          std::string_view status);

}  // namespace qf::vault::meta
