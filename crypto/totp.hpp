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

// What a one-time-password field holds: a Base32 secret (6 digits every 30 seconds, SHA-1), or an
// otpauth://totp/ link, the form sites put in their QR codes and other programs export, which
// names the secret and may name other digits, a period and an algorithm.
struct TotpSetting {
    SecretString secret;
    std::uint32_t digits = 6;
    std::uint32_t period = 30;
    TotpAlgorithm algorithm = 0;
};

// The setting of a field value. A value that does not begin with "otpauth://" is a secret with the
// defaults. A link must be of the type "totp" and carry a secret; "digits" and "period" are
// decimal numbers and "algorithm" is SHA1, SHA256 or SHA512 (any case); the label and other
// parameters are ignored. A link that breaks these fails (InvalidInput "TOTP link is not valid");
// the secret and the ranges are left to totp_at.
CryptoResult<TotpSetting> read_setting(std::string_view value);

// The code of a field value at `time`: its setting, through totp_at.
CryptoResult<TotpCode> code_at(std::string_view value, std::int64_t time);

}  // namespace qf::totp
