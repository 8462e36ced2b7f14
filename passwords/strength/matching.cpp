#include "passwords/strength/matching.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "passwords/strength/scoring.hpp"

namespace qf::strength::detail {

UserDictionary::UserDictionary(std::span<const std::string> words) {
    // A word given twice keeps the rank of its last place, as a later entry overwrites an earlier one.
    for (std::size_t k = 0; k < words.size(); ++k) {
        Text lowered = to_lower(view(decode_utf8(words[k], words[k].size())));
        if (lowered.empty()) continue;
        const auto rank = static_cast<std::uint32_t>(k + 1);
        auto same = std::find_if(words_.begin(), words_.end(), [&](const Word& w) { return w.text == lowered; });
        if (same != words_.end()) {
            same->rank = rank;
        } else {
            words_.push_back({std::move(lowered), rank});
        }
    }
    sorted_.resize(words_.size());
    for (std::uint32_t k = 0; k < sorted_.size(); ++k) sorted_[k] = k;
    std::sort(sorted_.begin(), sorted_.end(), [&](std::uint32_t a, std::uint32_t b) { return words_[a].text < words_[b].text; });
}

UserDictionary::Range UserDictionary::narrow(Range range, char32_t c) const noexcept {
    // Within a range, a word that ends at `depth` comes first, then the others by their next character.
    auto next_of = [&](std::uint32_t k) -> std::int64_t {
        const Text& text = words_[sorted_[k]].text;
        return text.size() > range.depth ? static_cast<std::int64_t>(text[range.depth]) : -1;
    };
    std::uint32_t lo = range.lo, hi = range.hi;
    while (lo < hi) {  // the first word whose next character is c or later
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (next_of(mid) < static_cast<std::int64_t>(c)) lo = mid + 1; else hi = mid;
    }
    std::uint32_t end = lo;
    hi = range.hi;
    while (end < hi) {  // the first word whose next character is after c
        const std::uint32_t mid = end + (hi - end) / 2;
        if (next_of(mid) <= static_cast<std::int64_t>(c)) end = mid + 1; else hi = mid;
    }
    return {lo, end, range.depth + 1};
}

std::uint32_t UserDictionary::rank_at(Range range) const noexcept {
    if (range.empty()) return 0;
    const Word& first = words_[sorted_[range.lo]];
    return first.text.size() == range.depth ? first.rank : 0;
}

namespace {

// Matches are not sorted by span: the search over them groups them by span itself and only needs
// matches over the same span in the reference's order (by matcher, then list, then
// substitution), which is the order they are found in here.

// ---- dictionaries ------------------------------------------------------------------------------

// Words of every list equal to lowered[i..j] for j < n (`lowered` may be longer than the text it
// was made from when lower-casing grew it); over one span, in list order (the user's words last).
void dictionary_match(TextView lowered, std::size_t n, const UserDictionary& user, std::vector<Match>& out) {
    const std::size_t end = std::min(n, lowered.size());
    const WordTrie& trie = tables().words;
    for (std::size_t i = 0; i < end; ++i) {
        trie.walk(lowered, i, end, [&](std::size_t j, const Ranks& ranks) {
            for (std::size_t d = 0; d < kBuiltinDictionaries; ++d) {
                if (ranks[d] == 0) continue;
                Match& m = out.emplace_back();
                m.pattern = Pattern::Dictionary;
                m.i = i;
                m.j = j;
                m.dictionary = static_cast<DictionaryName>(d);
                m.rank = ranks[d];
            }
        });
        UserDictionary::Range words = user.all();
        for (std::size_t j = i; j < end && !words.empty(); ++j) {
            words = user.narrow(words, lowered[j]);
            const std::uint32_t rank = user.rank_at(words);
            if (rank == 0) continue;
            Match& m = out.emplace_back();
            m.pattern = Pattern::Dictionary;
            m.i = i;
            m.j = j;
            m.dictionary = DictionaryName::UserInputs;
            m.rank = rank;
        }
    }
}

void reverse_dictionary_match(TextView password, const UserDictionary& user, std::vector<Match>& out) {
    const std::size_t first = out.size();
    const std::size_t n = password.size();
    const Text reversed(password.rbegin(), password.rend());
    dictionary_match(view(to_lower(view(reversed))), n, user, out);
    for (auto it = out.begin() + static_cast<std::ptrdiff_t>(first); it != out.end(); ++it) {
        const std::size_t i = n - 1 - it->j;
        it->j = n - 1 - it->i;
        it->i = i;
        it->reversed = true;
    }
}

// ---- l33t --------------------------------------------------------------------------------------

struct L33tEntry {
    char32_t letter;
    std::u32string_view subs;
};
constexpr L33tEntry kL33tTable[] = {
    {'a', U"4@"}, {'b', U"8"},  {'c', U"({[<"}, {'e', U"3"}, {'g', U"69"}, {'i', U"1!|"},
    {'l', U"1|7"}, {'o', U"0"}, {'s', U"$5"},   {'t', U"+7"}, {'x', U"%"},  {'z', U"2"},
};

constexpr std::u32string_view kL33tCharacters = U"4@8({[<3691!|70$5+%2";

// Position of each l33t character in kL33tCharacters.
constexpr std::array<std::uint8_t, 128> kL33tIndex = [] {
    std::array<std::uint8_t, 128> index{};
    for (std::size_t k = 0; k < kL33tCharacters.size(); ++k) index[kL33tCharacters[k]] = static_cast<std::uint8_t>(k);
    return index;
}();

// One way of reading the password's l33t characters: (l33t character, letter) pairs, each
// character at most once. There can be hundreds of these, so each is a few bytes: a pair is the
// character's place in kL33tCharacters and the letter's in kL33tTable.
class Substitution {
public:
    using Pair = std::pair<char32_t, char32_t>;
    using Key = std::array<std::uint64_t, 3>;

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Pair;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Pair;

