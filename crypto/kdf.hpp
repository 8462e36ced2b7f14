// Passphrase to key: Argon2id under parameters kept next to what the key protects, within fixed bounds.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "crypto/error.hpp"
#include "contracts/stored.hpp"

namespace qf {

// JSON form: {"algorithm":"argon2id","version":1,"m_cost_kib":131072,"t_cost":3,"parallelism":4}.
struct KdfParams {
    std::string algorithm;
    std::uint32_t version = 0;      // never examined by the derivation
    std::uint32_t m_cost_kib = 0;   // memory in KiB
    std::uint32_t t_cost = 0;       // passes
    std::uint32_t parallelism = 0;  // lanes
    bool operator==(const KdfParams&) const = default;
};

namespace contracts {
template <>
inline constexpr auto contract<KdfParams> =
    Contract{"KdfParams",          Unknown::Ignore,
             F("algorithm", &KdfParams::algorithm), F("version", &KdfParams::version),
             F("m_cost_kib", &KdfParams::m_cost_kib), F("t_cost", &KdfParams::t_cost),
             F("parallelism", &KdfParams::parallelism)};
}  // namespace contracts

namespace kdf {

// The parameters every new envelope, backup, recovery package and device join uses:
// argon2id, version 1, 131072 KiB (128 MiB), 3 passes, 4 lanes.
KdfParams default_params();

inline constexpr std::size_t kMinSaltBytes = 16;

// The checks derive_key makes before any memory is allocated, in this order (the first failure wins):
// the policy: algorithm exactly "argon2id" (InvalidInput "unsupported KDF: <text>"), m_cost_kib >=
// 8192, t_cost and parallelism >= 1, m_cost_kib <= 1048576, t_cost and parallelism <= 16; then a
// salt of 16 bytes or more (InvalidInput "salt too short"), then the limits of Argon2 itself
// (KeyDerivation).
CryptoResult<void> check_params(const KdfParams& params, ByteView salt);

// Argon2id (RFC 9106, version 0x13, 32-byte tag, no secret, no associated data) under parameters
// that pass check_params. The lanes are computed on `parallelism` threads; the call returns when
// the key is ready.
CryptoResult<Key32> derive_key(ByteView passphrase, ByteView salt, const KdfParams& params);

// The same Argon2id without the policy: only the algorithm (InvalidInput "unsupported KDF"), the
// salt and Argon2's own limits are checked, in that order. Nothing that derives a key for a vault
// calls it; it is derive_key's last step and lets the derivation itself be tested below the floor.
CryptoResult<Key32> derive_key_unchecked(ByteView passphrase, ByteView salt, const KdfParams& params);

}  // namespace kdf
}  // namespace qf
