// The generator and utility commands through the dispatcher, against the bounds of their options.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/clock.hpp"
#include "passwords/passgen.hpp"
#include "passwords/strength.hpp"
#include "crypto/wordlist.hpp"
#include "tests/commands/dispatch_fixture.hpp"

namespace qf::commands::test {
namespace {

using nlohmann::json;

// Exercises the generator and utility commands by name and JSON arguments, and checks both what
// they refuse and the shape of what they return. The tests send their commands through one helper,
// which also verifies that the activity time stays untouched. Small builders make the option
// objects for a table of limits, and two recognisers check recovery codes and aliases, whose
// random text can't be compared with a fixed string. Strength and one-time-code replies are
// instead compared with the estimator's own result or with known vectors at a time the test sets.
struct Generators : ::testing::Test {
    AppState state{"/nonexistent/qf-data"};
    Dispatcher dispatcher{state};

    // Every command here takes no state: it answers with the vault locked and stamps nothing.
    Answer run(std::string_view command, const json& args) {
        // 7 is an arbitrary mark: a command that stamped the current time would overwrite it, and
        // the comparison after the call would then name that command.
        state.set_last_activity(7);
        Answer a = call(dispatcher, command, args);
        EXPECT_EQ(state.last_activity(), 7) << command;
        return a;
    }
};

// The three rules at the end stay fixed. With each category required, length 4 with all four
// categories is the tightest request that can be met, one character apiece.
json password_options(std::uint32_t length, bool upper, bool lower, bool digits, bool symbols) {
    return {{"length", length},   {"upper", upper},           {"lower", lower},      {"digits", digits},
            {"symbols", symbols}, {"excludeAmbiguous", true}, {"requireEach", true}, {"avoidRepeats", false}};
}

// One flag turns on capitals, number and symbol together, so a single row of the table covers all
// three.
json phrase_options(std::uint32_t words, const char* separator, bool extras) {
    return {{"wordCount", words},
            {"separator", separator},
            {"capitalize", extras},
            {"includeNumber", extras},
            {"includeSymbol", extras}};
}

// Three groups of four characters of the recovery alphabet, joined by "-".
bool is_recovery_code(const std::string& code) {
    // Three groups of four and two hyphens make 14 characters, with the hyphens at indexes 4 and
    // 9. The size is tested first, so the two index reads stay inside the string.
    if (code.size() != 14 || code[4] != '-' || code[9] != '-') return false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (i != 4 && i != 9 && passgen::RECOVERY_ALPHABET.find(code[i]) == std::string_view::npos)
            return false;
    }
    return true;
}

// Two list words joined by "." and a number from 10 to 99.
bool is_alias(const std::string& alias) {
    const auto dot = alias.find('.');
    // After the dot there must be at least one letter and two digits. A shorter text would make
    // the unsigned length on the next line zero or wrap it round.
    if (dot == std::string::npos || alias.size() < dot + 4) return false;
    // For "ab.cd42" the dot is at 2 and the size is 7, so the second word is 7 - 2 - 3 = 2
    // characters from index 3, "cd", and the number is "42".
    const std::string second = alias.substr(dot + 1, alias.size() - dot - 3);
    const std::string number = alias.substr(alias.size() - 2);
    const auto listed = [](const std::string& w) {
        return std::find(WORDLIST.begin(), WORDLIST.end(), w) != WORDLIST.end();
    };
    return listed(alias.substr(0, dot)) && listed(second) && number[0] >= '1' && number[0] <= '9' &&
           number[1] >= '0' && number[1] <= '9';
}

// A call and its refusal text, or "" for arguments that pass.
struct Bound {
    const char* command;
    json args;
    const char* refusal;
};

// The table sets accepted limits beside the nearest refused value, such as 3 and 4 or 12 and 13
// for a PIN. The length 4294967295 is the largest unsigned 32-bit value, which must be refused
// like any other excess and not wrap into the range. A separator may have three characters but not
// four.
TEST_F(Generators, OptionBounds) {
    const Bound cases[] = {
        {"generate_pin", {{"length", 3}}, "PIN length must be 4-12"},
        {"generate_pin", {{"length", 4}}, ""},
        {"generate_pin", {{"length", 12}}, ""},
        {"generate_pin", {{"length", 13}}, "PIN length must be 4-12"},
        {"generate_pin", {{"length", 4294967295u}}, "PIN length must be 4-12"},
        {"generate_password",
         {{"options", password_options(3, true, true, true, true)}},
         "length must be 4-256"},
        {"generate_password", {{"options", password_options(4, true, true, true, true)}}, ""},
        {"generate_password", {{"options", password_options(256, false, false, false, true)}}, ""},
        {"generate_password",
         {{"options", password_options(257, true, false, false, false)}},
         "length must be 4-256"},
        {"generate_password",
         {{"options", password_options(20, false, false, false, false)}},
         "select at least one character category"},
        {"generate_passphrase", {{"options", phrase_options(2, "-", false)}}, "word count must be 3-15"},
        {"generate_passphrase", {{"options", phrase_options(3, "---", true)}}, ""},
        {"generate_passphrase", {{"options", phrase_options(15, "", false)}}, ""},
        {"generate_passphrase", {{"options", phrase_options(16, " ", false)}}, "word count must be 3-15"},
        {"generate_passphrase", {{"options", phrase_options(5, "----", false)}}, "separator too long"},
        {"generate_recovery_codes", {{"count", 0}}, "code count must be 1-24"},
        {"generate_recovery_codes", {{"count", 1}}, ""},
        {"generate_recovery_codes", {{"count", 24}}, ""},
        {"generate_recovery_codes", {{"count", 25}}, "code count must be 1-24"},
    };
    for (const auto& c : cases) {
        const Answer a = run(c.command, c.args);
        const std::string what = std::string(c.command) + " " + c.args.dump();
        if (*c.refusal != '\0') {
            // The code is asserted before the text is read, so a call that wrongly succeeds stops
            // here with its arguments in the message.
            ASSERT_EQ(a.code(), "INVALID_INPUT") << what;
            EXPECT_EQ(a.technical(), c.refusal) << what;
            continue;
        }
        ASSERT_TRUE(a.ok()) << what << " -> " << a.reply.json;
        const json v = a.value();
        const std::string command = c.command;
        // This reply is a bare array of codes, not an object with a "value" key, so it has to be
        // handled before the lookup below, which would throw on an array.
        if (command == "generate_recovery_codes") {
            ASSERT_EQ(v.size(), c.args.at("count").get<std::size_t>());
            for (const auto& e : v) EXPECT_TRUE(is_recovery_code(e.get<std::string>())) << e;
            continue;
        }
        const std::string value = v.at("value").get<std::string>();
        if (command == "generate_pin") {
            const std::uint32_t n = c.args.at("length");
            EXPECT_EQ(value.size(), n);
            EXPECT_TRUE(std::all_of(value.begin(), value.end(), [](char ch) {
                return ch >= '0' && ch <= '9';
            })) << value;
            // Each digit adds log2(10), about 3.3219 bits, so 4 digits give about 13.29 and 12
            // digits about 39.86. The score is 1 at both lengths.
            EXPECT_DOUBLE_EQ(v.at("entropyBits").get<double>(), n * 3.321928094887362);
            EXPECT_EQ(v.at("strengthScore"), 1);
        } else if (command == "generate_password") {
            // The size counts bytes, so this also requires that every generated character takes
            // one byte.
            EXPECT_EQ(value.size(), c.args.at("options").at("length").get<std::size_t>());
            // The score is the estimator's for exactly this text.
            EXPECT_EQ(v.at("strengthScore"), strength::estimate(value).score);
            EXPECT_GT(v.at("entropyBits").get<double>(), 0);
        } else {
            // Only the two accepted phrases arrive here, three words with all extras and fifteen
            // plain words, and both must reach 4.
            EXPECT_EQ(v.at("strengthScore"), 4) << what;
            EXPECT_GT(v.at("entropyBits").get<double>(), 0);
        }
    }
}

TEST_F(Generators, FixedFormsOfTheValues) {
    // Six digits: the entropy is written as the full double.
    const Answer pin = run("generate_pin", {{"length", 6}});
    ASSERT_TRUE(pin.ok());
    // The raw text is searched because parsing would hide how the number was written. The value is
    // 6 × log2(10), and the closing brace pins the score as the last key.
    EXPECT_NE(pin.reply.json.find(R"("entropyBits":19.931568569324174,"strengthScore":1})"),
              std::string::npos)
        << pin.reply.json;

    const Answer alias = run("generate_username", json::object());
    ASSERT_TRUE(alias.ok());
    EXPECT_TRUE(is_alias(alias.value().at("value").get<std::string>())) << alias.reply.json;
    EXPECT_EQ(alias.value().at("strengthScore"), 2);
    // The direct call draws another alias, so this holds only because the entropy depends on how
    // aliases are drawn and not on the words that came up.
    EXPECT_DOUBLE_EQ(alias.value().at("entropyBits").get<double>(), passgen::username_alias().entropy_bits);

    // Independent draws: twenty 12-digit PINs are all different.
    std::set<std::string> pins;
    // The set drops duplicates, so 20 entries mean no repeat. With uniform draws, 190 pairs over
    // 10^12 values collide by chance about twice in 10^10 runs.
    for (int i = 0; i < 20; ++i) pins.insert(run("generate_pin", {{"length", 12}}).value().at("value"));
    EXPECT_EQ(pins.size(), 20u);
}

TEST_F(Generators, EstimateStrengthIsTheEstimatorsReport) {
    // Comparing the whole reply fixes the key order and the form 0.0 for the guesses, as well as
    // the values.
    EXPECT_EQ(run("estimate_strength", {{"password", ""}, {"context", json::array()}}).reply.json,
              R"({"score":0,"guessesLog10":0.0,"crackTimeDisplay":"instant","warning":"Empty password",)"
              R"("suggestions":[]})");
    const std::vector<std::string> context{"quillfern"};
    // Both calls send the same password, so the context alone can account for a difference between
    // the replies.
    const Answer with = run("estimate_strength", {{"password", "Quillfern1987"}, {"context", context}});
    const Answer without =
        run("estimate_strength", {{"password", "Quillfern1987"}, {"context", json::array()}});
    ASSERT_TRUE(with.ok() && without.ok());
    EXPECT_EQ(with.value().at("score"), strength::estimate("Quillfern1987", context).score);
    // A word of the context is easy to guess.
    EXPECT_LT(with.value().at("guessesLog10").get<double>(),
              without.value().at("guessesLog10").get<double>());
}

TEST_F(Generators, TotpPreviewAtTheClocksTime) {
    // RFC 6238, SHA-1 seed "12345678901234567890", the last six digits of the eight-digit codes.
    const char* secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    struct Case {
        std::int64_t time;
        const char* reply;
    };
    // The seconds left are 30 minus the time modulo 30: 59 leaves 1, and 20000000000, which is 20
    // into its period, leaves 10. At 1234567890 a period has just begun, so the answer is 30 and
    // not 0.
    const Case cases[] = {
        {59, R"({"code":"287082","period":30,"secondsRemaining":1})"},
        {1111111109, R"({"code":"081804","period":30,"secondsRemaining":1})"},
        {1234567890, R"({"code":"005924","period":30,"secondsRemaining":30})"},
        {20000000000, R"({"code":"353130","period":30,"secondsRemaining":10})"},
    };
    for (const auto& c : cases) {
        clock::ManualClock fake({c.time, 0});
        // Locals are destroyed in reverse order, so this object goes before the clock it refers
        // to, and the next round installs its own pair.
        clock::ScopedClock use(fake);
        EXPECT_EQ(run("totp_preview", {{"secret", secret}}).reply.json, c.reply) << c.time;
    }
    // Blanks, hyphens, padding and lower case are normalised away.
    clock::ManualClock fake({59, 0});
    clock::ScopedClock use(fake);
    EXPECT_EQ(
        run("totp_preview", {{"secret", "gezd-gnbv gy3t qojq gezd gnbv gy3t qojq===="}}).value().at("code"),
        "287082");
    // The second secret has nothing left once blanks, hyphens and padding are removed, so it
    // counts as empty, not malformed. The third fails on its "1", since base32 uses A to Z and 2
    // to 7.
    const std::pair<const char*, const char*> refusals[] = {
        {"", "empty TOTP secret"},
        {" - = -", "empty TOTP secret"},
        {"JBSWY3DP1", "TOTP secret is not valid base32"},
    };
    for (const auto& [bad, text] : refusals) {
        const Answer a = run("totp_preview", {{"secret", bad}});
        ASSERT_EQ(a.code(), "INVALID_INPUT") << bad;
        EXPECT_EQ(a.technical(), text) << bad;
    }
}

}  // namespace
}  // namespace qf::commands::test
