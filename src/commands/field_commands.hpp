// The copies to the clipboard: of a field, and of a value the generator made.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "src/app/app.hpp"

namespace qf::commands {

// Reveals the field for a copy (audited "field_copied"), reads the vault's clear delay, puts the
// value on the clipboard with its timed clearing and remembers it for the lock paths; the answer is
// the delay in seconds. The value is remembered while the vault slot is still held, so a lock that
// follows at once finds it and takes it off the clipboard.
VaultResult<std::uint32_t> field_copy(AppState& state, const std::string& record_id, const std::string& field_id);

// Puts a generated value on the clipboard as field_copy puts a field's: with the hint that keeps
// clipboard managers from storing it, cleared after the vault's delay and by every lock; the answer
// is the delay in seconds. Nothing is audited: the value belongs to no record.
VaultResult<std::uint32_t> generated_copy(AppState& state, SecretString text);

}  // namespace qf::commands
