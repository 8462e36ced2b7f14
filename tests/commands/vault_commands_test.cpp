// The vault lifecycle and OS-unlock commands through the dispatcher, against real vaults in a
// temporary data directory.
#include <fstream>

#include "src/vault/vault.hpp"
#include "src/session/session.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qf::commands::test {
namespace {

using nlohmann::json;

const json kNone = json::parse(
    R"({"state":"none","vaultId":null,"displayName":null,"lastUnlockedAt":null,"lastBackupAt":null,
        "failedUnlockAttempts":0,"unlockDelaySeconds":0,"lockTimeoutSeconds":300,"clipboardClearSeconds":30,
        "recoveryEnabled":false,"syncEnabled":false,"osUnlockEnabled":false,"kdfCurrent":true,
        "keyRotationStatus":"idle","deviceCount":0,"unresolvedConflicts":0,"vaultPath":null})");

// Integer answer of a query on a vault's file, through a connection of its own.
std::int64_t file_number(const std::filesystem::path& dir, const std::string& sql) {
    auto db = database::open(dir / "vault.db");
    if (!db) return -1;
    auto st = database::Statement::prepare(*db, sql);
    if (!st || !st->step().value_or(false)) return -2;
    return st->int64(0);
}
void file_exec(const std::filesystem::path& dir, const std::string& sql) {
    auto db = database::open(dir / "vault.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(database::exec_batch(*db, sql));
}
std::int64_t events(const std::filesystem::path& dir, const std::string& type) {
    return file_number(dir, "SELECT COUNT(*) FROM audit_events WHERE event_type='" + type + "'");
}

class VaultCommands : public CommandTest {
  protected:
    // A vault made and locked through the core at the policy floor, not selected.
    std::filesystem::path locked_cheap_vault(const std::string& name) {
        const auto dir = data.path() / name;
        auto v = session::create_vault(dir, name, kPassphrase, KdfParams{"argon2id", 1, 8192, 1, 1});
        EXPECT_TRUE(v);
        EXPECT_TRUE(vault::lock(std::move(*v)));
        return dir;
    }
    void select_dir(const std::filesystem::path& dir) {
        state.selected_vault_dir.with([&](std::optional<std::filesystem::path>& d) { d = dir; });
    }
    std::optional<std::filesystem::path> selected() {
        return state.selected_vault_dir.with([](std::optional<std::filesystem::path>& d) { return d; });
    }
};

TEST_F(VaultCommands, NothingSelectedAnswersNoneWithItsDefaults) {
    state.set_last_activity(5);
    EXPECT_EQ(ok("vault_status"), kNone);
    EXPECT_EQ(ok("vault_bootstrap"), json::array({json::array(), kNone}));
    EXPECT_EQ(ok("vault_lock"), kNone);  // nothing open: only the status
    EXPECT_FALSE(selected());
    // A selected folder without "vault.db" is "none" too, not an error.
    select_dir(data.path() / "empty");
    EXPECT_EQ(ok("vault_status"), kNone);
    EXPECT_EQ(state.last_activity(), 5);

    for (const char* name : {"vault_unlock", "os_unlock_try"}) {
        state.selected_vault_dir.with([](std::optional<std::filesystem::path>& d) { d.reset(); });
        EXPECT_EQ(call(name, {{"request", {{"passphrase", "x"}}}}).code(), "NO_VAULT") << name;
    }
    for (const char* name : {"os_unlock_enable", "os_unlock_disable"}) {
        EXPECT_EQ(call(name, {{"passphrase", "x"}}).code(), "VAULT_LOCKED") << name;
    }
    EXPECT_NE(state.last_activity(), 5);  // the two bodies stamp even when locked
}

TEST_F(VaultCommands, BootstrapSelectsTheFirstRecordedVault) {
    {
        std::ofstream out(data.path() / "vault-registry.json");
        out << R"({"vaults":[{"vaultId":"a","path":")" << (data.path() / "gone").string()
            << R"(","createdAt":"2026-01-01T00:00:00Z","lastOpenedAt":null},)"
            << R"({"vaultId":"b","path":"/elsewhere","createdAt":"2026-01-02T00:00:00Z","lastOpenedAt":null}]})";
    }
    const json answer = ok("vault_bootstrap");
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0].size(), 2u);
    EXPECT_EQ(answer[0][0]["vaultId"], "a");
    EXPECT_EQ(answer[1], kNone);  // A's folder holds no vault
    EXPECT_EQ(selected(), data.path() / "gone");

    std::ofstream(data.path() / "vault-registry.json") << "{broken";
    const Answer broken = call("vault_bootstrap");
    EXPECT_EQ(broken.code(), "VAULT_CORRUPT");
    EXPECT_EQ(broken.technical().rfind("vault registry parse: ", 0), 0u) << broken.technical();
}