        explicit Iterator(const std::uint8_t* at) noexcept : at_(at) {}
        Pair operator*() const noexcept { return decode(*at_); }
        Iterator& operator++() noexcept {
            ++at_;
            return *this;
        }
        Iterator operator++(int) noexcept { return Iterator(at_++); }
        bool operator==(const Iterator&) const noexcept = default;

    private:
        const std::uint8_t* at_;
    };

    Iterator begin() const noexcept { return Iterator(codes_.data()); }
    Iterator end() const noexcept { return Iterator(codes_.data() + size_); }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    Pair operator[](std::size_t k) const noexcept { return decode(codes_[k]); }
    // Pair k as places in kL33tCharacters and kL33tTable.
    std::pair<std::size_t, std::size_t> codes(std::size_t k) const noexcept {
        return {codes_[k] % kL33tCharacters.size(), codes_[k] / kL33tCharacters.size()};
    }

    // `l33t` is a place in kL33tCharacters, `letter` one in kL33tTable.
    void push_back(std::size_t l33t, std::size_t letter) noexcept {
        codes_[size_++] = static_cast<std::uint8_t>(letter * kL33tCharacters.size() + l33t);
        key_[l33t / 8u] |= std::uint64_t{letter + 1} << (8u * (l33t % 8u));
    }
    void erase(std::size_t k) noexcept {
        const std::size_t l33t = codes_[k] % kL33tCharacters.size();
        key_[l33t / 8u] &= ~(std::uint64_t{0xFF} << (8u * (l33t % 8u)));
        std::copy(codes_.begin() + static_cast<std::ptrdiff_t>(k + 1), codes_.begin() + static_cast<std::ptrdiff_t>(size_),
                  codes_.begin() + static_cast<std::ptrdiff_t>(k));
        --size_;
    }
    // Where the substitution reads the character at place `l33t`, or size() if it does not.
    std::size_t find(std::size_t l33t) const noexcept {
        if (((key_[l33t / 8u] >> (8u * (l33t % 8u))) & 0xFF) == 0) return size_;
        std::size_t k = 0;
        while (k < size_ && codes_[k] % kL33tCharacters.size() != l33t) ++k;
        return k;
    }
    // Equal for equal sets of pairs, whatever their order: the letter of each l33t character.
    const Key& key() const noexcept { return key_; }
    bool operator==(const Substitution& other) const noexcept {
        return size_ == other.size_ && std::equal(codes_.begin(), codes_.begin() + size_, other.codes_.begin());
    }

private:
    static Pair decode(std::uint8_t code) noexcept {
        return {kL33tCharacters[code % kL33tCharacters.size()], kL33tTable[code / kL33tCharacters.size()].letter};
    }

