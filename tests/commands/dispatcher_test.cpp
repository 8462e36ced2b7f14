// The dispatcher and the handler frame, driven through the same entry the shell uses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>

#include "contracts/json_text.hpp"
#include "base/clock.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/commands/frame.hpp"

namespace qf::commands {
namespace {

// Drives commands by name and JSON body and checks the reply's kind, its exact text and its effect
// on the activity time. A body that does not decode gives a Text reply, a failure past decoding
// gives an Error object, and success gives Ok. Most tests share one setup: a clock fixed at kNow
// and a state with no vault open, so VAULT_LOCKED or NO_VAULT shows that a call got past its
// arguments. The concurrency test brings its own clock and holds the vault slot from another
// thread to control the order of events.
constexpr std::int64_t kNow = 1'800'000'000;

// The order of the members matters. The fixed clock is in force before the state and the
// dispatcher are built, and destruction runs backwards, so the dispatcher goes before the state it
// works on.
struct Fixture {
    clock::ManualClock fake{{kNow, 0}};
    clock::ScopedClock use{fake};
    AppState state{"/nonexistent/qf-data"};
    Dispatcher dispatcher{state};

    // Turns the callback into a blocking call. A refused name never reaches the callback, so
    // waiting on the future would hang; the marker text is returned instead.
    Reply call(std::string_view name, std::string body, bool bytes = false) {
        std::promise<Reply> done;
        auto answer = done.get_future();
        Invoke invoke{std::string(name), std::move(body), bytes,
                      [&](Reply r) { done.set_value(std::move(r)); }};
        if (!dispatcher.dispatch_command(std::move(invoke))) return Reply::text("<not dispatched>");
        return answer.get();
    }
};

// A reply of another kind comes back in angle brackets, which can equal no error code, so a failed
// comparison prints the reply itself and parsing does not throw.
std::string error_code(const Reply& r) {
    if (r.kind != Reply::Kind::Error) return "<" + r.json + ">";
    return nlohmann::json::parse(r.json).at("code").get<std::string>();
}

TEST(Dispatcher, MatchesExactlyTheNinetyTwoNames) {
    const auto names = command_names();
    ASSERT_EQ(names.size(), 92u);
    // The map is ordered by length, so its first and last entries are the shortest and the longest
    // names.
    std::map<std::size_t, int> lengths;
    for (auto n : names) {
        EXPECT_TRUE(is_command(n)) << n;
        ++lengths[n.size()];
    }
    EXPECT_EQ(lengths.begin()->first, 6u);
    EXPECT_EQ(lengths.begin()->second, 1);
    EXPECT_EQ(lengths.rbegin()->first, 28u);
    // Pins the set of name lengths: "reauth" is the one name of 6, "generate_recovery_codes" has
    // 23 and "emergency_generate_recipient" has 28. A new name of another length, such as 7 or 21,
    // fails here until the condition is changed.
    for (auto [len, count] : lengths) {
        EXPECT_TRUE(len == 6 || (len >= 8 && len <= 20) || len == 23 || len == 28) << len;
    }

    // Near misses: other case, stray white space, one character too few or too many. "record_ge"
    // and "record_gets" have 9 and 11 characters, lengths that may belong to a real name, so a
    // check of length alone would not refuse them.
    const char* misses[] = {"",
                            "Record_get",
                            "record_get ",
                            " record_get",
                            "record_ge",
                            "record_gets",
                            "RECORD_GET",
                            "plugin:dialog|open",
                            "generate_recovery_code",
                            "emergency_generate_recipients",
                            "vault_status\n"};
    Fixture f;
    for (const char* m : misses) {
        EXPECT_FALSE(is_command(m)) << m;
        bool answered = false;
        // A refused call returns false and leaves the callback alone, which is what Fixture::call
        // depends on.
        EXPECT_FALSE(f.dispatcher.dispatch_command({m, "{}", false, [&](Reply) { answered = true; }}));
        EXPECT_FALSE(answered);
    }
    // The explicit length keeps the zero byte in the view. Built from the bare literal, the view
    // would end after 6 characters and match "reauth".
    EXPECT_FALSE(is_command(std::string_view("reauth\0", 7)));

    std::promise<Reply> done;
    // Unlike dispatch_command, dispatch answers an unknown name itself, with a JSON string of kind
    // Text.
    f.dispatcher.dispatch("Vault_status", "{}", [&](Reply r) { done.set_value(std::move(r)); });
    const Reply r = done.get_future().get();
    EXPECT_EQ(r.kind, Reply::Kind::Text);
    EXPECT_EQ(r.json, R"("Command Vault_status not found")");
}

TEST(Frame, ArgumentFailuresArePlainTextsAndStampNothing) {
    struct Case {
        const char* command;
        const char* body;
        bool bytes;
        const char* text;
    };
    // Each row pins one decoding rule. An array body has no named members, so its argument counts
    // as missing. 2.0 is refused for an i64 although its value is whole. 4294967296 is 2^32, one
    // above the largest u32, so it is an invalid value and not an invalid type. A body that is a
    // bytes payload or broken JSON is reported under the command's first argument.
    const Case cases[] = {
        {"record_get", "{}", false,
         "invalid args `recordId` for command `record_get`: command record_get missing required key "
         "recordId"},
        {"record_get", "[\"r1\"]", false,
         "invalid args `recordId` for command `record_get`: command record_get missing required key "
         "recordId"},
        {"os_unlock_enable", R"({"passphrase":5})", false,
         "invalid args `passphrase` for command `os_unlock_enable`: invalid type: integer `5`, expected a "
         "string"},
        {"folder_create", R"({"name":"n","parentId":7})", false,
         "invalid args `parentId` for command `folder_create`: invalid type: integer `7`, expected a string"},
        {"record_archive", R"({"recordId":"r","archived":1})", false,
         "invalid args `archived` for command `record_archive`: invalid type: integer `1`, expected a "
         "boolean"},
        // The first argument in the command's order fails first.
        {"record_archive", R"({"archived":1})", false,
         "invalid args `recordId` for command `record_archive`: command record_archive missing required key "
         "recordId"},
        {"revision_restore", R"({"recordId":"r","revisionNumber":2.0})", false,
         "invalid args `revisionNumber` for command `revision_restore`: invalid type: floating point `2.0`, "
         "expected i64"},
        {"settings_set", R"({"settings":{},"lockTimeoutSeconds":-1,"clipboardClearSeconds":0})", false,
         "invalid args `lockTimeoutSeconds` for command `settings_set`: invalid value: integer `-1`, "
         "expected u32"},
        {"generate_pin", R"({"length":4294967296})", false,
         "invalid args `length` for command `generate_pin`: invalid value: integer `4294967296`, expected "
         "u32"},
        {"estimate_strength", R"({"password":"p","context":"x"})", false,
         "invalid args `context` for command `estimate_strength`: invalid type: string \"x\", expected a "
         "sequence"},
        {"records_list", R"({"filter":"active"})", false,
         "invalid args `filter` for command `records_list`: invalid type: string \"active\", expected struct "
         "ListFilter"},
        {"vault_unlock", R"({"request":{"passphrase":"x","displayName":"y"}})", false,
         "invalid args `request` for command `vault_unlock`: unknown field `displayName`, expected "
         "`passphrase`"},
        {"export_plaintext", R"({"format":"csv","destPath":"/x","includeHighRisk":"yes"})", false,
         "invalid args `includeHighRisk` for command `export_plaintext`: invalid type: string \"yes\", "
         "expected a boolean"},
        {"record_get", R"({"recordId":"r"})", true,
         "invalid args `recordId` for command `record_get`: command record_get expected a value for key "
         "recordId but "
         "the IPC call used a bytes payload"},
        {"record_get", "{not json", false,
         "invalid args `recordId` for command `record_get`: the argument body is not valid JSON: key must be "
         "a string at "
         "line 1 column 2"},
    };
    Fixture f;
    for (const auto& c : cases) {
        // 7 is a marker that differs from kNow. It is set again for each row, so a stamp made by
        // one call cannot hide in the next.
        f.state.set_last_activity(7);
        const Reply r = f.call(c.command, c.body, c.bytes);
        EXPECT_EQ(r.kind, Reply::Kind::Text) << c.command << " " << c.body;
        // The reply is itself JSON, so the expected text is quoted the same way; the quotation
        // marks around "active", for example, arrive escaped.
        EXPECT_EQ(r.json, contracts::quote(c.text)) << c.body;
        EXPECT_EQ(f.state.last_activity(), 7) << c.command;
    }
}

TEST(Frame, OptionalAndExtraMembers) {
    Fixture f;
    // Missing or null optional arguments and extra members pass decoding; the empty vault slot answers.
    for (const char* body :
         {R"({"name":"n"})", R"({"name":"n","parentId":null})", R"({"name":"n","zzz":[1,2]})"}) {
        // VAULT_LOCKED is the proof that decoding passed: a decoding failure is a Text reply,
        // which error_code would return in angle brackets.
        EXPECT_EQ(error_code(f.call("folder_create", body)), "VAULT_LOCKED") << body;
    }
    // A command without arguments does not look at its body.
    EXPECT_EQ(error_code(f.call("folders_list", "not json at all")), "VAULT_LOCKED");
    // Even the bytes flag, which makes record_get fail, does not matter to a command that takes no
    // arguments.
    EXPECT_EQ(error_code(f.call("folders_list", "", true)), "VAULT_LOCKED");
}

TEST(Frame, VaultLockedIsTheErrorObjectInKeyOrder) {
    Fixture f;
    f.state.set_last_activity(7);
    const Reply r = f.call("record_get", R"({"recordId":"r1"})");
    ASSERT_EQ(r.kind, Reply::Kind::Error);
    // The correlation id differs from call to call, so the reply is compared in two parts around
    // it. The keys stand in alphabetical order, and the comparison is of text, so a change of
    // order fails too.
    const std::string head =
        R"({"action":"Unlock the vault and try again.","code":"VAULT_LOCKED","correlationId":")";
    const std::string tail =
        R"(","message":"vault is locked","retryable":false,"severity":"warning","technical":null})";
    // 36 is the length of a UUID in text form. The check ends the test on a mismatch because the
    // substr calls below count on this length.
    ASSERT_EQ(r.json.size(), head.size() + 36 + tail.size()) << r.json;
    EXPECT_EQ(r.json.substr(0, head.size()), head);
    EXPECT_EQ(r.json.substr(head.size() + 36), tail);
    // The call was refused, yet it counts as activity: the stamp comes before the vault is looked
    // at.
    EXPECT_EQ(f.state.last_activity(), kNow);
    // Every error gets a correlation id of its own.
    EXPECT_NE(f.call("record_get", R"({"recordId":"r1"})").json, r.json);
}

