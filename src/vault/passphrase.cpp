/*
 * Replaces the sealed copy of the master key and leaves the master key itself unchanged. Both
 * public functions go through reseal, which checks the new passphrase's length, proves the current
 * one with verify_passphrase, seals and test-opens a fresh envelope, then has replace_envelopes
 * store it. upgrade_kdf differs by passing one passphrase in both roles, with default parameters
 * and an extra event.
 */
#include "src/vault/passphrase.hpp"

#include <utility>
#include "base/clock.hpp"

#include "crypto/envelope.hpp"
#include "crypto/hashes.hpp"
#include "src/audit/audit.hpp"
#include "base/unicode.hpp"
#include "src/vault/envelopes.hpp"
#include "src/vault/meta.hpp"
#include "src/vault/reauth.hpp"

namespace qf::vault {

// Eight four-byte characters (32 bytes) meet a minimum of 8; four of them (16 bytes) do not.
VaultResult<void> check_passphrase_length(std::string_view passphrase, std::string_view what, std::size_t minimum) {
    if (unicode::scalar_count(passphrase) >= minimum) return {};
    return tl::unexpected(VaultError::invalid_input(std::string(what) + " must be at least " + std::to_string(minimum) +
                                                    " characters"));
}

namespace {

// The change itself; `upgrade` adds the "kdf_upgraded" event. The events commit with the new
// envelope: a change is never answered as failed once made, nor made without its events.
VaultResult<void> reseal(UnlockedVault& vault, std::string_view current, std::string_view new_passphrase,
                         KdfParams params, bool upgrade) {
    // Runs before any key derivation, so a new passphrase that is too short fails without renewing
    // the re-authentication window.
    if (auto rule = check_passphrase_length(new_passphrase); !rule) return rule;
    auto matches = verify_passphrase(vault, current);
    if (!matches) return tl::unexpected(matches.error());
    if (!*matches) return tl::unexpected(VaultError::with_seconds(ErrorCode::InvalidPassphrase, 0));

    auto fresh = KeyEnvelope::seal_with_passphrase(vault.vault_id, EnvelopeType::Passphrase,
                                                   vault.keys.master, as_bytes(new_passphrase), params);
    if (!fresh) return tl::unexpected(errors::from_crypto(fresh.error()));
    // Replacing the envelopes destroys the old sealed key, so the new one must first be shown to
    // give back this very master key.
    auto reopened = fresh->open_with_passphrase(vault.vault_id, as_bytes(new_passphrase));
    if (!reopened || !reopened->ct_eq(vault.keys.master))
        return tl::unexpected(VaultError(ErrorCode::KeyEnvelopeInvalid));

    const std::string at = clock::now_rfc3339();
    // The callback shares the replacement's transaction: an error from the version step or an
    // audit append also undoes the envelope change. One timestamp serves both the envelope and the
    // version.
    return replace_envelopes(vault.conn, vault.vault_id, *fresh, at, [&](database::Connection& db) -> VaultResult<void> {
        if (auto r = meta::raise_key_derivation_version(db, vault.vault_id, at); !r) return r;
        if (auto r = audit::append(vault.audit_log(), {audit::events::passphrase_changed, "Vault passphrase changed"});
            !r)
            return r;
        if (!upgrade) return {};
        return audit::append(vault.audit_log(), {audit::events::kdf_upgraded, "Key-derivation parameters upgraded"});
    });
}

}  // namespace

VaultResult<void> change_passphrase(UnlockedVault& vault, std::string_view current,
                                    std::string_view new_passphrase, KdfParams params) {
    return reseal(vault, current, new_passphrase, std::move(params), false);
}

VaultResult<void> upgrade_kdf(UnlockedVault& vault, std::string_view passphrase) {
    return reseal(vault, passphrase, passphrase, kdf::default_params(), true);
}

}  // namespace qf::vault