    std::array<std::uint8_t, kL33tCharacters.size()> codes_{};
    std::uint8_t size_ = 0;
    Key key_{};
};

// Every consistent assignment of the password's l33t characters to letters, in the reference's
// order (a character read as one letter in some, as another in others).
std::vector<Substitution> enumerate_l33t_subs(TextView password) {
    std::array<bool, kL33tCharacters.size()> present{};
    for (const char32_t c : password) {
        if (c < 0x80 && kL33tCharacters.find(c) != TextView::npos) present[kL33tIndex[c]] = true;
    }

    std::vector<Substitution> subs(1), next;
    std::vector<std::uint32_t> seen;  // open addressing over the keys of `subs`, by index + 1
    for (std::size_t letter = 0; letter < std::size(kL33tTable); ++letter) {
        next.clear();
        bool moved = false;  // a character read as an earlier letter is read as this one in some
        for (const char32_t c : kL33tTable[letter].subs) {
            const std::size_t l33t = kL33tIndex[c];
            if (!present[l33t]) continue;
            for (const Substitution& sub : subs) {
                const std::size_t dup = sub.find(l33t);
                if (dup == sub.size()) {
                    next.push_back(sub);
                    next.back().push_back(l33t, letter);
                } else {
                    next.push_back(sub);
                    next.push_back(sub);
                    next.back().erase(dup);
                    next.back().push_back(l33t, letter);
                    moved = true;
                }
            }
        }
        if (next.empty()) continue;  // none of this letter's characters in the password
        if (!moved) {
            // Each substitution gained one pair for a character it did not read, and no earlier
            // one reads anything as this letter: all differ.
            subs.swap(next);
            continue;
        }
        // Drop later duplicates (the same set of pairs in another order).
        std::size_t buckets = 16;
        while (buckets < 2 * next.size()) buckets *= 2;
        seen.assign(buckets, 0);
        subs.clear();
        for (const Substitution& sub : next) {
            const Substitution::Key& key = sub.key();
            std::uint64_t hash = (key[0] * 0x9E3779B97F4A7C15u) ^ (key[1] * 0xC2B2AE3D27D4EB4Fu) ^ (key[2] * 0x165667B19E3779F9u);
            hash ^= hash >> 29;
            std::size_t at = hash & (buckets - 1);
            bool duplicate = false;
            while (seen[at] != 0) {
                const Substitution::Key& other = subs[seen[at] - 1].key();
                if (other[0] == key[0] && other[1] == key[1] && other[2] == key[2]) {
                    duplicate = true;
                    break;
                }
                at = (at + 1) & (buckets - 1);
            }
            if (duplicate) continue;
            subs.push_back(sub);
            seen[at] = static_cast<std::uint32_t>(subs.size());
        }
    }
    return subs;
}

// The reference reads each substitution's dictionary words off its own copy of the password, one
// dictionary pass per substitution; substitutions multiply quickly (hundreds for a password of
// l33t characters), so that would be far too slow. The same result comes from one walk per start
// position: each l33t character of a word is read as itself or as one of its letters (the same
// way wherever it recurs), and a word found counts under the first substitution that reads its
// characters that way.
//
// The reference compares positions of the lower case with positions of the password, which only
// line up where lower-casing is one character for one. Where it is not (U+0130 lowers to two; a
// capital sigma's lower case depends on its neighbours, which a substitution can make letters),
// a word spans i..j of the lower case while its substitution pairs are those of the password's
// characters i..j, which need not be the characters the word was read from: a word then counts
// once for each way the first substitutions read those other characters.
class L33tWalk {
public:
    L33tWalk(TextView password, const std::vector<Substitution>& subs, const UserDictionary& user)
        : password_(password), lowered_(to_lower(password)), subs_(subs), user_(user),
          words_((subs.size() + 63) / 64) {
        // Where each character of the lower case comes from. U+0130 is the only character whose
        // lower case is longer than one; should the tables ever hold another, lower each alone.
        origin_.reserve(lowered_.size());
        for (std::size_t q = 0; q < password.size(); ++q) {
            origin_.push_back(q);
            if (password[q] == U'\u0130') origin_.push_back(q);
        }
        if (origin_.size() != lowered_.size()) {
            origin_.clear();
            for (std::size_t q = 0; q < password.size(); ++q) {
                const std::size_t length = password[q] < 0x80 ? 1 : to_lower(password.substr(q, 1)).size();
                origin_.insert(origin_.end(), length, q);
            }
        }
        aligned_ = lowered_.size() == password.size() && password.find(kCapitalSigma) == TextView::npos;
        end_ = std::min(password.size(), lowered_.size());

        slot_.fill(-1);
        // Each l33t character of the password is read as each of its letters by some substitution.
        // reading_of[l33t][letter]: how a slot reads that letter (1 + its place in letters_).
        std::array<std::array<std::uint8_t, std::size(kL33tTable)>, kL33tCharacters.size()> reading_of{};
        for (std::size_t l33t = 0; l33t < kL33tCharacters.size(); ++l33t) {
            const char32_t c = kL33tCharacters[l33t];
            if (password.find(c) == TextView::npos) continue;
            slot_[c] = static_cast<int>(chars_.size());
            chars_.push_back(c);
            auto& letters = letters_.emplace_back();
            for (std::size_t letter = 0; letter < std::size(kL33tTable); ++letter) {
                if (kL33tTable[letter].subs.find(c) == TextView::npos) continue;
                letters.push_back(kL33tTable[letter].letter);
                reading_of[l33t][letter] = static_cast<std::uint8_t>(letters.size());
            }
        }
        // The rows of bits_ for slot s: row_[s] + reading, each of words_ words holding the
        // substitutions that read the character that way (reading 0 keeps the character,
        // reading r > 0 is letters_[s][r - 1]).
        row_.resize(chars_.size());
        std::size_t rows = 0;
        for (std::size_t c = 0; c < chars_.size(); ++c) {
            row_[c] = rows;
            rows += letters_[c].size() + 1;
        }
        bits_.assign(rows * words_, 0);
        for (std::size_t s = 0; s < subs.size(); ++s) {
            const std::uint64_t bit = std::uint64_t{1} << (s % 64);
            for (std::size_t k = 0; k < subs[s].size(); ++k) {
                const auto [l33t, letter] = subs[s].codes(k);
                const auto slot = static_cast<std::size_t>(slot_[kL33tCharacters[l33t]]);
                bits_[(row_[slot] + reading_of[l33t][letter]) * words_ + s / 64] |= bit;
            }
        }
        // Reading 0: every substitution that reads the character as none of its letters.
        for (std::size_t c = 0; c < chars_.size(); ++c) {
            for (std::size_t w = 0; w < words_; ++w) {
                const std::size_t in_word = std::min<std::size_t>(64, subs.size() - w * 64);
                std::uint64_t any = 0;
                for (std::size_t r = 1; r <= letters_[c].size(); ++r) any |= bits_[(row_[c] + r) * words_ + w];
                const std::uint64_t all = in_word == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << in_word) - 1;
                bits_[row_[c] * words_ + w] = all & ~any;
            }
        }
        reading_.assign(chars_.size(), kUnread);
        if (!aligned_) {
            // The neighbours that decide each capital sigma's lower case: the nearest characters
            // on either side that case-ignorable ones do not hide.
            sigma_context_.assign(password.size(), {kNone, kNone});
            for (std::size_t q = 0; q < password.size(); ++q) {
                if (password[q] != kCapitalSigma) continue;
                std::size_t b = q;
                while (b > 0 && is_case_ignorable(password[b - 1])) --b;
                std::size_t a = q + 1;
                while (a < password.size() && is_case_ignorable(password[a])) ++a;
                sigma_context_[q] = {b > 0 ? b - 1 : kNone, a < password.size() ? a : kNone};
            }
            path_.resize(end_);
            consistent_.resize(words_);
        }
    }

