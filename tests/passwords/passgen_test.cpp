/*
 * Runs the random generators many times and checks what must hold for whatever comes out, since no
 * fixed text can be expected. Passwords are compared with an alphabet put together from the
 * expected classes, while passphrases are split and stripped back to plain words that are looked
 * up in the word list by binary search. That lookup needs a sorted list, which the word list test
 * proves. Reported entropy is compared with a figure worked out from the number of choices. The
 * last test counts draws into bins and applies a chi-squared limit, which shows a skew that single
 * outputs can't.
 */
#include "passwords/passgen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <regex>

#include "crypto/wordlist.hpp"

namespace qf {
namespace {

using passgen::AMBIGUOUS;
using passgen::SYMBOLS;

bool contains(std::string_view set, char c) {
    return set.find(c) != std::string_view::npos;
}

// Binary search, so it needs WORDLIST sorted. A miss gives WORDLIST.size(), one past the last
// index, which callers reject with a less-than check. The uniformity test gets the same protection
// by division: a miss gives 7776 / 486 = 16, outside its 16 bins.
std::size_t word_index(std::string_view word) {
    const auto it = std::lower_bound(WORDLIST.begin(), WORDLIST.end(), word);
    return it != WORDLIST.end() && *it == word ? static_cast<std::size_t>(it - WORDLIST.begin())
                                               : WORDLIST.size();
}

TEST(Wordlist, IsTheEffLargeList) {
    // The size counts one newline after each word: 7776 newlines and 54368 other characters. The
    // joined text built below must match to the byte, so WORDLIST can't drop, reorder or trim an
    // entry.
    EXPECT_EQ(WORDLIST_TEXT.size(), 62144u);
    EXPECT_EQ(WORDLIST[0], "abacus");
    EXPECT_EQ(WORDLIST[1023], "chivalry");
    EXPECT_EQ(WORDLIST[7775], "zoom");
    std::string joined;
    std::vector<std::string_view> hyphenated;
    for (std::size_t i = 0; i < WORDLIST.size(); ++i) {
        const auto word = WORDLIST[i];
        joined.append(word).push_back('\n');
        EXPECT_TRUE(word.size() >= 3 && word.size() <= 9) << word;
        EXPECT_TRUE(
            std::all_of(word.begin(), word.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; }));
        // Strictly less, so the list is sorted and also free of duplicates. A repeated word would
        // make that word likelier and the entropy figures too high.
        if (i > 0) {
            EXPECT_LT(WORDLIST[i - 1], word);
        }
        // Hyphens inside words matter to the tests below: the alias pattern has to accept them,
        // and a passphrase joined with "-" couldn't be split back into its words without doubt.
        if (contains(word, '-')) hyphenated.push_back(word);
    }
    EXPECT_EQ(joined, WORDLIST_TEXT);
    EXPECT_EQ(hyphenated, (std::vector<std::string_view>{"drop-down", "felt-tip", "t-shirt", "yo-yo"}));
}

TEST(Passgen, ArgumentChecks) {
    // Reduces a result of whichever type to one string, so success and the exact error message can
    // be compared in the same way.
    const auto error = [](const auto& result) { return result ? std::string("ok") : result.error().message; };
    const PasswordOptions all{.length = 4, .upper = true, .lower = true, .digits = true, .symbols = true};
    const auto with_length = [&](std::uint32_t n) {
        auto o = all;
        o.length = n;
        return o;
    };
    EXPECT_EQ(error(passgen::password(with_length(3))), "length must be 4-256");
    EXPECT_EQ(error(passgen::password(with_length(257))), "length must be 4-256");
    EXPECT_EQ(error(passgen::password(with_length(4))), "ok");
    EXPECT_EQ(error(passgen::password(with_length(256))), "ok");
    EXPECT_EQ(error(passgen::password({.length = 20})), "select at least one character category");
    EXPECT_EQ(error(passgen::password({.length = 3})),
              "length must be 4-256");  // the length is checked first
    // Length 4 is valid here, so the check for an empty selection is reached. The other two flags
    // don't count as a selection.
    EXPECT_EQ(error(passgen::password({.length = 4, .excludeAmbiguous = true, .requireEach = true})),
              "select at least one character category");

    const auto phrase = [](std::uint32_t words, std::string separator) {
        return passgen::passphrase({.wordCount = words, .separator = std::move(separator)});
    };
    EXPECT_EQ(error(phrase(2, "-")), "word count must be 3-15");
    EXPECT_EQ(error(phrase(16, "")), "word count must be 3-15");
    // Both arguments are out of range, and the word count is the one reported.
    EXPECT_EQ(error(phrase(2, "abcd")), "word count must be 3-15");
    EXPECT_EQ(error(phrase(3, "abcd")), "separator too long");
    EXPECT_EQ(error(phrase(15, "\u00e9\u00e9")), "separator too long");  // two characters, four bytes
    EXPECT_EQ(error(phrase(15, "\u20ac")), "ok");                        // one character, three bytes

    EXPECT_EQ(error(passgen::recovery_codes(0)), "code count must be 1-24");
    EXPECT_EQ(error(passgen::recovery_codes(25)), "code count must be 1-24");
    EXPECT_EQ(passgen::recovery_codes(24)->size(), 24u);
}

TEST(Passgen, PasswordProperties) {
    struct Case {
        PasswordOptions options;
        // Expected entropy is length times log2 of the joined class sizes. The full set has 26 +
        // 26 + 10 + 14 = 76 characters, so length 20 gives 20 * 6.248 = 124.96. Without the
        // ambiguous ones it is 21 + 25 + 5 + 14 = 65. The figure isn't lowered for requireEach or
        // avoidRepeats, although both rule out some passwords.
        std::vector<std::string_view> classes;  // after exclusion
        double entropy;
    } const cases[] = {
        {{.length = 16, .digits = true, .excludeAmbiguous = true}, {"34679"}, 16 * std::log2(5.0)},
        {{.length = 20, .upper = true, .lower = true, .digits = true, .symbols = true},
         {passgen::UPPER, passgen::LOWER, passgen::DIGITS, SYMBOLS},
         124.96},
        {{.length = 4, .upper = true, .lower = true, .digits = true, .symbols = true, .requireEach = true},
         {passgen::UPPER, passgen::LOWER, passgen::DIGITS, SYMBOLS},
         4 * std::log2(76.0)},
        {{.length = 12,
          .upper = true,
          .lower = true,
          .digits = true,
          .symbols = true,
          .excludeAmbiguous = true,
          .requireEach = true,
          .avoidRepeats = true},
         {"ACDEFGHJKLMNPQRTUVWXY", "abcdefghijkmnopqrstuvwxyz", "34679", SYMBOLS},
         12 * std::log2(65.0)},
        {{.length = 256, .digits = true, .excludeAmbiguous = true, .avoidRepeats = true},
         {"34679"},
         256 * std::log2(5.0)},
        {{.length = 5, .lower = true, .symbols = true, .requireEach = true, .avoidRepeats = true},
         {passgen::LOWER, SYMBOLS},
         5 * std::log2(40.0)},
    };
    for (const auto& c : cases) {
        std::string pool;
        for (auto set : c.classes) pool += set;
        // One output could meet a rule by luck, so the checks are repeated on fresh values.
        for (int round = 0; round < 200; ++round) {
            auto secret = passgen::password(c.options);
            ASSERT_TRUE(secret.has_value());
            const std::string_view value = secret->value;
            ASSERT_EQ(value.size(), c.options.length);
            EXPECT_NEAR(secret->entropy_bits, c.entropy, 0.01);
            for (std::size_t i = 0; i < value.size(); ++i) {
                ASSERT_TRUE(contains(pool, value[i])) << value;
                if (c.options.excludeAmbiguous) {
                    ASSERT_FALSE(contains(AMBIGUOUS, value[i])) << value;
                }
                if (c.options.avoidRepeats && i > 0) {
                    ASSERT_NE(value[i], value[i - 1]) << value;
                }
            }
            for (auto set : c.classes) {
                const auto count =
                    std::count_if(value.begin(), value.end(), [&](char ch) { return contains(set, ch); });
                if (c.options.requireEach) {
                    ASSERT_GE(count, 1) << set << " in " << value;
                }
                // With as many positions as classes, one character from each fills the password,
                // so no class can appear twice. The length 4 case with four classes gets here; the
                // length 12 case doesn't.
                if (c.options.requireEach && c.options.length == c.classes.size()) {
                    ASSERT_EQ(count, 1) << value;
                }
            }
        }
    }
    // The first argument switches the exclusion on, so '0' is accepted while it is off.
    EXPECT_TRUE(passgen::is_unambiguous(false, '0'));
    EXPECT_FALSE(passgen::is_unambiguous(true, '0'));
    EXPECT_TRUE(passgen::is_unambiguous(true, 'A'));
}

// Undoes what the passphrase generator adds to a word: capital, number, symbol.
struct ParsedWord {
    std::string word;
    bool capital = false, number = false, symbol = false;
};
// Strips from the right, in the reverse of the order the parts were added: symbol, then number,
// then capital. "Zoom42" followed by a symbol loses the symbol, then "42", and "Zoom" becomes
// "zoom" with the three flags set. Looking for digits first would find none behind a symbol.
ParsedWord parse_word(std::string_view part) {
    ParsedWord out;
    if (!part.empty() && contains(SYMBOLS, part.back())) {  // no list word ends in "-"
        out.symbol = true;
        part.remove_suffix(1);
    }
    std::size_t digits = 0;
    // The cast is needed because std::isdigit is undefined for negative values, which a plain char
    // can hold.
    while (digits < part.size() && std::isdigit(static_cast<unsigned char>(part[part.size() - 1 - digits])))
        ++digits;
    if (digits > 0) {
        out.number = true;
        EXPECT_LE(digits, 2u) << part;
        // Numbers are written without padding, so 7 appears as "7" and not "07".
        if (digits == 2) {
            EXPECT_NE(part[part.size() - 2], '0') << part;
        }
        part.remove_suffix(digits);
    }
    out.word = std::string(part);
    if (!out.word.empty() && out.word[0] >= 'A' && out.word[0] <= 'Z') {
        out.capital = true;
        out.word[0] = static_cast<char>(out.word[0] - 'A' + 'a');
    }
    return out;
}

TEST(Passgen, PassphraseProperties) {
    const double word_bits = std::log2(7776.0);
    struct Case {
        PassphraseOptions options;
        // A word is worth log2(7776), about 12.925 bits. A number adds log2(100) = 6.644 and a
        // symbol log2(14) = 3.807, so six words with both give 77.55 + 6.64 + 3.81 = 88.0.
        // Capitals add nothing because they are applied to each word or to none, and the choice of
        // which word gets the number or symbol isn't counted.
        double entropy;
    } const cases[] = {
        {{.wordCount = 3, .separator = " "}, 3 * word_bits},
        {{.wordCount = 6, .separator = "::", .includeNumber = true, .includeSymbol = true}, 88.0},
        {{.wordCount = 15, .separator = "\u20ac", .capitalize = true, .includeNumber = true},
         15 * word_bits + 6.6438562},
        {{.wordCount = 4, .separator = ".", .capitalize = true, .includeSymbol = true},
         4 * word_bits + 3.8073549},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 200; ++round) {
            auto secret = passgen::passphrase(c.options);
            ASSERT_TRUE(secret.has_value());
            EXPECT_NEAR(secret->entropy_bits, c.entropy, 0.05);
            std::vector<std::string_view> parts;
            // The parts are views into secret->value, so secret has to stay alive until the loop
            // over them ends.
            std::string_view rest = secret->value;
            // An empty separator would be found at position 0 for ever without shortening the
            // rest, so that case is tested on its own after the loop.
            for (auto at = rest.find(c.options.separator); at != std::string_view::npos;
                 at = rest.find(c.options.separator)) {
                parts.push_back(rest.substr(0, at));
                rest.remove_prefix(at + c.options.separator.size());
            }
            // What is left after the last separator is the final word.
            parts.push_back(rest);
            ASSERT_EQ(parts.size(), c.options.wordCount) << secret->value.view();
            // Counts the words that carry a number or a symbol: the option decorates one word of
            // the phrase, not each of them.
            int numbers = 0, symbols = 0;
            for (auto part : parts) {
                const auto parsed = parse_word(part);
                // The lookup also proves the parsing, since a leftover digit, symbol or capital
                // would make the word unknown.
                ASSERT_LT(word_index(parsed.word), WORDLIST.size()) << part;
                EXPECT_EQ(parsed.capital, c.options.capitalize) << part;
                numbers += parsed.number;
                symbols += parsed.symbol;
            }
            EXPECT_EQ(numbers, c.options.includeNumber ? 1 : 0) << secret->value.view();
            EXPECT_EQ(symbols, c.options.includeSymbol ? 1 : 0) << secret->value.view();
        }
    }
    // An empty separator joins the words directly.
    auto joined = passgen::passphrase({.wordCount = 3});
    ASSERT_TRUE(joined.has_value());
    // Three words of 3 to 9 characters give 9 to 27 in total.
    EXPECT_TRUE(std::regex_match(std::string(joined->value.view()), std::regex("[a-z-]{9,27}")));
}

