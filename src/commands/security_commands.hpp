// The commands that look after the vault's own protection and its record of events: settings,
// passphrase confirmation and change, key-derivation upgrade, key rotation and the audit log.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "contracts/contract.hpp"
#include "contracts/views.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "src/session/rotation.hpp"
#include "src/vault/settings.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::commands {

// The stored settings document as the core writes it (the defaults when it does not read).
VaultResult<contracts::RawJsonOf<VaultSettings>> settings_get(vault::UnlockedVault& open);
// The settings document and the two columns are written in one transaction: a failure of either
// leaves the stored settings as they were.
VaultResult<void> settings_set(vault::UnlockedVault& open, const VaultSettings& settings,
                               std::uint32_t lock_timeout_seconds, std::uint32_t clipboard_clear_seconds);

// True opens the re-authentication window; a wrong passphrase is false and counts nothing.
VaultResult<bool> reauth(vault::UnlockedVault& open, const SecretString& passphrase);
VaultResult<void> passphrase_change(vault::UnlockedVault& open, const SecretString& current,
                                    const SecretString& new_passphrase);
VaultResult<void> kdf_upgrade(vault::UnlockedVault& open, const SecretString& passphrase);

// A new master key over the same domain keys; only the passphrase opens the vault afterwards.
VaultResult<void> rotate_master(vault::UnlockedVault& open, const SecretString& passphrase);
// One batch of 100 records of the record-key run, and where the run stands.
VaultResult<contracts::RawJsonOf<session::rotation::RotationStatus>> rotate_record_keys(
    vault::UnlockedVault& open);
// The latest run of any rotation, or null when the vault never rotated.
VaultResult<std::optional<contracts::RawJsonOf<session::rotation::RotationStatus>>> rotation_status(
    vault::UnlockedVault& open);

VaultResult<std::vector<AuditEventView>> audit_list(vault::UnlockedVault& open, std::int64_t limit,
                                                    std::int64_t offset);
VaultResult<AuditVerification> audit_verify(vault::UnlockedVault& open);

}  // namespace qf::commands
