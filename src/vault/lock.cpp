#include "src/vault/lock.hpp"
#include "base/clock.hpp"

#include "crypto/hashes.hpp"
#include "src/audit/audit.hpp"

namespace qf::vault {

VaultResult<void> lock(UnlockedVault vault) {
    // `vault` is ours: it is released when this function returns, whatever the result.
    auto st = database::Statement::prepare(
        vault.conn, "UPDATE vault_meta SET last_locked_at = ?2, updated_at = ?2 WHERE id = ?1");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault.vault_id).bind_text(2, clock::now_rfc3339());
    if (auto r = st->run(); !r) return r;
    return audit::append(vault.conn, vault.vault_id, &vault.keys.domain(Domain::Audit), vault.device_id,
                         std::nullopt, audit::events::vault_locked, "Vault locked", std::nullopt);
}

}  // namespace qf::vault
