// Key wrapping: a Key32 sealed under a key-encryption key, and the stored form of the result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/aead.hpp"
#include "base/bytes.hpp"
#include "crypto/error.hpp"

namespace qf {

// JSON form: {"v":1,"alg":"xchacha20poly1305","sealed":{SealedBlob},"created_at":"<RFC 3339>"}.
struct WrappedKey {
    std::uint8_t v = 1;
    std::string alg;
    SealedBlob sealed;
    std::string created_at;
    bool operator==(const WrappedKey&) const = default;
};

namespace contracts {
template <>
inline constexpr auto contract<WrappedKey> =
    Contract{"WrappedKey", Unknown::Ignore, F("v", &WrappedKey::v), F("alg", &WrappedKey::alg),
             F("sealed", &WrappedKey::sealed), F("created_at", &WrappedKey::created_at)};
}  // namespace contracts

namespace keys {

inline constexpr std::string_view kWrapAlgorithm = "xchacha20poly1305";

// Seals the 32 key bytes under `kek` with the caller's associated data (a fresh nonce each time).
CryptoResult<WrappedKey> wrap_key(const Key32& kek, const Key32& key, ByteView aad);
// Malformed("unsupported key-wrap algorithm: <alg>") before any decryption; then the failures of
// aead::open; Malformed("wrapped key is not 32 bytes").
CryptoResult<Key32> unwrap_key(const Key32& kek, const WrappedKey& wrapped, ByteView aad);

Bytes wrapped_to_bytes(const WrappedKey& wrapped);
// Malformed("wrapped key parse: <reader message>").
CryptoResult<WrappedKey> wrapped_from_bytes(ByteView bytes);

}  // namespace keys
}  // namespace qf