// Valid arguments for every command, and whether a call in a fresh state (no vault selected or
// open, no sessions) stamps the activity time.
struct StampCase {
    const char* command;
    const char* args;
    // True expects two things: the activity time becomes kNow and the answer is VAULT_LOCKED.
    // False expects only that the time stays as it was.
    bool stamps;
};
// Commands whose frame stamps before taking the vault slot.
#define BODY(name, args) \
    { name, args, true }
// Commands that never stamp, or stamp only after opening a vault (which a fresh state cannot).
#define NO_STAMP(name, args) \
    { name, args, false }
// The arguments must decode, since a Text reply fails the test; some sit at an edge, such as
// 4294967295, the largest u32, or a negative revision number. The rows run in this order on one
// Fixture, so a row that left a vault open or a session stored would change the answers of later
// ones. A new command needs a row here.
const StampCase kStampCases[] = {
    NO_STAMP("vault_bootstrap", "{}"),
    NO_STAMP("vault_select", R"({"path":"/x"})"),
    NO_STAMP("vault_status", "{}"),
    NO_STAMP("vault_create", R"({"request":{"displayName":"d","passphrase":"p"}})"),
    NO_STAMP("vault_unlock", R"({"request":{"passphrase":"p"}})"),
    NO_STAMP("vault_lock", "{}"),
    NO_STAMP("os_unlock_try", "{}"),
    BODY("os_unlock_enable", R"({"passphrase":"p"})"),
    BODY("os_unlock_disable", "{}"),
    BODY("record_create",
         R"({"draft":{"recordType":"login","title":"t","favourite":false,"fields":[],"tagIds":[]}})"),
    BODY("record_get", R"({"recordId":"r"})"),
    BODY(
        "record_update",
        R"({"recordId":"r","draft":{"recordType":"login","title":"t","favourite":false,"fields":[],"tagIds":[]}})"),
    BODY("record_duplicate", R"({"recordId":"r"})"),
    BODY("record_archive", R"({"recordId":"r","archived":true})"),
    BODY("record_set_favourite", R"({"recordId":"r","favourite":true})"),
    BODY("record_trash", R"({"recordId":"r","trashed":true})"),
    BODY("record_purge", R"({"recordId":"r"})"),
    BODY("records_list", R"({"filter":{"favouritesOnly":false,"scope":"active"}})"),
    BODY("field_reveal", R"({"recordId":"r","fieldId":"f"})"),
    BODY("field_copy", R"({"recordId":"r","fieldId":"f"})"),
    BODY("generated_copy", R"({"text":"t"})"),
    BODY("revisions_list", R"({"recordId":"r"})"),
    BODY("revision_restore", R"({"recordId":"r","revisionNumber":-1})"),
    BODY("revision_get", R"({"recordId":"r","revisionNumber":1})"),
    BODY("revision_reveal", R"({"recordId":"r","revisionNumber":1,"fieldId":"0"})"),
    BODY("totp_code", R"({"recordId":"r","fieldId":"f"})"),
    BODY("folders_list", "{}"),
    BODY("folder_create", R"({"name":"n"})"),
    BODY("folder_rename", R"({"folderId":"f","name":"n"})"),
    BODY("folder_delete", R"({"folderId":"f"})"),
    BODY("tags_list", "{}"),
    BODY("tag_create", R"({"name":"n"})"),
    BODY("tag_rename", R"({"tagId":"t","name":"n"})"),
    BODY("tag_delete", R"({"tagId":"t"})"),
    BODY("reauth", R"({"passphrase":"p"})"),
    BODY("kdf_upgrade", R"({"passphrase":"p"})"),
    BODY("passphrase_change", R"({"current":"p","newPassphrase":"q"})"),
    BODY("settings_get", "{}"),
    BODY("settings_set", R"({"settings":{},"lockTimeoutSeconds":0,"clipboardClearSeconds":4294967295})"),
    BODY("rotation_status", "{}"),
    BODY("rotate_record_keys", "{}"),
    BODY("rotate_master", R"({"passphrase":"p"})"),
    BODY("audit_list", R"({"limit":50,"offset":-1})"),
    BODY("audit_verify", "{}"),
    BODY("attachment_add", R"({"recordId":"r","sourcePath":"/x"})"),
    BODY("attachment_preview", R"({"attachmentId":"a"})"),
    BODY("attachment_export", R"({"attachmentId":"a","destPath":"/x"})"),
    BODY("attachment_delete", R"({"attachmentId":"a"})"),
    BODY("health_analyze", "{}"),
    BODY("health_dismiss", R"({"findingId":"h"})"),
    BODY("breach_check_local", R"({"datasetDir":"/x"})"),
    NO_STAMP("generate_password",
             R"({"options":{"length":20,"upper":true,"lower":true,"digits":true,"symbols":true,
             "excludeAmbiguous":false,"requireEach":true,"avoidRepeats":false}})"),
    NO_STAMP(
        "generate_passphrase",
        R"({"options":{"wordCount":5,"separator":"-","capitalize":false,"includeNumber":false,"includeSymbol":false}})"),
    NO_STAMP("generate_pin", R"({"length":6})"),
    NO_STAMP("generate_username", "{}"),
    NO_STAMP("generate_recovery_codes", R"({"count":8})"),
    NO_STAMP("estimate_strength", R"({"password":"p","context":[]})"),
    NO_STAMP("totp_preview", R"({"secret":"JBSWY3DPEHPK3PXP"})"),
    BODY("backup_create", R"({"destPath":"/x","backupPassphrase":"p"})"),
    NO_STAMP("restore_preview", R"({"path":"/x","backupPassphrase":"p"})"),
    NO_STAMP("restore_to_new", R"({"token":"t"})"),
    // The session is taken out first: an unknown token ends the call before the stamp.
    NO_STAMP("restore_merge", R"({"token":"t"})"),
    BODY("recovery_create", R"({"destPath":"/x","recoveryPassphrase":"p"})"),
    NO_STAMP("recovery_unlock", R"({"packagePath":"/x","recoveryPassphrase":"p","newPassphrase":"q"})"),
    BODY("import_preview", R"({"format":"chrome_csv","path":"/x"})"),
    NO_STAMP("import_commit", R"({"token":"t","dedupeAction":"skip"})"),
    BODY("export_plaintext", R"({"format":"csv","destPath":"/x"})"),
    BODY("emergency_create", R"({"recipientPublicB64":"k","label":"l","delaySeconds":3600})"),
    BODY("emergency_list", "{}"),
    BODY("emergency_request", R"({"grantId":"g"})"),
    BODY("emergency_cancel", R"({"grantId":"g"})"),
    BODY("emergency_export", R"({"grantId":"g","destPath":"/x"})"),
    NO_STAMP("emergency_generate_recipient", R"({"destPath":"/nonexistent/qf-recipient.json"})"),
    NO_STAMP("emergency_unlock", R"({"packagePath":"/x","recipientIdentityJson":"{}","newPassphrase":"q"})"),
    BODY("share_export_package", R"({"recordId":"r","recipientPublicKey":"k","destPath":"/x"})"),
    NO_STAMP("share_open_package", R"({"packagePath":"/nonexistent/p","recipientIdentityJson":"{}"})"),
    BODY("devices_list", "{}"),
    BODY("device_rename", R"({"deviceId":"d","name":"n"})"),
    BODY("device_revoke", R"({"deviceId":"d","newState":"lost"})"),
    BODY("pair_invite", R"({"transferDir":"/x"})"),
    BODY("pair_requests", R"({"transferDir":"/x"})"),
    BODY("pair_approve", R"({"transferDir":"/x","token":"t","deviceName":"n","requestHash":"h"})"),
    NO_STAMP("join_begin", R"({"transferDir":"/x","token":"t"})"),
    NO_STAMP("join_words", R"({"transferDir":"/x"})"),
    NO_STAMP("join_complete", R"({"transferDir":"/x","newPassphrase":""})"),
    BODY("sync_status", "{}"),
    BODY("sync_now", "{}"),
    BODY("sync_configure_local", R"({"target":"/x"})"),
    BODY("sync_disable", "{}"),
    BODY("conflicts_list", "{}"),
    BODY("conflict_resolve", R"({"conflictId":"c","resolution":"keep_local"})"),
    BODY("conflict_reveal", R"({"conflictId":"c","side":"local","fieldId":"f"})"),
};
#undef BODY
#undef NO_STAMP

