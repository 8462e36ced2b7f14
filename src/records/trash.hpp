// Trash expiry, and the deletion marker every permanent deletion of a record leaves for
// synchronisation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "src/database/database.hpp"
#include "base/error.hpp"

namespace qf::records {

// The RFC 3339 cut-off `retention_days` days before now; the empty text (nothing expires) when it
// would fall before the year 0.
std::string trash_cutoff(std::uint32_t retention_days);

// The records of the vault moved to the trash before the cut-off of `retention_days` days, as
// (id, revision).
using ExpiredTrash = std::vector<std::pair<std::string, std::int64_t>>;
VaultResult<ExpiredTrash> expired_trash(database::Connection& db, std::string_view vault_id,
                                        std::uint32_t retention_days);

// Deletes, in one transaction, these records, each with its tombstone, and "trash_expired" with
// them (a failure of that event alone is ignored: the expiry still commits). Blob files and the
// search index are left alone. Returns the number of records deleted.
VaultResult<std::uint32_t> purge_trash(database::Connection& db, std::string_view vault_id,
                                       const ExpiredTrash& expired, const Key32& audit_key);

// Both: every record moved to the trash before the cut-off, deleted.
VaultResult<std::uint32_t> purge_expired_trash(database::Connection& db, std::string_view vault_id,
                                               std::uint32_t retention_days, const Key32& audit_key);

}  // namespace qf::records
