/*
 * Computes HMAC and HKDF-SHA256 through OpenSSL's fetched-algorithm interface. Each call takes a
 * shared algorithm object, makes its own context, describes the work in a parameter array and
 * writes into a self-wiping buffer. Contexts are freed on every return path, and each failure
 * becomes the same key-derivation error.
 */
#include "crypto/mac.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace qf::mac {
namespace {

// Must agree with digest_size for every value, the fallback included (SHA512 and 64 bytes),
// because hmac sizes its buffer by one and selects the digest by the other.
const char* digest_name(Hash hash) noexcept {
    switch (hash) {
        case Hash::Sha1:
            return "SHA1";
        case Hash::Sha256:
            return "SHA256";
        case Hash::Sha512:
            return "SHA512";
    }
    return "SHA512";
}

// OpenSSL treats a null pointer as "no value given"; an empty key or salt must still be given.
void* nonnull(ByteView bytes) noexcept {
    // Static, so the address stays valid after the return. Callers still pass length 0, so the
    // byte is never read as key or salt.
    static std::uint8_t empty = 0;
    return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};

// The fetched algorithms are immutable and reference-counted, so one copy serves every thread.
EVP_MAC* hmac_algorithm() noexcept {
    // Fetched once, on first use. A failed fetch stays null for the life of the process, so
    // callers test the pointer each time.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}
EVP_KDF* hkdf_algorithm() noexcept {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

}  // namespace

std::size_t digest_size(Hash hash) noexcept {
    switch (hash) {
        case Hash::Sha1:
            return 20;
        case Hash::Sha256:
            return 32;
        case Hash::Sha512:
            return 64;
    }
    return 64;
}

CryptoResult<SecretBytes> hmac(Hash hash, ByteView key, ByteView message) {
    EVP_MAC* algorithm = hmac_algorithm();
    if (algorithm == nullptr) return tl::unexpected(CryptoError::key_derivation());
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(algorithm));
    if (!ctx) return tl::unexpected(CryptoError::key_derivation());

    // The array only borrows the name, and the end marker tells OpenSSL where to stop. A length of
    // 0 means the string is measured up to its terminator.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name(hash)), 0),
        OSSL_PARAM_construct_end()};
    SecretBytes out(digest_size(hash));
    std::size_t written = 0;
    // The steps run in order and stop at the first failure. Comparing `written` with the buffer
    // size also refuses a digest of unexpected length.
    if (EVP_MAC_init(ctx.get(), static_cast<const unsigned char*>(nonnull(key)), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
        return tl::unexpected(CryptoError::key_derivation());
    }
    return out;
}

CryptoResult<SecretBytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
    // HKDF numbers its 32-byte output blocks with one byte, so 255 blocks are the limit: 8160
    // bytes pass, 8161 do not.
    if (length == 0 || length > 255 * 32) return tl::unexpected(CryptoError::key_derivation());
    EVP_KDF* algorithm = hkdf_algorithm();
    if (algorithm == nullptr) return tl::unexpected(CryptoError::key_derivation());
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(algorithm));
    if (!ctx) return tl::unexpected(CryptoError::key_derivation());

    // No mode is given, so OpenSSL runs its default, extract followed by expand.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, nonnull(ikm), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, nonnull(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, nonnull(info), info.size()),
        OSSL_PARAM_construct_end()};
    SecretBytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        return tl::unexpected(CryptoError::key_derivation());
    }
    return out;
}

CryptoResult<Key32> hkdf_sha256_key(ByteView salt, ByteView ikm, ByteView info) {
    // The lambda runs only on success; an error passes through unchanged. The requested length is
    // the key size, so the output fills the key exactly.
    return hkdf_sha256(salt, ikm, info, Key32::size).map([](const SecretBytes& okm) {
        return Key32::from_span(okm);
    });
}

}  // namespace qf::mac
