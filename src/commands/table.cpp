// The commands: name, argument keys in their order, frame policy and body.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "contracts/arguments.hpp"
#include "contracts/views.hpp"
#include "crypto/kdf.hpp"
#include "crypto/totp.hpp"
#include "passwords/passgen.hpp"
#include "passwords/strength.hpp"
#include "src/attachments/attachments.hpp"
#include "src/audit/audit.hpp"
#include "src/backup/backup.hpp"
#include "src/commands/backup_commands.hpp"
#include "src/commands/field_commands.hpp"
#include "src/commands/frame.hpp"
#include "src/commands/generator_commands.hpp"
#include "src/commands/import_export_commands.hpp"
#include "src/commands/pairing_commands.hpp"
#include "src/commands/recovery_commands.hpp"
#include "src/commands/sync_commands.hpp"
#include "src/commands/vault_commands.hpp"
#include "src/devices/devices.hpp"
#include "src/emergency/emergency.hpp"
#include "src/health/health.hpp"
#include "src/records/records.hpp"
#include "src/recovery/recovery.hpp"
#include "src/search/search.hpp"
#include "src/session/session.hpp"
#include "src/sharing/sharing.hpp"
#include "src/sync/sync.hpp"
#include "src/vault/vault.hpp"

namespace qf::commands {

namespace {

using S = std::string;
using Secret = SecretString;
using OptS = std::optional<std::string>;
// The whole ranked list, or a window of it with the number of matches when the call asks for one.
using RecordList =
    contracts::RawJsonOf<std::variant<std::vector<search::RecordSummary>, search::RecordWindow>>;
using RotationJson = contracts::RawJsonOf<session::rotation::RotationStatus>;

// Records re-keyed per rotate_record_keys call: the vault is held for one batch at a time.
constexpr std::size_t record_key_batch = 100;

// A value written as JSON once, which the frame hands on as it is.
template <class T>
contracts::RawJsonOf<T> raw_json(const T& value) {
    return {{contracts::to_json(value)}};
}

const Key32* audit_key(const vault::UnlockedVault& open) {
    return &open.keys.domain(vault::Domain::Audit);
}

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
                if (!w) return RecordList{{contracts::to_json(records::indexed_summaries(v, f))}};
                auto part = records::indexed_window(v, f, *w);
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
    R.vault("revision_get", {"recordId", "revisionNumber"},
            [](V& v, S id, std::int64_t n) { return records::revision_content(v, id, n); });
    R.vault("revision_reveal", {"recordId", "revisionNumber", "fieldId"},
            [](V& v, S id, std::int64_t n, S field) { return records::reveal_revision_field(v, id, n, field); });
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
    // True opens the re-authentication window; a wrong passphrase is false and counts nothing.
    R.vault("reauth", {"passphrase"}, [](V& v, Secret p) { return vault::verify_passphrase(v, p.view()); });
    R.vault("kdf_upgrade", {"passphrase"}, [](V& v, Secret p) { return vault::upgrade_kdf(v, p.view()); });
    R.vault("passphrase_change", {"current", "newPassphrase"}, [](V& v, Secret current, Secret next) {
        return vault::change_passphrase(v, current.view(), next.view(), kdf::default_params());
    });
    // The stored document as the core writes it (the defaults when it does not read).
    R.vault("settings_get", {},
            [](V& v) { return vault::load_settings(v.conn, v.vault_id).map(raw_json<VaultSettings>); });
    R.vault("settings_set", {"settings", "lockTimeoutSeconds", "clipboardClearSeconds"},
            [](V& v, VaultSettings settings, std::uint32_t lock, std::uint32_t clear) {
                return vault::save_settings_and_timeouts(v.conn, v.vault_id, settings, lock, clear);
            });
    // The latest run of any rotation, or null when the vault never rotated.
    R.vault("rotation_status", {}, [](V& v) -> VaultResult<std::optional<RotationJson>> {
        auto status = session::rotation::rotation_status(v);
        if (!status) return tl::unexpected(status.error());
        if (!*status) return std::optional<RotationJson>{};
        return std::optional(raw_json(**status));
    });
    R.vault("rotate_record_keys", {}, [](V& v) {
        return session::rotation::rotate_record_keys(v, record_key_batch)
            .map(raw_json<session::rotation::RotationStatus>);
    });
    // A new master key over the same domain keys; only the passphrase opens the vault afterwards.
    R.vault("rotate_master", {"passphrase"}, [](V& v, Secret p) {
        return session::rotation::rotate_master(v, p.view(), kdf::default_params());
    });
    R.vault("audit_list", {"limit", "offset"}, [](V& v, std::int64_t limit, std::int64_t offset) {
        return audit::list(v.conn, v.vault_id, audit_key(v), limit, offset);
    });
    R.vault("audit_verify", {}, [](V& v) { return audit::verify(v.conn, v.vault_id, audit_key(v)); });

    // Attachments and health.
    R.vault("attachment_add", {"recordId", "sourcePath"},
            [](V& v, S id, S source) { return attachments::add_attachment(v, id, source); });
    // [content in standard Base64, MIME type or null].
    R.vault("attachment_preview", {"attachmentId"}, [](V& v, S id) {
        return attachments::preview(v, id).map(
            [](attachments::Preview p) { return std::pair{std::move(p.base64), std::move(p.mime_type)}; });
    });
    R.vault("attachment_export", {"attachmentId", "destPath"},
            [](V& v, S id, S dest) { return attachments::export_attachment(v, id, dest); },
            Gate::ReauthForExport);
    R.vault("attachment_delete", {"attachmentId"}, [](V& v, S id) { return attachments::delete_attachment(v, id); });
    R.vault("health_analyze", {}, [](V& v) { return health::analyze(v); });
    R.vault("health_dismiss", {"findingId"}, [](V& v, S id) { return health::dismiss_finding(v, id); });
    R.vault("breach_check_local", {"datasetDir"}, [](V& v, S dir) { return health::breach_check_local(v, dir); });

