// The low-level JSON text rules of the command boundary: how strings and floating-point values
// are written, and how a value found in an argument is described in a decode error.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qf::contracts {

// Appends `text` as a JSON string: only '"', '\\' and the control characters below U+0020 are
// escaped (\b \t \n \f \r, the others as \u00xx); everything else, '/' and U+007F included, as is.
void append_string(std::string& out, std::string_view text);
// `text` as a JSON string literal.
std::string quote(std::string_view text);

// The fewest digits that read back to the same double, always with a decimal point or an exponent
// (52 is written 52.0); a value that is not finite is written as null.
void append_double(std::string& out, double value);

// How a decode error names the value it found: "null", "boolean `true`", "integer `-3`",
// "floating point `2.0`", "string \"...\"", "sequence" or "map".
std::string describe(const nlohmann::json& value);

// "invalid type: {given}, expected {expected}"
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

}  // namespace qf::contracts
