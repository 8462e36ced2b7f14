// Time-based one-time passwords (RFC 6238 with the dynamic truncation of RFC 4226).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "contracts/generator_types.hpp"
#include "crypto/error.hpp"

namespace qf {

// The HMAC hash, as the small number callers pass: 0 SHA-1, 1 SHA-256, anything else SHA-512.
using TotpAlgorithm = std::uint32_t;


}  // namespace qf

namespace qf::totp {

// The code for `time` (Unix seconds). Failures (InvalidInput), checked in this order:
// "TOTP digits must be 6-8", "TOTP period must be 10-300s", "time before epoch",
// "empty TOTP secret", "TOTP secret is not valid base32".
CryptoResult<TotpCode> totp_at(std::string_view secret, std::uint32_t digits, std::uint32_t period,
                               TotpAlgorithm algorithm, std::int64_t time);

// Drops white space (Unicode White_Space), "-" and "=", and upper-cases a-z; every other
// character, non-ASCII included, stays as it is. Invalid UTF-8 bytes are kept unchanged.
SecretString normalize_secret(std::string_view text);

// False for the characters that normalize_secret drops.
bool is_secret_char(char32_t c) noexcept;

}  // namespace qf::totp
