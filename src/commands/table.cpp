// The commands: name, argument keys in their order, frame policy and body.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contracts/arguments.hpp"
#include "contracts/views.hpp"
#include "src/commands/field_commands.hpp"
#include "src/commands/attachment_commands.hpp"
#include "src/commands/exchange_commands.hpp"
#include "src/commands/frame.hpp"
#include "src/commands/generator_commands.hpp"
#include "src/commands/device_commands.hpp"
#include "src/commands/health_commands.hpp"
#include "src/commands/pairing_commands.hpp"
#include "src/commands/backup_commands.hpp"
#include "src/commands/recovery_commands.hpp"
#include "src/commands/security_commands.hpp"
#include "src/commands/sharing_commands.hpp"
#include "src/commands/sync_commands.hpp"
#include "src/commands/vault_commands.hpp"
#include "src/records/folders.hpp"
#include "src/records/lifecycle.hpp"
#include "src/records/reveal.hpp"
#include "src/records/revisions.hpp"
#include "src/records/storage.hpp"
#include "src/records/tags.hpp"
#include "src/records/views.hpp"
#include "src/search/window.hpp"
#include "src/vault/settings.hpp"

namespace qf::commands {

namespace {

using S = std::string;
using Secret = SecretString;
using OptS = std::optional<std::string>;
// The whole ranked list, or a window of it with the number of matches when the call asks for one.
using RecordList =
    contracts::RawJsonOf<std::variant<std::vector<search::RecordSummary>, search::RecordWindow>>;

}  // namespace

void register_commands(Registry& R) {
    using V = vault::UnlockedVault;

    // Vault lifecycle and OS unlock.
    R.state("vault_bootstrap", {}, Stamp::Never, vault_bootstrap);
    R.state("vault_select", {"path"}, Stamp::Never, vault_select);
    R.state("vault_status", {}, Stamp::Never, vault_status);
    R.state("vault_create", {"request"}, Stamp::AfterSuccess, vault_create);
    R.state("vault_unlock", {"request"}, Stamp::AfterSuccess, vault_unlock);
    R.state("vault_lock", {}, Stamp::Never, vault_lock);
    R.state("os_unlock_try", {}, Stamp::AfterSuccess, os_unlock_try);
    R.vault("os_unlock_enable", {"passphrase"}, os_unlock_enable);
    R.vault("os_unlock_disable", {}, os_unlock_disable);

    // Records.
    R.vault("record_create", {"draft"},
            [](V& v, records::RecordDraft d) { return records::create_record(v, d); });
    R.vault("record_get", {"recordId"}, [](V& v, S id) { return records::get_record(v, id); });
    R.vault("record_update", {"recordId", "draft"}, [](V& v, S id, records::RecordDraft d) {
        return records::update_record(v, id, d, records::ChangeType::Update);
    });
    R.vault("record_duplicate", {"recordId"}, [](V& v, S id) { return records::duplicate_record(v, id); });
    R.vault("record_archive", {"recordId", "archived"}, [](V& v, S id, bool on) {
        return records::set_timestamp_flag(v, id, records::TimestampFlag::Archived, on);
    });
    R.vault("record_set_favourite", {"recordId", "favourite"},
            [](V& v, S id, bool on) { return records::set_favourite(v, id, on); });
    R.vault("record_trash", {"recordId", "trashed"}, [](V& v, S id, bool on) {
        return records::set_timestamp_flag(v, id, records::TimestampFlag::Trashed, on);
    });
    R.vault("record_purge", {"recordId"}, [](V& v, S id) { return records::purge_record(v, id); },
            Gate::ReauthForExport);
    // Written straight from the index's ranked entries while the vault is held: no copy per record.
    R.vault("records_list", {"filter", "window"},
            [](V& v, search::ListFilter f, std::optional<search::ListWindow> w) -> VaultResult<RecordList> {
                if (!w) return RecordList{{contracts::to_json(v.index.query_refs(f))}};
                auto part = search::window_of(v.index, f, *w);
                if (!part) return tl::unexpected(part.error());
                return RecordList{{contracts::to_json(*part)}};
            });

    // Fields, revisions and TOTP codes.
    R.vault("field_reveal", {"recordId", "fieldId"}, [](V& v, S id, S field) {
        return records::reveal_field(v, id, field, records::RevealPurpose::Reveal);
    });
    R.state("field_copy", {"recordId", "fieldId"}, Stamp::Before, field_copy);
    R.state("generated_copy", {"text"}, Stamp::Before, generated_copy);
    R.vault("revisions_list", {"recordId"}, [](V& v, S id) { return records::list_revisions(v, id); });
    R.vault("revision_restore", {"recordId", "revisionNumber"},
            [](V& v, S id, std::int64_t n) { return records::restore_revision(v, id, n); });
    R.vault("totp_code", {"recordId", "fieldId"}, [](V& v, S id, S field) { return records::totp_code(v, id, field); });

    // Folders and tags.
    R.vault("folders_list", {}, [](V& v) { return records::list_folders(v); });
    R.vault("folder_create", {"name", "parentId"},
            [](V& v, S name, OptS parent) { return records::create_folder(v, name, parent, std::nullopt); });
    R.vault("folder_rename", {"folderId", "name"}, [](V& v, S id, S name) { return records::rename_folder(v, id, name); });
    R.vault("folder_delete", {"folderId"}, [](V& v, S id) { return records::delete_folder(v, id); });
    R.vault("tags_list", {}, [](V& v) { return records::list_tags(v); });
    R.vault("tag_create", {"name"}, [](V& v, S name) { return records::create_tag(v, name); });
    R.vault("tag_rename", {"tagId", "name"}, [](V& v, S id, S name) { return records::rename_tag(v, id, name); });
    R.vault("tag_delete", {"tagId"}, [](V& v, S id) { return records::delete_tag(v, id); });

    // Security, settings, rotation and audit.
    R.vault("reauth", {"passphrase"}, reauth);
    R.vault("kdf_upgrade", {"passphrase"}, kdf_upgrade);
    R.vault("passphrase_change", {"current", "newPassphrase"}, passphrase_change);
    R.vault("settings_get", {}, settings_get);
    R.vault("settings_set", {"settings", "lockTimeoutSeconds", "clipboardClearSeconds"}, settings_set);
    R.vault("rotation_status", {}, rotation_status);
    R.vault("rotate_record_keys", {}, rotate_record_keys);
    R.vault("rotate_master", {"passphrase"}, rotate_master);
    R.vault("audit_list", {"limit", "offset"}, audit_list);
    R.vault("audit_verify", {}, audit_verify);

    // Attachments and health.
    R.vault("attachment_add", {"recordId", "sourcePath"}, attachment_add);
    R.vault("attachment_preview", {"attachmentId"}, attachment_preview);
    R.vault("attachment_export", {"attachmentId", "destPath"}, attachment_export, Gate::ReauthForExport);
    R.vault("attachment_delete", {"attachmentId"}, attachment_delete);
    R.vault("health_analyze", {}, health_analyze);
    R.vault("health_dismiss", {"findingId"}, health_dismiss);
    R.vault("breach_check_local", {"datasetDir"}, breach_check_local);

    // Generators and utilities: no state.
    R.stateless("generate_password", {"options"}, generate_password);
    R.stateless("generate_passphrase", {"options"}, generate_passphrase);
    R.stateless("generate_pin", {"length"}, generate_pin);
    R.stateless("generate_username", {}, generate_username);
    R.stateless("generate_recovery_codes", {"count"}, generate_recovery_codes);
    R.stateless("estimate_strength", {"password", "context"}, estimate_strength);
    R.stateless("totp_preview", {"secret"}, totp_preview);

    // Backup, restore and recovery.
    R.vault("backup_create", {"destPath", "backupPassphrase"}, backup_create);
    R.state("restore_preview", {"path", "backupPassphrase"}, Stamp::Never, restore_preview);
    R.state("restore_to_new", {"token"}, Stamp::Never, restore_to_new);
    // The activity is stamped by the handler, once the session is taken out.
    R.state("restore_merge", {"token"}, Stamp::Never, restore_merge);
    // It retires the previous package: whoever finds the vault open must not take it over.
    R.vault("recovery_create", {"destPath", "recoveryPassphrase"}, recovery_create, Gate::ReauthForExport);
    R.state("recovery_unlock", {"packagePath", "recoveryPassphrase", "newPassphrase"}, Stamp::AfterSuccess,
            recovery_unlock);

    // Import and export.
    R.state("import_preview", {"format", "path"}, Stamp::Before, import_preview);
    R.state("import_commit", {"token", "dedupeAction", "folderId"}, Stamp::Before, import_commit);
    // Its gate also applies when includeHighRisk is set, so the body checks it itself.
    R.vault("export_plaintext", {"format", "destPath", "includeHighRisk"}, export_plaintext);

    // Emergency access and sharing.
    R.vault("emergency_create", {"recipientPublicB64", "label", "delaySeconds"}, emergency_create);
    R.vault("emergency_list", {}, emergency_list);
    R.vault("emergency_request", {"grantId"}, emergency_request);
    R.vault("emergency_cancel", {"grantId"}, emergency_cancel);
    // It releases the master key: the same gate as a share package, which releases one record.
    R.vault("emergency_export", {"grantId", "destPath"}, emergency_export, Gate::Always);
    R.stateless("emergency_generate_recipient", {"destPath"}, emergency_generate_recipient);
    R.state("emergency_unlock", {"packagePath", "recipientIdentityJson", "newPassphrase"}, Stamp::AfterSuccess,
            emergency_unlock);
    R.vault("share_export_package", {"recordId", "recipientPublicKey", "destPath"}, share_export_package,
            Gate::Always);
    R.stateless("share_open_package", {"packagePath", "recipientIdentityJson"}, share_open_package);

    // Devices and pairing.
    R.vault("devices_list", {}, devices_list);
    R.vault("device_rename", {"deviceId", "name"}, device_rename);
    R.vault("device_revoke", {"deviceId", "newState"}, device_revoke);
    R.state("pair_invite", {"transferDir"}, Stamp::Before, pair_invite);
    R.state("pair_requests", {"transferDir"}, Stamp::Before, pair_requests);
    R.state("pair_approve", {"transferDir", "token", "deviceName", "requestHash"}, Stamp::Before, pair_approve);
    R.state("join_begin", {"transferDir", "token"}, Stamp::Never, join_begin);
    R.state("join_words", {"transferDir"}, Stamp::Never, join_words);
    R.state("join_complete", {"transferDir", "newPassphrase"}, Stamp::AfterSuccess, join_complete);

    // Sync and conflicts.
    R.state("sync_status", {}, Stamp::Before, sync_status);
    R.state("sync_now", {}, Stamp::Before, sync_now);
    R.state("sync_configure_local", {"target"}, Stamp::Before, sync_configure_local);
    R.state("sync_disable", {}, Stamp::Before, sync_disable);
    R.vault("conflicts_list", {}, conflicts_list);
    R.vault("conflict_resolve", {"conflictId", "resolution"}, conflict_resolve);
}

}  // namespace qf::commands
