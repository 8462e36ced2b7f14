/*
 * Checks the auto-lock's decisions with made-up times and an in-memory port, so no test waits for
 * real time or needs a real vault. A Ticker starts from the reading of the previous tick; tick()
 * then gets the current reading and the port, decides, and calls back into the port to lock, send
 * the event or do upkeep. FakePort holds the state the decision reads and counts what was called.
 * A Reading pairs wall-clock seconds with the seconds the system was suspended; tests that need no
 * sleep pass a bare number. The stored timeout is checked separately, against SQLite in memory.
 */
#include "src/app/autolock.hpp"

#include "src/database/database.hpp"
#include "src/vault/vault.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace qf::autolock {
namespace {

// The state the thread sees, in memory, with a record of what it did.
class FakePort : public Port, public OpenVault {
  public:
    // The port passes itself as the open vault, so one object holds both the settings and the
    // counters. With the vault closed the callback does not run, so no setting can be read through
    // it.
    bool inspect_open_vault(const std::function<void(OpenVault&)>& inspect) override {
        if (!vault_open) return false;
        inspect(*this);
        return true;
    }
    std::int64_t last_activity() override { return activity; }
    // With `locked_by_someone_else` the vault closes here, after inspect_open_vault has already
    // shown it open. That plays a lock which got in between the decision and the taking: the
    // result is false and nothing is counted.
    bool lock_open_vault() override {
        if (locked_by_someone_else) vault_open = false;
        if (!vault_open) return false;
        vault_open = false;
        ++locks;
        return true;
    }
    void emit_locked() override { ++events; }
    std::optional<std::int64_t> lock_timeout() override { return timeout; }
    std::optional<bool> lock_on_sleep() override {
        // Counted even when the answer is an empty optional, so a test can tell "not asked" from
        // "asked, but unreadable".
        ++settings_reads;
        return on_sleep;
    }
    std::optional<bool> lock_on_minimise() override { return on_minimise; }
    void idle() override { ++idles; }

    bool vault_open = true;
    bool locked_by_someone_else = false;
    std::int64_t activity = 0;
    std::optional<std::int64_t> timeout = 300;
    std::optional<bool> on_sleep = true;
    std::optional<bool> on_minimise = false;
    int locks = 0, events = 0, settings_reads = 0, idles = 0;
};

// Larger than the longest idle time used below, 1'000'000, so the computed activity times stay
// positive.
constexpr std::int64_t T0 = 1'800'000'000;  // the previous tick

// Times are relative and turned into absolute ones by the test. With idle 300, gap 66 and slept
// 61, the tick comes at T0 + 66, the last activity was at T0 - 234, and the suspended count goes
// from 1000 to 1061.
struct Case {
    const char* name;
    bool vault_open;
    std::optional<std::int64_t> timeout;  // none: unreadable
    std::optional<bool> on_sleep;         // none: settings unreadable
    std::int64_t idle;                    // seconds since the last activity, at this tick
    std::int64_t gap;                     // wall-clock seconds since the previous tick
    std::int64_t slept;                   // seconds the system was suspended since the previous tick
    bool locks;
    bool reads_settings;
};

// The limits come in pairs: idle time locks from the timeout on (299 no, 300 yes), a sleep only
// above 60 seconds (60 no, 61 yes). Sleep is judged by the suspended seconds, not by the gap
// between ticks: gaps of 600 and 18000 seconds with nothing suspended do not lock.
const Case kCases[] = {
    {"idle exactly at the timeout", true, 300, true, 300, 5, 0, true, false},
    {"idle one second before the timeout", true, 300, true, 299, 5, 0, false, false},
    {"timeout 0 never locks for idleness", true, 0, true, 1'000'000, 5, 0, false, false},
    {"a negative timeout never locks for idleness", true, -5, true, 1'000'000, 5, 0, false, false},
    {"timeout 0 still locks after a sleep", true, 0, true, 10, 66, 61, true, true},
    {"60 seconds suspended is no sleep", true, 300, true, 10, 65, 60, false, false},
    {"61 seconds suspended is a sleep", true, 300, true, 10, 66, 61, true, true},
    {"lockOnSleep off: a sleep alone does not lock", true, 300, false, 10, 66, 61, false, true},
    {"lockOnSleep off: still locked for idleness in the same tick", true, 300, false, 300, 66, 61, true, true},
    {"settings unreadable after a sleep: locked", true, 300, std::nullopt, 10, 66, 61, true, true},
    {"settings unreadable without a sleep: not read, not locked", true, 300, std::nullopt, 10, 5, 0, false,
     false},
    {"timeout unreadable counts as 300: at 300", true, std::nullopt, true, 300, 5, 0, true, false},
    {"timeout unreadable counts as 300: at 299", true, std::nullopt, true, 299, 5, 0, false, false},
    {"clock set back: neither idle nor asleep", true, 300, true, -400, -400, 0, false, false},
    // The tick waited for the vault behind a command that ran for ten minutes: the computer was
    // awake all along, and the command stamped its end.
    {"a tick that waited behind a long command is no sleep", true, 300, true, 0, 600, 0, false, false},
    {"the wall clock set forward is no sleep", true, 300, true, 10, 3600 * 5, 0, false, false},
    {"no vault open: nothing, however idle or asleep", false, 1, true, 1'000'000, 1'000'000, 1'000'000, false,
     false},
};

TEST(AutolockTick, DecidesByIdleTimeAndSleep) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FakePort port;
        port.vault_open = c.vault_open;
        port.timeout = c.timeout;
        port.on_sleep = c.on_sleep;
        const std::int64_t now = T0 + c.gap;
        // With the clock set back, gap and idle are both -400: the tick is at T0 - 400 and the
        // activity at T0, in the tick's future.
        port.activity = now - c.idle;
        // The suspended count starts at 1000 so that only the difference between two readings can
        // pass. Taking the total for a sleep would make rows with slept 0 read the setting and
        // fail.
        Ticker ticker(Reading(T0, 1000));

