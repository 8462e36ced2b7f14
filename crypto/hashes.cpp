/*
 * Runs bytes through BLAKE3 or OpenSSL's SHA-1 and turns the raw digest into text with one local
 * encoder. The incremental hasher makes the same library calls as the one-shot function, spread
 * over its constructor, updates and finish, so both give the same text for the same bytes.
 */
#include "crypto/hashes.hpp"

#include <blake3.h>
#include <openssl/evp.h>

#include <cstdlib>


namespace qf::hashes {
namespace {
// The high half of a byte comes first: 0xAF gives digit 10, then digit 15, so "af" or "AF".
std::string hex(const std::uint8_t* data, std::size_t size, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t k = 0; k < size; ++k) {
        out.push_back(digits[data[k] >> 4]);
        out.push_back(digits[data[k] & 0xF]);
    }
    return out;
}
}  // namespace

std::string blake3_hex(ByteView data) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data.data(), data.size());
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    return hex(out, sizeof out, false);
}

struct Blake3Hasher::State {
    blake3_hasher hasher;
};

Blake3Hasher::Blake3Hasher() : state_(new State) { blake3_hasher_init(&state_->hasher); }
// Sole owner of the state; a copied object would delete it a second time.
Blake3Hasher::~Blake3Hasher() { delete state_; }
void Blake3Hasher::update(ByteView data) { blake3_hasher_update(&state_->hasher, data.data(), data.size()); }
// Finalizing leaves the BLAKE3 state as it was, so this can be const, and more updates may follow.
std::string Blake3Hasher::finish_hex() const {
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&state_->hasher, out, sizeof out);
    return hex(out, sizeof out, false);
}

std::string keyed_fingerprint(const Key32& key, ByteView data) {
    blake3_hasher hasher;
    blake3_hasher_init_keyed(&hasher, key.data());
    blake3_hasher_update(&hasher, data.data(), data.size());
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    // The hasher state is derived from the key.
    secure_wipe(&hasher, sizeof hasher);
    return hex(out, sizeof out, false);
}

std::string sha1_hex_upper(ByteView data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // One-shot digest; it fails only when the library cannot allocate its context.
    if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr) != 1) std::abort();
    // The buffer fits the largest digest; only the `len` bytes written, 20 for SHA-1, are encoded.
    return hex(out, len, true);
}

}  // namespace qf::hashes
