// The commands for the files attached to records: add one from a local file, preview it, export it
// in plain to a local file (behind the re-authentication gate), delete it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "contracts/views.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::commands {

VaultResult<AttachmentView> attachment_add(vault::UnlockedVault& open, const std::string& record_id,
                                           const std::string& source_path);
// [content in standard Base64, MIME type or null].
VaultResult<std::pair<SecretString, std::optional<std::string>>> attachment_preview(
    vault::UnlockedVault& open, const std::string& attachment_id);
VaultResult<void> attachment_export(vault::UnlockedVault& open, const std::string& attachment_id,
                                    const std::string& dest_path);
VaultResult<void> attachment_delete(vault::UnlockedVault& open, const std::string& attachment_id);

}  // namespace qf::commands
