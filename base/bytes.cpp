/*
 * Implements the non-inline helpers for byte strings and keys: wiping, UTF-8 checking, and
 * building and comparing 32-byte keys. Wiping and comparison go through libsodium, so the
 * optimiser cannot drop the former and the latter's timing does not depend on the key bytes.
 */
#include "base/bytes.hpp"

#include <sodium.h>

#include <cstring>

#include "base/random.hpp"

namespace qf {

void secure_wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) sodium_memzero(data, size);
}

bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    const auto n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, before the loop reads past
        // it.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The shortest form is required, so C0 80 (value 0 in two bytes) fails. ED A0 80 decodes
        // to 0xD800, a surrogate, and fails too.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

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
