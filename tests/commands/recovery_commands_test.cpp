// recovery_create and recovery_unlock through the dispatcher, with the default key derivation.
#include <filesystem>

#include "src/session/session.hpp"
#include "src/vault/vault.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qf::commands::test {
namespace {

using nlohmann::json;

// Its 21 characters clear the 12-character minimum for a recovery passphrase, so a refusal in a
// row that uses it must have some other cause.
constexpr const char* kRecovery = "twelve chars and more";
constexpr const char* kNew = "passphrase after recovery";

class RecoveryCommands : public CommandTest {
  protected:
    // Sits beside the "vault" directory, not inside it, so removing that directory between rows
    // could not hide a package written by mistake.
    std::filesystem::path package() const { return data.path() / "quillfern-recovery.qfrecovery"; }
    json unlock_args(const std::string& recovery, const std::string& fresh) const {
        return {
            {"packagePath", package().string()}, {"recoveryPassphrase", recovery}, {"newPassphrase", fresh}};
    }
    // Clears only the selection. The open vault stays in state, which is how a row can have a
    // vault open with none selected.
    void deselect() {
        state.selected_vault_dir.with([](std::optional<std::filesystem::path>& d) { d.reset(); });
    }
};

TEST_F(RecoveryCommands, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        bool open;  // a vault is open when the command runs
        bool selected;
        json args;
        const char* code;
        const char* technical;
        bool open_after;
    };
    const json create = {{"destPath", package().string()}, {"recoveryPassphrase", kRecovery}};
    // The codes also pin the order of checks in recovery_unlock. NO_VAULT leaves the vault open,
    // so the selection is checked before locking. The short new passphrase gives INVALID_INPUT
    // with the vault already locked and although the package is missing too, so its length is
    // checked after locking but before the file is read. The accented passphrase has fewer than 12
    // characters but more than 12 bytes in UTF-8, so a minimum counted in bytes would wrongly
    // accept it.
    const Case cases[] = {
        {"recovery_create", false, true, create, "VAULT_LOCKED", "", false},
        {"recovery_create",
         true,
         true,
         {{"destPath", package().string()}, {"recoveryPassphrase", "ééééééééééé"}},
         "INVALID_INPUT",
         "recovery passphrase must be at least 12 characters",
         true},
        {"recovery_unlock", true, false, unlock_args(kRecovery, kNew), "NO_VAULT", "", true},
        // The open vault is locked first; then the missing package file fails the recovery.
        {"recovery_unlock", true, true, unlock_args(kRecovery, kNew), "INTERNAL",
         "io: No such file or directory", false},
        {"recovery_unlock", true, true, unlock_args(kRecovery, "short"), "INVALID_INPUT",
         "passphrase must be at least 8 characters", false},
    };
    for (const Case& c : cases) {
        // The arguments are part of the trace because the command name alone does not tell the
        // rows apart.
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        open_cheap_vault();
        if (!c.open) {
            ASSERT_TRUE(ok("vault_lock").is_object());
        }
        if (!c.selected) deselect();
        // 7 is a marker no real clock reading would give. It is set after the setup commands, so
        // only the command under test can replace it.
        state.set_last_activity(7);
        const Answer a = call(c.name, c.args);
        EXPECT_EQ(a.code(), c.code);
        EXPECT_EQ(a.technical(), c.technical);
        EXPECT_EQ(is_open(), c.open_after);
        EXPECT_FALSE(std::filesystem::exists(package()));
        // recovery_create stamps whatever the outcome; recovery_unlock only once it has opened a vault.
        EXPECT_EQ(state.last_activity() == 7, std::string(c.name) == "recovery_unlock");
        // Some rows end with the vault already locked, so this also needs vault_lock to succeed
        // when nothing is open. Locking comes before the directory is removed, and the next row
        // then creates its vault afresh.
        ASSERT_TRUE(ok("vault_lock").is_object());
        std::filesystem::remove_all(data.path() / "vault");
    }
}

