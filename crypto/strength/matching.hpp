// Finds every pattern in a password that the scoring knows how to guess: dictionary words (also
// reversed and with l33t substitutions), keyboard walks, repeats, sequences, recent years and dates.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "crypto/strength/match.hpp"

namespace qf::strength::detail {

// The caller's own words (lower-cased), ranked in the order given.
class UserDictionary {
public:
    explicit UserDictionary(std::span<const std::string> words);

    struct Word {
        Text text;
        std::uint32_t rank;
    };
    const std::vector<Word>& words() const noexcept { return words_; }

private:
    std::vector<Word> words_;
};

// All matches, by matcher; matches over the same span are in the order that decides ties.
std::vector<Match> omnimatch(TextView password, const UserDictionary& user);

}  // namespace qf::strength::detail
