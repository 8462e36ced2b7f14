// Digests as hexadecimal text, and the current time in the two forms the system stores.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/bytes.hpp"

namespace qf::hashes {

// BLAKE3 (32-byte output), 64 lower-case hexadecimal characters.
std::string blake3_hex(ByteView data);
// BLAKE3 keyed mode under a 32-byte key, 64 lower-case hexadecimal characters.
std::string keyed_fingerprint(const Key32& key, ByteView data);
// BLAKE3 over data that arrives in pieces (files written or read in chunks); the same digest and
// text as blake3_hex of the whole.
class Blake3Hasher {
public:
    Blake3Hasher();
    Blake3Hasher(const Blake3Hasher&) = delete;
    Blake3Hasher& operator=(const Blake3Hasher&) = delete;
    ~Blake3Hasher();
    void update(ByteView data);
    std::string finish_hex() const;

private:
    struct State;
    State* state_;
};

// SHA-1, 40 upper-case hexadecimal characters.
std::string sha1_hex_upper(ByteView data);

// The process clock (crypto/clock.hpp) as RFC 3339 UTC text, e.g. "2026-01-02T03:04:05.25Z".
std::string now_rfc3339();
// The process clock as whole Unix seconds.
std::int64_t now_unix();

}  // namespace qf::hashes