TEST(Passgen, AliasCodesAndDigits) {
    // The number runs from 10 to 99, which is 90 values, so the entropy is 2 * 12.925 + log2(90) =
    // 32.34 bits.
    const std::regex alias("([a-z-]+)\\.([a-z-]+)([1-9][0-9])");
    for (int round = 0; round < 200; ++round) {
        const auto secret = passgen::username_alias();
        std::smatch m;
        const std::string value(secret.value.view());
        ASSERT_TRUE(std::regex_match(value, m, alias)) << value;
        EXPECT_LT(word_index(m[1].str()), WORDLIST.size());
        EXPECT_LT(word_index(m[2].str()), WORDLIST.size());
        EXPECT_NEAR(secret.entropy_bits, 32.34, 0.01);
    }
    // The character class leaves out I, L, O, U, 0 and 1.
    const std::regex code("[A-HJKMNP-TV-Z2-9]{4}-[A-HJKMNP-TV-Z2-9]{4}-[A-HJKMNP-TV-Z2-9]{4}");
    const auto codes = passgen::recovery_codes(24);
    ASSERT_TRUE(codes.has_value());
    for (const auto& c : *codes) EXPECT_TRUE(std::regex_match(std::string(c.view()), code)) << c.view();
    // A count of zero is valid and gives an empty value.
    EXPECT_EQ(passgen::random_digits(0).view(), "");
    EXPECT_TRUE(std::regex_match(std::string(passgen::random_digits(12).view()), std::regex("[0-9]{12}")));
}

