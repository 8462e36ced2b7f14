// The generator and utility commands: values computed on the spot from the cryptographic core,
// with no state, so they answer while the vault is locked and never count as user activity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contracts/views.hpp"
#include "base/bytes.hpp"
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
VaultResult<std::vector<SecretString>> generate_recovery_codes(std::uint32_t count);
VaultResult<strength::StrengthReport> estimate_strength(const SecretString& password,
                                                        const std::vector<std::string>& context);
// The code now for a Base32 secret: 6 digits, 30 seconds, SHA-1.
VaultResult<TotpCode> totp_preview(const SecretString& secret);

}  // namespace qf::commands