    void run(std::vector<Match>& out) {
        for (start_ = 0; start_ < end_; ++start_) {
            walk(start_, 0);
            user_walk(start_, user_.all());
        }
        std::sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) {
            return std::tie(a.i, a.j, a.sub, a.dictionary) < std::tie(b.i, b.j, b.sub, b.dictionary);
        });
        out.reserve(out.size() + found_.size());
        std::size_t span_start = out.size();  // the first match over the current span
        for (Found& f : found_) {
            if (span_start < out.size() && (out[span_start].i != f.i || out[span_start].j != f.j)) {
                span_start = out.size();
            }
            if (!aligned_) {
                // A sigma read the same way under different readings of its neighbours finds the
                // same word again; the first find is the one that counts.
                const bool again = std::any_of(out.begin() + static_cast<std::ptrdiff_t>(span_start), out.end(),
                                               [&](const Match& m) {
                                                   return m.dictionary == f.dictionary && m.rank == f.rank &&
                                                          std::equal(m.sub.begin(), m.sub.end(), f.pairs.begin(),
                                                                     f.pairs.end());
                                               });
                if (again) continue;
            }
            Match& m = out.emplace_back();
            m.pattern = Pattern::Dictionary;
            m.i = f.i;
            m.j = f.j;
            m.dictionary = f.dictionary;
            m.rank = f.rank;
            m.l33t = true;
            m.sub.assign(f.pairs.begin(), f.pairs.end());
        }
    }

