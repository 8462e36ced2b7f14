// Opening a locked vault: by passphrase (with the back-off after repeated failures), by a
// key-encryption key held outside the vault (OS unlock), or by a master key another path obtained.
// All three end in one common tail.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "src/database/database.hpp"
#include "base/error.hpp"
#include "src/records/records.hpp"
#include "src/vault/vault.hpp"

namespace qf::session {

// The unlock methods recorded in the "unlock_success" details.
namespace unlock_method {
inline constexpr std::string_view passphrase = "passphrase";
inline constexpr std::string_view os_credential = "os_credential";
inline constexpr std::string_view recovery = "recovery";
inline constexpr std::string_view pairing = "pairing";
}  // namespace unlock_method

// "NO_VAULT", "UNLOCK_DELAYED" (seconds left) while the back-off runs, "KEY_ENVELOPE_INVALID" for
// a live passphrase envelope that does not parse; a passphrase that opens no live envelope counts a
// failure and gives "INVALID_PASSPHRASE" with the wait the next attempt will meet.
VaultResult<vault::UnlockedVault> unlock(const std::filesystem::path& vault_dir, std::string_view passphrase);

// Opens the newest live "os_credential" envelope with `kek`. None: "NOT_CONFIGURED"; a key that
// does not open it counts a failure and gives "KEY_ENVELOPE_INVALID".
VaultResult<vault::UnlockedVault> unlock_with_kek(const std::filesystem::path& vault_dir, const Key32& kek);

// No back-off and no counting; a wrong key fails in the common tail ("VAULT_CORRUPT").
VaultResult<vault::UnlockedVault> unlock_with_master(const std::filesystem::path& vault_dir, Key32 master,
                                                     std::string_view method);

// The common tail: domain keys, counters reset, own device identity, "unlock_success", settings,
// trash expiry, search index; the result carries a fresh re-authentication window. Each step
// commits on its own; on failure everything is wiped and the connection closed. `rows`, when
// given, are the index's rows read before the key was at hand; they are read again if the trash
// expiry removed records.
VaultResult<vault::UnlockedVault> finish_unlock(database::Connection db,
                                                const std::filesystem::path& vault_dir, std::string vault_id,
                                                Key32 master, std::string_view method,
                                                records::PrefetchedRows rows = nullptr);

}  // namespace qf::session