        EXPECT_EQ(ticker.tick(Reading(now, 1000 + c.slept), port), c.locks);
        EXPECT_EQ(port.locks, c.locks ? 1 : 0);
        EXPECT_EQ(port.events, port.locks) << "one event for each lock, none without";
        EXPECT_EQ(port.settings_reads, c.reads_settings ? 1 : 0);
        EXPECT_EQ(ticker.previous(), now) << "every tick remembers its time";
    }
}

// A setting that cannot be read counts as on. The result and the event follow a lock that really
// took place here, not the decision to lock.
TEST(AutolockMinimise, LocksWhenTheVaultSaysSoOrCannotSay) {
    const struct {
        const char* name;
        bool open;
        std::optional<bool> on_minimise;  // none: settings unreadable
        bool locked_by_someone_else;
        bool locks;
    } cases[] = {{"setting on", true, true, false, true},
                 {"setting off", true, false, false, false},
                 {"settings unreadable", true, std::nullopt, false, true},
                 {"no vault open", false, true, false, false},
                 {"locked by another thread first", true, true, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePort port;
        port.vault_open = c.open;
        port.on_minimise = c.on_minimise;
        port.locked_by_someone_else = c.locked_by_someone_else;
        EXPECT_EQ(lock_on_minimise(port), c.locks);
        EXPECT_EQ(port.locks, c.locks ? 1 : 0);
        EXPECT_EQ(port.events, port.locks);
        // A lock by another thread leaves the vault closed although `locks` is false, hence the
        // third condition.
        EXPECT_EQ(port.vault_open, c.open && !c.locks && !c.locked_by_someone_else);
    }
}

// Reads the real system's count, so no exact value can be expected; two calls in a row may well
// return the same number.
TEST(AutolockClock, TheSuspendedTimeIsNeverNegativeAndOnlyGrows) {
    const std::int64_t first = system_suspended_seconds();
    EXPECT_GE(first, 0);
    EXPECT_GE(system_suspended_seconds(), first);
}

// Both ticks carry 3595 suspended seconds, so the second sees a difference of 0. This needs the
// first tick to keep its reading although it found no vault; otherwise a vault opened after the
// computer woke would be locked for the earlier sleep.
TEST(AutolockTick, ASleepWithNoVaultOpenIsForgotten) {
    FakePort port;
    port.vault_open = false;
    Ticker ticker(T0);
    EXPECT_FALSE(ticker.tick(Reading(T0 + 3600, 3595), port));  // the computer slept while no vault was open
    port.vault_open = true;
    port.activity = T0 + 3600;
    EXPECT_FALSE(ticker.tick(Reading(T0 + 3605, 3595), port));
    EXPECT_EQ(port.settings_reads, 0);
}

TEST(AutolockTick, ALockTakenByAnotherThreadFirstSendsNoEvent) {
    FakePort port;
    // At the tick the vault has been idle for 1005 seconds against the default timeout of 300, so
    // the tick does try to lock and fails only at the taking.
    port.activity = T0 - 1000;
    port.locked_by_someone_else = true;
    Ticker ticker(T0);
    EXPECT_FALSE(ticker.tick(T0 + 5, port));
    EXPECT_EQ(port.locks, 0);
    EXPECT_EQ(port.events, 0);
}

TEST(AutolockTick, TicksInARowFollowTheDrivenClock) {
    FakePort port;
    port.timeout = 30;
    port.activity = T0;
    Ticker ticker(T0);
    std::int64_t now = T0;
    int ticks = 0;
    // The limit of 100 ends the loop if the ticker never locks; the check of `now` then fails
    // instead of the test hanging. Locking at exactly T0 + 30 needs 30 to be a multiple of
    // tick_seconds.
    while (port.vault_open && ticks < 100) {
        now += tick_seconds;
        ticker.tick(now, port);
        ++ticks;
    }
    EXPECT_EQ(now, T0 + 30) << "locked on the first tick at the timeout";
    EXPECT_EQ(port.events, 1);
    EXPECT_FALSE(ticker.tick(now + tick_seconds, port)) << "the emptied slot makes ticks no-ops";
    EXPECT_EQ(port.events, 1);
}

// Upkeep runs only on a tick that keeps the vault open after a whole tick without a command.
TEST(AutolockTick, IdleUpkeepOnlyWhenNothingHappenedAndTheVaultStaysOpen) {
    // Idle 300 equals the port's default timeout, so that tick locks and upkeep must not follow.
    const struct {
        const char* name;
        std::int64_t idle;
        bool open;
        int idles;
    } cases[] = {{"a command within the last tick", tick_seconds - 1, true, 0},
                 {"a whole tick without a command", tick_seconds, true, 1},
                 {"the tick that locks", 300, true, 0},
                 {"no vault open", 1000, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePort port;
        port.vault_open = c.open;
        port.activity = T0 + 5 - c.idle;
        Ticker ticker(T0);
        ticker.tick(T0 + 5, port);
        EXPECT_EQ(port.idles, c.idles);
    }
}

// The timeout read on the vault's own connection.
TEST(AutolockTimeout, ReadsAnIntegerAndNothingElse) {
    // An in-memory database belongs to its connection, so the SQL below has to run on the same
    // handle that `db` wraps.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    database::Connection db(raw);
    EXPECT_EQ(vault::meta::lock_timeout(db, "v1"), std::nullopt) << "no table";
    // The timeout column has no declared type, so SQLite stores each value as given. Declared
    // INTEGER, it would turn '600' and 600.0 into the integer 600, and those rows could not show
    // that text and reals are refused.
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE vault_meta (id TEXT PRIMARY KEY, lock_timeout_seconds)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(vault::meta::lock_timeout(db, "v1"), std::nullopt) << "no row";

    const struct {
        const char* value;
        std::optional<std::int64_t> expected;
    } values[] = {{"600", 600},
                  {"0", 0},
                  {"-5", -5},
                  {"'600'", std::nullopt},
                  {"600.0", std::nullopt},
                  {"NULL", std::nullopt},
                  {"x'01'", std::nullopt}};
    for (const auto& v : values) {
        // The id is the primary key, so the row of the turn before has to go first.
        const std::string sql =
            std::string("DELETE FROM vault_meta; INSERT INTO vault_meta VALUES ('v1', ") + v.value + ")";
        ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(vault::meta::lock_timeout(db, "v1"), v.expected) << v.value;
        EXPECT_EQ(vault::meta::lock_timeout(db, "v2"), std::nullopt) << "another vault's id";
    }
}

}  // namespace
}  // namespace qf::autolock