TEST(Frame, ActivityStampOfEveryCommand) {
    // A set, so a command listed twice counts once and the total falls short of the expected
    // number.
    std::set<std::string_view> covered;
    Fixture f;
    int stamping = 0;
    for (const auto& c : kStampCases) {
        covered.insert(c.command);
        f.state.set_last_activity(7);
        const Reply r = f.call(c.command, c.args);
        // Any other kind will do: commands that need no vault may succeed, the others fail with an
        // Error object, but none may stop at its arguments.
        EXPECT_NE(r.kind, Reply::Kind::Text) << c.command << ": " << r.json;
        EXPECT_EQ(f.state.last_activity(), c.stamps ? kNow : 7) << c.command;
        // With no vault open, every command that stamps before the slot answers VAULT_LOCKED.
        if (c.stamps) {
            EXPECT_EQ(error_code(r), "VAULT_LOCKED") << c.command;
            ++stamping;
        }
    }
    EXPECT_EQ(covered.size(), 92u);
    // The size alone would accept a row with a wrong name in place of a real one; this finds the
    // name that has no row.
    for (auto n : command_names()) EXPECT_TRUE(covered.count(n)) << n;
    // 69 commands stamp before the slot; import_commit and restore_merge do so only once their
    // session was found.
    EXPECT_EQ(stamping, 67);
}

