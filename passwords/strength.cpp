/*
 * Rates a password by running it through the matching, scoring and feedback helpers and gathering
 * their results in one report. The text is decoded once, and matching, scoring and feedback then
 * work on that same shortened form. The guess count from scoring feeds the score, the logarithm
 * and the crack time, while the chosen match sequence feeds the advice.
 */
#include "passwords/strength.hpp"

#include "passwords/strength/feedback.hpp"
#include "passwords/strength/matching.hpp"
#include "passwords/strength/scoring.hpp"

namespace qf::strength {

namespace {

// Only the start of a password is rated, which bounds the cost of a call.
constexpr std::size_t kRatedScalars = 100;
// An offline attack on a slow password hash.
constexpr double kGuessesPerSecond = 10000;

}  // namespace

StrengthReport estimate(std::string_view password, std::span<const std::string> context) {
    StrengthReport report;
    // An empty password skips the matching altogether; the fields not set here keep their
    // defaults.
    if (password.empty()) {
        report.crack_time_display = "instant";
        report.warning = "Empty password";
        return report;
    }
    const detail::Text text = detail::decode_utf8(password, kRatedScalars);
    const detail::UserDictionary user(context);
    std::vector<detail::Match> matches = detail::omnimatch(detail::view(text), user);
    const detail::Guessed result = detail::most_guessable_match_sequence(detail::view(text), matches);

    const int score = detail::guesses_to_score(result.guesses);
    report.score = static_cast<std::uint8_t>(score);
    report.guesses_log10 = detail::log10_of(result.guesses);
    // Guesses divided by the rate give seconds: 1,000,000 guesses become 100 seconds.
    report.crack_time_display = detail::display_time(result.guesses / kGuessesPerSecond);
    // Feedback cuts words out by match position, so it must get the decoded text the matches were
    // found in, not the raw bytes.
    const detail::Feedback feedback = detail::get_feedback(score, result.sequence, detail::view(text));
    if (feedback.warning) report.warning = std::string(detail::warning_text(*feedback.warning));
    report.suggestions = suggestion_texts(feedback.suggestions);
    return report;
}

std::vector<std::string> suggestion_texts(std::span<const Suggestion> suggestions) {
    std::vector<std::string> texts;
    texts.reserve(suggestions.size());
    for (const Suggestion s : suggestions) texts.emplace_back(detail::suggestion_text(s));
    return texts;
}

}  // namespace qf::strength
