#include "passwords/strength/scoring.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>

namespace qf::strength::detail {

namespace {

constexpr double kBruteforceCardinality = 10;
constexpr double kMinGuessesBeforeGrowingSequence = 10000;
constexpr double kMinSubmatchGuessesSingleChar = 10;
constexpr double kMinSubmatchGuessesMultiChar = 50;

// n choose k, evaluated in the same order (and so with the same rounding) as the reference.
double n_choose_k(double n, double k) {
    if (k > n) return 0;
    if (k == 0) return 1;
    double r = 1;
    for (double d = 1; d <= k; ++d) {
        r *= n;
        r /= d;
        n -= 1;
    }
    return r;
}

double uppercase_variations(TextView word) {
    bool has_upper = false, has_lower = false;
    for (const char32_t c : word) {
        has_upper = has_upper || is_ascii_upper(c);
        has_lower = has_lower || is_ascii_lower(c);
    }
    if (!has_upper) return 1;
    if (lowers_to(word, word)) return 1;
    auto upper_at = [&](std::size_t k) { return is_ascii_upper(word[k]); };
    std::size_t inner_upper = 0;  // ASCII capitals other than the first and the last character
    for (std::size_t k = 1; k + 1 < word.size(); ++k) inner_upper += upper_at(k);
    const bool start_upper = word.size() >= 2 && upper_at(0) && inner_upper == 0 && !upper_at(word.size() - 1);
    const bool end_upper = word.size() >= 2 && upper_at(word.size() - 1) && inner_upper == 0 && !upper_at(0);
    if (start_upper || end_upper || !has_lower) return 2;

    double upper = 0, lower = 0;
    for (const char32_t c : word) {
        upper += is_upper(c);
        lower += is_lower(c);
    }
    double variations = 0;
    for (double k = 1; k <= std::min(upper, lower); ++k) variations += n_choose_k(upper + lower, k);
    return variations;
}

double l33t_variations(const Match& match, TextView token) {
    if (!match.l33t) return 1;
    // Counted in the token's lower case; ASCII lowers character by character.
    const bool ascii = std::all_of(token.begin(), token.end(), [](char32_t c) { return c < 0x80; });
    const Text lowered = ascii ? Text{} : to_lower(token);
    double variations = 1;
    for (const auto& [subbed, unsubbed] : match.sub) {
        double s = 0, u = 0;
        // Copied into the lambda: clang 14 cannot capture structured bindings.
        auto count = [&, subbed = subbed, unsubbed = unsubbed](char32_t c) {
            s += c == subbed;
            u += c == unsubbed;
        };
        if (ascii) {
            for (const char32_t c : token) count(is_ascii_upper(c) ? c + 32 : c);
        } else {
            for (const char32_t c : lowered) count(c);
        }
        if (s == 0 || u == 0) {
            // Wholly substituted (444) or not at all (aaa): the attacker tries both.
            variations *= 2;
        } else {
            double possibilities = 0;
            for (double k = 1; k <= std::min(u, s); ++k) possibilities += n_choose_k(u + s, k);
            variations *= possibilities;
        }
    }
    return variations;
}

double dictionary_guesses(const Match& match, TextView token) {
    return static_cast<double>(match.rank) * uppercase_variations(token) * l33t_variations(match, token) *
           (match.reversed ? 2 : 1);
}

double spatial_guesses(const Match& match) {
    // Keyboards share the qwerty figures and keypads the keypad's, as the reference does.
    const auto& graphs = tables().graphs;
    const KeyGraph& basis = graphs[graphs[match.graph].keyboard ? 0 : 2];
    const auto s = static_cast<double>(basis.starting_positions);
    const double d = basis.average_degree;
    const std::size_t length = match.length();
    const auto t = static_cast<std::size_t>(match.turns);
    double guesses = 0;
    for (std::size_t i = 2; i <= length; ++i) {
        const std::size_t possible_turns = std::min(t, i - 1) + 1;
        for (std::size_t j = 1; j < possible_turns; ++j) {
            guesses += n_choose_k(static_cast<double>(i - 1), static_cast<double>(j - 1)) * s *
                       std::pow(d, static_cast<double>(j));
        }
    }
    if (match.shifted_count != 0) {
        const auto shifted = static_cast<double>(match.shifted_count);
        const double unshifted = static_cast<double>(length) - shifted;
        if (unshifted == 0) {
            guesses *= 2;
        } else {
            double variations = 0;
            for (double k = 1; k <= std::min(shifted, unshifted); ++k) {
                variations += n_choose_k(shifted + unshifted, k);
            }
            guesses *= variations;
        }
    }
    return guesses;
}

double sequence_guesses(const Match& match, TextView token) {
    const char32_t first = token[0];
    double base = 26;
    if (first == 'a' || first == 'A' || first == 'z' || first == 'Z' || first == '0' || first == '1' ||
        first == '9') {
        base = 4;  // obvious starting points
    } else if (is_decimal(first)) {
        base = 10;
    }
    if (!match.ascending) base *= 2;
    return base * static_cast<double>(token.size());
}

double year_space(int year) { return std::max(std::abs(year - kReferenceYear), kMinYearSpace); }

// 10^length, from a table made with std::pow itself so that the values are the same.
double power_of_ten(std::size_t length) {
    static const std::array<double, 310> table = [] {
        std::array<double, 310> t{};
        for (std::size_t k = 0; k < t.size(); ++k) t[k] = std::pow(kBruteforceCardinality, static_cast<double>(k));
        return t;
    }();
    return length < table.size() ? table[length] : std::numeric_limits<double>::infinity();
}

double bruteforce_guesses(std::size_t length) {
    // At least one more than the smallest sub-match guesses, so that real matches over the same
    // span win.
    const double guesses = power_of_ten(length);
    return std::max(guesses, length == 1 ? kMinSubmatchGuessesSingleChar + 1 : kMinSubmatchGuessesMultiChar + 1);
}

// The lowest of the values kept for lengths 1..size-1, over every length up to l (a Fenwick tree of
// minima; values only ever go down).
struct LowestUpTo {
    double* tree;  // tree[1..size-1]
    std::size_t size;