private:
    static constexpr std::size_t kUnread = static_cast<std::size_t>(-1);
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    static constexpr char32_t kCapitalSigma = U'\u03A3';

    struct Found {
        std::size_t i, j, sub;
        DictionaryName dictionary;
        std::uint32_t rank;
        Substitution pairs;
    };

    int slot_of(char32_t c) const noexcept { return c < 0x80 ? slot_[c] : -1; }

    // Calls each(r) for every reading r of the slot the current walk allows, fixing it meanwhile.
    template <class Each>
    void with_reading(std::size_t s, Each&& each) {
        const std::size_t fixed = reading_[s];
        if (fixed != kUnread) {
            each(fixed);
            return;
        }
        for (std::size_t r = 0; r <= letters_[s].size(); ++r) {
            reading_[s] = r;
            read_.push_back(s);
            letter_count_ += r != 0;
            each(r);
            reading_[s] = kUnread;
            read_.pop_back();
            letter_count_ -= r != 0;
        }
    }

    // The characters position p of the lower case can be read as, in reading order.
    template <class Each>
    void readings_at(std::size_t p, Each&& each) {
        const int slot = slot_of(password_[origin_[p]]);
        if (slot < 0) {
            each(lowered_[p]);
            return;
        }
        const auto s = static_cast<std::size_t>(slot);
        with_reading(s, [&](std::size_t r) { each(r == 0 ? lowered_[p] : letters_[s][r - 1]); });
    }

    // Whether the character at q is a cased letter under the current walk's readings.
    template <class Each>
    void cased_at(std::size_t q, Each&& each) {
        if (q == kNone) {
            each(false);
            return;
        }
        const int slot = slot_of(password_[q]);
        if (slot < 0) {
            each(is_cased(password_[q]));
            return;
        }
        with_reading(static_cast<std::size_t>(slot), [&](std::size_t r) { each(r != 0); });
    }

    // The lower case of the capital sigma at q: final where a cased letter precedes it and none
    // follows.
    template <class Each>
    void sigma_at(std::size_t q, Each&& each) {
        const auto [before, after] = sigma_context_[q];
        cased_at(before, [&, after = after](bool cased_before) {  // clang 14 cannot capture bindings
            cased_at(after, [&](bool cased_after) { each(cased_before && !cased_after ? U'\u03C2' : U'\u03C3'); });
        });
    }

    void walk(std::size_t p, std::uint32_t node) {
        if (p >= end_) return;
        const WordTrie& trie = tables().words;
        readings_at(p, [&](char32_t c) {
            const std::size_t depth = p - start_;
            const std::uint32_t next = depth == 0   ? trie.first(c)
                                       : depth == 1 ? trie.second(first_char_, c)
                                                    : trie.next(node, c);
            if (next == 0) return;
            if (depth == 0) first_char_ = c;
            if (!aligned_) path_[depth] = c;
            if (const Ranks* ranks = trie.ranks(next)) {
                const TextView word = aligned_ ? TextView{} : TextView(path_.data(), depth + 1);
                for (std::size_t d = 0; d < kBuiltinDictionaries; ++d) {
                    if ((*ranks)[d] != 0) found(p, static_cast<DictionaryName>(d), (*ranks)[d], word);
                }
            }
            walk(p + 1, next);
            if (depth == 0) first_char_ = 0;
        });
    }

    // The same walk through the caller's words.
    void user_walk(std::size_t p, UserDictionary::Range words) {
        if (p >= end_) return;
        auto next = [&](char32_t c) {
            const UserDictionary::Range narrowed = user_.narrow(words, c);
            if (narrowed.empty()) return;
            if (const std::uint32_t rank = user_.rank_at(narrowed)) {
                found(p, DictionaryName::UserInputs, rank, user_.word_at(narrowed));
            }
            user_walk(p + 1, narrowed);
        };
        if (!aligned_ && password_[origin_[p]] == kCapitalSigma) {
            // Read the way its neighbours decide, where a word goes on with a small sigma.
            if (!user_.narrow(words, U'\u03C2').empty() || !user_.narrow(words, U'\u03C3').empty()) {
                sigma_at(origin_[p], next);
            }
            return;
        }
        readings_at(p, next);
    }

    // The word lowered[start_..j] (`word`; only needed where the text is not aligned) is in a list.
    void found(std::size_t j, DictionaryName dictionary, std::uint32_t rank, TextView word) {
        if (j == start_) return;  // one character
        if (aligned_) {
            if (letter_count_ == 0) return;  // nothing substituted
            const std::size_t sub = first_consistent(read_.size());
            if (sub == subs_.size()) return;
            Substitution pairs;
            for (std::size_t k = 0; k < subs_[sub].size(); ++k) {
                const auto [l33t, letter] = subs_[sub].codes(k);
                if (reading_[static_cast<std::size_t>(slot_[kL33tCharacters[l33t]])] != kUnread) pairs.push_back(l33t, letter);
            }
            found_.push_back({start_, j, sub, dictionary, rank, pairs});
            return;
        }
        const TextView token = password_.substr(start_, j - start_ + 1);
        // The reference keeps a word only where the password's characters i..j do not lower to it
        // (lower-cased alone, as the reference does).
        if (token.find(U'\u0130') == TextView::npos && lowers_to(token, word)) return;
        // The consistent substitutions, then split by how they read the token's other l33t
        // characters, since those show in the pairs.
        std::fill(consistent_.begin(), consistent_.end(), ~std::uint64_t{0});
        for (const std::size_t s : read_) {
            const std::uint64_t* bits = reading_bits(s, reading_[s]);
            for (std::size_t w = 0; w < words_; ++w) consistent_[w] &= bits[w];
        }
        std::array<bool, kL33tCharacters.size()> in_token{};
        std::vector<std::size_t> others;
        for (const char32_t c : token) {
            const int slot = slot_of(c);
            if (slot < 0) continue;
            in_token[kL33tIndex[c]] = true;
            const auto s = static_cast<std::size_t>(slot);
            if (reading_[s] == kUnread && std::find(others.begin(), others.end(), s) == others.end()) others.push_back(s);
        }
        split(others, 0, consistent_, [&](std::size_t sub) {
            Substitution pairs;
            for (std::size_t k = 0; k < subs_[sub].size(); ++k) {
                const auto [l33t, letter] = subs_[sub].codes(k);
                if (in_token[l33t]) pairs.push_back(l33t, letter);
            }
            found_.push_back({start_, j, sub, dictionary, rank, pairs});
        });
    }

    // Calls each(first substitution) for every way of reading others[k..] among `subs`.
    template <class Each>
    void split(const std::vector<std::size_t>& others, std::size_t k, const std::vector<std::uint64_t>& subs,
               Each&& each) {
        if (k == others.size()) {
            for (std::size_t w = 0; w < words_; ++w) {
                if (subs[w] != 0) {
                    each(w * 64 + static_cast<std::size_t>(__builtin_ctzll(subs[w])));
                    return;
                }
            }
            return;
        }
        const std::size_t slot = others[k];
        std::vector<std::uint64_t> narrowed(words_);
        for (std::size_t r = 0; r <= letters_[slot].size(); ++r) {
            const std::uint64_t* reading = reading_bits(slot, r);
            bool any = false;
            for (std::size_t w = 0; w < words_; ++w) any |= (narrowed[w] = subs[w] & reading[w]) != 0;
            if (any) split(others, k + 1, narrowed, each);
        }
    }

    // The first substitution that reads the first `count` slots read so far as this walk does.
    std::size_t first_consistent(std::size_t count) const noexcept {
        for (std::size_t w = 0; w < words_; ++w) {
            std::uint64_t all = ~std::uint64_t{0};
            for (std::size_t k = 0; k < count; ++k) all &= reading_bits(read_[k], reading_[read_[k]])[w];
            if (all != 0) return w * 64 + static_cast<std::size_t>(__builtin_ctzll(all));
        }
        return subs_.size();
    }

    const std::uint64_t* reading_bits(std::size_t slot, std::size_t reading) const noexcept {
        return bits_.data() + (row_[slot] + reading) * words_;
    }

    TextView password_;
    Text lowered_;
    const std::vector<Substitution>& subs_;
    const UserDictionary& user_;
    std::size_t words_;
    std::vector<std::size_t> origin_;  // per position of lowered_: the password's character
    bool aligned_ = true;
    std::size_t end_ = 0;  // words lie within the first password.size() characters of lowered_
    std::array<int, 128> slot_{};
    std::vector<char32_t> chars_;
    std::vector<std::vector<char32_t>> letters_;
    std::vector<std::size_t> row_;
    std::vector<std::uint64_t> bits_;
    std::vector<std::size_t> reading_;  // per slot: how the current walk reads it, or kUnread
    std::vector<std::size_t> read_;     // slots read so far by the current walk
    std::size_t letter_count_ = 0;      // of those, read as a letter
    std::size_t start_ = 0;
    char32_t first_char_ = 0;
    std::vector<std::pair<std::size_t, std::size_t>> sigma_context_;  // per capital sigma
    std::vector<char32_t> path_;                                      // the word walked so far
    std::vector<std::uint64_t> consistent_;
    std::vector<Found> found_;
};

