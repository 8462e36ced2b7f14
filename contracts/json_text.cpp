#include "contracts/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace qf::contracts {

void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[u >> 4]);
                    out.push_back(hex[u & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_string(out, text);
    return out;
}

void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    std::array<char, 64> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    const std::string_view digits(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    out += digits;
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

std::string describe(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null: return "null";
        case T::boolean: return value.get_ref<const bool&>() ? "boolean `true`" : "boolean `false`";
        case T::number_integer: return "integer `" + std::to_string(value.get_ref<const std::int64_t&>()) + "`";
        case T::number_unsigned: return "integer `" + std::to_string(value.get_ref<const std::uint64_t&>()) + "`";
        case T::number_float: {
            std::string out = "floating point `";
            append_double(out, value.get_ref<const double&>());
            return out + "`";
        }
        case T::string: return "string " + quote(value.get_ref<const std::string&>());
        case T::array: return "sequence";
        case T::object: return "map";
        case T::binary: return "byte array";
        case T::discarded: break;
    }
    return "unknown value";
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    std::string out = "invalid type: ";
    out += describe(value);
    out += ", expected ";
    out += expected;
    return out;
}

}  // namespace qf::contracts
