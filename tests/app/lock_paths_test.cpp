// The auto-lock thread's and the window's lock paths over the real application state.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/database/database.hpp"
#include "src/app/startup.hpp"
#include "tests/app/fake_pasteboard.hpp"
#include "tests/records/test_vault.hpp"

namespace qf::startup {
namespace {

// A vault in the slot that the lock paths can take out; it is never opened.
Owned<vault::UnlockedVault> stand_in_vault() {
    // The address of a static byte serves as a non-null pointer and must never be dereferenced, so
    // the access functions used with it ignore their argument. The deleter does nothing, because
    // the byte was not allocated.
    static char token;
    return Owned<vault::UnlockedVault>(reinterpret_cast<vault::UnlockedVault*>(&token),
                                       Dropper<vault::UnlockedVault>{[](vault::UnlockedVault*) {}});
}

// Joins the real AppState and the real clipboard functions with a fake board and replaceable vault
// operations. What the vault would do at a lock is recorded in the members below, so the tests can
// check the order of the steps as well as the outcome.
class LockPaths : public ::testing::Test {
  protected:
    void SetUp() override { clipboard::install(board); }
    void TearDown() override { clipboard::install(nullptr); }

    // The functions capture the fixture and read `timeout` and `on_sleep` at each call, so a test
    // can change them after the port is built. lock_on_minimise is left unset here; the minimise
    // test supplies its own.
    VaultAccess access() {
        VaultAccess a;
        a.lock_timeout = [this](vault::UnlockedVault&) { return timeout; };
        a.lock_on_sleep = [this](vault::UnlockedVault&) { return on_sleep; };
        // Takes the vault by value, so ownership ends with this call. Recording whether the
        // pointer was set shows that a vault, not an empty slot, was handed over.
        a.lock = [this](Owned<vault::UnlockedVault> v) {
            locked.push_back(v != nullptr);
            // Whatever the clipboard held at lock time: it must already be clear of the secret.
            clipboard_at_lock = board->now();
        };
        return a;
    }
    bool slot_empty() {
        return state.vault.with([](Owned<vault::UnlockedVault>& v) { return !v; });
    }