void l33t_match(TextView password, const UserDictionary& user, std::vector<Match>& out) {
    const std::vector<Substitution> subs = enumerate_l33t_subs(password);
    if (subs.front().empty()) return;  // no l33t characters
    L33tWalk(password, subs, user).run(out);
}

// ---- keyboard walks ----------------------------------------------------------------------------

bool is_shifted(char32_t c) {
    static const std::array<bool, 128> shifted = [] {
        std::array<bool, 128> table{};
        for (const char k : std::string_view("~!@#$%^&*()_+QWERTYUIOP{}|ASDFGHJKL:\"ZXCVBNM<>?")) {
            table[static_cast<unsigned char>(k)] = true;
        }
        return table;
    }();
    return c < 0x80 && shifted[c];
}

void spatial_match_helper(TextView password, std::size_t graph_index, std::vector<Match>& out) {
    const KeyGraph& graph = tables().graphs[graph_index];
    const std::size_t n = password.size();
    std::size_t i = 0;
    while (i + 1 < n) {
        std::size_t j = i + 1;
        int last_direction = -2;
        int turns = 0;
        int shifted_count = graph.keyboard && is_shifted(password[i]) ? 1 : 0;
        for (;;) {
            const char32_t prev = password[j - 1];
            const data::GraphKey* key = prev < 0x80 ? graph.keys[prev] : nullptr;
            bool found = false;
            if (j < n && key != nullptr) {
                const char32_t cur = password[j];
                for (std::size_t direction = 0; direction < graph.directions; ++direction) {
                    const char* adjacent = key->adjacent[direction];
                    if (adjacent == nullptr || cur >= 0x80) continue;
                    const std::string_view cells(adjacent);
                    const std::size_t at = cells.find(static_cast<char>(cur));
                    if (at == std::string_view::npos) continue;
                    found = true;
                    // Position 1 of a cell is the shifted character: '@' in "2@".
                    if (at == 1) ++shifted_count;
                    if (last_direction != static_cast<int>(direction)) {
                        // Every walk starts with a turn.
                        ++turns;
                        last_direction = static_cast<int>(direction);
                    }
                    break;
                }
            }
            if (found) {
                ++j;
                continue;
            }
            if (j - i > 2) {  // walks of one or two keys do not count
                Match& m = out.emplace_back();
                m.pattern = Pattern::Spatial;
                m.i = i;
                m.j = j - 1;
                m.graph = graph_index;
                m.turns = turns;
                m.shifted_count = shifted_count;
            }
            i = j;
            break;
        }
    }
}

void spatial_match(TextView password, std::vector<Match>& out) {
    for (std::size_t g = 0; g < data::kGraphCount; ++g) spatial_match_helper(password, g, out);
}

// ---- repeats -----------------------------------------------------------------------------------

// Whether text[s..s+unit) is followed at once by a copy of itself; the unit may not hold a line
// feed (the reference finds repeats with a regular expression whose '.' excludes it).
bool repeats_at(TextView text, std::size_t s, std::size_t unit) {
    if (s + 2 * unit > text.size()) return false;
    for (std::size_t k = 0; k < unit; ++k) {
        if (text[s + k] == '\n' || text[s + k] != text[s + unit + k]) return false;
    }
    return true;
}

std::size_t copies_at(TextView text, std::size_t s, std::size_t unit) {
    std::size_t count = 1;
    while (s + (count + 1) * unit <= text.size() &&
           text.substr(s + count * unit, unit) == text.substr(s, unit)) {
        ++count;
    }
    return count;
}