// The real derivation parameters, kept to one creation and two unlock attempts.
TEST_F(VaultCommands, CreateLockUnlockRoundTripWithTheDefaultParameters) {
    const auto earlier = locked_cheap_vault("earlier");
    select_dir(earlier);
    ASSERT_TRUE(ok("vault_unlock", {{"request", {{"passphrase", kPassphrase}}}}).is_object());

    state.set_last_activity(7);
    const json created =
        ok("vault_create", {{"request", {{"displayName", "  Home  "}, {"passphrase", kPassphrase}}}});
    EXPECT_EQ(created["state"], "unlocked");
    EXPECT_EQ(created["displayName"], "Home");
    EXPECT_EQ(created["deviceCount"], 1);
    EXPECT_EQ(created["kdfCurrent"], true);
    EXPECT_EQ(created["unlockDelaySeconds"], 0);
    EXPECT_NE(state.last_activity(), 7);
    EXPECT_EQ(events(earlier, "vault_locked"), 2);  // made locked, then locked again before the creation

    const auto dir = selected();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->parent_path(), data.path() / "vaults");
    const std::string name = dir->filename().string();
    EXPECT_EQ(name.size(), 14u);
    EXPECT_EQ(name.rfind("vault-", 0), 0u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 6), std::string::npos) << name;
    auto known = vault::registry::list(data.path());
    ASSERT_TRUE(known);
    ASSERT_EQ(known->size(), 2u);
    EXPECT_EQ(known->back().vaultId, created["vaultId"]);
    EXPECT_EQ(known->back().path, dir->string());
    EXPECT_EQ(known->back().lastOpenedAt, known->back().createdAt);

    json locked = ok("vault_lock");
    EXPECT_EQ(locked["state"], "locked");
    EXPECT_EQ(locked["vaultId"], created["vaultId"]);
    EXPECT_TRUE(locked["displayName"].is_null());
    EXPECT_FALSE(is_open());

    state.set_last_activity(7);
    const Answer wrong = call("vault_unlock", {{"request", {{"passphrase", "not the passphrase"}}}});
    EXPECT_EQ(wrong.code(), "INVALID_PASSPHRASE");
    EXPECT_EQ(state.last_activity(), 7);
    EXPECT_EQ(ok("vault_status")["failedUnlockAttempts"], 1);

    const json unlocked = ok("vault_unlock", {{"request", {{"passphrase", kPassphrase}}}});
    EXPECT_EQ(unlocked["state"], "unlocked");
    EXPECT_EQ(unlocked["displayName"], "Home");
    EXPECT_EQ(unlocked["failedUnlockAttempts"], 0);
    EXPECT_FALSE(unlocked["lastUnlockedAt"].is_null());
    EXPECT_NE(state.last_activity(), 7);
    EXPECT_EQ(ok("vault_status"), unlocked);
}

TEST_F(VaultCommands, CreateRefusesAfterLockingTheOpenVault) {
    const auto first = open_cheap_vault();
    const Answer shortpass = call("vault_create", {{"request", {{"displayName", "x"}, {"passphrase", "7 chars"}}}});
    EXPECT_EQ(shortpass.code(), "INVALID_INPUT");
    EXPECT_EQ(shortpass.value()["message"], "invalid input: passphrase must be at least 8 characters");
    EXPECT_FALSE(is_open());
    EXPECT_EQ(events(first, "vault_locked"), 1);
    EXPECT_EQ(selected(), first);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "vaults"));
}

