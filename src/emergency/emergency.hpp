// Emergency-access grants: a trusted person, named by a recipient identity's public key, may have
// the vault's master key once they asked and a waiting period the owner chose has run out; until
// then the owner can cancel. The grant's steps run on the owner's unlocked vault and this device's
// clock; the released package then opens the vault, where its files are, for the recipient.
//
//   pending --request--> requested --export, delay over--> completed
//   pending, requested --cancel--> cancelled          (completed and cancelled are final)
//
// The package is sealed when it is released, to the recipient key the grant was made for and with
// the master key the vault has then: a grant keeps no copy of the master key in any form, so a
// copy of the database and the recipient's identity file yield nothing, and a master-key rotation
// leaves every grant good. The grant keeps its recipient key sealed under the vault's "emergency"
// domain key (`package_enc`), bound to the vault and the grant, and that sealed key is destroyed
// when the grant is cancelled or completed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "contracts/views.hpp"
#include "crypto/kdf.hpp"
#include "src/emergency/emergency_package.hpp"
#include "src/recovery/recovery.hpp"

namespace qf::emergency {

inline constexpr std::int64_t min_delay_seconds = 3'600;      // one hour
inline constexpr std::int64_t max_delay_seconds = 7'776'000;  // 90 days

// A new pending grant. Checks in this order: the delay ("INVALID_INPUT" "delay must be between 1
// hour and 90 days"), the scope, exactly "full" ("INVALID_INPUT" "v1 supports scope 'full' only"),
// the key text, trimmed, strict Base64 ("INVALID_INPUT" "recipient key must be base64") of 32 bytes
// ("INVALID_INPUT" "recipient key must be 32 bytes") that a box can be sealed to. The label is
// trimmed and sealed under the record_metadata key. The row and "emergency_grant_created" commit
// together.
VaultResult<EmergencyGrantView> create_grant(vault::UnlockedVault& vault, std::string_view recipient_key_text,
                                             std::string_view label, std::int64_t delay_seconds,
                                             std::string_view scope);

// pending -> requested, the delay starting now; "emergency_requested". Any other state or an
// unknown id: "INVALID_INPUT" ("grant is not in a requestable state").
VaultResult<EmergencyGrantView> mark_requested(vault::UnlockedVault& vault, std::string_view grant_id);

// pending or requested -> cancelled, the sealed recipient key destroyed; "emergency_cancelled".
// Otherwise "RECORD_NOT_FOUND".
VaultResult<void> cancel_grant(vault::UnlockedVault& vault, std::string_view grant_id);

// Writes the package to `dest_path` once the delay is over, then requested -> completed with the
// sealed recipient key destroyed, and "emergency_completed". "RECORD_NOT_FOUND" for an unknown
// grant; "PERMISSION_DENIED" ("grant is not in the requested state"); "INTERNAL" ("grant missing
// activation time"); "PERMISSION_DENIED" ("delay still running ({n}s remaining)", n the whole
// seconds left); "INVALID_INPUT" ("destination is a directory") and the file writer's errors, the
// grant staying requested. The package file is written whole, never through a symbolic link.
VaultResult<void> export_package(vault::UnlockedVault& vault, std::string_view grant_id,
                                 const std::filesystem::path& dest_path);

// Every grant of the vault, newest first by creation time.
VaultResult<std::vector<EmergencyGrantView>> list_grants(vault::UnlockedVault& vault);

// One grant's view; "RECORD_NOT_FOUND" when the vault has no such grant. A label that is absent or
// does not open reads "Recipient".
VaultResult<EmergencyGrantView> load_grant_view(vault::UnlockedVault& vault, std::string_view grant_id);

// The recipient's side, on a device that holds the vault's files: opens the package at
// `package_path` with the identity file's text, unlocks the vault at `vault_dir` with the master key
// it carries (method "emergency") and sets `new_passphrase` as recovery::regain_access does, with
// "emergency_access_used". Failures, in order: "INVALID_INPUT" for a new passphrase that breaks the vault's
// passphrase rule (vault::check_passphrase_length); the package file's errors (sharing::read_package_file); "IMPORT_MALFORMED"
// ("recipient identity") for an identity file that is none; the package's own errors
// (open_emergency_package: damaged, "PERMISSION_DENIED" for another identity's package);
// "RESTORE_CONFLICT" for a package of another vault; then those of regain_access. Nothing in the
// vault is touched before the package has opened.
VaultResult<vault::UnlockedVault> use_package(const std::filesystem::path& vault_dir,
                                              const std::filesystem::path& package_path,
                                              std::string_view identity_text, std::string_view new_passphrase,
                                              const KdfParams& params, const recovery::MasterUnlock& unlock);

}  // namespace qf::emergency
