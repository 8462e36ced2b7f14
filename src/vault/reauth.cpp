/*
 * Keeps the re-authentication deadline in the open vault's reauth_until, which a matching
 * passphrase moves forward and require_recent_reauth compares with the clock.
 */
#include "src/vault/reauth.hpp"
#include "base/clock.hpp"

#include "crypto/hashes.hpp"
#include "src/vault/envelopes.hpp"

namespace qf::vault {

std::int64_t reauth_deadline_from_now() {
    return clock::now_unix() + reauth_window_seconds;
}

VaultResult<void> require_recent_reauth(const UnlockedVault& vault) {
    // The deadline second itself still passes: opened at 1000, the window admits 1300 and refuses
    // 1301.
    if (clock::now_unix() > vault.reauth_until) return tl::unexpected(VaultError(ErrorCode::ReauthRequired));
    return {};
}

VaultResult<bool> verify_passphrase(UnlockedVault& vault, std::string_view passphrase) {
    auto envelopes = load_passphrase_envelopes(vault.conn, vault.vault_id);
    if (!envelopes) return tl::unexpected(envelopes.error());
    for (const KeyEnvelope& envelope : *envelopes) {
        auto key = envelope.open_with_passphrase(vault.vault_id, as_bytes(passphrase));
        // An envelope that fails to open is passed over, so one bad envelope does not hide a later
        // match.
        if (key && key->ct_eq(vault.keys.master)) {
            vault.reauth_until = reauth_deadline_from_now();
            return true;
        }
    }
    return false;
}

}  // namespace qf::vault