    // Generators and utilities: no state.
    R.stateless("generate_password", {"options"}, generate_password);
    R.stateless("generate_passphrase", {"options"}, generate_passphrase);
    R.stateless("generate_pin", {"length"}, generate_pin);
    R.stateless("generate_username", {}, generate_username);
    R.stateless("generate_recovery_codes", {"count"},
                [](std::uint32_t n) { return passgen::recovery_codes(n).map_error(errors::from_crypto); });
    R.stateless("estimate_strength", {"password", "context"},
                [](Secret password, std::vector<S> context) -> VaultResult<strength::StrengthReport> {
                    return strength::estimate(password.view(), context);
                });
    // The code now for a Base32 secret (6 digits, 30 seconds, SHA-1). The editor checks a value
    // through here before it saves it, so it takes what a field holds.
    R.stateless("totp_preview", {"secret"}, [](Secret secret) {
        return totp::code_at(secret.view(), clock::now_unix()).map_error(errors::from_crypto);
    });

    // Backup, restore and recovery.
    R.vault("backup_create", {"destPath", "backupPassphrase"}, [](V& v, S dest, Secret passphrase) {
        return backup::create_backup(v, dest, passphrase, kdf::default_params());
    });
    R.state("restore_preview", {"path", "backupPassphrase"}, Stamp::Never, restore_preview);
    R.state("restore_to_new", {"token"}, Stamp::Never, restore_to_new);
    // The activity is stamped by the handler, once the session is taken out.
    R.state("restore_merge", {"token"}, Stamp::Never, restore_merge);
    // It retires the previous package: whoever finds the vault open must not take it over.
    R.vault("recovery_create", {"destPath", "recoveryPassphrase"},
            [](V& v, S dest, Secret passphrase) {
                return recovery::create_recovery_package(v, dest, passphrase.view(), kdf::default_params());
            },
            Gate::ReauthForExport);
    R.state("recovery_unlock", {"packagePath", "recoveryPassphrase", "newPassphrase"}, Stamp::AfterSuccess,
            recovery_unlock);

    // Import and export.
    R.state("import_preview", {"format", "path"}, Stamp::Before, import_preview);
    R.state("import_commit", {"token", "dedupeAction", "folderId"}, Stamp::Before, import_commit);
    // Its gate also applies when includeHighRisk is set, so the body checks it itself.
    R.vault("export_plaintext", {"format", "destPath", "includeHighRisk"}, export_plaintext);

    // Emergency access and sharing.
    R.vault("emergency_create", {"recipientPublicB64", "label", "delaySeconds"},
            [](V& v, S key, S label, std::int64_t delay) {
                return emergency::create_grant(v, key, label, delay, "full");
            });
    R.vault("emergency_list", {}, [](V& v) { return emergency::list_grants(v); });
    R.vault("emergency_request", {"grantId"}, [](V& v, S id) { return emergency::mark_requested(v, id); });
    R.vault("emergency_cancel", {"grantId"}, [](V& v, S id) { return emergency::cancel_grant(v, id); });
    // It releases the master key: the same gate as a share package, which releases one record.
    R.vault("emergency_export", {"grantId", "destPath"},
            [](V& v, S id, S dest) { return emergency::export_package(v, id, dest); }, Gate::Always);
    // Writes a new identity file where the recipient asked and answers its public key text.
    R.stateless("emergency_generate_recipient", {"destPath"}, [](S dest) -> VaultResult<S> {
        sharing::GeneratedRecipient made = sharing::generate_recipient_identity();
        if (auto written = sharing::write_exchange_file(dest, made.identity_file.bytes()); !written)
            return tl::unexpected(written.error());
        return std::move(made.public_key);
    });
    R.state("emergency_unlock", {"packagePath", "recipientIdentityJson", "newPassphrase"}, Stamp::AfterSuccess,
            emergency_unlock);
    R.vault("share_export_package", {"recordId", "recipientPublicKey", "destPath"},
            [](V& v, S id, S key, S dest) { return sharing::export_record_package(v, id, key, dest); },
            Gate::Always);
    // The package body as pretty-printed JSON text, inside the JSON string of the reply.
    R.stateless("share_open_package", {"packagePath", "recipientIdentityJson"},
                [](S path, Secret identity) { return sharing::open_record_package(path, identity.view()); });

    // Devices and pairing.
    R.vault("devices_list", {}, [](V& v) { return devices::list_devices(v); });
    R.vault("device_rename", {"deviceId", "name"},
            [](V& v, S id, S name) { return devices::rename_device(v, id, name); });
    R.vault("device_revoke", {"deviceId", "newState"},
            [](V& v, S id, S state) { return devices::revoke_device(v, id, state); });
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
    R.vault("conflicts_list", {}, [](V& v) { return sync::list_conflicts(v); });
    R.vault("conflict_resolve", {"conflictId", "resolution"},
            [](V& v, S id, S resolution) { return sync::resolve_conflict(v, id, resolution); });
    R.vault("conflict_reveal", {"conflictId", "side", "fieldId"},
            [](V& v, S id, S side, S field) { return sync::reveal_conflict_field(v, id, side, field); });
}

}  // namespace qf::commands