TEST_F(RecoveryCommands, CreateThenRecoverWithTheDefaultParameters) {
    const auto dir = open_cheap_vault();
    EXPECT_TRUE(ok("recovery_create", {{"destPath", package().string()}, {"recoveryPassphrase", kRecovery}})
                    .is_null());
    EXPECT_EQ(ok("vault_status")["recoveryEnabled"], true);

    // A wrong recovery passphrase: the vault that was open is locked, nothing else changes.
    const Answer wrong = call("recovery_unlock", unlock_args("not the recovery words", kNew));
    EXPECT_EQ(wrong.code(), "INVALID_PASSPHRASE");
    EXPECT_FALSE(is_open());
    // A wrong recovery passphrase does not count as a failed unlock.
    EXPECT_EQ(ok("vault_status")["failedUnlockAttempts"], 0);

    state.set_last_activity(7);
    const json status = ok("recovery_unlock", unlock_args(kRecovery, kNew));
    EXPECT_EQ(status["state"], "unlocked");
    EXPECT_EQ(status["recoveryEnabled"], true);
    EXPECT_NE(state.last_activity(), 7);
    EXPECT_TRUE(is_open());
    EXPECT_EQ(number("SELECT COUNT(*) FROM audit_events WHERE event_type = 'recovery_used'"), 1);
    EXPECT_EQ(state.selected_vault_dir.with([](std::optional<std::filesystem::path>& d) { return d; }), dir);

    // Lock first, so that the two unlocks below test the passphrases against the stored vault: the
    // old one must be refused and the new one accepted.
    ASSERT_TRUE(ok("vault_lock").is_object());
    EXPECT_EQ(call("vault_unlock", {{"request", {{"passphrase", kPassphrase}}}}).code(),
              "INVALID_PASSPHRASE");
    EXPECT_EQ(ok("vault_unlock", {{"request", {{"passphrase", kNew}}}})["state"], "unlocked");
}

// A new package retires the owner's previous one, so it asks for the passphrase given within the
// last five minutes while re-authentication for exports is on, as a readable export does.
TEST_F(RecoveryCommands, CreateAsksForARecentPassphrase) {
    open_cheap_vault();
    const json args = {{"destPath", package().string()}, {"recoveryPassphrase", kRecovery}};
    ASSERT_TRUE(ok("recovery_create", args).is_null());
    const auto first = std::filesystem::last_write_time(package());
    // Counts retired envelopes as well as live ones.
    const std::int64_t packages = number("SELECT COUNT(*) FROM key_envelopes WHERE envelope_type = 'recovery'");
    const std::int64_t now = AppState::now();
    struct Case {
        const char* name;
        std::int64_t window_end;  // relative to now
        bool reauth_for_export;
        const char* code;  // empty: made
    };
    // Keep refused rows first: they compare with a total taken before the loop, which a row that
    // makes a package can change.
    const Case cases[] = {
        {"closed, setting on", -100, true, "REAUTH_REQUIRED"},
        {"open, setting on", 200, true, ""},
        {"closed, setting off", -100, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the window and the setting are written for every row, so none depends on what the
        // row before left behind.
        state.vault.with([&](Owned<vault::UnlockedVault>& v) {
            v->reauth_until = now + c.window_end;
            auto s = vault::load_settings(v->conn, v->vault_id);
            s->reauthForExport = c.reauth_for_export;
            ASSERT_TRUE(vault::save_settings(v->conn, v->vault_id, *s));
        });
        const auto before = std::filesystem::last_write_time(package());
        const std::int64_t live = number("SELECT COUNT(*) FROM key_envelopes WHERE envelope_type = 'recovery' AND "
                                         "retired_at IS NULL");
        const Answer a = call("recovery_create", args);
        if (*c.code != '\0') {
            EXPECT_EQ(a.code(), c.code);
            // Nothing retired, nothing written.
            EXPECT_EQ(std::filesystem::last_write_time(package()), before);
            EXPECT_EQ(number("SELECT COUNT(*) FROM key_envelopes WHERE envelope_type = 'recovery' AND retired_at IS NULL"),
                      live);
            // The live count alone would miss a replacement: one envelope retired and one added
            // leaves it unchanged, while this total rises by one.
            EXPECT_EQ(number("SELECT COUNT(*) FROM key_envelopes WHERE envelope_type = 'recovery'"), packages);
        } else {
            EXPECT_TRUE(a.ok()) << a.reply.json;
        }
    }
    EXPECT_NE(std::filesystem::last_write_time(package()), first);
}

}  // namespace
}  // namespace qf::commands::test
