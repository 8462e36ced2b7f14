/*
 * Fetches a record's wrapped content key from the store and opens it with the vault's keys,
 * passing a failed read on.
 */
#include "src/records/record_keys.hpp"

#include "src/records/store.hpp"
#include "src/vault/vault.hpp"

namespace qf::records {

VaultResult<Key32> unwrap_record_key(vault::UnlockedVault& vault, std::string_view record_id) {
    auto wrapped = read_wrapped_key(vault.conn, vault.vault_id, record_id);
    if (!wrapped) return tl::unexpected(wrapped.error());
    return open_content_key(vault.keys, vault.vault_id, record_id, *wrapped);
}

}  // namespace qf::records
