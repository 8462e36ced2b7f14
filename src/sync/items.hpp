// The objects this device refused (the synchronisation queue itself is the records module's).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "src/database/database.hpp"

namespace qf::sync {

// Records that the object (its folder's name and sequence number; 0 for a folder that could not be
// read) was refused. True the first time, false when it was refused before: only the first refusal
// is audited.
VaultResult<bool> note_refusal(database::Connection& db, std::string_view vault_id, std::string_view object_id,
                               std::int64_t seq);

// The object folders in which this device ever refused an object, each once.
VaultResult<std::vector<std::string>> refused_folders(database::Connection& db, std::string_view vault_id);

}  // namespace qf::sync
