// Text handling of the strength estimator: passwords are rated as sequences of Unicode scalar
// values, lower-cased and classified the way the zxcvbn reference (on Python strings) does.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace qf::strength::detail {

// Scalar values of a password or of a part of it; wiped when released.
using Text = std::vector<char32_t, WipingAllocator<char32_t>>;
using TextView = std::u32string_view;

inline TextView view(const Text& text) noexcept { return {text.data(), text.size()}; }

// Decodes at most `max_scalars` scalar values; each invalid byte becomes U+FFFD.
Text decode_utf8(std::string_view utf8, std::size_t max_scalars);
std::string encode_utf8(TextView text);

// Full Unicode lower-casing (one scalar may become several, as U+0130 does).
Text to_lower(TextView text);
// Whether to_lower(text) == lowered, without building the lower case of ASCII text.
bool lowers_to(TextView text, TextView lowered);

inline bool is_ascii_upper(char32_t c) noexcept { return c >= 'A' && c <= 'Z'; }
inline bool is_ascii_lower(char32_t c) noexcept { return c >= 'a' && c <= 'z'; }
bool is_upper(char32_t c) noexcept;    // Unicode Uppercase property
bool is_lower(char32_t c) noexcept;    // Unicode Lowercase property
bool is_cased(char32_t c) noexcept;           // Unicode Cased property
bool is_case_ignorable(char32_t c) noexcept;  // Unicode Case_Ignorable property
bool is_decimal_beyond_ascii(char32_t c) noexcept;
int decimal_value_beyond_ascii(char32_t c) noexcept;
// A decimal digit of any script (category Nd), and its value.
inline bool is_decimal(char32_t c) noexcept { return c < 0x80 ? c >= '0' && c <= '9' : is_decimal_beyond_ascii(c); }
inline int decimal_value(char32_t c) noexcept {
    return c < 0x80 ? static_cast<int>(c - '0') : decimal_value_beyond_ascii(c);
}
bool is_space(char32_t c) noexcept;    // whitespace as regular expressions on Python strings see it

// The value of a run of decimal digits (at most 8 of them here).
int decimal_number(TextView digits) noexcept;

}  // namespace qf::strength::detail
