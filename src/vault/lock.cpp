#include "src/vault/lock.hpp"
#include "base/clock.hpp"

#include <malloc.h>

#include <optional>
#include <utility>

#include "crypto/hashes.hpp"
#include "src/audit/audit.hpp"
#include "src/vault/meta.hpp"

namespace qf::vault {

VaultResult<void> lock(UnlockedVault vault) {
    VaultResult<void> recorded = meta::record_lock(vault.conn, vault.vault_id, clock::now_rfc3339());
    if (recorded) {
        recorded = audit::append(vault.conn, vault.vault_id, &vault.keys.domain(Domain::Audit), vault.device_id,
                                 std::nullopt, audit::events::vault_locked, "Vault locked", std::nullopt);
    }
    // Released here rather than by the caller, so that the memory of the index (large in a large
    // vault) can go back to the system: the allocator keeps freed memory otherwise.
    { std::optional<UnlockedVault> released(std::move(vault)); }
    ::malloc_trim(0);
    return recorded;
}

}  // namespace qf::vault