TEST_F(VaultCommands, SelectLocksAndSwitches) {
    const auto dir = open_cheap_vault();
    EXPECT_EQ(call("vault_select", {{"path", (data.path() / "nothing").string()}}).code(), "NO_VAULT");
    EXPECT_TRUE(is_open());

    state.set_last_activity(3);
    const json s = ok("vault_select", {{"path", dir.string()}});
    EXPECT_EQ(s["state"], "locked");
    EXPECT_FALSE(is_open());
    EXPECT_EQ(events(dir, "vault_locked"), 1);
    EXPECT_EQ(state.last_activity(), 3);

    // The back-off figure belongs to the failed-attempt count.
    for (auto [attempts, delay] : {std::pair{2, 0}, {3, 2}, {5, 8}, {8, 60}, {20, 60}}) {
        file_exec(dir, "UPDATE vault_meta SET failed_unlock_attempts=" + std::to_string(attempts));
        const json locked = ok("vault_status");
        EXPECT_EQ(locked["failedUnlockAttempts"], attempts);
        EXPECT_EQ(locked["unlockDelaySeconds"], delay) << attempts;
    }
    // A "vault.db" that is no vault: the status fails, the selection stays.
    const auto bogus = data.path() / "bogus";
    std::filesystem::create_directories(bogus);
    std::ofstream(bogus / "vault.db") << "not a database";
    EXPECT_NE(call("vault_select", {{"path", bogus.string()}}).reply.kind, Reply::Kind::Ok);
    EXPECT_EQ(selected(), bogus);
}

// The status of an open vault comes from the vault's own connection: with "vault.db" moved away,
// or something else in its place, the answer stays what it was.
TEST_F(VaultCommands, OpenVaultStatusNeedsNoFileAtItsPath) {
    const auto dir = open_cheap_vault();
    ASSERT_TRUE(ok("settings_set", {{"settings", {{"lockOnSleep", false}}},
                                    {"lockTimeoutSeconds", 120},
                                    {"clipboardClearSeconds", 15}})
                    .is_null());
    const json before = ok("vault_status");
    ASSERT_EQ(before["state"], "unlocked");
    ASSERT_EQ(before["lockTimeoutSeconds"], 120);

    const auto file = dir / "vault.db";
    const auto aside = dir / "vault.db.aside";
    for (const bool replaced : {false, true}) {
        std::filesystem::rename(file, aside);
        if (replaced) std::ofstream(file) << "not a database";
        EXPECT_EQ(ok("vault_status"), before) << (replaced ? "replaced" : "moved away");
        std::filesystem::remove(file);
        std::filesystem::rename(aside, file);
    }
    // Back in place, the lock and the locked status read the file as before.
    const json locked = ok("vault_lock");
    EXPECT_EQ(locked["state"], "locked");
    EXPECT_EQ(locked["lockTimeoutSeconds"], 120);
    EXPECT_EQ(events(dir, "vault_locked"), 1);
}

TEST_F(VaultCommands, InternalLockTakesOnlyTheRememberedCopyOffTheClipboard) {
    // Nothing open: the clipboard and the remembered copy stay.
    state.last_clipboard_copy.remember(SecretString("s3cret"));
    board->set("s3cret");
    ASSERT_TRUE(lock_internal(state));
    EXPECT_EQ(board->text(), "s3cret");
    EXPECT_TRUE(state.last_clipboard_copy.holds("s3cret"));

    open_cheap_vault();
    board->set("something else");
    ASSERT_TRUE(lock_internal(state));
    EXPECT_EQ(board->text(), "something else");
    EXPECT_TRUE(state.last_clipboard_copy.empty());

    open_cheap_vault("second");
    state.last_clipboard_copy.remember(SecretString("s3cret"));
    board->set("s3cret");
    ASSERT_TRUE(ok("vault_lock").is_object());
    EXPECT_FALSE(board->text());
}

