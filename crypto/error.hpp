// The error of every operation of the cryptographic core.
#pragma once

#include <string>

#include "base/expected.hpp"

#include "base/error.hpp"

namespace qf {

struct CryptoError {
    enum class Kind { KeyDerivation, Encrypt, Decrypt, Malformed, InvalidInput };
    Kind kind;
    std::string message;  // only for Malformed and InvalidInput

    static CryptoError key_derivation() { return {Kind::KeyDerivation, {}}; }
    static CryptoError encrypt() { return {Kind::Encrypt, {}}; }
    static CryptoError decrypt() { return {Kind::Decrypt, {}}; }
    static CryptoError malformed(std::string text) { return {Kind::Malformed, std::move(text)}; }
    static CryptoError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }

    bool operator==(const CryptoError&) const = default;
};

template <class T>
using CryptoResult = tl::expected<T, CryptoError>;

namespace errors {

// KeyDerivation/Encrypt -> "INTERNAL" "crypto operation failed"; Decrypt -> "RECORD_DECRYPT_FAILED";
// Malformed -> "VAULT_CORRUPT"; InvalidInput -> "INVALID_INPUT" (each with the crypto text).
VaultError from_crypto(const CryptoError& error);

}  // namespace errors
}  // namespace qf
