// Unicode text rules shared by validation and search: scalar counting, White_Space trimming and
// the default full lower-case mapping, all on UTF-8 text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qf::unicode {

// The number of Unicode scalar values (a character outside the Basic Multilingual Plane counts
// once). An ill-formed byte sequence counts as one character, so the count never exceeds the size.
std::size_t scalar_count(std::string_view utf8) noexcept;

// The scalar values of the text in order, or none when any part of it is ill-formed.
std::optional<std::u32string> scalars(std::string_view utf8);

// The text without the characters of the White_Space property at either end; a view into `utf8`.
std::string_view trim(std::string_view utf8) noexcept;

// The default full lower-case mapping (root locale: no language-specific rules), so a character
// may become several and a capital sigma at the end of a word becomes the final sigma. Letters
// without case, and ill-formed bytes, pass unchanged.
std::string to_lower(std::string_view utf8);

// The text with each ill-formed part replaced by U+FFFD: a byte that cannot start a character, or
// the longest start of a character that the next byte does not continue (that byte is then read
// anew), or an unfinished character at the end. Well-formed text comes back as it is.
std::string with_replacement_characters(std::string_view utf8);

}  // namespace qf::unicode
