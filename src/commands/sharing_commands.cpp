/*
 * Hands the emergency and sharing commands to their modules, and adds two tools for a recipient
 * who has no vault open. emergency_generate_recipient writes the recipient's identity to a file,
 * and share_open_package later takes such an identity as text to read a package.
 */
#include "src/commands/sharing_commands.hpp"

#include "src/emergency/emergency.hpp"
#include "src/sharing/exchange_file.hpp"
#include "src/sharing/recipient.hpp"
#include "src/sharing/share.hpp"

namespace qf::commands {

VaultResult<EmergencyGrantView> emergency_create(vault::UnlockedVault& open, const std::string& recipient_key,
                                                 const std::string& label, std::int64_t delay_seconds) {
    return emergency::create_grant(open, recipient_key, label, delay_seconds, "full");
}

VaultResult<std::vector<EmergencyGrantView>> emergency_list(vault::UnlockedVault& open) {
    return emergency::list_grants(open);
}

VaultResult<EmergencyGrantView> emergency_request(vault::UnlockedVault& open, const std::string& grant_id) {
    return emergency::mark_requested(open, grant_id);
}

VaultResult<void> emergency_cancel(vault::UnlockedVault& open, const std::string& grant_id) {
    return emergency::cancel_grant(open, grant_id);
}

// The re-authentication gate must already have been passed when this is called, as it is not
// checked here; the same holds for share_export_package.
VaultResult<void> emergency_export(vault::UnlockedVault& open, const std::string& grant_id,
                                   const std::string& dest_path) {
    return emergency::export_package(open, grant_id, dest_path);
}

VaultResult<void> share_export_package(vault::UnlockedVault& open, const std::string& record_id,
                                       const std::string& recipient_key, const std::string& dest_path) {
    return sharing::export_record_package(open, record_id, recipient_key, dest_path);
}

VaultResult<std::string> emergency_generate_recipient(const std::string& dest_path) {
    sharing::GeneratedRecipient made = sharing::generate_recipient_identity();
    // The public key is answered only once the identity file is written, so nobody is given a key
    // whose private half was never stored.
    if (auto written = sharing::write_exchange_file(dest_path, made.identity_file.bytes()); !written)
        return tl::unexpected(written.error());
    // A member of a local is not moved implicitly on return, so without std::move the text would
    // be copied.
    return std::move(made.public_key);
}

VaultResult<SecretString> share_open_package(const std::string& package_path,
                                             const SecretString& recipient_identity_json) {
    // The identity is passed on as a view of the caller's SecretString, so no further copy of it
    // is made here.
    return sharing::open_record_package(package_path, recipient_identity_json.view());
}

}  // namespace qf::commands
