// Random identifiers: UUID version 4, written as lower-case hyphenated text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.hpp"

#include "base/json/read.hpp"

namespace qf::uuid {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};
    // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
    std::string to_string() const;
    bool operator==(const Uuid&) const = default;
};

// 16 random bytes with the version (4) and variant (RFC 4122) bits set.
Uuid new_v4();
// new_v4().to_string()
std::string new_v4_string();

// Reads every RFC 4122 text form in either letter case: hyphenated, 32 hexadecimal digits, braced
// ("{...}") and URN ("urn:uuid:..."). The error text says what was wrong and where, e.g.
// "invalid group count: expected 5, found 3".
tl::expected<Uuid, std::string> parse(std::string_view text);

// Field reader: a JSON string read by `parse`; failures read "UUID parsing failed: ...".
json::Status read(const json::Value& v, Uuid& out);

}  // namespace qf::uuid