// An unlock that finds another vault open locks that one properly (its lock recorded, the copied
// secret taken off the clipboard) instead of dropping it.
TEST_F(VaultCommands, UnlockOverAnOpenVaultLocksIt) {
    const auto target = locked_cheap_vault("target");
    {  // OS unlock for the target, through the commands
        select_dir(target);
        ASSERT_TRUE(ok("vault_unlock", {{"request", {{"passphrase", kPassphrase}}}}).is_object());
        ASSERT_TRUE(ok("os_unlock_enable", {{"passphrase", kPassphrase}}).is_null());
        ASSERT_TRUE(ok("vault_lock").is_object());
    }
    struct Case {
        const char* command;
        json args;
    };
    const Case cases[] = {{"vault_unlock", {{"request", {{"passphrase", kPassphrase}}}}},
                          {"os_unlock_try", json::object()}};
    int n = 0;
    for (const Case& c : cases) {
        const auto other = open_cheap_vault("other" + std::to_string(n++));
        state.last_clipboard_copy.remember(SecretString("copied"));
        board->set("copied");
        select_dir(target);
        const json s = ok(c.command, c.args);
        EXPECT_EQ(s["state"], "unlocked") << c.command;
        EXPECT_EQ(s["displayName"], "target");
        EXPECT_EQ(events(other, "vault_locked"), 1) << c.command;
        EXPECT_FALSE(board->text()) << c.command;
        EXPECT_TRUE(state.last_clipboard_copy.empty());
        ASSERT_TRUE(lock_internal(state));
    }
}

TEST_F(VaultCommands, OsUnlockWithTheStoreDouble) {
    const auto dir = open_cheap_vault();
    const std::string vault_id = ok("vault_status")["vaultId"];
    const std::string key = FakeCredentialStore::key({std::string(credential_service), vault_id});

    EXPECT_EQ(call("os_unlock_enable", {{"passphrase", "wrong passphrase"}}).value()["action"],
              "Check the passphrase and try again.");
    EXPECT_TRUE(store->items.empty());
    EXPECT_EQ(file_number(dir, "SELECT failed_unlock_attempts FROM vault_meta"), 0);

    ASSERT_TRUE(ok("os_unlock_enable", {{"passphrase", kPassphrase}}).is_null());
    const std::string first = store->items.at(key);
    ASSERT_TRUE(ok("os_unlock_enable", {{"passphrase", kPassphrase}}).is_null());
    ASSERT_EQ(store->items.size(), 1u);
    const std::string second = store->items.at(key);
    EXPECT_NE(first, second);
    EXPECT_EQ(second.size(), 44u);
    EXPECT_EQ(second.back(), '=');
    EXPECT_EQ(number("SELECT COUNT(*) FROM key_envelopes WHERE envelope_type='os_credential' AND retired_at IS NULL"),
              1);
    EXPECT_TRUE(ok("vault_status")["osUnlockEnabled"]);

    ASSERT_TRUE(ok("vault_lock").is_object());
    const json opened = ok("os_unlock_try");
    EXPECT_EQ(opened["state"], "unlocked");
    // os_unlock_try leaves the registry alone (the cheap vault was never registered).
    EXPECT_TRUE(vault::registry::list(data.path())->empty());

    // The stored text, tampered: not counted, not audited.
    ASSERT_TRUE(ok("vault_lock").is_object());
    const auto failures = events(dir, "unlock_failed");
    for (const std::string& bad : {second.substr(0, 43), second + "\n", std::string("AAAA")}) {
        store->items[key] = bad;
        EXPECT_EQ(call("os_unlock_try").code(), "KEY_ENVELOPE_INVALID") << bad;
    }
    EXPECT_EQ(file_number(dir, "SELECT failed_unlock_attempts FROM vault_meta"), 0);
    EXPECT_EQ(events(dir, "unlock_failed"), failures);
    // A well-formed key that opens nothing: counted and audited.
    store->items[key] = std::string(43, 'A') + "=";
    EXPECT_EQ(call("os_unlock_try").code(), "KEY_ENVELOPE_INVALID");
    EXPECT_EQ(file_number(dir, "SELECT failed_unlock_attempts FROM vault_meta"), 1);

    // No item, or a store that fails to read: the feature is not enabled.
    store->items.clear();
    for (bool failing : {false, true}) {
        if (failing) store->fail_with = "no Secret Service";
        const Answer none = call("os_unlock_try");
        EXPECT_EQ(none.code(), "NOT_CONFIGURED");
        EXPECT_EQ(none.value()["message"], "feature not configured: OS unlock is not enabled");
        EXPECT_EQ(none.technical(), "OS unlock is not enabled");
    }

    // Enabling with a failing store changes nothing in the vault.
    store->fail_with.reset();
    store->items[key] = second;
    ASSERT_TRUE(ok("os_unlock_try").is_object());
    store->fail_with = "the keyring is locked";
    const Answer refused = call("os_unlock_enable", {{"passphrase", kPassphrase}});
    EXPECT_EQ(refused.code(), "NOT_CONFIGURED");
    EXPECT_EQ(refused.technical(), "credential store: the keyring is locked");
    store->fail_with.reset();
    EXPECT_EQ(store->items.at(key), second);

    // Disable: the item goes (a missing one is fine) and the envelope is retired.
    ASSERT_TRUE(ok("os_unlock_disable").is_null());
    EXPECT_TRUE(store->items.empty());
    ASSERT_TRUE(ok("os_unlock_disable").is_null());
    EXPECT_FALSE(ok("vault_status")["osUnlockEnabled"]);
    ASSERT_TRUE(ok("vault_lock").is_object());
    store->items[key] = second;
    EXPECT_EQ(call("os_unlock_try").technical(), "OS unlock is not enabled");
}

