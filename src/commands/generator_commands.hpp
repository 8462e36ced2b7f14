// The generator commands: values computed on the spot with the score each kind carries, with no
// state, so they answer while the vault is locked and never count as user activity.
#pragma once

#include <cstdint>

#include "contracts/views.hpp"
#include "passwords/passgen.hpp"
#include "base/error.hpp"

namespace qf::commands {

// The score the estimator gives the generated password.
VaultResult<GeneratedValue> generate_password(const PasswordOptions& options);
// Passphrases, PINs and aliases carry fixed scores (4, 1 and 2): their entropy is known exactly.
VaultResult<GeneratedValue> generate_passphrase(const PassphraseOptions& options);
// "PIN length must be 4-12" outside 4 to 12 digits.
VaultResult<GeneratedValue> generate_pin(std::uint32_t length);
VaultResult<GeneratedValue> generate_username();

}  // namespace qf::commands
