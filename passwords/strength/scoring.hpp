// Guess estimates for each kind of match, and the search for the match sequence covering the
// password that needs the fewest guesses.
#pragma once

#include <string>
#include <vector>

#include "passwords/strength/match.hpp"

namespace qf::strength::detail {

inline constexpr int kReferenceYear = 2017;  // the reference data's own year, kept for stable scores
inline constexpr int kMinYearSpace = 20;

struct Guessed {
    double guesses = 1;
    std::vector<Match> sequence;  // covers the password in order; gaps filled by bruteforce matches
};

// Fills in `guesses` of each match as needed (`matches` may be in any order).
Guessed most_guessable_match_sequence(TextView password, std::vector<Match>& matches);

// Guesses of one match within `password`, computed once and kept in the match.
double estimate_guesses(Match& match, TextView password);

int guesses_to_score(double guesses) noexcept;

// "less than a second", "N seconds" ... "N years", "centuries".
std::string display_time(double seconds);

// log(x) / log(10), as the reference computes it (differs from log10 in the last bits).
double log10_of(double x) noexcept;

}  // namespace qf::strength::detail