TEST(Frame, EarlyAnswersWithoutVault) {
    Fixture f;
    // The whole text is compared, so the order of the keys counts along with the values reported
    // when no vault is selected, such as 300 seconds for the lock and 30 for the clipboard.
    EXPECT_EQ(
        f.call("vault_status", "{}").json,
        R"({"state":"none","vaultId":null,"displayName":null,"lastUnlockedAt":null,"lastBackupAt":null,)"
        R"("failedUnlockAttempts":0,"unlockDelaySeconds":0,"lockTimeoutSeconds":300,"clipboardClearSeconds":30,)"
        R"("recoveryEnabled":false,"syncEnabled":false,"osUnlockEnabled":false,"kdfCurrent":true,)"
        R"("keyRotationStatus":"idle","deviceCount":0,"unresolvedConflicts":0,"vaultPath":null})");
    // These commands need a selected vault, not an open one, so the code is NO_VAULT and not
    // VAULT_LOCKED.
    EXPECT_EQ(error_code(f.call("vault_unlock", R"({"request":{"passphrase":"p"}})")), "NO_VAULT");
    EXPECT_EQ(error_code(f.call("os_unlock_try", "{}")), "NO_VAULT");
    EXPECT_EQ(error_code(f.call("recovery_unlock",
                                R"({"packagePath":"/x","recoveryPassphrase":"p","newPassphrase":"q"})")),
              "NO_VAULT");
    EXPECT_EQ(error_code(f.call("emergency_unlock",
                                R"({"packagePath":"/x","recipientIdentityJson":"{}","newPassphrase":"q"})")),
              "NO_VAULT");
    for (auto [command, text] : {std::pair{"import_commit", "import session expired"},
                                 std::pair{"restore_merge", "restore session expired"},
                                 std::pair{"restore_to_new", "restore session expired"}}) {
        // One body serves all three commands: the restore commands take only the token and ignore
        // the extra member.
        const Reply r = f.call(command, R"({"token":"t","dedupeAction":"skip"})");
        // Must hold before the next line, which looks up a member that a Text reply would not
        // have.
        ASSERT_EQ(error_code(r), "INVALID_INPUT") << command;
        EXPECT_EQ(nlohmann::json::parse(r.json).at("technical"), text);
    }
    // The empty passphrase is accepted by decoding; the missing pairing is what ends the call.
    const Reply r = f.call("join_complete", R"({"transferDir":"/x","newPassphrase":""})");
    EXPECT_EQ(nlohmann::json::parse(r.json).at("technical"), "no pairing in progress");
    // join_begin needs no vault: a token not of the token form is refused before any file is read.
    const Reply begin = f.call("join_begin", R"({"transferDir":"/nonexistent","token":"t"})");
    // The directory does not exist either, so the technical text is what shows that the token was
    // refused first.
    EXPECT_EQ(error_code(begin), "INVALID_INPUT");
    EXPECT_EQ(nlohmann::json::parse(begin.json).at("technical"), "invite code must be 32 characters of 0-9 and a-f");
}

