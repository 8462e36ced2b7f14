// Finds every pattern in a password that the scoring knows how to guess: dictionary words (also
// reversed and with l33t substitutions), keyboard walks, repeats, sequences, recent years and dates.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "passwords/strength/match.hpp"

namespace qf::strength::detail {

// The caller's own words (lower-cased), ranked in the order given.
class UserDictionary {
public:
    explicit UserDictionary(std::span<const std::string> words);

    struct Word {
        Text text;
        std::uint32_t rank;
    };

    // A trie over the words, walked as ranges of them in sorted order: a range holds the words
    // that begin with the same `depth` characters (empty when lo == hi).
    struct Range {
        std::uint32_t lo, hi, depth;
        bool empty() const noexcept { return lo == hi; }
    };
    Range all() const noexcept { return {0, static_cast<std::uint32_t>(sorted_.size()), 0}; }
    // The words of `range` whose next character is c.
    Range narrow(Range range, char32_t c) const noexcept;
    // The word the range's characters spell, if it is one (rank 0 otherwise).
    std::uint32_t rank_at(Range range) const noexcept;
    TextView word_at(Range range) const noexcept { return view(words_[sorted_[range.lo]].text); }

private:
    std::vector<Word> words_;
    std::vector<std::uint32_t> sorted_;  // places in words_, by text
};

// All matches, by matcher; matches over the same span are in the order that decides ties.
std::vector<Match> omnimatch(TextView password, const UserDictionary& user);

}  // namespace qf::strength::detail
