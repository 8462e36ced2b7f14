// The estimator's feedback: a warning and suggestions drawn from the match that covers the most
// of the password, given only when the score is 2 or lower.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "passwords/strength.hpp"
#include "passwords/strength/match.hpp"

namespace qf::strength::detail {

enum class Warning {
    StraightRowsOfKeys,
    ShortKeyboardPatterns,
    RepeatsLikeAaa,
    RepeatsLikeAbcabcabc,
    SequencesLikeAbc,
    RecentYears,
    Dates,
    Top10Password,
    Top100Password,
    VeryCommonPassword,
    SimilarToCommonPassword,
    WordByItself,
    NamesByThemselves,
    CommonNames,
};

std::string_view warning_text(Warning warning) noexcept;
std::string_view suggestion_text(Suggestion suggestion) noexcept;

struct Feedback {
    std::optional<Warning> warning;
    std::vector<Suggestion> suggestions;
};

// `sequence` is the optimal match sequence over `password`.
Feedback get_feedback(int score, const std::vector<Match>& sequence, TextView password);

}  // namespace qf::strength::detail
