/*
 * Passes the page's attachment requests on to the attachments module, turning path strings into
 * filesystem paths on the way. It holds no state: each function works on the unlocked vault its
 * caller supplies, and errors from the module come back as they are.
 */
#include "src/commands/attachment_commands.hpp"

#include <filesystem>

#include "src/attachments/operations.hpp"

namespace qf::commands {

VaultResult<AttachmentView> attachment_add(vault::UnlockedVault& open, const std::string& record_id,
                                           const std::string& source_path) {
    return attachments::add_attachment(open, record_id, std::filesystem::path(source_path));
}

VaultResult<std::pair<SecretString, std::optional<std::string>>> attachment_preview(
    vault::UnlockedVault& open, const std::string& attachment_id) {
    auto preview = attachments::preview(open, attachment_id);
    if (!preview) return tl::unexpected(preview.error());
    // Both members are moved out of the local result, so the secret text is handed over; a null
    // MIME type passes through.
    return std::pair{std::move(preview->base64), std::move(preview->mime_type)};
}

VaultResult<void> attachment_export(vault::UnlockedVault& open, const std::string& attachment_id,
                                    const std::string& dest_path) {
    return attachments::export_attachment(open, attachment_id, std::filesystem::path(dest_path));
}

VaultResult<void> attachment_delete(vault::UnlockedVault& open, const std::string& attachment_id) {
    return attachments::delete_attachment(open, attachment_id);
}

}  // namespace qf::commands
