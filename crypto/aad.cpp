/*
 * Computes the exact size of the associated data first, then writes label and pairs through one
 * advancing raw pointer, so the two loops in context must agree byte for byte.
 */
#include "crypto/aad.hpp"

#include <algorithm>

namespace qf::aad {
namespace {
std::uint8_t* put_u32le(std::uint8_t* out, std::size_t n) {
    const auto v = static_cast<std::uint32_t>(n);
    for (int shift = 0; shift < 32; shift += 8) *out++ = static_cast<std::uint8_t>(v >> shift);
    return out;
}
}  // namespace

Bytes context(std::span<const Pair> pairs) {
    std::size_t size = kLabel.size();
    // The 8 is two u32 length fields: a 5-byte key with a 3-byte value adds 16.
    for (const auto& p : pairs) size += 8 + p.key.size() + p.value.size();
    Bytes out;
    out.reserve(std::max<std::size_t>(size, 64));
    out.resize(size);
    std::uint8_t* o = std::copy(kLabel.begin(), kLabel.end(), out.data());
    for (const auto& p : pairs) {
        o = std::copy(p.key.begin(), p.key.end(), put_u32le(o, p.key.size()));
        o = std::copy(p.value.begin(), p.value.end(), put_u32le(o, p.value.size()));
    }
    return out;
}

}  // namespace qf::aad
