/*
 * Produces passwords, passphrases, PINs and usernames, each returned with its entropy in bits and
 * a strength score. No vault or application state is used. Only the password is scored by the
 * estimator; the other kinds carry the fixed scores below.
 */
#include "src/commands/generator_commands.hpp"

#include "passwords/strength.hpp"

namespace qf::commands {

namespace {

// log2(10): the entropy of one uniformly drawn decimal digit.
constexpr double bits_per_digit = 3.321928094887362;
constexpr std::uint8_t passphrase_score = 4;
constexpr std::uint8_t pin_score = 1;
constexpr std::uint8_t username_score = 2;

GeneratedValue value_of(GeneratedSecret secret, std::uint8_t score) {
    return {std::move(secret.value), secret.entropy_bits, score};
}

}  // namespace

VaultResult<GeneratedValue> generate_password(const PasswordOptions& options) {
    auto secret = passgen::password(options);
    if (!secret) return tl::unexpected(errors::from_crypto(secret.error()));
    // Scored before the move on the next line, which hands the secret's value over to the result.
    const std::uint8_t score = strength::estimate(secret->value.view()).score;
    return value_of(std::move(*secret), score);
}

VaultResult<GeneratedValue> generate_passphrase(const PassphraseOptions& options) {
    auto secret = passgen::passphrase(options);
    if (!secret) return tl::unexpected(errors::from_crypto(secret.error()));
    return value_of(std::move(*secret), passphrase_score);
}

VaultResult<GeneratedValue> generate_pin(std::uint32_t length) {
    if (length < 4 || length > 12)
        return tl::unexpected(VaultError::invalid_input("PIN length must be 4-12"));
    // Independent digits add their entropy: 4 digits give about 13.3 bits, 12 about 39.9.
    return GeneratedValue{passgen::random_digits(length), length * bits_per_digit, pin_score};
}

VaultResult<GeneratedValue> generate_username() {
    return value_of(passgen::username_alias(), username_score);
}

}  // namespace qf::commands
