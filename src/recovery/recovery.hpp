// Recovery packages: making one for the open vault, and regaining access to a vault whose
// passphrase is lost with a package and its recovery passphrase.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/kdf.hpp"
#include "src/audit/audit.hpp"
#include "src/recovery/package.hpp"
#include "src/vault/vault.hpp"

namespace qf::recovery {

// A recovery passphrase needs this many characters (Unicode scalar values); a new vault passphrase
// set by a recovery meets the vault's passphrase rule (vault::min_passphrase_length).
inline constexpr std::size_t kMinRecoveryPassphrase = 12;

// Seals the master key under the recovery passphrase (Argon2id with `params`, held to the policy),
// writes the package file whole (temporary file beside it, 0600, renamed over `dest`), then in
// one transaction retires the vault's live recovery envelopes (their sealed key destroyed), stores
// the new one, sets recovery_enabled and appends "recovery_package_created". The file comes first
// so that a failed write changes nothing in the vault; if the transaction then fails, the file,
// which opens nothing, is removed again.
// "INVALID_INPUT" "recovery passphrase must be at least 12 characters" before anything else.
VaultResult<void> create_recovery_package(vault::UnlockedVault& vault, const std::filesystem::path& dest,
                                          std::string_view recovery_passphrase, const KdfParams& params);

// Opens a vault directory with a master key and records the unlock with the given method (the
// common unlock tail, which lives above this module: the command layer passes
// session::unlock_with_master).
using MasterUnlock =
    std::function<VaultResult<vault::UnlockedVault>(const std::filesystem::path&, Key32, std::string_view)>;

// The course every package that carries the master key ends with, once it opened: the vault at
// `vault_dir` must be `package_vault_id` ("RESTORE_CONFLICT" for another vault, before any unlock),
// is unlocked with `master` under `method`, passes `still_good` when given, and has every live
// passphrase envelope replaced with one for `new_passphrase` (the old ones retired with their sealed
// key destroyed, the write-ahead log folded in), `event` appended in the same transaction. A failure
// after the unlock closes the vault again and leaves the unlock's own effects. The caller checks
// the new passphrase's length first.
VaultResult<vault::UnlockedVault> regain_access(
    const std::filesystem::path& vault_dir, std::string_view package_vault_id, Key32 master,
    std::string_view method, std::string_view new_passphrase, const KdfParams& params,
    const MasterUnlock& unlock, audit::EventType event, std::string_view summary,
    const std::function<VaultResult<void>(vault::UnlockedVault&)>& still_good = {});

// Checks the package at `package_path`, opens its envelope with the recovery passphrase, unlocks
// the vault at `vault_dir` with the master key (method "recovery"), checks that the package's
// envelope is still the vault's live recovery envelope, and replaces every live passphrase
// envelope with one for `new_passphrase` (the old ones retired with their sealed key destroyed,
// the write-ahead log folded in), appending "recovery_used" in the same transaction. Returns the
// vault open. The recovery envelope, recovery_enabled and the OS-unlock envelopes stay as they are.
// Failures, in order: the passphrase rule for the new passphrase (vault::check_passphrase_length;
// nothing read or changed); the package file's errors (read_package); "INVALID_PASSPHRASE" (0 seconds,
// nothing counted) when the recovery passphrase does not open the envelope; "RESTORE_CONFLICT"
// for a package of another vault; the unlock's errors; "PERMISSION_DENIED" "this recovery package
// has been replaced by a newer one". After the unlock, a failure closes the vault again and leaves
// the unlock's own effects (counters reset, its audit event).
VaultResult<vault::UnlockedVault> recover_access(const std::filesystem::path& vault_dir,
                                                 const std::filesystem::path& package_path,
                                                 std::string_view recovery_passphrase,
                                                 std::string_view new_passphrase, const KdfParams& params,
                                                 const MasterUnlock& unlock);

}  // namespace qf::recovery
