// The emergency-access and sharing commands. Six work on the open vault; emergency_export and
// share_export_package, which release secrets, carry the re-authentication gate in the table. The
// recipient's two tools (a new identity file, opening a share package) need no vault and touch no
// state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::commands {

// Always with the scope "full".
VaultResult<EmergencyGrantView> emergency_create(vault::UnlockedVault& open, const std::string& recipient_key,
                                                 const std::string& label, std::int64_t delay_seconds);
VaultResult<std::vector<EmergencyGrantView>> emergency_list(vault::UnlockedVault& open);
VaultResult<EmergencyGrantView> emergency_request(vault::UnlockedVault& open, const std::string& grant_id);
VaultResult<void> emergency_cancel(vault::UnlockedVault& open, const std::string& grant_id);
VaultResult<void> emergency_export(vault::UnlockedVault& open, const std::string& grant_id,
                                   const std::string& dest_path);
VaultResult<void> share_export_package(vault::UnlockedVault& open, const std::string& record_id,
                                       const std::string& recipient_key, const std::string& dest_path);

// Writes a new identity file to `dest_path` (INVALID_INPUT "destination is a directory") and
// answers its public key text.
VaultResult<std::string> emergency_generate_recipient(const std::string& dest_path);
// The package body as pretty-printed JSON text, inside the JSON string of the reply.
VaultResult<SecretString> share_open_package(const std::string& package_path,
                                             const SecretString& recipient_identity_json);

}  // namespace qf::commands
