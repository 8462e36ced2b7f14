// Password-strength estimation with the zxcvbn algorithm: a score from 0 to 4, the guesses an
// attacker needs, a readable crack time and feedback texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/generator_types.hpp"

namespace qf::strength {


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
