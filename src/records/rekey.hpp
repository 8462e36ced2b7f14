// Giving a record a new content key: every sealed label and value opened under the old key and
// sealed again, same associated data, under the new one.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::records {

// One record under a fresh content key, in its own transaction. Its revision goes up, so its
// synchronisation queue row follows it to that revision, as after any other local change. The
// errors of unwrap_record_key; "RECORD_DECRYPT_FAILED" for a label or value that does not open.
VaultResult<void> rekey_record(vault::UnlockedVault& vault, std::string_view record_id);

}  // namespace qf::records