// Pearson's statistic of `draws` samples over `bins` equally likely bins, checked against a limit
// far in the tail (about six standard deviations above the mean), so a sound generator passes
// except with negligible probability while a modulo or shuffle bias fails clearly.
void expect_uniform(std::size_t bins, std::size_t draws, const std::function<std::size_t()>& sample,
                    const char* what) {
    std::vector<double> counts(bins, 0);
    for (std::size_t i = 0; i < draws; ++i) {
        const std::size_t bin = sample();
        // Must come before the increment, because a failed string search returns npos and would
        // index far outside counts. The assertion leaves this function only, so the caller goes on
        // to its next check.
        ASSERT_LT(bin, bins) << what;
        counts[bin] += 1;
    }
    const double expected = static_cast<double>(draws) / static_cast<double>(bins);
    double chi2 = 0;
    for (double n : counts) chi2 += (n - expected) * (n - expected) / expected;
    // The statistic has mean df and variance 2 * df. For ten bins df is 9 and the limit is 9 + 6 *
    // 4.24 + 20 = 54.5. The extra 20 leaves room for small df, where the tail is longer than that
    // of a normal distribution.
    const double df = static_cast<double>(bins - 1);
    EXPECT_LT(chi2, df + 6 * std::sqrt(2 * df) + 20) << what;
}

