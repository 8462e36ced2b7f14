// Keyed hashes: HMAC with SHA-1, SHA-256 and SHA-512, and HKDF-SHA256 (OpenSSL libcrypto).
#pragma once

#include <cstddef>

#include "base/bytes.hpp"
#include "crypto/error.hpp"

namespace qf::mac {

enum class Hash { Sha1, Sha256, Sha512 };

// The digest length of `hash` in bytes (20, 32 or 64).
std::size_t digest_size(Hash hash) noexcept;

// HMAC of `message` under `key` (any length, empty included). A failure of the library is
// `KeyDerivation`.
CryptoResult<SecretBytes> hmac(Hash hash, ByteView key, ByteView message);

// HKDF-SHA256 extract-and-expand with `length` bytes of output (at most 255 * 32). An empty salt
// stands for 32 zero bytes, as in HKDF itself. Failure: `KeyDerivation`.
CryptoResult<SecretBytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// The 32-byte form that every key derivation of the system uses.
CryptoResult<Key32> hkdf_sha256_key(ByteView salt, ByteView ikm, ByteView info);

}  // namespace qf::mac
