/*
 * Checks the wait imposed after failed vault unlocks, from the plain arithmetic up to the database
 * row. Two tests pin the failure-count schedule and the timestamp parser. The fixture then joins
 * both by writing a count and a last-failure time into vault_meta and asking for the remaining
 * wait. A manual clock holds time still, so expected waits are exact.
 */
#include "src/vault/backoff.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "src/database/database.hpp"
#include "tests/records/test_vault.hpp"

namespace qf::vault {
namespace {

// From the third failure on, the delay is 2^(failures - 2) seconds capped at 60: 7 gives 2^5 = 32,
// while 8 would give 64 and so gets 60. Counts from 34 up guard against overflow, since 2^32 no
// longer fits in 32 bits.
TEST(UnlockDelay, FollowsTheScheduleAndSaturates) {
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    const std::pair<std::uint32_t, std::uint32_t> table[] = {
        {0, 0},  {1, 0},  {2, 0},   {3, 2},   {4, 4},   {5, 8},   {6, 16},  {7, 32},
        {8, 60}, {9, 60}, {10, 60}, {33, 60}, {34, 60}, {40, 60}, {max, 60}};
    for (auto [failures, seconds] : table) EXPECT_EQ(unlock_delay_seconds(failures), seconds) << failures;
}

// Fractions are dropped and offsets applied, so 23:13:20+01:00 is the same second as 22:13:20Z. A
// day not in the calendar, a space for the T, no zone, or a dot without digits gives nullopt.
TEST(Rfc3339, ReadsUnixSeconds) {
    const std::pair<const char*, std::optional<std::int64_t>> table[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2023-11-14T22:13:20.5Z", 1'700'000'000},
        {"2023-11-14T23:13:20+01:00", 1'700'000'000},
        {"2024-02-29T00:00:00Z", 1'709'164'800},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2023-11-14 22:13:20Z", std::nullopt},
        {"2023-11-14T22:13:20", std::nullopt},
        {"2023-11-14T22:13:20.Z", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (auto [text, expected] : table) EXPECT_EQ(parse_rfc3339_unix(text), expected) << text;
}

class UnlockDelayCheck : public ::testing::Test {
  protected:
    void store(std::int64_t failures, const std::optional<std::string>& last) {
        auto st = database::Statement::prepare(
            vault_.db(),
            "UPDATE vault_meta SET failed_unlock_attempts = ?1, last_failed_unlock_at = ?2 WHERE id = ?3");
        ASSERT_TRUE(st->bind_int(1, failures).bind_opt_text(2, last).bind_text(3, vault_.id()).run());
    }
    auto check() { return check_unlock_delay(vault_.db(), vault_.id()); }

    static constexpr std::int64_t now = 1'800'000'000;
    // Member order matters: the manual clock is installed before the vault is built and outlives
    // it.
    clock::ManualClock clock_{{now, 250'000'000}};
    clock::ScopedClock use_clock_{clock_};
    qf::testing::TestVault vault_;
};

TEST_F(UnlockDelayCheck, RemainingWaitAfterTheLastFailure) {
    const auto at = [](std::int64_t offset) { return clock::format_rfc3339({now + offset, 0}); };
    struct Case {
        std::int64_t failures;
        std::optional<std::string> last;
        std::uint32_t wait;
    };
    // The wait is the schedule's delay minus the elapsed seconds, floored at zero: 5 failures give
    // 8, less 3 elapsed, leaves 5. A negative count or a NULL time means no wait.
    const Case table[] = {
        {0, at(0), 0},
        {2, at(0), 0},
        {3, at(0), 2},
        {3, at(-1), 1},
        {3, at(-2), 0},
        {4, at(0), 4},
        {5, at(-3), 5},
        {7, at(0), 32},
        {8, at(0), 60},
        {10, at(-59), 1},
        {10, at(-60), 0},
        {40, at(0), 60},
        {-5, at(0), 0},
        {8, std::nullopt, 0},
        // Text that is not RFC 3339 counts as the epoch: the wait is long over.
        {10, std::string("not a time"), 0},
        // A failure stamped in the future (the clock was set back) waits the schedule's own delay at
        // most, never the distance to that future time.
        {3, at(3600), 2},
        {10, at(3600), 60},
        {4, at(1), 4},
    };
    for (const Case& c : table) {
        store(c.failures, c.last);
        auto wait = check();
        ASSERT_TRUE(wait);
        EXPECT_EQ(*wait, c.wait) << c.failures << " " << c.last.value_or("NULL");
    }
}

TEST_F(UnlockDelayCheck, CountsFailuresInTheRowAndNeedsTheRow) {
    for (std::uint32_t expected = 1; expected <= 3; ++expected) {
        auto count = record_failed_unlock(vault_.db(), vault_.id());
        ASSERT_TRUE(count);
        EXPECT_EQ(*count, expected);
    }
    auto st =
        database::Statement::prepare(vault_.db(), "SELECT last_failed_unlock_at, updated_at FROM vault_meta");
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->text(0), "2027-01-15T08:00:00.25Z");
    EXPECT_EQ(st->text(1), st->text(0));
    // The third failure was stamped at the frozen time, so its full 2 seconds remain.
    EXPECT_EQ(check().value(), 2u);

    // An unknown vault id is an error in both calls, not zero failures or no wait.
    for (auto result :
         {check_unlock_delay(vault_.db(), "other"), record_failed_unlock(vault_.db(), "other")}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), ErrorCode::Internal);
        EXPECT_EQ(result.error().detail(), "database: Query returned no rows");
    }
}

}  // namespace
}  // namespace qf::vault
