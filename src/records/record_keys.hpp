// A record's content key, read from the store and unwrapped under the open vault's keys.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "crypto/keys.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::records {

// The content key of a record of the open vault. "RECORD_NOT_FOUND" (no such record in this vault),
// "VAULT_CORRUPT" ("record key parse"), "RECORD_DECRYPT_FAILED" (it does not unwrap).
VaultResult<Key32> unwrap_record_key(vault::UnlockedVault& vault, std::string_view record_id);

}  // namespace qf::records
