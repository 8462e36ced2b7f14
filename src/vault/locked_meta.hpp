// What can be read from a vault directory without any key (LockedMeta), and the vault's display
// name, which only the open vault can read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "crypto/kdf.hpp"
#include "base/error.hpp"
#include "src/database/database.hpp"
#include "src/vault/meta.hpp"

namespace qf::vault {

struct UnlockedVault;
struct VaultKeys;

// The row's facts, and what the envelopes say without a key.
struct LockedMeta : meta::Facts {
    bool os_unlock_enabled = false;  // a live "os_credential" envelope exists
    bool kdf_current = false;        // every live passphrase envelope meets the default cost
    bool operator==(const LockedMeta&) const = default;
};

// Opens (and migrates) the vault's database on a short-lived connection of its own and reads the
// facts above; no key is derived and nothing is decrypted. "NO_VAULT" without "vault.db",
// "VAULT_CORRUPT" ("vault_meta missing") without its row, "KEY_ENVELOPE_INVALID" for a live
// passphrase envelope that does not parse.
VaultResult<LockedMeta> read_locked_meta(const std::filesystem::path& vault_dir);
// The same facts read on a connection already open at the current schema (an open vault's own).
VaultResult<LockedMeta> read_locked_meta(database::Connection& db);

// Whether parameters meet the system's default cost in memory, passes and lanes (algorithm and
// version are not compared); no parameters at all do not.
bool kdf_meets_defaults(const std::optional<KdfParams>& params) noexcept;

// The associated data of the sealed display name: ("vault", vault id), ("meta", "display_name").
Bytes display_name_aad(std::string_view vault_id);

// The open vault's display name, or none when it has no stored name. A stored name that does not
// open is "RECORD_DECRYPT_FAILED".
VaultResult<std::optional<std::string>> display_name(UnlockedVault& vault);
// The same, for a vault whose keys are at hand on a connection of its own (one being built).
VaultResult<std::optional<std::string>> display_name(database::Connection& db, std::string_view vault_id,
                                                     const VaultKeys& keys);
// As display_name, but a stored name that does not open reads as none: the name is cosmetic, and a
// damaged one must not keep the vault from being used or listed.
VaultResult<std::optional<std::string>> readable_display_name(UnlockedVault& vault);
VaultResult<std::optional<std::string>> readable_display_name(database::Connection& db, std::string_view vault_id,
                                                              const VaultKeys& keys);
// Seals `name` as the vault's display name in place of the one it had.
VaultResult<void> set_display_name(database::Connection& db, std::string_view vault_id, const VaultKeys& keys,
                                   std::string_view name);

}  // namespace qf::vault
