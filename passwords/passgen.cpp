/*
 * Draws passwords, passphrases, aliases, recovery codes and digit strings through
 * `random::uniform`, mostly by picking one character of a set or one word of the list. The
 * generators check their options first and return an invalid-input error before anything is drawn.
 * Passwords, passphrases and aliases come back with an entropy figure in bits, computed from the
 * sizes of the sets drawn from; codes and digits come back as bare text. No state is kept between
 * calls.
 */
#include "passwords/passgen.hpp"

#include <cmath>
#include <utility>

#include "base/random.hpp"
#include "crypto/wordlist.hpp"

namespace qf::passgen {
namespace {

// `set` must not be empty, because the draw is used directly as an index into it.
char draw_from(std::string_view set) {
    return set[random::uniform(static_cast<std::uint32_t>(set.size()))];
}

// Draws from `set` until the character differs from `previous`.
char draw_other_than(std::string_view set, char previous) {
    // The loop ends only if `set` holds some character other than `previous`. Dropping equal draws
    // leaves the remaining characters equally likely.
    char c = draw_from(set);
    while (c == previous) c = draw_from(set);
    return c;
}

}  // namespace

bool is_unambiguous(bool exclude, char c) noexcept {
    return !exclude || AMBIGUOUS.find(c) == std::string_view::npos;
}

CryptoResult<GeneratedSecret> password(const PasswordOptions& options) {
    // At most four classes can be selected, so a length of 4 still has room for one character of
    // each when `requireEach` is set.
    if (options.length < 4 || options.length > 256) {
        return tl::unexpected(CryptoError::invalid_input("length must be 4-256"));
    }
    std::vector<std::string> classes;
    for (const auto& [selected, set] :
         {std::pair{options.upper, UPPER}, std::pair{options.lower, LOWER}, std::pair{options.digits, DIGITS},
          std::pair{options.symbols, SYMBOLS}}) {
        if (!selected) continue;
        std::string filtered;
        for (char c : set) {
            if (is_unambiguous(options.excludeAmbiguous, c)) filtered.push_back(c);
        }
        classes.push_back(std::move(filtered));
    }
    if (classes.empty()) {
        return tl::unexpected(CryptoError::invalid_input("select at least one character category"));
    }
    std::string pool;
    for (const auto& set : classes) pool += set;

    SecretString value;
    value.reserve(options.length);
    if (options.requireEach) {
        for (const auto& set : classes) value.push_back(draw_from(set));
    }
    // The smallest pool has five characters, so a different neighbour can always be drawn.
    const bool avoid = options.avoidRepeats;
    while (value.size() < options.length) {
        value.push_back(avoid && !value.empty() ? draw_other_than(pool, value.back()) : draw_from(pool));
    }
    // The required characters were pushed in class order (upper, lower, digits, symbols), so
    // without this shuffle their positions would be known. Position i swaps with one of 0 to i,
    // itself included, which makes all orders equally likely.
    for (std::size_t i = value.size() - 1; i > 0; --i) {
        std::swap(value[i], value[random::uniform(static_cast<std::uint32_t>(i + 1))]);
    }
    if (avoid) {
        // Shuffling can bring equal characters together again. Going left to right, a new
        // character at i is compared with its right neighbour in the next step. A required class
        // is not lost here, since the equal character at i - 1 stays.
        for (std::size_t i = 1; i < value.size(); ++i) {
            if (value[i] == value[i - 1]) value[i] = draw_other_than(pool, value[i - 1]);
        }
    }
    // Counts each position as one draw from the pool: with all four classes unfiltered the pool
    // has 76 characters, so length 16 gives about 100 bits.
    return GeneratedSecret{std::move(value), options.length * std::log2(static_cast<double>(pool.size()))};
}

std::string_view pick_word() {
    return WORDLIST[random::uniform(static_cast<std::uint32_t>(WORDLIST.size()))];
}

CryptoResult<GeneratedSecret> passphrase(const PassphraseOptions& options) {
    if (options.wordCount < 3 || options.wordCount > 15) {
        return tl::unexpected(CryptoError::invalid_input("word count must be 3-15"));
    }
    if (options.separator.size() > 3) return tl::unexpected(CryptoError::invalid_input("separator too long"));

    std::vector<SecretString> words;
    words.reserve(options.wordCount);
    for (std::uint32_t i = 0; i < options.wordCount; ++i) {
        SecretString word(pick_word());
        // Plain ASCII arithmetic, so it relies on list words starting with a lower-case letter:
        // 'c' is 99 - 97 + 65 = 67, 'C'.
        if (options.capitalize) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        words.push_back(std::move(word));
    }
    double bits = options.wordCount * std::log2(static_cast<double>(WORDLIST.size()));
    if (options.includeNumber) {
        SecretString& word = words[random::uniform(options.wordCount)];
        const std::uint32_t number = random::uniform(100);
        // Numbers below 10 get a single digit, so 7 is appended as "7" and 42 as "42". All 100
        // values stay distinct, which is what the added log2(100) counts.
        if (number >= 10) word.push_back(static_cast<char>('0' + number / 10));
        word.push_back(static_cast<char>('0' + number % 10));
        bits += std::log2(100.0);
    }
    if (options.includeSymbol) {
        // The word is drawn afresh, so the symbol may follow the number on the same word, as in
        // "word42!".
        words[random::uniform(options.wordCount)].push_back(draw_from(SYMBOLS));
        bits += std::log2(static_cast<double>(SYMBOLS.size()));
    }
    SecretString value;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) value += options.separator;
        value += words[i];
    }
    return GeneratedSecret{std::move(value), bits};
}

GeneratedSecret username_alias() {
    SecretString value(pick_word());
    value.push_back('.');
    value += pick_word();
    const std::uint32_t number = 10 + random::uniform(90);
    value.push_back(static_cast<char>('0' + number / 10));
    value.push_back(static_cast<char>('0' + number % 10));
    return {std::move(value), 2 * std::log2(static_cast<double>(WORDLIST.size())) + std::log2(90.0)};
}

SecretString random_group(std::uint32_t n) {
    SecretString group;
    group.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) group.push_back(draw_from(RECOVERY_ALPHABET));
    return group;
}

SecretString recovery_code() {
    SecretString code = random_group(4);
    for (int i = 0; i < 2; ++i) {
        code.push_back('-');
        code += random_group(4);
    }
    return code;
}

CryptoResult<std::vector<SecretString>> recovery_codes(std::uint32_t count) {
    if (count < 1 || count > 24) return tl::unexpected(CryptoError::invalid_input("code count must be 1-24"));
    std::vector<SecretString> codes;
    codes.reserve(count);
    // Codes are drawn independently and not compared with one another.
    for (std::uint32_t i = 0; i < count; ++i) codes.push_back(recovery_code());
    return codes;
}

SecretString random_digits(std::uint32_t n) {
    SecretString digits;
    digits.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) digits.push_back(draw_from(DIGITS));
    return digits;
}

}  // namespace qf::passgen
