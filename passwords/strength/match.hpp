// One pattern found in a password (a dictionary word, a keyboard walk, a repeat, ...), spanning
// the scalar values i..j of the text it was found in.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "passwords/strength/tables.hpp"

namespace qf::strength::detail {

enum class Pattern : std::uint8_t { Dictionary, Spatial, Repeat, Sequence, Regex, Date, Bruteforce };

struct Match {
    Pattern pattern = Pattern::Bruteforce;
    std::size_t i = 0, j = 0;

    // Dictionary: list, rank, and how the word was disguised.
    DictionaryName dictionary = DictionaryName::Passwords;
    std::uint32_t rank = 0;
    bool reversed = false;
    bool l33t = false;
    std::vector<std::pair<char32_t, char32_t>> sub;  // l33t: substituted character -> letter

    // Spatial.
    std::size_t graph = 0;
    int turns = 0;
    int shifted_count = 0;

    // Repeat: the repeated unit and what it takes to guess it.
    std::size_t base_length = 0;
    double base_guesses = 0;
    double repeat_count = 0;

    // Sequence.
    bool ascending = false;

    // Recent year (regex) and date.
    int year = 0;
    bool has_separator = false;

    // Filled in by scoring, once.
    double guesses = 0;
    double guesses_log10 = 0;

    std::size_t length() const noexcept { return j - i + 1; }
};

}  // namespace qf::strength::detail