// The order is forced and not timed: a thread takes the vault slot, two vault commands stamp and
// then block on it, a command without state completes meanwhile, and only then is the slot let go.
TEST(Frame, VaultCommandsWaitForTheVaultSlotWhileStatelessOnesRun) {
    // The clock tells when a vault command has stamped, that is, reached the vault slot.
    struct CountingClock : clock::Clock {
        // The members are mutable because now() is const in the interface but has to count its
        // calls.
        mutable std::mutex m;
        mutable std::condition_variable cv;
        mutable int stamps = 0;
        // Counts every reading of the clock, from whichever thread, and wakes the waiting test.
        // The count equals the number of stamps only while each vault command reads the clock once
        // before the slot.
        clock::Reading now() const override {
            std::lock_guard g(m);
            ++stamps;
            cv.notify_all();
            return {kNow, 0};
        }
    } counting;
    clock::ScopedClock use(counting);
    auto& m = counting.m;
    auto& cv = counting.cv;
    auto& stamps = counting.stamps;
    AppState state("/nonexistent/qf-data");
    Dispatcher dispatcher(state);
    // Atomic because the callbacks may run on other threads than the test's.
    std::atomic<int> vault_replies{0};
    std::latch replied(2);
    std::promise<Reply> stateless;

    // Two latches for two directions: held tells the test that the slot is taken, release tells
    // the holder to give it back.
    std::latch held(1);
    std::latch release(1);
    std::thread holder([&] {
        state.vault.with([&](auto&) {
            held.count_down();
            release.wait();
        });
    });
    // Without this wait a command could get to the slot before the holder and answer at once.
    held.wait();
    {
        std::lock_guard g(m);
        // Drops readings made during the setup, so that the wait below counts only the two
        // commands.
        stamps = 0;
    }
    dispatcher.dispatch("record_get", R"({"recordId":"r"})", [&](Reply) {
        // Counted before the latch goes down, so the total is complete once the wait on the latch
        // returns.
        ++vault_replies;
        replied.count_down();
    });
    dispatcher.dispatch("folders_list", "{}", [&](Reply) {
        ++vault_replies;
        replied.count_down();
    });
    {
        std::unique_lock g(m);
        // The test is for exactly 2, so a further clock reading ahead of the slot could carry the
        // count past it and leave the test waiting.
        cv.wait(g, [&] { return stamps == 2; });
    }
    // Both vault commands are at the slot; a command without state answers beside them.
    dispatcher.dispatch("generate_pin", R"({"length":6})",
                        [&](Reply r) { stateless.set_value(std::move(r)); });
    // If this command had to queue behind the vault slot, the get would never return, so a
    // regression shows up as a hang and not as a failed check.
    EXPECT_EQ(stateless.get_future().get().kind, Reply::Kind::Ok);
    // The slot is still held here, so neither vault command can have answered.
    EXPECT_EQ(vault_replies.load(), 0);

    release.count_down();
    holder.join();
    // The callbacks refer to locals of this test, so it must not end before both have run.
    replied.wait();  // now they run, one after the other
    EXPECT_EQ(vault_replies.load(), 2);
}

}  // namespace
}  // namespace qf::commands

