#include "crypto/strength/matching.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "crypto/strength/scoring.hpp"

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
        for (const UserDictionary::Word& w : user.words()) {
            if (i + w.text.size() > end || lowered.substr(i, w.text.size()) != view(w.text)) continue;
            Match& m = out.emplace_back();
            m.pattern = Pattern::Dictionary;
            m.i = i;
            m.j = i + w.text.size() - 1;
            m.dictionary = DictionaryName::UserInputs;
            m.rank = w.rank;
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
// character at most once. Fixed capacity, as there can be hundreds of these.
class Substitution {
public:
    using Pair = std::pair<char32_t, char32_t>;
    using Key = std::array<std::uint64_t, 3>;
    const Pair* begin() const noexcept { return pairs_.data(); }
    const Pair* end() const noexcept { return pairs_.data() + size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    const Pair& operator[](std::size_t k) const noexcept { return pairs_[k]; }
    void push_back(Pair pair) noexcept {
        pairs_[size_++] = pair;
        key_bits(pair.first) |= std::uint64_t{pair.second} << shift(pair.first);
    }
    void erase(const Pair* at) noexcept {
        key_bits(at->first) &= ~(std::uint64_t{0xFF} << shift(at->first));
        std::copy(at + 1, end(), pairs_.begin() + (at - begin()));
        --size_;
    }
    // Equal for equal sets of pairs, whatever their order: the letter of each l33t character.
    const Key& key() const noexcept { return key_; }

private:
    std::uint64_t& key_bits(char32_t l33t) noexcept { return key_[kL33tIndex[l33t] / 8u]; }
    static unsigned shift(char32_t l33t) noexcept { return 8u * (kL33tIndex[l33t] % 8u); }

    std::array<Pair, kL33tCharacters.size()> pairs_{};
    std::size_t size_ = 0;
    Key key_{};
};

// Every consistent assignment of the password's l33t characters to letters, in the reference's
// order (a character read as one letter in some, as another in others).
std::vector<Substitution> enumerate_l33t_subs(TextView password) {
    std::vector<L33tEntry> relevant;
    std::vector<std::u32string> kept;
    kept.reserve(std::size(kL33tTable));
    for (const L33tEntry& entry : kL33tTable) {
        std::u32string present;
        for (const char32_t c : entry.subs) {
            if (password.find(c) != TextView::npos) present.push_back(c);
        }
        if (!present.empty()) {
            kept.push_back(std::move(present));
            relevant.push_back({entry.letter, kept.back()});
        }
    }

    std::vector<Substitution> subs(1);
    for (const L33tEntry& entry : relevant) {
        std::vector<Substitution> next;
        for (const char32_t l33t : entry.subs) {
            for (const Substitution& sub : subs) {
                const auto* dup = std::find_if(sub.begin(), sub.end(), [&](const auto& p) { return p.first == l33t; });
                if (dup == sub.end()) {
                    Substitution extended = sub;
                    extended.push_back({l33t, entry.letter});
                    next.push_back(extended);
                } else {
                    Substitution alternative = sub;
                    alternative.erase(alternative.begin() + (dup - sub.begin()));
                    alternative.push_back({l33t, entry.letter});
                    next.push_back(sub);
                    next.push_back(alternative);
                }
            }
        }
        // Drop later duplicates (the same set of pairs in another order).
        subs.clear();
        std::set<Substitution::Key> seen;
        for (const Substitution& sub : next) {
            if (seen.insert(sub.key()).second) subs.push_back(sub);
        }
    }
    return subs;
}

// The reference's way: a dictionary pass over the password under each substitution. Needed where
// lower-casing is not one character for one (U+0130 grows, a final sigma depends on its
// neighbours), since the reference then compares misaligned texts.
void l33t_match_each(TextView password, const std::vector<Substitution>& subs, const UserDictionary& user,
                     std::vector<Match>& out) {
    const std::size_t n = password.size();
    std::vector<Match> found;
    // Matches kept so far by (i, j, list, rank), to drop repeated finds.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> kept;
    for (const Substitution& sub : subs) {
        std::array<char32_t, 128> letter_for{};  // l33t characters are ASCII
        for (const auto& [l33t, letter] : sub) letter_for[l33t] = letter;
        Text subbed(password.begin(), password.end());
        for (char32_t& c : subbed) {
            if (c < 0x80 && letter_for[c] != 0) c = letter_for[c];
        }
        const Text lowered = to_lower(view(subbed));
        found.clear();
        dictionary_match(view(lowered), n, user, found);
        for (Match& m : found) {
            const TextView token = password.substr(m.i, m.length());
            if (token.size() <= 1) continue;
            const TextView word = view(lowered).substr(m.i, std::min(m.length(), lowered.size() - m.i));
            if (lowers_to(token, word)) continue;  // no substitution in this word
            m.l33t = true;
            for (const auto& pair : sub) {
                if (token.find(pair.first) != TextView::npos) m.sub.push_back(pair);
            }
            // The same word may be found through several substitutions that agree on its
            // characters; the first find is the one that counts (the later ones guess the same).
            const std::uint64_t key = ((static_cast<std::uint64_t>(m.i) * 1024 + m.j) * 16 +
                                       static_cast<std::uint64_t>(m.dictionary)) << 32 | m.rank;
            std::vector<std::size_t>& same = kept[key];
            if (std::any_of(same.begin(), same.end(), [&](std::size_t k) { return out[k].sub == m.sub; })) continue;
            same.push_back(out.size());
            out.push_back(std::move(m));
        }
    }
}

// The same result in one walk per start position, for text that lower-cases character by
// character: each l33t character of a word is read as itself or as one of its letters (the same
// way wherever it recurs in the word), and a word found counts under the first substitution
// that reads its characters that way. Substitutions multiply quickly (hundreds for a password
// of l33t characters), so one dictionary pass per substitution would be far too slow.
class L33tWalk {
public:
    L33tWalk(TextView password, TextView lowered, const std::vector<Substitution>& subs, const UserDictionary& user)
        : password_(password), lowered_(lowered), subs_(subs), user_(user), words_((subs.size() + 63) / 64) {
        slot_.fill(-1);
        for (const Substitution& sub : subs) {
            for (const auto& [l33t, letter] : sub) {
                if (slot_[l33t] < 0) {
                    slot_[l33t] = static_cast<int>(chars_.size());
                    chars_.push_back(l33t);
                    letters_.emplace_back();
                }
                auto& letters = letters_[static_cast<std::size_t>(slot_[l33t])];
                if (std::find(letters.begin(), letters.end(), letter) == letters.end()) letters.push_back(letter);
            }
        }
        // readings_[slot][reading]: the substitutions that read the character that way (reading 0
        // keeps the character, reading r > 0 is letters_[slot][r - 1]).
        readings_.resize(chars_.size());
        for (std::size_t c = 0; c < chars_.size(); ++c) {
            readings_[c].assign(letters_[c].size() + 1, std::vector<std::uint64_t>(words_));
        }
        std::vector<std::size_t> reading(chars_.size());
        for (std::size_t s = 0; s < subs.size(); ++s) {
            std::fill(reading.begin(), reading.end(), 0);
            for (const auto& [l33t, letter] : subs[s]) {
                const auto& letters = letters_[static_cast<std::size_t>(slot_[l33t])];
                reading[static_cast<std::size_t>(slot_[l33t])] =
                    1 + static_cast<std::size_t>(std::find(letters.begin(), letters.end(), letter) - letters.begin());
            }
            for (std::size_t c = 0; c < chars_.size(); ++c) {
                readings_[c][reading[c]][s / 64] |= std::uint64_t{1} << (s % 64);
            }
        }
        reading_.assign(chars_.size(), kUnread);
    }

    void run(std::vector<Match>& out) {
        for (start_ = 0; start_ < password_.size(); ++start_) {
            walk(start_, 0);
            for (const UserDictionary::Word& w : user_.words()) user_word(w);
        }
        std::sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) {
            return std::tie(a.i, a.j, a.sub, a.dictionary) < std::tie(b.i, b.j, b.sub, b.dictionary);
        });
        for (Found& f : found_) {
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

    struct Found {
        std::size_t i, j, sub;
        DictionaryName dictionary;
        std::uint32_t rank;
        Substitution pairs;
    };

    // The characters a position can be read as, in reading order.
    template <class Each>
    void readings_at(std::size_t p, Each&& each) {
        const char32_t c = password_[p];
        const int slot = c < 0x80 ? slot_[c] : -1;
        if (slot < 0) {
            each(lowered_[p]);
            return;
        }
        const auto s = static_cast<std::size_t>(slot);
        const std::size_t fixed = reading_[s];
        for (std::size_t r = 0; r <= letters_[s].size(); ++r) {
            if (fixed != kUnread && fixed != r) continue;
            if (fixed == kUnread) {
                reading_[s] = r;
                read_.push_back(s);
                letter_count_ += r != 0;
            }
            each(r == 0 ? lowered_[p] : letters_[s][r - 1]);
            if (fixed == kUnread) {
                reading_[s] = kUnread;
                read_.pop_back();
                letter_count_ -= r != 0;
            }
        }
    }

    void walk(std::size_t p, std::uint32_t node) {
        if (p >= password_.size()) return;
        const WordTrie& trie = tables().words;
        readings_at(p, [&](char32_t c) {
            const std::size_t depth = p - start_;
            const std::uint32_t next = depth == 0   ? trie.first(c)
                                       : depth == 1 ? trie.second(first_char_, c)
                                                    : trie.next(node, c);
            if (next == 0) return;
            if (depth == 0) first_char_ = c;
            if (const Ranks* ranks = trie.ranks(next)) {
                for (std::size_t d = 0; d < kBuiltinDictionaries; ++d) {
                    if ((*ranks)[d] != 0) found(p, static_cast<DictionaryName>(d), (*ranks)[d]);
                }
            }
            walk(p + 1, next);
            if (depth == 0) first_char_ = 0;
        });
    }

    void user_word(const UserDictionary::Word& w) {
        if (start_ + w.text.size() > password_.size()) return;
        match_user_word(w, 0);
    }
    void match_user_word(const UserDictionary::Word& w, std::size_t k) {
        if (k == w.text.size()) {
            found(start_ + k - 1, DictionaryName::UserInputs, w.rank);
            return;
        }
        readings_at(start_ + k, [&](char32_t c) {
            if (c == w.text[k]) match_user_word(w, k + 1);
        });
    }

    void found(std::size_t j, DictionaryName dictionary, std::uint32_t rank) {
        if (j == start_ || letter_count_ == 0) return;  // one character, or nothing substituted
        // The first substitution that reads every l33t character of the word as this walk did.
        std::size_t sub = subs_.size();
        for (std::size_t w = 0; w < words_ && sub == subs_.size(); ++w) {
            std::uint64_t all = ~std::uint64_t{0};
            for (const std::size_t s : read_) all &= readings_[s][reading_[s]][w];
            if (all != 0) sub = w * 64 + static_cast<std::size_t>(__builtin_ctzll(all));
        }
        if (sub == subs_.size()) return;
        Substitution pairs;
        for (const auto& pair : subs_[sub]) {
            if (reading_[static_cast<std::size_t>(slot_[pair.first])] != kUnread) pairs.push_back(pair);
        }
        found_.push_back({start_, j, sub, dictionary, rank, std::move(pairs)});
    }

    TextView password_, lowered_;
    const std::vector<Substitution>& subs_;
    const UserDictionary& user_;
    std::size_t words_;
    std::array<int, 128> slot_{};
    std::vector<char32_t> chars_;
    std::vector<std::vector<char32_t>> letters_;
    std::vector<std::vector<std::vector<std::uint64_t>>> readings_;
    std::vector<std::size_t> reading_;  // per slot: how the current walk reads it, or kUnread
    std::vector<std::size_t> read_;     // slots read so far by the current walk
    std::size_t letter_count_ = 0;      // of those, read as a letter
    std::size_t start_ = 0;
    char32_t first_char_ = 0;
    std::vector<Found> found_;
};

void l33t_match(TextView password, const UserDictionary& user, std::vector<Match>& out) {
    const std::vector<Substitution> subs = enumerate_l33t_subs(password);
    if (subs.front().empty()) return;  // no l33t characters
    const Text lowered = to_lower(password);
    if (lowered.size() == password.size() && password.find(U'\u03A3') == TextView::npos) {
        L33tWalk(password, view(lowered), subs, user).run(out);
    } else {
        l33t_match_each(password, subs, user, out);
    }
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
        for (std::size_t j = i + 3; j < i + 8 && j < n; ++j) {
            const TextView token = password.substr(i, j - i + 1);
            if (!all_decimal(token)) continue;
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

    // Drop dates inside other dates: '2015_06_04' also holds '15_06_04', '5_06_04' and more.
    for (std::size_t k = 0; k < found.size(); ++k) {
        const bool inside = std::any_of(found.begin(), found.end(), [&](const Found& other) {
            return &other != &found[k] && other.i <= found[k].i && other.j >= found[k].j;
        });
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
