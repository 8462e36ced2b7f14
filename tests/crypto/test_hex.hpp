// Hex text to bytes and back, for reference vectors written as in their sources.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace qf::test {

inline Bytes unhex(std::string_view hex) {
    Bytes out(hex.size() / 2);
    if (out.empty()) return out;
    std::size_t written = 0;
    if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &written, nullptr) != 0) {
        out.clear();
    }
    out.resize(written);
    return out;
}

inline std::string hex(ByteView bytes) {
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

}  // namespace qf::test
