// JSON text rules of the command boundary beyond the shared writer: floating-point values and
// plain string literals.
#pragma once

#include <string>
#include <string_view>

namespace qf::contracts {

// The fewest digits that read back to the same double, always with a decimal point or an exponent
// (52 is written 52.0); a value that is not finite is written as null.
std::string double_text(double value);

// `text` as a JSON string literal, escaped as every result is.
std::string quote(std::string_view text);

}  // namespace qf::contracts