    double upto(std::size_t l) const noexcept {
        double lowest = std::numeric_limits<double>::infinity();
        for (std::size_t at = std::min(l, size - 1); at > 0; at &= at - 1) lowest = std::min(lowest, tree[at]);
        return lowest;
    }
    void lower(std::size_t l, double value) noexcept {
        for (std::size_t at = l; at < size; at += at & (~at + 1)) tree[at] = std::min(tree[at], value);
    }
};

}  // namespace

double log10_of(double x) noexcept { return std::log(x) / std::log(10.0); }

double estimate_guesses(Match& match, TextView password) {
    if (match.guesses != 0) return match.guesses;
    const TextView token = password.substr(match.i, match.length());
    double min_guesses = 1;
    if (token.size() < password.size()) {
        min_guesses = token.size() == 1 ? kMinSubmatchGuessesSingleChar : kMinSubmatchGuessesMultiChar;
    }
    double guesses = 0;
    switch (match.pattern) {
        case Pattern::Bruteforce: guesses = bruteforce_guesses(token.size()); break;
        case Pattern::Dictionary: guesses = dictionary_guesses(match, token); break;
        case Pattern::Spatial: guesses = spatial_guesses(match); break;
        case Pattern::Repeat: guesses = match.base_guesses * match.repeat_count; break;
        case Pattern::Sequence: guesses = sequence_guesses(match, token); break;
        case Pattern::Regex: guesses = year_space(match.year); break;
        case Pattern::Date: guesses = year_space(match.year) * 365 * (match.has_separator ? 4 : 1); break;
    }
    match.guesses = std::max(guesses, min_guesses);
    match.guesses_log10 = log10_of(match.guesses);
    return match.guesses;
}

// The optimal sequence minimises l! * Product(guesses of its matches) + D^(l - 1) for a sequence
// of l matches: the factorial counts the orders of the patterns, and D^(l - 1) stands for the
// shorter sequences an attacker tries first. The search keeps, for each prefix of the password and
// each sequence length, the best last match; entries keep the order in which they were first made,
// which decides ties exactly as the reference does.
Guessed most_guessable_match_sequence(TextView password, std::vector<Match>& matches) {
    const std::size_t n = password.size();
    Guessed result;
    if (n == 0) return result;

    std::vector<std::vector<Match*>> by_j(n);
    for (Match& m : matches) by_j[m.j].push_back(&m);
    for (auto& list : by_j) {
        std::stable_sort(list.begin(), list.end(), [](const Match* a, const Match* b) { return a->i < b->i; });
    }

    // The best length-l sequence over the prefix ending at k: its last match (null for a
    // bruteforce match over i..k), the product of its guesses and the overall metric.
    struct Entry {
        std::size_t l;
        double g;
        double pi;
        std::size_t i;
        const Match* m;
    };
    // optimal[k], and the entries of it that later candidates follow, in the same order:
    // `followed` for matches, `matched` (those ending with a real match) for bruteforce.
    // optimal[k] is final once step k is done, and only the last list of each grows.
    struct Lists {
        std::vector<Entry> entries;
        std::vector<std::size_t> begin{0};  // list k is entries[begin[k], begin[k + 1])
        std::span<const Entry> operator[](std::size_t k) const noexcept {
            return {entries.data() + begin[k], begin[k + 1] - begin[k]};
        }
        void close() { begin.push_back(entries.size()); }
    };
    Lists optimal, followed, matched;
    for (Lists* lists : {&optimal, &followed, &matched}) lists->entries.reserve(32 * n);
    // For the prefix being made, k, and each length l in 1..k+1: the lowest metric of its
    // sequences of length l or less (which a new length-l candidate must beat), and which entry
    // has length l (index + 1). Only candidates over 0..k read or change them.
    std::vector<double> best_upto(n + 2);
    std::vector<std::uint32_t> entry_of(n + 2);
    auto best_of = [&](std::size_t k) { return LowestUpTo{best_upto.data(), k + 2}; };

    std::vector<double> factorial(n + 2), growth(n + 2);  // l! and D^(l - 1)
    factorial[0] = 1;
    growth[1] = 1;
    for (std::size_t l = 1; l < factorial.size(); ++l) factorial[l] = factorial[l - 1] * static_cast<double>(l);
    for (std::size_t l = 2; l < growth.size(); ++l) growth[l] = growth[l - 1] * kMinGuessesBeforeGrowingSequence;

    // Considers a length-l sequence whose last match spans i..k, after a length-(l - 1) sequence
    // whose product of guesses is `before` (1 when l is 1).
    auto update = [&](std::size_t i, std::size_t k, const Match* m, double guesses, double before, std::size_t l) {
        double pi = guesses;
        if (l > 1) pi = pi * before;
        const double g = factorial[l] * pi + growth[l];
        LowestUpTo best = best_of(k);
        if (best.upto(l) <= g) return;
        best.lower(l, g);
        std::uint32_t& at = entry_of[l];
        // optimal[k] is the list being made.
        if (at != 0) {
            optimal.entries[optimal.begin[k] + at - 1] = {l, g, pi, i, m};
        } else {
            optimal.entries.push_back({l, g, pi, i, m});
            at = static_cast<std::uint32_t>(optimal.entries.size() - optimal.begin[k]);
        }
    };

    // The shortest length and the smallest l'! * pi among the entries of followed[k] and of
    // matched[k], where l' is one more than the entry's length (their followers' factorial):
    // together they bound every candidate made from them.
    struct Least {
        double reach = std::numeric_limits<double>::infinity();
        std::size_t l = std::numeric_limits<std::size_t>::max();
        void add(const Entry& e, double r) noexcept {
            reach = std::min(reach, r);
            l = std::min(l, e.l);
        }
    };
    std::vector<Least> least_optimal(n), least_matched(n);
    // Whether every candidate following an entry of `from` with a match of `guesses` guesses at
    // prefix k would be turned down now. A turned-down candidate changes nothing, and the bar only
    // rises, so such a group is skipped whole. A margin far above rounding keeps the bound below
    // each candidate's metric as update rounds it.
    auto all_turned_down = [&](const Least& from, double guesses, std::size_t k) {
        if (from.l == std::numeric_limits<std::size_t>::max()) return true;  // no entries
        const std::size_t l = from.l + 1;
        if (std::isinf(growth[l])) return true;  // every candidate's metric is infinite
        const double lowest = (guesses * from.reach + growth[l]) * (1 - 1e-9);
        if (std::isinf(lowest)) return false;  // near the top of the range rounding may differ
        return best_of(k).upto(l) <= lowest;
    };

    // An entry whose every follower loses to the same follower of an earlier entry of at most its
    // length is left out of the followed lists: the earlier one's candidate comes first and sets a
    // bar the later one's does not pass (update turns down a candidate no lower than an entry of
    // at most its length). Follower metrics grow with l! * pi, and the margin, far above
    // rounding, keeps the comparison true of the rounded metrics too.
    std::vector<double> reach_upto(n + 2);
    auto keep_front = [&](std::span<const Entry> entries, bool matches_only, Lists& kept, Least& least) {
        // Entries over 0..k are at most k + 1 long.
        std::size_t longest = 0;
        for (const Entry& e : entries) longest = std::max(longest, e.l);
        std::fill_n(reach_upto.begin(), longest + 1, std::numeric_limits<double>::infinity());
        LowestUpTo lowest{reach_upto.data(), longest + 1};
        for (const Entry& e : entries) {
            if (matches_only && e.m == nullptr) continue;
            const double reach = factorial[e.l + 1] * e.pi;
            if (lowest.upto(e.l) <= reach * (1 - 1e-9)) continue;
            lowest.lower(e.l, reach);
            kept.entries.push_back(e);
            least.add(e, reach);
        }
        kept.close();
    };

    for (std::size_t k = 0; k < n; ++k) {
        std::fill_n(best_upto.begin(), k + 2, std::numeric_limits<double>::infinity());
        std::fill_n(entry_of.begin(), k + 2, 0);
        // Matches over the same span follow the same entries: after one with g guesses, every
        // candidate of one with at least g guesses is no lower than its earlier counterpart, which
        // was turned down or set the bar, so it is turned down too.
        std::size_t span_start = k + 1;
        double span_fewest = 0;
        for (Match* m : by_j[k]) {
            const double guesses = estimate_guesses(*m, password);
            if (m->i == span_start && guesses >= span_fewest) continue;
            if (m->i != span_start || guesses < span_fewest) {
                span_start = m->i;
                span_fewest = guesses;
            }
            if (m->i > 0) {
                // optimal[i - 1] is only read here: updates go to optimal[k], k >= i.
                if (all_turned_down(least_optimal[m->i - 1], guesses, k)) continue;
                for (const Entry& e : followed[m->i - 1]) update(m->i, k, m, guesses, e.pi, e.l + 1);
            } else {
                update(0, k, m, guesses, 1, 1);
            }
        }
        // Bruteforce over 0..k alone, or after the best sequences ending just before i.
        update(0, k, nullptr, bruteforce_guesses(k + 1), 1, 1);
        for (std::size_t i = 1; i <= k; ++i) {
            const double guesses = bruteforce_guesses(k - i + 1);
            if (all_turned_down(least_matched[i - 1], guesses, k)) continue;
            // Two adjacent bruteforce matches never beat one spanning both: only follow matches.
            for (const Entry& e : matched[i - 1]) update(i, k, nullptr, guesses, e.pi, e.l + 1);
        }
        optimal.close();
        keep_front(optimal[k], false, followed, least_optimal[k]);
        keep_front(optimal[k], true, matched, least_matched[k]);
    }

    // Unwind from the end along the best sequence.
    const Entry* best = nullptr;
    for (const Entry& e : optimal[n - 1]) {
        if (best == nullptr || e.g < best->g) best = &e;
    }
    result.guesses = best->g;
    std::vector<Match> reversed;
    std::size_t l = best->l;
    for (std::size_t k = n; k > 0 && l > 0; --l) {
        const std::span<const Entry> before = optimal[k - 1];
        const Entry* at = &*std::find_if(before.begin(), before.end(), [&](const Entry& e) { return e.l == l; });
        if (at->m != nullptr) {
            reversed.push_back(*at->m);
        } else {
            Match& bruteforce = reversed.emplace_back();
            bruteforce.i = at->i;
            bruteforce.j = k - 1;
            estimate_guesses(bruteforce, password);
        }
        k = at->i;
    }
    result.sequence.assign(std::make_move_iterator(reversed.rbegin()), std::make_move_iterator(reversed.rend()));
    return result;
}

int guesses_to_score(double guesses) noexcept {
    constexpr double delta = 5;
    if (guesses < 1e3 + delta) return 0;   // too guessable
    if (guesses < 1e6 + delta) return 1;   // some protection from throttled online attacks
    if (guesses < 1e8 + delta) return 2;   // some protection from unthrottled online attacks
    if (guesses < 1e10 + delta) return 3;  // some protection from offline attacks on a slow hash
    return 4;
}

std::string display_time(double seconds) {
    constexpr double minute = 60, hour = minute * 60, day = hour * 24, month = day * 31, year = month * 12,
                     century = year * 100;
    struct Unit {
        double limit, size;
        const char* name;
    };
    static constexpr Unit units[] = {{minute, 1, "second"}, {hour, minute, "minute"}, {day, hour, "hour"},
                                     {month, day, "day"},   {year, month, "month"},   {century, year, "year"}};
    if (seconds < 1) return "less than a second";
    for (const Unit& unit : units) {
        if (seconds < unit.limit) {
            // Halves round to even, as the reference rounds.
            const double count = std::nearbyint(seconds / unit.size);
            std::string text = std::to_string(static_cast<long long>(count)) + " " + unit.name;
            if (count != 1) text += "s";
            return text;
        }
    }
    return "centuries";
}

}  // namespace qf::strength::detail
