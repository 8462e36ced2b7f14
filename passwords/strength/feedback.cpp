/*
 * Turns a score and the matches that explain a password into at most one warning and a list of
 * suggestions, and holds the display texts for both. `get_feedback` picks the longest match and
 * hands it to `match_feedback`, which chooses by pattern and passes dictionary words on to
 * `dictionary_feedback`. Results travel as enum values; the two text functions are separate
 * lookups for callers that want to show them.
 */
#include "passwords/strength/feedback.hpp"

#include <algorithm>

namespace qf::strength::detail {

std::string_view warning_text(Warning warning) noexcept {
    switch (warning) {
        case Warning::StraightRowsOfKeys: return "Straight rows of keys are easy to guess.";
        case Warning::ShortKeyboardPatterns: return "Short keyboard patterns are easy to guess.";
        case Warning::RepeatsLikeAaa: return "Repeats like \"aaa\" are easy to guess.";
        case Warning::RepeatsLikeAbcabcabc:
            return "Repeats like \"abcabcabc\" are only slightly harder to guess than \"abc\".";
        case Warning::SequencesLikeAbc: return "Sequences like \"abc\" or \"6543\" are easy to guess.";
        case Warning::RecentYears: return "Recent years are easy to guess.";
        case Warning::Dates: return "Dates are often easy to guess.";
        case Warning::Top10Password: return "This is a top-10 common password.";
        case Warning::Top100Password: return "This is a top-100 common password.";
        case Warning::VeryCommonPassword: return "This is a very common password.";
        case Warning::SimilarToCommonPassword: return "This is similar to a commonly used password.";
        case Warning::WordByItself: return "A word by itself is easy to guess.";
        case Warning::NamesByThemselves: return "Names and surnames by themselves are easy to guess.";
        case Warning::CommonNames: return "Common names and surnames are easy to guess.";
    }
    // Reached only for a value that none of the cases names; the result is then an empty text.
    return {};
}

std::string_view suggestion_text(Suggestion suggestion) noexcept {
    switch (suggestion) {
        case Suggestion::UseAFewWords: return "Use a few words, avoid common phrases.";
        case Suggestion::NoNeedForSymbolsDigitsOrUppercase:
            return "No need for symbols, digits, or uppercase letters.";
        case Suggestion::AddAnotherWordOrTwo: return "Add another word or two. Uncommon words are better.";
        case Suggestion::UseALongerKeyboardPattern: return "Use a longer keyboard pattern with more turns.";
        case Suggestion::AvoidRepeatedWordsAndCharacters: return "Avoid repeated words and characters.";
        case Suggestion::AvoidSequences: return "Avoid sequences.";
        case Suggestion::AvoidRecentYears: return "Avoid recent years.";
        case Suggestion::AvoidYearsAssociatedWithYou: return "Avoid years that are associated with you.";
        case Suggestion::AvoidDatesAndYearsAssociatedWithYou:
            return "Avoid dates and years that are associated with you.";
        case Suggestion::CapitalizationDoesntHelp: return "Capitalization doesn't help very much.";
        case Suggestion::AllUppercaseIsAlmostAsEasy:
            return "All-uppercase is almost as easy to guess as all-lowercase.";
        case Suggestion::ReversedWordsArentMuchHarder: return "Reversed words aren't much harder to guess.";
        case Suggestion::PredictableSubstitutionsDontHelp:
            return "Predictable substitutions like '@' instead of 'a' don't help very much.";
    }
    return {};
}

namespace {

Feedback dictionary_feedback(const Match& match, bool is_sole_match, TextView word) {
    Feedback f;
    // The warning depends on which list the word came from, and on whether the word is the whole
    // match sequence or just a part of it.
    switch (match.dictionary) {
        case DictionaryName::Passwords:
            // Rank is judged only for a plain word standing alone: rank 7 gives the top-10
            // warning, 85 the top-100 one and 2500 the general one. A reversed, l33t or partial
            // match goes to the next branch, where it is called similar only if it takes at most
            // 10^4 = 10,000 guesses; above that there is no warning.
            if (is_sole_match && !match.l33t && !match.reversed) {
                f.warning = match.rank <= 10    ? Warning::Top10Password
                            : match.rank <= 100 ? Warning::Top100Password
                                                : Warning::VeryCommonPassword;
            } else if (match.guesses_log10 <= 4) {
                f.warning = Warning::SimilarToCommonPassword;
            }
            break;
        case DictionaryName::EnglishWikipedia:
            // As the published algorithm does; the Python port never gives this warning because it
            // tests for a list called "english", which does not exist.
            if (is_sole_match) f.warning = Warning::WordByItself;
            break;
        case DictionaryName::Surnames:
        case DictionaryName::MaleNames:
        case DictionaryName::FemaleNames:
            f.warning = is_sole_match ? Warning::NamesByThemselves : Warning::CommonNames;
            break;
        // These lists give no warning, but the word can still earn the suggestions below.
        case DictionaryName::UsTvAndFilm:
        case DictionaryName::UserInputs: break;
    }

    const bool any_upper = std::any_of(word.begin(), word.end(), is_ascii_upper);
    const bool any_lower = std::any_of(word.begin(), word.end(), is_ascii_lower);
    // "Password" and "P123" count as capitalized. "PassWord" does not, because of its second
    // capital, and a single "A" does not, because two characters are needed.
    const bool start_upper = word.size() >= 2 && is_ascii_upper(word[0]) &&
                             std::none_of(word.begin() + 1, word.end(), is_ascii_upper);
    if (start_upper) {
        f.suggestions.push_back(Suggestion::CapitalizationDoesntHelp);
    } else if (!word.empty() && !any_lower && (any_upper || !lowers_to(word, word))) {
        f.suggestions.push_back(Suggestion::AllUppercaseIsAlmostAsEasy);
    }
    // Independent of the case advice above, so one word can collect up to three suggestions, in
    // this order.
    if (match.reversed && word.size() >= 4) f.suggestions.push_back(Suggestion::ReversedWordsArentMuchHarder);
    if (match.l33t) f.suggestions.push_back(Suggestion::PredictableSubstitutionsDontHelp);
    return f;
}

std::optional<Feedback> match_feedback(const Match& match, bool is_sole_match, TextView password) {
    switch (match.pattern) {
        case Pattern::Dictionary:
            // The word is cut from the password as typed, so its capitals are still there for the
            // case checks.
            return dictionary_feedback(match, is_sole_match, password.substr(match.i, match.length()));
        case Pattern::Spatial:
            return Feedback{match.turns == 1 ? Warning::StraightRowsOfKeys : Warning::ShortKeyboardPatterns,
                            {Suggestion::UseALongerKeyboardPattern}};
        case Pattern::Repeat:
            // A base of one character is the "aaa" kind; "abcabc", with a base of three, gets the
            // other warning.
            return Feedback{match.base_length == 1 ? Warning::RepeatsLikeAaa : Warning::RepeatsLikeAbcabcabc,
                            {Suggestion::AvoidRepeatedWordsAndCharacters}};
        case Pattern::Sequence: return Feedback{Warning::SequencesLikeAbc, {Suggestion::AvoidSequences}};
        case Pattern::Regex:
            return Feedback{Warning::RecentYears,
                            {Suggestion::AvoidRecentYears, Suggestion::AvoidYearsAssociatedWithYou}};
        case Pattern::Date: return Feedback{Warning::Dates, {Suggestion::AvoidDatesAndYearsAssociatedWithYou}};
        // Nothing was recognized in this stretch, so there is no specific advice; `get_feedback`
        // turns this into an empty `Feedback`.
        case Pattern::Bruteforce: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

Feedback get_feedback(int score, const std::vector<Match>& sequence, TextView password) {
    // Must come first: `front()` below needs a non-empty sequence, and the general advice is given
    // here whatever the score is.
    if (sequence.empty()) {
        return {std::nullopt, {Suggestion::UseAFewWords, Suggestion::NoNeedForSymbolsDigitsOrUppercase}};
    }
    // Scores 3 and 4 get no warning and no suggestions.
    if (score > 2) return {};

    const Match* longest = &sequence.front();
    for (const Match& m : sequence) {
        // The strict comparison keeps the earliest of equally long matches: with lengths 3, 8 and
        // 8 the second one is used.
        if (m.length() > longest->length()) longest = &m;
    }
    Feedback f = match_feedback(*longest, sequence.size() == 1, password).value_or(Feedback{});
    // Placed ahead of the match's own advice, so every password reaching this point gets at least
    // this suggestion, even when the longest match is a brute-force one.
    f.suggestions.insert(f.suggestions.begin(), Suggestion::AddAnotherWordOrTwo);
    return f;
}

}  // namespace qf::strength::detail