void repeat_match(TextView password, const UserDictionary& user, std::vector<Match>& out) {
    const std::size_t n = password.size();
    std::size_t last_index = 0;
    while (last_index < n) {
        // The leftmost start of a repeat, with its shortest (lazy) and longest (greedy) unit.
        std::size_t s = last_index, lazy = 0;
        for (; s < n && lazy == 0; ++s) {
            for (std::size_t unit = 1; 2 * unit <= n - s; ++unit) {
                if (repeats_at(password, s, unit)) {
                    lazy = unit;
                    break;
                }
            }
        }
        if (lazy == 0) break;
        --s;
        std::size_t greedy = lazy;
        for (std::size_t unit = (n - s) / 2; unit > lazy; --unit) {
            if (repeats_at(password, s, unit)) {
                greedy = unit;
                break;
            }
        }
        const std::size_t lazy_length = lazy * copies_at(password, s, lazy);
        const std::size_t greedy_length = greedy * copies_at(password, s, greedy);

        std::size_t length = lazy_length, base = lazy;
        if (greedy_length > lazy_length) {
            // 'aabaab': the greedy unit 'aab' beats the lazy 'a'. The greedy repeat may itself be
            // a repeat of a shorter unit ('aab' x 4 over 'aabaab' x 2): take the shortest unit
            // that tiles it.
            length = greedy_length;
            for (base = 1; base < length; ++base) {
                if (length % base != 0) continue;
                bool tiles = true;
                for (std::size_t k = base; tiles && k < length; ++k) tiles = password[s + k] == password[s + k - base];
                if (tiles) break;
            }
        }

        const Text base_token(password.begin() + static_cast<std::ptrdiff_t>(s),
                              password.begin() + static_cast<std::ptrdiff_t>(s + base));
        std::vector<Match> base_matches = omnimatch(view(base_token), user);
        const Guessed base_analysis = most_guessable_match_sequence(view(base_token), base_matches);

        Match& m = out.emplace_back();
        m.pattern = Pattern::Repeat;
        m.i = s;
        m.j = s + length - 1;
        m.base_length = base;
        m.base_guesses = base_analysis.guesses;
        m.repeat_count = static_cast<double>(length) / static_cast<double>(base);
        last_index = m.j + 1;
    }
}

// ---- sequences ---------------------------------------------------------------------------------

constexpr long kMaxDelta = 5;

void sequence_match(TextView password, std::vector<Match>& out) {
    const std::size_t n = password.size();
    if (n == 1) return;
    auto add = [&](std::size_t i, std::size_t j, long delta) {
        if (!(j - i > 1 || std::abs(delta) == 1)) return;
        if (!(std::abs(delta) > 0 && std::abs(delta) <= kMaxDelta)) return;
        Match& m = out.emplace_back();
        m.pattern = Pattern::Sequence;
        m.i = i;
        m.j = j;
        m.ascending = delta > 0;
    };
    std::size_t i = 0;
    std::optional<long> last_delta;
    for (std::size_t k = 1; k < n; ++k) {
        const long delta = static_cast<long>(password[k]) - static_cast<long>(password[k - 1]);
        if (!last_delta) last_delta = delta;
        if (delta == *last_delta) continue;
        const std::size_t j = k - 1;
        add(i, j, *last_delta);
        i = j;
        last_delta = delta;
    }
    if (last_delta) add(i, n - 1, *last_delta);
}

// ---- recent years ------------------------------------------------------------------------------

// 19\d\d | 200\d | 201\d, left to right without overlaps.
void regex_match(TextView password, std::vector<Match>& out) {
    const std::size_t n = password.size();
    for (std::size_t p = 0; p + 4 <= n;) {
        const TextView t = password.substr(p, 4);
        const bool year = (t[0] == '1' && t[1] == '9' && is_decimal(t[2]) && is_decimal(t[3])) ||
                          (t[0] == '2' && t[1] == '0' && (t[2] == '0' || t[2] == '1') && is_decimal(t[3]));
        if (!year) {
            ++p;
            continue;
        }
        Match& m = out.emplace_back();
        m.pattern = Pattern::Regex;
        m.i = p;
        m.j = p + 3;
        m.year = decimal_number(t);
        p += 4;
    }
}

// ---- dates -------------------------------------------------------------------------------------

constexpr int kDateMinYear = 1000;
constexpr int kDateMaxYear = 2050;

struct Dmy {
    int year, month, day;
};

std::optional<std::pair<int, int>> map_ints_to_dm(int a, int b) {
    for (const auto& [d, m] : {std::pair{a, b}, std::pair{b, a}}) {
        if (d >= 1 && d <= 31 && m >= 1 && m <= 12) return std::pair{d, m};
    }
    return std::nullopt;
}

int two_to_four_digit_year(int year) {
    if (year > 99) return year;
    if (year > 50) return year + 1900;  // 87 -> 1987
    return year + 2000;                 // 15 -> 2015
}

// Reads three integers as a day, month and year, or refuses them.
std::optional<Dmy> map_ints_to_dmy(const std::array<int, 3>& ints) {
    if (ints[1] > 31 || ints[1] <= 0) return std::nullopt;
    int over_12 = 0, over_31 = 0, under_1 = 0;
    for (const int v : ints) {
        if ((v > 99 && v < kDateMinYear) || v > kDateMaxYear) return std::nullopt;
        over_31 += v > 31;
        over_12 += v > 12;
        under_1 += v <= 0;
    }
    if (over_31 >= 2 || over_12 == 3 || under_1 >= 2) return std::nullopt;

    const std::pair<int, std::pair<int, int>> splits[] = {{ints[2], {ints[0], ints[1]}},
                                                          {ints[0], {ints[1], ints[2]}}};
    // A four-digit year first; with one, the other two must be a day and a month.
    for (const auto& [y, rest] : splits) {
        if (y >= kDateMinYear && y <= kDateMaxYear) {
            const auto dm = map_ints_to_dm(rest.first, rest.second);
            if (!dm) return std::nullopt;
            return Dmy{y, dm->second, dm->first};
        }
    }
    for (const auto& [y, rest] : splits) {
        if (const auto dm = map_ints_to_dm(rest.first, rest.second)) {
            return Dmy{two_to_four_digit_year(y), dm->second, dm->first};
        }
    }
    return std::nullopt;
}

