/*
 * Checks the password strength estimator against a recorded reference table and then against the
 * rules that the table alone wouldn't pin down. Most tests call estimate and compare whole reports
 * or single fields; two go straight to the helpers that turn seconds and suggestions into text.
 * Several tests need no known score: they rate two inputs and require the reports to be equal,
 * different or ordered.
 */
#include "passwords/strength.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "passwords/strength/scoring.hpp"

namespace {

using qf::strength::estimate;
using qf::strength::StrengthReport;

// The path is joined at compile time from a macro and a literal. A missing file is recorded as a
// failure first, and the parse of the empty stream then throws.
nlohmann::json load_reference() {
    std::ifstream in(QF_REPO_TESTDATA_DIR "/strength_reference.json");
    EXPECT_TRUE(in) << "missing tests/data/strength_reference.json";
    return nlohmann::json::parse(in);
}

std::vector<std::string> strings(const nlohmann::json& array) {
    std::vector<std::string> out;
    for (const auto& item : array) out.push_back(item.get<std::string>());
    return out;
}

// Each row holds what the zxcvbn reference gives for the password (its first 100 scalar values)
// with the row's context words; guesses_log10 is recorded to two decimals.
TEST(Strength, MatchesTheReferenceTable) {
    const nlohmann::json reference = load_reference();
    // Guards against a cut-down table, with which the loop would pass after checking little or
    // nothing.
    ASSERT_GE(reference["cases"].size(), 40u);
    for (const auto& row : reference["cases"]) {
        const std::string password = row["password"].get<std::string>();
        const std::vector<std::string> context = strings(row["context"]);
        SCOPED_TRACE(row["note"].get<std::string>() + ": " + password);
        const StrengthReport report = estimate(password, context);
        EXPECT_EQ(report.score, row["score"].get<int>());
        // Rounding to two decimals moves a value by up to 0.005, so 7.123 recorded as 7.12 passes.
        // The 1e-9 absorbs floating-point error at the edge.
        EXPECT_LE(std::abs(report.guesses_log10 - row["guesses_log10"].get<double>()), 0.005 + 1e-9)
            << report.guesses_log10;
        EXPECT_EQ(report.crack_time_display, row["crack_time_display"].get<std::string>());
        // A null means no warning and has to be handled apart, because reading it as a string
        // would throw.
        if (row["warning"].is_null()) {
            EXPECT_EQ(report.warning, std::nullopt);
        } else {
            EXPECT_EQ(report.warning, row["warning"].get<std::string>());
        }
        EXPECT_EQ(report.suggestions, strings(row["suggestions"]));
    }
}

TEST(Strength, EmptyPasswordIsRatedWithoutTheEstimator) {
    // "instant" shows that the estimator was bypassed, since display_time gives "less than a
    // second" even for zero.
    const StrengthReport expected{0, 0.0, "instant", "Empty password", {}};
    EXPECT_EQ(estimate(""), expected);
    const std::vector<std::string> context{"alice", ""};
    EXPECT_EQ(estimate("", context), expected);
}

TEST(Strength, OnlyTheFirstHundredScalarValuesAreRated) {
    const std::string head = "Zq7$kV2!mT9#" + std::string(88, 'x');                 // 100 scalars
    std::string multibyte;
    // 50 characters of four bytes and 50 of two make 100 scalar values in 300 bytes, so a cut
    // counted in bytes would fall elsewhere and fail.
    for (int k = 0; k < 100; ++k) multibyte += (k % 2 != 0) ? "\xc3\xa9" : "\xf0\x9f\x98\x80";  // é, 😀
    for (const std::string& rated : {head, multibyte}) {
        EXPECT_EQ(estimate(rated + "password123"), estimate(rated));
        EXPECT_EQ(estimate(rated + "\xe6\x97\xa5" + std::string(500, 'q')), estimate(rated));
    }
    // One scalar fewer than the cut: the tail does count.
    EXPECT_NE(estimate(multibyte.substr(0, multibyte.size() - 2) + "Q"), estimate(multibyte));
}

TEST(Strength, ContextWordsMakeAPasswordEasier) {
    const std::vector<std::string> context{"Quillfern", "alice@example.com"};
    // The context word has a capital and the password doesn't, so the match has to ignore case.
    EXPECT_LT(estimate("quillfern", context).score, estimate("quillfern").score);
    EXPECT_LT(estimate("alice@example.com", context).guesses_log10, estimate("alice@example.com").guesses_log10);
}

TEST(Strength, InvalidUtf8IsRatedAsReplacementCharacters) {
    // The byte ff and the unfinished c3 become one replacement each, and the "(" after c3 is kept.
    // The encoded surrogate ed a0 80 becomes three, one for each byte.
    EXPECT_EQ(estimate("ab\xff\xc3(cd\xed\xa0\x80"), estimate("ab\xef\xbf\xbd\xef\xbf\xbd(cd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"));
}

TEST(Strength, CrackTimeTexts) {
    using qf::strength::detail::display_time;
    // A month is 31 days and a year is 12 of those, so 372 days. The rows below are built from the
    // same units to land exactly on the boundaries.
    const double day = 86400, month = day * 31, year = month * 12;
    // Halves round to the even number: 2.5 gives 2 and 3.5 gives 4. 5400 seconds are 1.5 hours and
    // give 2.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0.0, "less than a second"},  {0.9999, "less than a second"}, {1, "1 second"},
        {2.5, "2 seconds"},           {3.5, "4 seconds"},             {59.4, "59 seconds"},
        {60, "1 minute"},             {5400, "2 hours"},              {day * 1.2, "1 day"},
        {month * 11, "11 months"},    {year, "1 year"},               {year * 99.4, "99 years"},
        {year * 100, "centuries"},    {1e300, "centuries"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_time(c.seconds), c.text) << c.seconds;
    // Fewer than 10,000 guesses crack in under a second.
    EXPECT_EQ(estimate("dragon").crack_time_display, "less than a second");
}

TEST(Strength, SuggestionTextsKeepTheirOrder) {
    using qf::strength::Suggestion;
    const std::vector<Suggestion> suggestions{Suggestion::AvoidSequences, Suggestion::AddAnotherWordOrTwo};
    EXPECT_EQ(qf::strength::suggestion_texts(suggestions),
              (std::vector<std::string>{"Avoid sequences.", "Add another word or two. Uncommon words are better."}));
}

// The dictionaries are built on first use; several first callers at once must agree.
TEST(Strength, ConcurrentCallsAgree) {
    const std::string password = "Tr0ub4dor&3horse1987qwerty";
    // Sized before the threads start, so the references they hold stay valid. Each thread writes
    // its own element, and the reports are read only after the joins, so no lock is needed.
    std::vector<StrengthReport> reports(4);
    std::vector<std::thread> threads;
    for (auto& r : reports) threads.emplace_back([&r, &password] { r = estimate(password); });
    for (auto& t : threads) t.join();
    for (const auto& r : reports) EXPECT_EQ(r, reports.front());
}

}  // namespace
