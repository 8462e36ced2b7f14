// The EFF large word list (7,776 words, Electronic Frontier Foundation, CC BY 3.0 US), embedded at
// build time. It serves the passphrase and alias generators, the device fingerprint and the
// pairing code.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qf {

inline constexpr std::size_t WORDLIST_SIZE = 7776;

// The list as one text: every word followed by a line feed, 62,144 bytes.
extern const std::string_view WORDLIST_TEXT;

// The words in the list's alphabetical order, "abacus" first and "zoom" last; each entry is a view
// into WORDLIST_TEXT.
extern const std::array<std::string_view, WORDLIST_SIZE> WORDLIST;

}  // namespace qf
