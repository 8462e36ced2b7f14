#include "base/base32.hpp"

#include <cstdint>

namespace qf::base32 {
namespace {
int symbol_value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}
}  // namespace

std::optional<SecretBytes> decode(std::string_view text) {
    // Residues 1, 3 and 6 cannot end a whole number of bytes.
    const std::size_t tail = text.size() % 8;
    if (tail == 1 || tail == 3 || tail == 6) return std::nullopt;

    SecretBytes out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int value = symbol_value(c);
        if (value < 0) return std::nullopt;
        buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
            buffer &= (1u << bits) - 1;
        }
    }
    // What is left over never reaches a byte: other decoders ignore it whatever it holds, and
    // secrets written by them would otherwise give no code here.
    return out;
}

}  // namespace qf::base32
