// backup_create, restore_preview, restore_to_new and restore_merge through the dispatcher.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qf::commands::test {
namespace {

using nlohmann::json;

constexpr const char* kBackupPass = "backup words apart";

// Shares one archive path between the tests' backup and preview steps. `preview_args` takes the
// passphrase as a parameter so that a wrong one can be tried on the same archive.
class BackupCommands : public CommandTest {
  protected:
    std::filesystem::path archive() const { return data.path() / "vault.qfbackup"; }
    json preview_args(const std::string& pass = kBackupPass) const {
        return {{"path", archive().string()}, {"backupPassphrase", pass}};
    }
    // Goes through `record_create` like a real request, so a vault must be open; a refusal is
    // reported by `ok` as a test failure.
    void add_record(const std::string& title) {
        ok("record_create", {{"draft",
                              {{"recordType", "secure_note"}, {"title", title}, {"folderId", nullptr}, {"favourite", false},
                               {"fields", json::array()}, {"tagIds", json::array()}}}});
    }
};

TEST_F(BackupCommands, RefusalsAndTheirState) {
    // `open` is the vault state the case needs, and the loop brings it about before the call.
    struct Case {
        const char* name;
        bool open;
        json args;
        const char* code;
        const char* technical;
    };
    open_cheap_vault();
    add_record("One");
    ok("backup_create", {{"destPath", archive().string()}, {"backupPassphrase", kBackupPass}});
    // The short passphrase has seven characters but fourteen bytes in UTF-8, so it is refused only
    // if characters are counted. The two restore cases use a well-formed token that no preview
    // issued.
    const Case cases[] = {
        {"backup_create", false, {{"destPath", (data.path() / "x").string()}, {"backupPassphrase", kBackupPass}},
         "VAULT_LOCKED", ""},
        {"backup_create", true, {{"destPath", (data.path() / "x").string()}, {"backupPassphrase", "ééééééé"}},
         "INVALID_INPUT", "backup passphrase must be at least 8 characters"},
        {"restore_preview", true, preview_args("not the words"), "BACKUP_INTEGRITY_FAILED",
         "manifest authentication failed (wrong passphrase or tampered file)"},
        {"restore_to_new", true, {{"token", "0e0f4d55-8b1d-4a69-a9f0-2f9c4b8e7a61"}}, "INVALID_INPUT",
         "restore session expired"},
        {"restore_merge", true, {{"token", "0e0f4d55-8b1d-4a69-a9f0-2f9c4b8e7a61"}}, "INVALID_INPUT",
         "restore session expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        if (!c.open) ok("vault_lock");
        // The first case locks the vault, so the second, at index 1, opens a fresh one in
        // `vault-1`; `&c - cases` is the index. The new name keeps it apart from the earlier
        // `vault` directory. Later cases find it open and reuse it.
        if (c.open && !is_open()) open_cheap_vault("vault-" + std::to_string(&c - cases));
        Answer a = call(c.name, c.args);
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(a.code(), c.code);
        EXPECT_EQ(a.technical(), c.technical);
        // `x` is the destination of both refused backups, so neither may leave even a partial file
        // there.
        EXPECT_FALSE(std::filesystem::exists(data.path() / "x"));
    }
    // The lock of the open vault forgets the previews it finds (a backup's tables and master key).
    ASSERT_TRUE(is_open());
    // This preview has to be made while the vault is open, since the lock that follows is what
    // must discard it.
    const std::string token = ok("restore_preview", preview_args())["token"];
    ok("vault_lock");
    EXPECT_EQ(call("restore_to_new", {{"token", token}}).technical(), "restore session expired");
    // One made with no vault open stays; a merge with the vault locked consumes it all the same.
    const std::string later = ok("restore_preview", preview_args())["token"];
    ok("vault_lock");
    EXPECT_EQ(call("restore_merge", {{"token", later}}).code(), "VAULT_LOCKED");
    // The merge was refused, yet its token is spent: a refusal does not hand the preview back for
    // another try.
    EXPECT_EQ(call("restore_to_new", {{"token", later}}).technical(), "restore session expired");
}

TEST_F(BackupCommands, BackUpPreviewMergeAndRestore) {
    const auto original = open_cheap_vault();
    add_record("One");
    add_record("Two");
    const json made = ok("backup_create", {{"destPath", archive().string()}, {"backupPassphrase", kBackupPass}});
    EXPECT_EQ(made["records"], 2);
    EXPECT_EQ(made["path"], archive().string());

    // Previews work beside an open vault; only the two newest wait for their restore.
    const json first = ok("restore_preview", preview_args());
    EXPECT_EQ(first["records"], 2);
    EXPECT_EQ(first["appVersion"], "0.1.0");
    // The second and third previews fill the two places and push out the first, whose token is
    // then refused although it was never used.
    const std::string second = ok("restore_preview", preview_args())["token"];
    const std::string third = ok("restore_preview", preview_args())["token"];
    EXPECT_NE(second, third);
    EXPECT_EQ(call("restore_merge", {{"token", first["token"]}}).technical(), "restore session expired");

    // The backup came from this very vault, so both of its records are already present: they land
    // in the middle count and the outer two stay 0.
    EXPECT_EQ(ok("restore_merge", {{"token", second}}), json::array({0, 2, 0}));
    // A token works once. The third preview is untouched by this and still serves the restore
    // below.
    EXPECT_EQ(call("restore_merge", {{"token", second}}).technical(), "restore session expired");

    // Restoring closes the open vault and selects the new directory, which is why the state is
    // locked and the later unlock names no path.
    const json status = ok("restore_to_new", {{"token", third}});
    EXPECT_EQ(status["state"], "locked");
    EXPECT_FALSE(is_open());
    const auto selected = state.selected_vault_dir.with([](std::optional<std::filesystem::path>& d) { return *d; });
    EXPECT_EQ(selected.parent_path(), data.path() / "vaults");
    EXPECT_TRUE(std::regex_match(selected.filename().string(), std::regex("restored-[0-9a-f]{8}")));
    EXPECT_NE(selected, original);

    // The restored vault opens with the original vault's own passphrase; the backup passphrase
    // only served to read the archive.
    EXPECT_EQ(ok("vault_unlock", {{"request", {{"passphrase", kPassphrase}}}})["state"], "unlocked");
    const json listed = ok("records_list", {{"filter", {{"query", ""}, {"favouritesOnly", false}, {"scope", "all"}}}});
    EXPECT_EQ(listed.size(), 2u);
}

// A copy restored beside the vault it was backed up from: both stay known, each opens in its own
// folder, and the copy's name says what it is.
TEST_F(BackupCommands, RestoredCopyStandsBesideTheOriginal) {
    // Late evening in UTC is already the next day two hours east: the name carries the local date.
    const char* zone = std::getenv("TZ");
    // Copied into a string because the pointer from `getenv` may not survive the `setenv` below.
    // An absent variable is kept apart from an empty one so that the end of the test can restore
    // either.
    const std::optional<std::string> saved_zone = zone ? std::optional<std::string>(zone) : std::nullopt;
    ::setenv("TZ", "UTC-2", 1);
    ::tzset();
    // POSIX zone text counts hours west of UTC as positive, so `UTC-2` lies two hours east. 23:30
    // on 4 March becomes 01:30 on 5 March, the date expected in the copy's name.
    clock::ManualClock fake({1'772'667'000, 0});  // 2026-03-04T23:30:00Z
    clock::ScopedClock use(fake);

    const auto original = open_cheap_vault();
    ok("vault_lock");
    ok("vault_unlock", {{"request", {{"passphrase", kPassphrase}}}});  // now a known vault
    add_record("One");
    ok("backup_create", {{"destPath", archive().string()}, {"backupPassphrase", kBackupPass}});
    const std::string token = ok("restore_preview", preview_args())["token"];
    const json restored = ok("restore_to_new", {{"token", token}});
    const std::string copy = restored["vaultPath"];
    EXPECT_NE(copy, original.string());
    // The list names neither: a locked vault's name is sealed inside it.
    const auto keys = [&] {
        std::vector<std::vector<std::string>> out;
        const json known = ok("vault_bootstrap")[0];
        for (const json& k : known) {
            out.emplace_back();
            for (auto it = k.begin(); it != k.end(); ++it) out.back().push_back(it.key());
        }
        return out;
    };
    const std::vector<std::string> four{"createdAt", "lastOpenedAt", "path", "vaultId"};  // in the order json keeps
    const std::vector<std::vector<std::string>> both{four, four};
    EXPECT_EQ(keys(), both);

    struct Step {
        std::string select;  // empty: stay on the vault selected
        std::string display_name;
    };
    // The restore left the copy selected, so the first step unlocks it without a selection. The
    // next two switch to the original and back, each starting with the other vault open; selecting
    // must therefore report `locked`.
    const Step steps[] = {
        {"", "Personal (restored 2026-03-05)"},
        {original.string(), "Personal"},
        {copy, "Personal (restored 2026-03-05)"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.select);
        if (!step.select.empty()) {
            EXPECT_EQ(ok("vault_select", {{"path", step.select}})["state"], "locked");
        }
        const json status = ok("vault_unlock", {{"request", {{"passphrase", kPassphrase}}}});
        EXPECT_EQ(status["displayName"], step.display_name);
        EXPECT_EQ(status["vaultPath"], step.select.empty() ? copy : step.select);
        const json known = ok("vault_bootstrap")[0];
        ASSERT_EQ(known.size(), 2u) << known.dump();
        // The original stays first whichever vault was opened last. The copy shares its `vaultId`,
        // so only the path tells the two entries apart.
        EXPECT_EQ(known[0]["path"], original.string());
        EXPECT_EQ(known[1]["path"], copy);
        EXPECT_EQ(known[0]["vaultId"], known[1]["vaultId"]);
        EXPECT_EQ(keys(), both);
    }

    // The zone belongs to the whole process, so it is put back for the tests that follow.
    if (saved_zone) ::setenv("TZ", saved_zone->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace qf::commands::test
