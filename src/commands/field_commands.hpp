// The field commands that need more than one core call: the copy to the clipboard.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "src/app/state.hpp"

namespace qf::commands {

// Reveals the field for a copy (audited "field_copied"), reads the vault's clear delay, puts the
// value on the clipboard with its timed clearing and remembers it for the lock paths; the answer is
// the delay in seconds. The value is remembered while the vault slot is still held, so a lock that
// follows at once finds it and takes it off the clipboard.
VaultResult<std::uint32_t> field_copy(AppState& state, const std::string& record_id, const std::string& field_id);

}  // namespace qf::commands
