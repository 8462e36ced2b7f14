/*
 * Makes random UUIDs, writes them as text and reads them back from strings or JSON values. Parsing
 * picks a form from the text's length, and each form reduces to runs of hexadecimal digits that
 * one helper turns into bytes. Only when that fails is the text walked a second time to word the
 * error, so valid input never pays for the diagnosis.
 */
#include "base/uuid.hpp"

#include "base/random.hpp"

namespace qf::uuid {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Needs an even digit count and room for half as many bytes at `out`. Bytes before a bad digit are
// already written when it returns false.
bool hex_pairs(std::string_view hex, std::uint8_t* out) {
    for (std::size_t k = 0; k + 1 < hex.size() + 1; k += 2) {  // lengths are even
        const int hi = hex_value(hex[k]), lo = hex_value(hex[k + 1]);
        if (hi < 0 || lo < 0) return false;
        *out++ = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool parse_simple(std::string_view s, Uuid& out) {
    return s.size() == 32 && hex_pairs(s, out.bytes.data());
}

bool parse_hyphenated(std::string_view s, Uuid& out) {
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
    std::uint8_t* p = out.bytes.data();
    return hex_pairs(s.substr(0, 8), p) && hex_pairs(s.substr(9, 4), p + 4) &&
           hex_pairs(s.substr(14, 4), p + 6) && hex_pairs(s.substr(19, 4), p + 8) &&
           hex_pairs(s.substr(24, 12), p + 10);
}

// Says what is wrong with a text that did not parse.
std::string explain(std::string_view input) {
    std::string_view body = input;
    std::size_t offset = 0;
    bool simple = true;
    // The size test comes first because front() and back() need a non-empty view.
    if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
        body = input.substr(1, input.size() - 2);
        offset = 1;
        simple = false;
    } else if (input.substr(0, 9) == "urn:uuid:") {
        body = input.substr(9);
        offset = 9;
        simple = false;
    }
    std::size_t hyphens = 0;
    std::size_t bounds[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < body.size(); ++k) {
        const auto c = static_cast<unsigned char>(body[k]);
        if (c >= 0x80 || (c != '-' && hex_value(static_cast<char>(c)) < 0)) {
            // The UTF-8 lead byte gives the character's length, so the message quotes it whole.
            // The position is a 1-based byte count in the full input: in "{12g}" the g has k = 2
            // and offset 1, hence 4.
            std::size_t len = 1;
            if (c >= 0xF0)
                len = 4;
            else if (c >= 0xE0)
                len = 3;
            else if (c >= 0xC0)
                len = 2;
            return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
                   "found `" +
                   std::string(body.substr(k, len)) + "` at " + std::to_string(k + offset + 1);
        }
        if (c == '-') {
            // Only four positions are kept, but counting goes on, so five hyphens report 6 groups.
            if (hyphens < 4) bounds[hyphens] = k;
            ++hyphens;
        }
    }
    // "abc" gets the length message, while "{abc}" is reported as one group.
    if (hyphens == 0 && simple)
        return "invalid length: expected length 32 for simple format, found " + std::to_string(input.size());
    if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
    static constexpr std::size_t starts[5] = {0, 9, 14, 19, 24};
    static constexpr std::size_t expected[5] = {8, 4, 4, 4, 12};
    // Going left to right keeps the subtraction from wrapping: once group g - 1 fits, hyphen g
    // lies at or after starts[g].
    for (std::size_t g = 0; g < 4; ++g)
        if (bounds[g] != starts[g + 1] - 1)
            return "invalid group length in group " + std::to_string(g) + ": expected " +
                   std::to_string(expected[g]) + ", found " + std::to_string(bounds[g] - starts[g]);
    return "invalid group length in group 4: expected 12, found " + std::to_string(body.size() - starts[4]);
}

}  // namespace

std::string Uuid::to_string() const {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t k = 0; k < 16; ++k) {
        if (k == 4 || k == 6 || k == 8 || k == 10) out.push_back('-');
        out.push_back(hex[bytes[k] >> 4]);
        out.push_back(hex[bytes[k] & 0xF]);
    }
    return out;
}

Uuid new_v4() {
    Uuid u;
    random::fill(u.bytes);
    // Keeps the low four bits and forces the high digit to 4: 0xAB becomes 0x4B.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    // Forces the top two bits to 10, so this byte's first digit is 8, 9, a or b: 0xC5 becomes
    // 0x85.
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

std::string new_v4_string() {
    return new_v4().to_string();
}

tl::expected<Uuid, std::string> parse(std::string_view text) {
    Uuid out;
    bool ok = false;
    if (text.size() == 32) {
        ok = parse_simple(text, out);
    } else if (text.size() == 36) {
        ok = parse_hyphenated(text, out);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        ok = parse_hyphenated(text.substr(1, 36), out);
    } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
        ok = parse_hyphenated(text.substr(9), out);
    }
    if (!ok) return tl::unexpected(explain(text));
    return out;
}

json::Status read(const json::Value& v, Uuid& out) {
    if (!v.is_string()) return tl::unexpected(json::invalid_type(v, "a UUID string"));
    auto parsed = parse(v.text());
    if (!parsed) return tl::unexpected(json::ReadError{"UUID parsing failed: " + parsed.error(), v.end()});
    // Assigned only after success, so a failed read leaves the caller's value as it was.
    out = *parsed;
    return {};
}

}  // namespace qf::uuid
