// Emergency-access grants: a trusted person, named by a recipient identity's public key, may have
// the vault's master key once they asked and a waiting period the owner chose has run out; until
// then the owner can cancel. Everything runs on the owner's unlocked vault and this device's clock.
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

namespace qf::vault {
struct UnlockedVault;
}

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

}  // namespace qf::emergency