bool all_decimal(TextView t) {
    return std::all_of(t.begin(), t.end(), [](char32_t c) { return is_decimal(c); });
}

bool is_date_separator(char32_t c) { return is_space(c) || c == '/' || c == '\\' || c == '_' || c == '.' || c == '-'; }

void date_match(TextView password, std::vector<Match>& out) {
    struct Found {
        std::size_t i, j;
        Dmy dmy;
        bool separator;
    };
    std::vector<Found> found;
    const std::size_t n = password.size();

    // Without separators: 4 ('1191') to 8 ('11111991') digits, split in every way the length allows.
    static const std::map<std::size_t, std::vector<std::pair<std::size_t, std::size_t>>> splits = {
        {4, {{1, 2}, {2, 3}}},
        {5, {{1, 3}, {2, 3}}},
        {6, {{1, 2}, {2, 4}, {4, 5}}},
        {7, {{1, 3}, {2, 3}, {4, 5}, {4, 6}}},
        {8, {{2, 4}, {4, 6}}},
    };
    for (std::size_t i = 0; i + 3 < n; ++i) {
        std::size_t digits = 0;  // how many of the (up to 8) characters from i are digits in a row
        while (digits < 8 && i + digits < n && is_decimal(password[i + digits])) ++digits;
        for (std::size_t j = i + 3; j < i + digits; ++j) {
            const TextView token = password.substr(i, j - i + 1);
            std::optional<Dmy> best;
            for (const auto& [k, l] : splits.at(token.size())) {
                const auto dmy = map_ints_to_dmy({decimal_number(token.substr(0, k)),
                                                  decimal_number(token.substr(k, l - k)),
                                                  decimal_number(token.substr(l))});
                // Prefer the reading whose year is closest to the reference year: '111504' is
                // 11-15-04 rather than 1-1-1504.
                if (dmy && (!best || std::abs(dmy->year - kReferenceYear) < std::abs(best->year - kReferenceYear))) {
                    best = dmy;
                }
            }
            if (best) found.push_back({i, j, *best, false});
        }
    }

    // With separators: 6 ('1/1/91') to 10 ('11/11/1991') characters, the same separator twice.
    for (std::size_t i = 0; i + 5 < n; ++i) {
        for (std::size_t j = i + 5; j < i + 10 && j < n; ++j) {
            const TextView token = password.substr(i, j - i + 1);
            // (\d{1,4}) sep (\d{1,2}) sep (\d{1,4}), the separator being the first non-digit.
            std::size_t a = 0;
            while (a < token.size() && is_decimal(token[a])) ++a;
            if (a < 1 || a > 4 || a >= token.size() || !is_date_separator(token[a])) continue;
            const char32_t separator = token[a];
            std::size_t b = a + 1;
            while (b < token.size() && is_decimal(token[b])) ++b;
            if (b - a - 1 < 1 || b - a - 1 > 2 || b >= token.size() || token[b] != separator) continue;
            const TextView last = token.substr(b + 1);
            if (last.size() < 1 || last.size() > 4 || !all_decimal(last)) continue;
            const auto dmy = map_ints_to_dmy({decimal_number(token.substr(0, a)),
                                              decimal_number(token.substr(a + 1, b - a - 1)), decimal_number(last)});
            if (dmy) found.push_back({i, j, *dmy, true});
        }
    }

    // Drop dates inside other dates: '2015_06_04' also holds '15_06_04', '5_06_04' and more. No
    // two dates share a span (one kind has separators, the other none), so a date is inside
    // another where one starting at or before it reaches further, or as far from an earlier start.
    std::vector<std::size_t> reach_from(n + 1, 0);  // per start i: 1 + the furthest end of a date there
    for (const Found& f : found) reach_from[f.i] = std::max(reach_from[f.i], f.j + 1);
    std::vector<std::size_t> reach_before(n + 1, 0);  // the same over the starts before i
    for (std::size_t i = 1; i <= n; ++i) reach_before[i] = std::max(reach_before[i - 1], reach_from[i - 1]);
    for (std::size_t k = 0; k < found.size(); ++k) {
        const bool inside = reach_before[found[k].i] >= found[k].j + 1 || reach_from[found[k].i] > found[k].j + 1;
        if (inside) continue;
        Match& m = out.emplace_back();
        m.pattern = Pattern::Date;
        m.i = found[k].i;
        m.j = found[k].j;
        m.year = found[k].dmy.year;
        m.has_separator = found[k].separator;
    }
}

}  // namespace

std::vector<Match> omnimatch(TextView password, const UserDictionary& user) {
    std::vector<Match> matches;
    dictionary_match(view(to_lower(password)), password.size(), user, matches);
    reverse_dictionary_match(password, user, matches);
    l33t_match(password, user, matches);
    spatial_match(password, matches);
    repeat_match(password, user, matches);
    sequence_match(password, matches);
    regex_match(password, matches);
    date_match(password, matches);
    return matches;
}

}  // namespace qf::strength::detail