namespace qf::commands {
namespace {

TEST(Frame, ErrorObjectWithDetailAndAction) {
    // In the raw strings \n and \" are JSON escapes of two characters, while é stays as its UTF-8
    // bytes. The detail appears twice, after the prefix in the message and alone in the technical
    // text. The second case puts its 16 seconds into the action.
    const std::pair<VaultError, std::string> cases[] = {
        {VaultError::invalid_input("line\nbreak \"q\" caf\xc3\xa9"),
         R"({"action":null,"code":"INVALID_INPUT","correlationId":"#","message":"invalid input: line\nbreak \"q\" café",)"
         R"("retryable":false,"severity":"warning","technical":"line\nbreak \"q\" café"})"},
        {VaultError::with_seconds(ErrorCode::UnlockDelayed, 16),
         R"({"action":"Wait 16s before the next attempt.","code":"UNLOCK_DELAYED","correlationId":"#",)"
         R"("message":"unlock temporarily delayed","retryable":true,"severity":"warning","technical":null})"},
    };
    for (const auto& [error, expected] : cases) {
        Reply r = Reply::error(error);
        ASSERT_EQ(r.kind, Reply::Kind::Error);
        // 17 is the length of the searched text, from its first quotation mark to the one that
        // opens the value, so the position is the id's first character. The 36 characters from
        // there become "#", as in the expected text.
        const auto at = r.json.find(R"("correlationId":")") + 17;
        r.json.replace(at, 36, "#");
        EXPECT_EQ(r.json, expected);
    }
}

TEST(Frame, ReauthGateDecisions) {
    struct Case {
        Gate gate;
        bool reauth_for_export, flag, applies;
    };
    // None ignores both switches and Always needs neither. ReauthForExport applies when the
    // setting or the call's own flag is on: false with true applies, false with false does not.
    const Case cases[] = {
        {Gate::None, true, true, false},
        {Gate::Always, false, false, true},
        {Gate::ReauthForExport, true, false, true},
        {Gate::ReauthForExport, false, false, false},
        {Gate::ReauthForExport, false, true, true},
    };
    for (const auto& c : cases) EXPECT_EQ(gate_applies(c.gate, c.reauth_for_export, c.flag), c.applies);
    // A call exactly at the end of the window passes; one second later it does not.
    EXPECT_FALSE(reauth_window_closed(1000, 1000));
    // The current time comes first, then the end of the window; 1001 is past 1000, so the window
    // is closed.
    EXPECT_TRUE(reauth_window_closed(1001, 1000));
}

}  // namespace
}  // namespace qf::commands

