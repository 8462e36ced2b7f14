#include "src/vault/lock.hpp"
#include "base/clock.hpp"

#include "crypto/hashes.hpp"
#include "src/audit/audit.hpp"
#include "src/vault/meta.hpp"

namespace qf::vault {

VaultResult<void> lock(UnlockedVault vault) {
    // `vault` is ours: it is released when this function returns, whatever the result.
    if (auto r = meta::record_lock(vault.conn, vault.vault_id, clock::now_rfc3339()); !r) return r;
    return audit::append(vault.conn, vault.vault_id, &vault.keys.domain(Domain::Audit), vault.device_id,
                         std::nullopt, audit::events::vault_locked, "Vault locked", std::nullopt);
}

}  // namespace qf::vault
