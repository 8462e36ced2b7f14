// Digests as hexadecimal text.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.hpp"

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

}  // namespace qf::hashes
