/*
 * Derives a 32-byte key from a passphrase with libargon2, after testing the parameters in two
 * layers. The policy layer bounds memory, passes and lanes; the layer beneath it holds the salt
 * minimum and Argon2's own limits. The normal entry point passes through both, while the unchecked
 * one starts at the lower layer, which therefore runs twice on the normal path.
 */
#include "crypto/kdf.hpp"

#include <argon2.h>

namespace qf {

namespace kdf {
namespace {
constexpr std::string_view kAlgorithm = "argon2id";
constexpr std::uint32_t kMinMemoryKib = 8192;
constexpr std::uint32_t kMaxMemoryKib = 1048576;
constexpr std::uint32_t kMaxCost = 16;
}  // namespace

KdfParams default_params() {
    return {"argon2id", 1, 131072, 3, 4};
}

namespace {

// The salt, then Argon2's own limits.
CryptoResult<void> check_salt_and_limits(const KdfParams& p, ByteView salt) {
    using E = CryptoError;
    if (salt.size() < kMinSaltBytes) return tl::unexpected(E::invalid_input("salt too short"));
    // Argon2 needs 8 KiB for each lane, so 4 lanes need at least 32 KiB. The product is taken in
    // 64 bits so that a large lane count cannot wrap. Behind the policy this test always passes:
    // 16 lanes need 128 KiB, far below the 8192 floor.
    if (p.parallelism < ARGON2_MIN_LANES || p.parallelism > ARGON2_MAX_LANES || p.t_cost < ARGON2_MIN_TIME ||
        p.m_cost_kib < ARGON2_MIN_MEMORY || std::uint64_t{p.m_cost_kib} < 8ull * p.parallelism)
        return tl::unexpected(E::key_derivation());
    return {};
}

}  // namespace

CryptoResult<void> check_params(const KdfParams& p, ByteView salt) {
    using E = CryptoError;
    if (p.algorithm != kAlgorithm) return tl::unexpected(E::invalid_input("unsupported KDF: " + p.algorithm));
    if (p.m_cost_kib < kMinMemoryKib)
        return tl::unexpected(E::invalid_input("argon2 memory cost below safe floor (8 MiB)"));
    if (p.t_cost == 0 || p.parallelism == 0)
        return tl::unexpected(E::invalid_input("argon2 cost below floor"));
    if (p.m_cost_kib > kMaxMemoryKib)
        return tl::unexpected(E::invalid_input("argon2 memory cost above safe ceiling (1 GiB)"));
    if (p.t_cost > kMaxCost || p.parallelism > kMaxCost)
        return tl::unexpected(E::invalid_input("argon2 cost above safe ceiling"));
    return check_salt_and_limits(p, salt);
}

CryptoResult<Key32> derive_key(ByteView passphrase, ByteView salt, const KdfParams& params) {
    // Must come first: the memory cost decides how much Argon2 allocates, so an excessive value
    // has to be refused before the derivation starts.
    if (auto ok = check_params(params, salt); !ok) return tl::unexpected(ok.error());
    return derive_key_unchecked(passphrase, salt, params);
}

CryptoResult<Key32> derive_key_unchecked(ByteView passphrase, ByteView salt, const KdfParams& params) {
    if (params.algorithm != kAlgorithm) return tl::unexpected(CryptoError::invalid_input("unsupported KDF"));
    if (auto ok = check_salt_and_limits(params, salt); !ok) return tl::unexpected(ok.error());
    Key32 key;  // the tag is written straight into the key, which wipes itself on every path
    // Zeroing leaves the secret, associated data and allocator callbacks unset, so libargon2 uses
    // none of the first two and its default allocation.
    argon2_context ctx{};
    ctx.out = key.data();
    ctx.outlen = Key32::size;
    // libargon2 takes non-const pointers but only reads these (no clear-password flag is set).
    ctx.pwd = const_cast<std::uint8_t*>(passphrase.data());
    ctx.pwdlen = static_cast<std::uint32_t>(passphrase.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = params.t_cost;
    ctx.m_cost = params.m_cost_kib;
    ctx.lanes = params.parallelism;
    ctx.threads = params.parallelism;  // same output as one thread, in about a third of the time
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    // The lengths were narrowed to 32 bits above, so the full sizes are tested before the library
    // call; short-circuiting keeps a truncated length from being used.
    if (passphrase.size() > ARGON2_MAX_PWD_LENGTH || salt.size() > ARGON2_MAX_SALT_LENGTH ||
        argon2_ctx(&ctx, Argon2_id) != ARGON2_OK)
        return tl::unexpected(CryptoError::key_derivation());
    return key;
}

}  // namespace kdf
}  // namespace qf
