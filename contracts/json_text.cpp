/*
 * Turns one value into JSON text: a double through std::to_chars, a string through json::Writer;
 * neither keeps state.
 */
#include "contracts/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "base/json/write.hpp"

namespace qf::contracts {

std::string double_text(double value) {
    if (!std::isfinite(value)) return "null";
    // The shortest form of a finite double needs at most 24 characters, so to_chars cannot run out
    // of room.
    std::array<char, 64> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    std::string out(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    // 52 comes out as "52" and gains ".0"; 1e+30 already has an "e" and stays.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string quote(std::string_view text) {
    json::Writer w(text.size() + 2);
    w.string(text);
    return w.str();
}

}  // namespace qf::contracts
