// Generators of random secrets: passwords, passphrases, user-name aliases, recovery codes and PIN
// digits. Every choice is a uniform draw from the operating system's random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "contracts/generator_types.hpp"
#include "crypto/error.hpp"

namespace qf {


struct GeneratedSecret {
    SecretString value;
    double entropy_bits = 0;
};

}  // namespace qf

namespace qf::passgen {

inline constexpr std::string_view UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view LOWER = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view DIGITS = "0123456789";
inline constexpr std::string_view SYMBOLS = "!@#$%^&*-_=+?~";
inline constexpr std::string_view AMBIGUOUS = "Il1O0B8S5Z2";
inline constexpr std::string_view RECOVERY_ALPHABET = "ABCDEFGHJKMNPQRSTVWXYZ23456789";

// Failures (InvalidInput): "length must be 4-256"; "select at least one character category".
CryptoResult<GeneratedSecret> password(const PasswordOptions& options);
// Failures (InvalidInput): "word count must be 3-15"; "separator too long".
CryptoResult<GeneratedSecret> passphrase(const PassphraseOptions& options);
// Two list words and a number 10-99: "word.word42".
GeneratedSecret username_alias();
// Codes of three groups of four characters of RECOVERY_ALPHABET joined by "-".
// Failure (InvalidInput): "code count must be 1-24".
CryptoResult<std::vector<SecretString>> recovery_codes(std::uint32_t count);
// n decimal digits, leading zeros kept.
SecretString random_digits(std::uint32_t n);

// False only when `exclude` is set and `c` is one of AMBIGUOUS.
bool is_unambiguous(bool exclude, char c) noexcept;
// One word of WORDLIST, drawn uniformly.
std::string_view pick_word();
// n characters of RECOVERY_ALPHABET.
SecretString random_group(std::uint32_t n);
// One recovery code.
SecretString recovery_code();

}  // namespace qf::passgen
