// Password-strength estimation with the zxcvbn algorithm: a score from 0 to 4, the guesses an
// attacker needs, a readable crack time and feedback texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::strength {

struct StrengthReport {
    std::uint8_t score = 0;              // 0 (weakest) to 4 (strongest)
    double guesses_log10 = 0.0;          // base-10 logarithm of the estimated number of guesses
    std::string crack_time_display;      // offline attack on a slow hash, 10,000 guesses a second
    std::optional<std::string> warning;  // absent when the estimator gives none
    std::vector<std::string> suggestions;

    bool operator==(const StrengthReport&) const = default;
};

// The estimator's suggestions; `suggestion_texts` gives their display texts.
enum class Suggestion {
    UseAFewWords,
    NoNeedForSymbolsDigitsOrUppercase,
    AddAnotherWordOrTwo,
    UseALongerKeyboardPattern,
    AvoidRepeatedWordsAndCharacters,
    AvoidSequences,
    AvoidRecentYears,
    AvoidYearsAssociatedWithYou,
    AvoidDatesAndYearsAssociatedWithYou,
    CapitalizationDoesntHelp,
    AllUppercaseIsAlmostAsEasy,
    ReversedWordsArentMuchHarder,
    PredictableSubstitutionsDontHelp,
};

// Rates `password` (only its first 100 Unicode scalar values count). The `context` texts are the
// user's own words (names, user names, site names), added to the dictionaries for this call. Never
// fails; invalid UTF-8 is rated as if each bad byte were U+FFFD.
StrengthReport estimate(std::string_view password, std::span<const std::string> context = {});

// The display text of each suggestion, in order.
std::vector<std::string> suggestion_texts(std::span<const Suggestion> suggestions);

}  // namespace qf::strength
