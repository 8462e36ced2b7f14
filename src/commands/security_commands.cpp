/*
 * Puts the vault's protection and audit commands on top of the vault, rotation and audit modules,
 * working on the open vault the caller passes in. What is added here is small: one transaction
 * around the two settings writes, the batch size of a record-key run, the default key-derivation
 * parameters, and the JSON form of settings and rotation status.
 */
#include "src/commands/security_commands.hpp"

#include "crypto/kdf.hpp"
#include "src/audit/audit.hpp"
#include "src/database/database.hpp"
#include "src/vault/key_hierarchy.hpp"
#include "src/vault/meta.hpp"
#include "src/vault/passphrase.hpp"
#include "src/vault/reauth.hpp"
#include "src/session/rotation.hpp"

namespace qf::commands {

namespace {

// Records re-keyed per rotate_record_keys call: the vault is held for one batch at a time.
constexpr std::size_t record_key_batch = 100;

// Borrowed from the open vault's keys, so the pointer must not outlive `open`. Listing and
// verifying both use it, and so work with the same key.
const Key32* audit_key(const vault::UnlockedVault& open) {
    return &open.keys.domain(vault::Domain::Audit);
}

using RotationJson = contracts::RawJsonOf<session::rotation::RotationStatus>;

}  // namespace

VaultResult<contracts::RawJsonOf<VaultSettings>> settings_get(vault::UnlockedVault& open) {
    auto settings = vault::load_settings(open.conn, open.vault_id);
    if (!settings) return tl::unexpected(settings.error());
    return contracts::RawJsonOf<VaultSettings>{{contracts::to_json(*settings)}};
}

VaultResult<void> settings_set(vault::UnlockedVault& open, const VaultSettings& settings,
                               std::uint32_t lock_timeout_seconds, std::uint32_t clipboard_clear_seconds) {
    // Both writes use the connection this transaction was begun on. Each early return skips the
    // commit, so when set_timeouts fails the settings already saved are undone as `tx` goes out of
    // scope.
    auto tx = database::Transaction::begin(open.conn);
    if (!tx) return tl::unexpected(tx.error());
    if (auto saved = vault::save_settings(open.conn, open.vault_id, settings); !saved) return saved;
    if (auto r = vault::meta::set_timeouts(open.conn, open.vault_id, lock_timeout_seconds,
                                           clipboard_clear_seconds);
        !r)
        return r;
    return tx->commit();
}

VaultResult<bool> reauth(vault::UnlockedVault& open, const SecretString& passphrase) {
    return vault::verify_passphrase(open, passphrase.view());
}

VaultResult<void> passphrase_change(vault::UnlockedVault& open, const SecretString& current,
                                    const SecretString& new_passphrase) {
    return vault::change_passphrase(open, current.view(), new_passphrase.view(), kdf::default_params());
}

// Takes no parameters from here, unlike passphrase_change and rotate_master: vault::upgrade_kdf
// settles the target itself.
VaultResult<void> kdf_upgrade(vault::UnlockedVault& open, const SecretString& passphrase) {
    return vault::upgrade_kdf(open, passphrase.view());
}

VaultResult<void> rotate_master(vault::UnlockedVault& open, const SecretString& passphrase) {
    return session::rotation::rotate_master(open, passphrase.view(), kdf::default_params());
}

VaultResult<RotationJson> rotate_record_keys(vault::UnlockedVault& open) {
    // The caller repeats the call until the status shows the end of the run: 250 records need at
    // least three calls, and the vault is free for other commands in between.
    auto status = session::rotation::rotate_record_keys(open, record_key_batch);
    if (!status) return tl::unexpected(status.error());
    return RotationJson{{contracts::to_json(*status)}};
}

VaultResult<std::optional<RotationJson>> rotation_status(vault::UnlockedVault& open) {
    auto status = session::rotation::rotation_status(open);
    if (!status) return tl::unexpected(status.error());
    // Having no run is a success without a value, not an error, so callers must test both layers
    // of the result.
    if (!*status) return std::optional<RotationJson>{};
    return std::optional(RotationJson{{contracts::to_json(**status)}});
}

VaultResult<std::vector<AuditEventView>> audit_list(vault::UnlockedVault& open, std::int64_t limit,
                                                    std::int64_t offset) {
    return audit::list(open.conn, open.vault_id, audit_key(open), limit, offset);
}

VaultResult<AuditVerification> audit_verify(vault::UnlockedVault& open) {
    return audit::verify(open.conn, open.vault_id, audit_key(open));
}

}  // namespace qf::commands
