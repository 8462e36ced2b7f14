// Unpadded Base32 of RFC 4648 (alphabet A-Z and 2-7, most significant bit first).
#pragma once

#include <optional>
#include <string_view>

#include "base/bytes.hpp"

namespace qf::base32 {

// Refuses (nullopt) a length of 1, 3 or 6 modulo 8 and any character outside the upper-case
// alphabet ("=" included); the unused bits of the last character are ignored, as other decoders
// ignore them. The result is wiped when released, since the decoded bytes are usually a key.
std::optional<SecretBytes> decode(std::string_view text);

}  // namespace qf::base32
