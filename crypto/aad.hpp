// Associated data: one encoding of an ordered list of (key, value) pairs, bound into every seal and
// open and fed to the audit, revision and signature hashes.
//
// Layout: the 9-byte label "qfvault/1", then for each pair its key length (u32 little-endian), the
// key, its value length (u32 little-endian) and the value. No separator, terminator or count.
//   qf::aad::context({{"vault", vault_id}, {"envelope", "passphrase"}})
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "base/bytes.hpp"

namespace qf::aad {

inline constexpr std::string_view kLabel = "qfvault/1";

struct Pair {
    ByteView key;
    ByteView value;
    Pair(std::string_view k, std::string_view v) : key(as_bytes(k)), value(as_bytes(v)) {}
    Pair(std::string_view k, ByteView v) : key(as_bytes(k)), value(v) {}
};

Bytes context(std::span<const Pair> pairs);
inline Bytes context(std::initializer_list<Pair> pairs) {
    return context(std::span<const Pair>(pairs.begin(), pairs.size()));
}

}  // namespace qf::aad