// The secret lives in this computer's store, the envelope in the vault: a copy of the vault (restored
// from a backup on another computer) carries the envelope without the secret, and is not offered
// the unlock it cannot do, neither locked nor open.
TEST_F(VaultCommands, OsUnlockIsOfferedOnlyWhereTheStoreHoldsTheSecret) {
    open_cheap_vault();
    const std::string vault_id = ok("vault_status")["vaultId"];
    const std::string key = FakeCredentialStore::key({std::string(credential_service), vault_id});
    ASSERT_TRUE(ok("os_unlock_enable", {{"passphrase", kPassphrase}}).is_null());
    const std::string secret = store->items.at(key);
    ASSERT_TRUE(ok("vault_lock").is_object());
    EXPECT_TRUE(ok("vault_status")["osUnlockEnabled"]);

    store->items.clear();
    EXPECT_FALSE(ok("vault_status")["osUnlockEnabled"]);
    store->items[key] = secret;
    store->fail_with = "no Secret Service";
    EXPECT_FALSE(ok("vault_status")["osUnlockEnabled"]);
    store->fail_with.reset();
    EXPECT_TRUE(ok("vault_status")["osUnlockEnabled"]);

    ASSERT_EQ(ok("os_unlock_try")["state"], "unlocked");
    store->items.clear();
    EXPECT_FALSE(ok("vault_status")["osUnlockEnabled"]);
    // Turned on again here, it works here: the store has the secret once more.
    ASSERT_TRUE(ok("os_unlock_enable", {{"passphrase", kPassphrase}}).is_null());
    EXPECT_TRUE(ok("vault_status")["osUnlockEnabled"]);
}

TEST(CredentialNames, EmptyPartsCannotBeNamed) {
    EXPECT_TRUE(name_credential("svc", "acct"));
    for (auto [service, account] : {std::pair{"", "acct"}, {"svc", ""}}) {
        auto named = name_credential(service, account);
        ASSERT_FALSE(named);
        EXPECT_EQ(named.error().code(), ErrorCode::NotConfigured);
        EXPECT_EQ(named.error().detail().rfind("credential store: ", 0), 0u);
    }
}

}  // namespace
}  // namespace qf::commands::test
