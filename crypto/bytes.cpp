/*
 * Wipes memory and makes and compares 32-byte keys, using libsodium for erasure and constant-time
 * comparison.
 */
#include "crypto/bytes.hpp"

#include <sodium.h>

#include <cstring>

#include "crypto/random.hpp"

namespace qf {

void secure_wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) sodium_memzero(data, size);
}

// Copies 32 bytes without looking at the span's length; the caller must have checked it.
Key32 Key32::from_span(ByteView bytes) noexcept {
    Key32 key;
    std::memcpy(key.bytes_.data(), bytes.data(), size);
    return key;
}

Key32 Key32::random() {
    Key32 key;
    random::fill({key.bytes_.data(), size});
    return key;
}

bool Key32::ct_eq(const Key32& other) const noexcept {
    // sodium_memcmp runs over every byte with no early exit.
    return sodium_memcmp(bytes_.data(), other.bytes_.data(), size) == 0;
}

}  // namespace qf
