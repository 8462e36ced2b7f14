/*
 * Turns parsed values into C++ scalars and supplies the error half of the struct reader: message
 * texts plus the byte index each error points at. The scalar readers check the type first, then
 * the range, and write to their output only on success. Errors travel up as a message with an
 * optional index; the placing helpers fill in an index only where none is set, so the innermost
 * position survives, and the last step turns it into a line and column.
 */
#include "base/json/read.hpp"

#include <charconv>
#include <cstdio>
#include <limits>

namespace qf::json {

// Takes the shortest round-trip digits in scientific form and moves the decimal point by hand, so
// large and small values come out without an exponent.
std::string float_text(double f) {
    char buf[64];
    // The longest finite result, such as -1.2345678901234567e-308, is 24 characters, so the buffer
    // has room to spare.
    const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    std::size_t k = 0;
    if (sci[k] == '-') {
        out.push_back('-');
        ++k;
    }
    std::string digits;
    for (; k < sci.size() && sci[k] != 'e'; ++k)
        if (sci[k] != '.') digits.push_back(sci[k]);
    long exp = 0;
    // from_chars accepts a minus sign but not a plus, so the plus of "e+03" has to be stepped
    // over.
    std::from_chars(sci.data() + k + 1 + (sci[k + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    const long point = exp + 1;  // digits before the decimal point
    const auto len = static_cast<long>(digits.size());
    // Three cases by where the point falls: 0.05 has digits "5" and point -1, giving "0." + "0" +
    // "5"; 1500 has "15" and point 4, giving "15" + "00" + ".0"; 12.5 has "125" and point 2,
    // giving "12" + "." + "5".
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= len) {
        out += digits + std::string(static_cast<std::size_t>(point - len), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

namespace {
// A caller's text shown in an error is cut to a short prefix (on a character boundary): an error
// is no place to hand back a large or secret value.
constexpr std::size_t shown_prefix_bytes = 64;
std::string_view shown(std::string_view s, bool& cut) {
    cut = s.size() > shown_prefix_bytes;
    if (!cut) return s;
    // s[n] is the first byte dropped. While it is a UTF-8 continuation byte the cut would split a
    // character, so it moves back: a three-byte character at 63 to 65 gives a prefix of 63 bytes.
    std::size_t n = shown_prefix_bytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// The limit applies to the raw bytes before escaping, so the result can be longer than the prefix.
// The dots of a cut text stand inside the closing quote.
std::string quoted(std::string_view text) {
    bool cut = false;
    const std::string_view s = shown(text, cut);
    std::string out = "\"";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                // Tested on the unsigned value: where char is signed, UTF-8 bytes from 0x80 up
                // would be negative and be taken for control characters.
                if (u < 0x20 || u == 0x7F) {
                    char esc[12];
                    std::snprintf(esc, sizeof esc, "\\u{%x}", u);
                    out += esc;
                } else {
                    out.push_back(c);
                }
        }
    }
    return out + (cut ? "...\"" : "\"");
}

std::string backticked(std::string_view text) {
    bool cut = false;
    const std::string_view s = shown(text, cut);
    return "`" + std::string(s) + (cut ? "...`" : "`");
}
}  // namespace

std::string describe_unexpected(const Value& v) {
    switch (v.type()) {
        case Type::Null:
            return "null";
        case Type::Bool:
            return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Type::Number:
            // The kind must be known before the number is fetched, since as_u64 and as_i64 give 0
            // for a number of another kind.
            switch (v.number_kind()) {
                case NumberKind::Unsigned:
                    return "integer `" + std::to_string(v.as_u64()) + "`";
                case NumberKind::Negative:
                    return "integer `" + std::to_string(v.as_i64()) + "`";
                case NumberKind::Float:
                    return "floating point `" + float_text(v.as_f64()) + "`";
            }
            break;
        case Type::String:
            return "string " + quoted(v.text());
        case Type::Array:
            return "sequence";
        case Type::Object:
            return "map";
    }
    return "value";
}

std::size_t value_index(const Value& v) {
    // A scalar has been taken whole when the fault is seen; a container only looked at.
    return (v.is_array() || v.is_object()) ? v.begin() : v.end();
}

ReadError invalid_type(const Value& v, std::string_view expected) {
    return {"invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected),
            value_index(v)};
}

ReadError invalid_value(const Value& v, std::string_view expected) {
    return {"invalid value: " + describe_unexpected(v) + ", expected " + std::string(expected),
            value_index(v)};
}

namespace {
template <class Int>
Status read_int(const Value& v, Int& out, const char* name) {
    // An integer beyond 64 bits, such as 18446744073709551616, is classed as Float and so fails
    // here as a wrong type, not as out of range.
    if (!v.is_number() || v.number_kind() == NumberKind::Float) return tl::unexpected(invalid_type(v, name));
    if (v.number_kind() == NumberKind::Unsigned) {
        if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return tl::unexpected(invalid_value(v, name));
        out = static_cast<Int>(v.as_u64());
        return {};
    }
    // A Negative number is at most -1, so no unsigned target can hold it: -1 read as u8 is an
    // invalid value, not an invalid type.
    if constexpr (std::numeric_limits<Int>::is_signed) {
        if (v.as_i64() < static_cast<std::int64_t>(std::numeric_limits<Int>::min()))
            return tl::unexpected(invalid_value(v, name));
        out = static_cast<Int>(v.as_i64());
        return {};
    } else {
        return tl::unexpected(invalid_value(v, name));
    }
}
}  // namespace

Status read_u8(const Value& v, std::uint8_t& out) {
    return read_int(v, out, "u8");
}
Status read_u32(const Value& v, std::uint32_t& out) {
    return read_int(v, out, "u32");
}
Status read_u64(const Value& v, std::uint64_t& out) {
    return read_int(v, out, "u64");
}
Status read_i64(const Value& v, std::int64_t& out) {
    return read_int(v, out, "i64");
}

Status read_bool(const Value& v, bool& out) {
    if (!v.is_bool()) return tl::unexpected(invalid_type(v, "a boolean"));
    out = v.as_bool();
    return {};
}

// Copies the decoded text, so the result may outlive the document.
Status read_string(const Value& v, std::string& out) {
    if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
    out.assign(v.text());
    return {};
}

Status read_secret_string(const Value& v, SecretString& out) {
    if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
    // Copied straight from the document's view, so no ordinary string holds the secret on the way.
    out.assign(v.text().begin(), v.text().end());
    return {};
}

namespace detail {

ReadError duplicate_field(const Member& m) {
    return {"duplicate field " + backticked(m.key.view()), m.colon()};
}

ReadError unknown_field(const Member& m, const std::vector<std::string>& names) {
    std::string text = "unknown field " + backticked(m.key.view());
    if (names.empty()) {
        text += ", there are no fields";
    } else if (names.size() == 1) {
        text += ", expected " + backticked(names[0]);
    } else if (names.size() == 2) {
        text += ", expected " + backticked(names[0]) + " or " + backticked(names[1]);
    } else {
        text += ", expected one of ";
        for (std::size_t k = 0; k < names.size(); ++k) text += (k ? ", " : "") + backticked(names[k]);
    }
    return {text, m.key_end};
}

ReadError missing_field(const Value& object, std::string_view name) {
    return {"missing field " + backticked(name), object.end()};
}

// Reported when the first element is lacking, after those present were read, so a fault in one of
// them is reported first.
ReadError short_array(const Value& array, std::string_view type_name, std::size_t fields) {
    return {"invalid length " + std::to_string(array.items().size()) + ", expected struct " +
                std::string(type_name) + " with " + std::to_string(fields) +
                (fields == 1 ? " element" : " elements"),
            array.end()};
}

ReadError long_array(const Value& array, std::size_t fields) {
    // Needs more items than fields, which the caller has checked. The added 1 makes the position
    // name the extra element's first byte: in [1,2] with one field, index 4 gives column 4.
    return {"trailing characters", array.items()[fields].begin() + 1};
}

void place_in_object(ReadError& e, const Value& object, std::size_t k) {
    if (e.index) return;
    // Just after the value: past the closing brace when it was the last member, else before the comma.
    e.index = k + 1 == object.members().size() ? object.end() : object.members()[k].value.follow();
}

void place_in_array(ReadError& e, const Value& array, std::size_t k) {
    if (e.index) return;
    // Past the closing bracket when it was the last element, else past the comma at the next one.
    e.index = k + 1 == array.items().size() ? array.end() : array.items()[k + 1].begin();
}

std::string finish(const Document& doc, const ReadError& e) {
    // An error that no enclosing struct has placed falls back to the end of the root value.
    return doc.describe(e.message, e.index.value_or(doc.root().end()));
}

}  // namespace detail
}  // namespace qf::json