namespace qf::commands {
namespace {

TEST(Frame, SettingsArgumentIsReadByTheVaultCoreReader) {
    Fixture f;
    // A null text means that the argument must decode. Settings may come as an object or as an
    // array by position, and an empty array is accepted, but 11 elements are too many. An unknown
    // member is ignored here, whereas the request of vault_unlock refuses one.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"settings":{"reauthForExport":1},"lockTimeoutSeconds":0,"clipboardClearSeconds":0})",
         "invalid args `settings` for command `settings_set`: invalid type: integer `1`, expected a boolean"},
        {R"({"settings":[false,true,100,20,90,30,true,true,false,true,1],"lockTimeoutSeconds":0,"clipboardClearSeconds":0})",
         "invalid args `settings` for command `settings_set`: invalid length 11, expected fewer elements in "
         "array"},
        {R"({"settings":{"unknown":1},"lockTimeoutSeconds":0,"clipboardClearSeconds":0})", nullptr},
        {R"({"settings":[],"lockTimeoutSeconds":0,"clipboardClearSeconds":0})", nullptr},
    };
    for (const auto& [body, text] : cases) {
        const Reply r = f.call("settings_set", body);
        if (text == nullptr) {
            // Reaching the locked vault shows that all three arguments were accepted.
            EXPECT_EQ(error_code(r), "VAULT_LOCKED") << body;
        } else {
            EXPECT_EQ(r.json, contracts::quote(text)) << body;
        }
    }
}

}  // namespace
}  // namespace qf::commands
