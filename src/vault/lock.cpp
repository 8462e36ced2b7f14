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
    // The lock time and its event commit together; the vault is released either way.
    VaultResult<void> recorded = [&vault]() -> VaultResult<void> {
        auto tx = database::Transaction::begin(vault.conn);
        if (!tx) return tl::unexpected(tx.error());
        if (auto r = meta::record_lock(vault.conn, vault.vault_id, clock::now_rfc3339()); !r) return r;
        if (auto r = audit::append(vault.audit_log(), {audit::events::vault_locked, "Vault locked"}); !r) return r;
        return tx->commit();
    }();
    // Released here rather than by the caller, so that the memory of the index (large in a large
    // vault) can go back to the system: the allocator keeps freed memory otherwise. Each thread's
    // pool gives back the free memory at its top only beyond a threshold that the allocator raises
    // as large blocks come and go (and that the trim below does not reach), so it is held at the
    // allocator's default while the index goes.
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    { std::optional<UnlockedVault> released(std::move(vault)); }
    ::malloc_trim(0);
    return recorded;
}

}  // namespace qf::vault
