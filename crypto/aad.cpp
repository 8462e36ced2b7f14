#include "crypto/aad.hpp"

#include <algorithm>

namespace qf::aad {
namespace {
void put_u32le(Bytes& out, std::size_t n) {
    const auto v = static_cast<std::uint32_t>(n);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
}  // namespace

Bytes context(std::span<const Pair> pairs) {
    std::size_t size = kLabel.size();
    for (const auto& p : pairs) size += 8 + p.key.size() + p.value.size();
    Bytes out;
    out.reserve(std::max<std::size_t>(size, 64));
    out.insert(out.end(), kLabel.begin(), kLabel.end());
    for (const auto& p : pairs) {
        put_u32le(out, p.key.size());
        out.insert(out.end(), p.key.begin(), p.key.end());
        put_u32le(out, p.value.size());
        out.insert(out.end(), p.value.begin(), p.value.end());
    }
    return out;
}

}  // namespace qf::aad