    std::shared_ptr<clipboard::FakeBoard> board = std::make_shared<clipboard::FakeBoard>();
    AppState state{"/nonexistent/data"};
    std::optional<std::int64_t> timeout = 300;
    std::optional<bool> on_sleep = true;
    std::vector<bool> locked;
    std::optional<std::string> clipboard_at_lock;
    std::vector<std::string> events;
};

TEST_F(LockPaths, AnIdleTickLocksTakesTheCopyOffAndTellsThePage) {
    auto port = autolock_port(state, access(), [this](std::string_view event, std::string payload) {
        events.push_back(std::string(event) + " " + payload);
    });
    // The ticks get offsets from this one reading of the state's clock, so the test does not wait
    // for the seconds it speaks of.
    const std::int64_t now = state.now();
    autolock::Ticker ticker(now);

    EXPECT_FALSE(ticker.tick(now + 5, *port)) << "no vault open";
    state.vault.replace(stand_in_vault());
    ASSERT_TRUE(clipboard::copy_and_remember(SecretString("hunter2"), 0, state.last_clipboard_copy));

    // With the last activity at now - 295, the tick at now + 4 sees 299 idle seconds and the one
    // at now + 5 sees 300, the timeout.
    state.set_last_activity(now - 295);
    EXPECT_FALSE(ticker.tick(now + 4, *port)) << "one second before the timeout";
    EXPECT_TRUE(ticker.tick(now + 5, *port));
    EXPECT_TRUE(slot_empty());
    EXPECT_TRUE(state.last_clipboard_copy.empty());
    EXPECT_EQ(locked, std::vector<bool>{true});
    // An empty board at the moment of the lock call shows that the secret is taken off first and
    // the vault locked after that.
    EXPECT_EQ(clipboard_at_lock, std::nullopt);
    EXPECT_EQ(events, std::vector<std::string>{"vault:locked null"});

    EXPECT_FALSE(port->lock_open_vault()) << "an empty slot: nothing to lock";
    EXPECT_EQ(locked.size(), 1u);
}

TEST_F(LockPaths, ATickReadsTheTimeoutAndSettingsOfTheVaultInItsSlot) {
    // No event function is given although two ticks below lock, so the port has to cope with an
    // empty one.
    auto port = autolock_port(state, access(), {});
    state.vault.replace(stand_in_vault());
    const std::int64_t now = state.now();
    state.set_last_activity(now);

    timeout = std::nullopt;  // unreadable: 300 seconds
    // Activity is at `now`, so the two ticks see 299 and 300 idle seconds.
    autolock::Ticker idle(now + 294);
    EXPECT_FALSE(idle.tick(now + 299, *port));
    EXPECT_TRUE(idle.tick(now + 300, *port));
    state.vault.replace(stand_in_vault());
    on_sleep = std::nullopt;  // unreadable settings after a sleep lock
    // The suspended count goes from 0 to 61, above the limit of 60, while the idle time is 0
    // because the activity was set to `now`. Only the sleep can cause this lock.
    autolock::Ticker slept(autolock::Reading(now - 66, 0));
    EXPECT_TRUE(slept.tick(autolock::Reading(now, 61), *port));
    EXPECT_EQ(locked.size(), 2u);
}

// Closing the window takes a copied secret off the clipboard, with or without an open vault.
TEST_F(LockPaths, TheWindowsEndLocksAndClearsTheRememberedCopy) {
    state.vault.replace(stand_in_vault());
    ASSERT_TRUE(clipboard::copy_and_remember(SecretString("hunter2"), 0, state.last_clipboard_copy));
    lock_on_window_destroyed(state, access());
    EXPECT_TRUE(slot_empty());
    EXPECT_EQ(locked, std::vector<bool>{true});
    EXPECT_EQ(board->now(), std::nullopt);
    EXPECT_EQ(clipboard_at_lock, std::nullopt);

    // The slot is already empty from the first call, so this round shows that the clipboard is
    // cleared without any vault to lock.
    ASSERT_TRUE(clipboard::copy_and_remember(SecretString("hunter3"), 0, state.last_clipboard_copy));
    lock_on_window_destroyed(state, access());
    EXPECT_EQ(locked.size(), 1u) << "no vault open: nothing to lock";
    EXPECT_EQ(board->now(), std::nullopt) << "the secret outlived the window";

    ASSERT_TRUE(clipboard::copy_and_remember(SecretString("hunter4"), 0, state.last_clipboard_copy));
    // The text no longer matches the remembered one, so closing the window must leave it in place.
    board->user_copies("my own note");
    lock_on_window_destroyed(state, access());
    EXPECT_EQ(board->now(), "my own note");
}

// The program's own access over a real vault: the timeout and lockOnSleep it stores, and a lock that
// the vault records.
TEST_F(LockPaths, TheProgramsAccessReadsAndLocksARealVault) {
    testing::TestVault vault;
    const VaultAccess real = default_vault_access();
    // The settings are changed by SQL behind the vault's back; the access functions must read the
    // stored row at each call to see the new values.
    vault.exec("UPDATE vault_meta SET lock_timeout_seconds = 60 WHERE id = ?1", {vault.id()});
    EXPECT_EQ(real.lock_timeout(vault.v()), 60);
    EXPECT_EQ(real.lock_on_sleep(vault.v()), true) << "the default";
    vault.exec("UPDATE vault_meta SET settings_json = '{\"lockOnSleep\":false}' WHERE id = ?1", {vault.id()});
    EXPECT_EQ(real.lock_on_sleep(vault.v()), false);
    // The row can be read but its text is not JSON. That gives the defaults, true for sleep and
    // false for minimise, and not the empty optional, which would lock in both cases.
    vault.exec("UPDATE vault_meta SET settings_json = 'not json' WHERE id = ?1", {vault.id()});
    EXPECT_EQ(real.lock_on_sleep(vault.v()), true) << "an unreadable document gives the defaults";
    EXPECT_EQ(real.lock_on_minimise(vault.v()), false) << "the default";
    vault.exec("UPDATE vault_meta SET settings_json = '{\"lockOnMinimise\":true}' WHERE id = ?1", {vault.id()});
    EXPECT_EQ(real.lock_on_minimise(vault.v()), true);
    EXPECT_EQ(real.lock_on_sleep(vault.v()), true) << "one switch does not move the other";

    // The slot owns the vault from here on; the rest of the test uses only the directory from
    // `vault`.
    state.vault.replace(own(std::move(vault.v())));
    auto port = autolock_port(state, real,
                              [this](std::string_view event, std::string) { events.emplace_back(event); });
    const std::int64_t now = state.now();
    // Idle for 60 seconds at the tick, exactly the timeout stored above; with the usual 300 it
    // would not lock.
    state.set_last_activity(now - 60);
    autolock::Ticker ticker(now - 5);
    EXPECT_TRUE(ticker.tick(now, *port));
    EXPECT_TRUE(slot_empty());
    EXPECT_EQ(events, std::vector<std::string>{"vault:locked"});

    // A fresh connection to the same file, so the counts come from what the lock wrote to the
    // database, not from the state of the vault object.
    auto db = database::open(vault.dir() / "vault.db");
    ASSERT_TRUE(db);
    // This local `locked` hides the fixture's member of the same name. Both counts come back in
    // one row: vaults with a lock time, and recorded lock events. Each must be 1, so a lock
    // recorded twice fails as well.
    auto locked = database::Statement::prepare(
        *db,
        "SELECT (SELECT COUNT(*) FROM vault_meta WHERE last_locked_at IS NOT NULL), "
        "(SELECT COUNT(*) FROM audit_events WHERE event_type = 'vault_locked')");
    ASSERT_TRUE(locked);
    ASSERT_TRUE(locked->step().value_or(false));
    EXPECT_EQ(locked->int64(0), 1);
    EXPECT_EQ(locked->int64(1), 1);
}

// Minimising the window locks the vault in its slot, takes the copy off and tells the page, once the
// vault's setting is on.
TEST_F(LockPaths, MinimisingLocksWhenTheSettingIsOn) {
    VaultAccess a = access();
    std::optional<bool> on_minimise = false;
    // Captures the local by reference, so switching `on_minimise` below changes the answer without
    // building the access again.
    a.lock_on_minimise = [&](vault::UnlockedVault&) { return on_minimise; };
    const Emit emit = [this](std::string_view event, std::string payload) {
        events.push_back(std::string(event) + " " + payload);
    };
    state.vault.replace(stand_in_vault());
    ASSERT_TRUE(clipboard::copy_and_remember(SecretString("hunter2"), 0, state.last_clipboard_copy));
    lock_on_minimise(state, a, emit);
    EXPECT_FALSE(slot_empty()) << "the setting is off";
    EXPECT_TRUE(events.empty());

    // The vault and the copied secret are still there from the first call. The single entry in
    // `locked` at the end confirms that only the second call locked.
    on_minimise = true;
    lock_on_minimise(state, a, emit);
    EXPECT_TRUE(slot_empty());
    EXPECT_TRUE(state.last_clipboard_copy.empty());
    EXPECT_EQ(clipboard_at_lock, std::nullopt);
    EXPECT_EQ(locked, std::vector<bool>{true});
    EXPECT_EQ(events, std::vector<std::string>{"vault:locked null"});
}

}  // namespace
}  // namespace qf::startup