TEST(Passgen, DrawsAreUnbiased) {
    std::string buffer;
    // Hands out one character at a time from the back and calls refill only when the buffer is
    // empty, so a long output serves many draws.
    const auto next_char = [&](const std::function<std::string()>& refill) {
        if (buffer.empty()) buffer = refill();
        const char c = buffer.back();
        buffer.pop_back();
        return c;
    };
    expect_uniform(
        10, 200000,
        [&] {
            return static_cast<std::size_t>(
                next_char([] { return std::string(passgen::random_digits(1000).view()); }) - '0');
        },
        "digits");

    const std::string pool = std::string(passgen::UPPER) + std::string(passgen::LOWER) +
                             std::string(passgen::DIGITS) + std::string(SYMBOLS);
    // requireEach and avoidRepeats stay off because they make characters depend on one another,
    // while the statistic assumes independent draws.
    const PasswordOptions full{.length = 256, .upper = true, .lower = true, .digits = true, .symbols = true};
    buffer.clear();
    expect_uniform(
        pool.size(), 76000,
        [&] {
            return pool.find(next_char([&] { return std::string(passgen::password(full)->value.view()); }));
        },
        "password pool");

    // 76000 draws use 297 passwords of 256 and leave 32 characters behind. Without the clear they
    // would be counted as recovery characters.
    buffer.clear();
    expect_uniform(
        passgen::RECOVERY_ALPHABET.size(), 60000,
        [&] {
            // Starting from '-' makes the loop draw at least once, and it then skips the two
            // dashes in each code.
            char c = '-';
            while (c == '-') c = next_char([] { return std::string(passgen::recovery_code().view()); });
            return passgen::RECOVERY_ALPHABET.find(c);
        },
        "recovery alphabet");

    // 16 bins of 486 consecutive list positions each.
    expect_uniform(
        16, 64000, [] { return word_index(passgen::pick_word()) / 486; }, "words");

    // With one character of each class the shuffle alone decides where the upper-case letter lands.
    const PasswordOptions four{
        .length = 4, .upper = true, .lower = true, .digits = true, .symbols = true, .requireEach = true};
    expect_uniform(
        4, 40000,
        [&] {
            // Kept in a local so that both iterators belong to the same value. If no capital were
            // found the position would be 4, which the bin check rejects.
            const auto value = passgen::password(four)->value;
            return static_cast<std::size_t>(
                std::find_if(value.begin(), value.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) -
                value.begin());
        },
        "shuffle");
}

}  // namespace
}  // namespace qf
