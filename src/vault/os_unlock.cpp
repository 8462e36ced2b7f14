/*
 * Turns OS-assisted unlock on and off by storing or retiring an envelope that holds the master key
 * sealed under the caller's key. The master key itself stays the same, so the domain keys need no
 * new wrapping.
 */
#include "src/vault/os_unlock.hpp"
#include "base/clock.hpp"

#include "crypto/envelope.hpp"
#include "crypto/hashes.hpp"
#include "src/audit/audit.hpp"
#include "src/vault/envelopes.hpp"

namespace qf::vault {

VaultResult<void> enable_os_unlock(UnlockedVault& vault, const Key32& kek) {
    // Sealing comes before any database work, so a failure here leaves the stored envelopes as
    // they were.
    auto fresh =
        KeyEnvelope::seal_with_kek(vault.vault_id, EnvelopeType::OsCredential, vault.keys.master, kek);
    if (!fresh) return tl::unexpected(errors::from_crypto(fresh.error()));
    return replace_envelopes(vault.conn, vault.vault_id, *fresh, clock::now_rfc3339(), [&](database::Connection&) {
        return audit::append(vault.audit_log(), {audit::events::os_unlock_enabled, "OS-assisted unlock enabled"});
    });
}

VaultResult<void> disable_os_unlock(UnlockedVault& vault) {
    {
        // Retiring also rewrites each row's sealed key, so the statements share one transaction,
        // and the event commits with them.
        auto tx = database::Transaction::begin(vault.conn);
        if (!tx) return tl::unexpected(tx.error());
        if (auto r = retire_envelopes(vault.conn, vault.vault_id, EnvelopeType::OsCredential,
                                      clock::now_rfc3339());
            !r)
            return r;
        if (auto r = audit::append(vault.audit_log(), {audit::events::os_unlock_disabled, "OS-assisted unlock disabled"});
            !r)
            return r;
        if (auto r = tx->commit(); !r) return r;
    }
    // Reached only after the commit has succeeded and the block has ended the transaction's scope.
    flush_retired_material(vault.conn);
    return {};
}

}  // namespace qf::vault
