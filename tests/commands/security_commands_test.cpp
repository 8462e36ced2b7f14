// The settings, passphrase and audit commands through the dispatcher, over an open vault in the
// vault slot.
#include <gtest/gtest.h>

#include <memory>

#include "base/clock.hpp"
#include "crypto/kdf.hpp"
#include "src/audit/audit.hpp"
#include "src/session/session.hpp"
#include "src/vault/vault.hpp"
#include "tests/commands/dispatch_fixture.hpp"
#include "tests/base/fs_fixtures.hpp"
#include "tests/records/test_vault.hpp"

// Details {"n": ...} of the test's own events.
namespace qf::commands::test {
struct NumberedDetails {
    std::int64_t n = 0;
};
}  // namespace qf::commands::test
// Closes and reopens the test namespace around this specialization because a variable template may
// be specialized only in a namespace that encloses it, and qf::commands::test does not enclose
// qf::contracts. It must also stand before the first use of the contract for NumberedDetails.
template <>
inline constexpr auto qf::contracts::contract<qf::commands::test::NumberedDetails> =
    Contract{"NumberedDetails", F("n", &qf::commands::test::NumberedDetails::n)};

namespace qf::commands::test {
namespace {

using nlohmann::json;

// Compared with the reply as raw text, so key order and spacing are part of the expectation. The
// partial-update check parses the same string and edits one key, so a changed default has to be
// changed here only once.
constexpr const char* kDefaults =
    R"({"reauthForReveal":false,"reauthForExport":true,"attachmentLimitMb":100,"revisionKeep":20,)"
    R"("revisionDays":90,"trashRetentionDays":30,"confirmExternalLinks":true,"showRecent":true,)"
    R"("lockOnMinimise":false,"lockOnSleep":true})";

// A value of an open vault's database, by a query that answers one row.
template <class F>
auto query(AppState& state, const std::string& sql, F&& read) {
    // The statement is prepared, stepped and read inside the callback, so it never outlives the
    // access to the connection. value_or(false) makes a failed step count like a missing row, and
    // both report the SQL text.
    return state.vault.with([&](Owned<vault::UnlockedVault>& v) {
        auto st = database::Statement::prepare(v->conn, sql);
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        return read(*st);
    });
}
// Reads column 0 as 64 bits, wide enough for the largest u32 settings without a sign change.
std::int64_t number(AppState& state, const std::string& sql) {
    return query(state, sql, [](database::Statement& st) { return st.int64(0); });
}
std::string text(AppState& state, const std::string& sql) {
    return query(state, sql, [](database::Statement& st) { return st.text(0); });
}
void exec(AppState& state, const std::string& sql) {
    // ASSERT_TRUE returns from the lambda, not from the calling test, so a failed batch is
    // recorded and the test goes on with its next line.
    state.vault.with(
        [&](Owned<vault::UnlockedVault>& v) { ASSERT_TRUE(database::exec_batch(v->conn, sql)) << sql; });
}

// A vault without passphrase envelopes, with that many records of one password field: enough for
// settings, the audit log and record-key rotation.
template <int Records>
struct WithRecords : ::testing::Test {
    // Declaration order matters: state is built from the directory of tv and the dispatcher from
    // state, and destruction runs the other way round.
    testing::TestVault tv;
    AppState state{tv.dir()};
    Dispatcher d{state};
    // Records have to be added first, while tv still owns its vault. Afterwards the vault has been
    // moved into the slot, and the tests reach it through state.
    WithRecords() {
        for (int i = 0; i < Records; ++i)
            tv.add_record({"r" + std::to_string(i), {{"password", "Password", "pw", true}}});
        state.vault.replace(own(std::move(tv.v())));
    }
    // Empties the slot before the members are destroyed, so at that moment state and the test
    // vault's directory still exist.
    ~WithRecords() override { state.vault.take(); }
    Answer run(std::string_view command, const json& args = json::object()) { return call(d, command, args); }
};
using Cheap = WithRecords<0>;
using Filled = WithRecords<250>;

TEST_F(Cheap, SettingsRoundTrip) {
    // Nothing has been stored by the test yet, so this pins the answer for a vault with untouched
    // settings.
    EXPECT_EQ(run("settings_get").reply.json, kDefaults);

    // Each known key gets a value different from its default, so a key that was dropped on the way
    // in or out would show up as its default. 4294967295 is 2^32 - 1, the largest u32, and 0 is
    // the smallest. The unknown key "someday" must be accepted but not come back.
    const json changed = {{"reauthForReveal", true},
                          {"reauthForExport", false},
                          {"attachmentLimitMb", 4294967295u},
                          {"revisionKeep", 0},
                          {"revisionDays", 1},
                          {"trashRetentionDays", 7},
                          {"confirmExternalLinks", false},
                          {"showRecent", false},
                          {"lockOnMinimise", true},
                          {"lockOnSleep", false},
                          {"someday", "ignored"}};
    // The two timeouts travel beside the settings object and land in their own columns of
    // vault_meta, which is why they are checked by SQL and not through settings_get.
    const Answer set =
        run("settings_set",
            {{"settings", changed}, {"lockTimeoutSeconds", 4294967295u}, {"clipboardClearSeconds", 0}});
    ASSERT_TRUE(set.ok()) << set.reply.json;
    EXPECT_EQ(set.reply.json, "null");
    json expected = changed;
    expected.erase("someday");
    EXPECT_EQ(run("settings_get").value(), expected);
    // A column value squeezed through a signed 32-bit integer would read as -1 here.
    EXPECT_EQ(number(state, "SELECT lock_timeout_seconds FROM vault_meta"), 4294967295);
    EXPECT_EQ(number(state, "SELECT clipboard_clear_seconds FROM vault_meta"), 0);

    // A partial object replaces the whole document: the keys left out are the defaults again.
    ASSERT_TRUE(run("settings_set", {{"settings", {{"lockOnSleep", false}}},
                                     {"lockTimeoutSeconds", 0},
                                     {"clipboardClearSeconds", 30}})
                    .ok());
    json partial = json::parse(kDefaults);
    // The expected answer is the defaults with this one key changed. None of the values from the
    // first round, such as revisionKeep 0, may survive.
    partial["lockOnSleep"] = false;
    EXPECT_EQ(run("settings_get").value(), partial);
    ASSERT_TRUE(run("settings_set",
                    {{"settings", json::object()}, {"lockTimeoutSeconds", 60}, {"clipboardClearSeconds", 10}})
                    .ok());
    // An empty object is therefore a reset to the defaults, while the timeouts sent with it are
    // still stored.
    EXPECT_EQ(run("settings_get").reply.json, kDefaults);
    EXPECT_EQ(number(state, "SELECT lock_timeout_seconds FROM vault_meta"), 60);

    // A stored document that does not read answers the defaults.
    exec(state, "UPDATE vault_meta SET settings_json = 'not json'");
    EXPECT_EQ(run("settings_get").reply.json, kDefaults);

    // Values that are no u32 never reach the vault.
    for (const json& bad : {json(-1), json(1.5), json(4294967296u), json("60")}) {
        // The four values miss u32 in different ways: below zero, a fraction, 2^32 as the first
        // value too large, and a number given as a string. The clipboard value stays valid, so the
        // refusal can come from the lock timeout alone.
        const Answer a =
            run("settings_set",
                {{"settings", json::object()}, {"lockTimeoutSeconds", bad}, {"clipboardClearSeconds", 10}});
        // An argument of the wrong type is answered with plain text, not with an error object that
        // carries a code.
        EXPECT_EQ(a.reply.kind, Reply::Kind::Text) << bad;
    }
}

TEST_F(Cheap, SettingsSetIsAllOrNothing) {
    ASSERT_TRUE(run("settings_set", {{"settings", {{"showRecent", false}}},
                                     {"lockTimeoutSeconds", 900},
                                     {"clipboardClearSeconds", 60}})
                    .ok());
    // Holds showRecent false, which differs from both the defaults and the document sent next, so
    // neither a reset nor a partial write can pass for the old state.
    const std::string before = text(state, "SELECT settings_json FROM vault_meta");
    // The second write fails: the document written first must not stay behind.
    exec(state,
         "CREATE TRIGGER refuse_timeout BEFORE UPDATE OF lock_timeout_seconds ON vault_meta "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // All three values differ from the stored ones. RAISE(ABORT) undoes just the failing statement
    // in SQLite and leaves earlier statements of the transaction in place, so the old document
    // comes back only if the command rolls its transaction back.
    const Answer a = run(
        "settings_set",
        {{"settings", {{"lockOnSleep", false}}}, {"lockTimeoutSeconds", 0}, {"clipboardClearSeconds", 0}});
    ASSERT_EQ(a.code(), "INTERNAL");
    // The trigger's own message must reach the technical text, which proves that the failure came
    // from the trigger and not from an earlier step.
    EXPECT_NE(a.technical().find("refused"), std::string::npos) << a.technical();
    EXPECT_EQ(text(state, "SELECT settings_json FROM vault_meta"), before);
    EXPECT_EQ(number(state, "SELECT lock_timeout_seconds FROM vault_meta"), 900);
    EXPECT_EQ(number(state, "SELECT clipboard_clear_seconds FROM vault_meta"), 60);
    // The connection is usable afterwards: no transaction was left open.
    exec(state, "DROP TRIGGER refuse_timeout");
    // The same command has to succeed once the trigger is gone. A transaction still open from the
    // failed call would get in the way of the new one.
    EXPECT_TRUE(run("settings_set",
                    {{"settings", json::object()}, {"lockTimeoutSeconds", 0}, {"clipboardClearSeconds", 0}})
                    .ok());
    EXPECT_EQ(number(state, "SELECT lock_timeout_seconds FROM vault_meta"), 0);
}

// Builds a log of known length once, then uses it both for paging and for checking the chain. The
// paging part comes first because the later SQL edits damage the log.
TEST_F(Cheap, AuditListPagesAndVerifyFindsTheTamperedEvent) {
    constexpr int kEvents = 520;
    state.vault.with([&](Owned<vault::UnlockedVault>& v) {
        // One transaction covers all 520 appends, which saves a commit per event. Nothing is kept
        // unless the commit below the loop succeeds.
        auto tx = database::Transaction::begin(v->conn);
        const Key32* key = &v->keys.domain(vault::Domain::Audit);
        // Counting starts at 1 so that i equals the sequence number the event gets in this empty
        // log. The checks below rely on that.
        for (int i = 1; i <= kEvents; ++i) {
            // Even events carry details and odd ones none, so a page of two or more rows covers
            // both the sealed and the absent case.
            const auto details = i % 2 == 0 ? std::optional(audit::Details(NumberedDetails{i})) : std::nullopt;
            ASSERT_TRUE(audit::append({v->conn, v->vault_id, key},
                                      {audit::events::record_created, "Record created", std::nullopt, details}));
        }
        ASSERT_TRUE(tx->commit());
    });

    // first_seq is the sequence number expected in the first row of the page. It is not compared
    // when the page is empty.
    struct Page {
        std::int64_t limit, offset;
        std::size_t size;
        std::int64_t first_seq;
    };
    // The list runs from the newest event down, so offset 50 starts at 520 - 50 = 470. Limits are
    // clamped to 1..500: 0 and -3 give one row, 1000 gives 500. A negative offset counts as 0.
    // Offset 500 leaves the 20 oldest events, 20 down to 1, and offset 520 is past the end and
    // answers an empty list, not an error.
    const Page pages[] = {
        {50, 0, 50, kEvents},         {50, 50, 50, kEvents - 50},
        {0, 0, 1, kEvents},           {-3, 10, 1, kEvents - 10},
        {1000, 0, 500, kEvents},      {50, -5, 50, kEvents},
        {50, 500, 20, kEvents - 500}, {50, 520, 0, 0},
    };
    for (const auto& p : pages) {
        const Answer a = run("audit_list", {{"limit", p.limit}, {"offset", p.offset}});
        ASSERT_TRUE(a.ok()) << a.reply.json;
        const json events = a.value();
        ASSERT_EQ(events.size(), p.size) << p.limit << " " << p.offset;
        for (std::size_t i = 0; i < events.size(); ++i) {
            // Rows must fall by exactly one: on the second page, row 0 is 470 and row 49 is 421. A
            // skipped or repeated event breaks the comparison. The parity of this number also
            // tells whether details are expected, as the events were written that way.
            const std::int64_t seq = p.first_seq - static_cast<std::int64_t>(i);
            EXPECT_EQ(events[i].at("seq"), seq);
            // Sealed details come back opened, as text.
            EXPECT_EQ(events[i].at("detail"),
                      seq % 2 == 0 ? json("{\"n\":" + std::to_string(seq) + "}") : json());
        }
    }
    const json one = run("audit_list", {{"limit", 1}, {"offset", 0}}).value()[0];
    EXPECT_EQ(one.at("eventType"), "record_created");
    EXPECT_EQ(one.at("severity"), "info");
    EXPECT_EQ(one.at("summary"), "Record created");
    // A limit given as a string is refused as an argument, although its text is a number.
    EXPECT_EQ(run("audit_list", {{"limit", "50"}, {"offset", 0}}).reply.kind, Reply::Kind::Text);

    // Run on the untouched log, so that the failures below can be put down to the edits.
    EXPECT_EQ(run("audit_verify").reply.json, R"({"ok":true,"eventsChecked":520,"firstBrokenSeq":null})");
    // Changing one stored summary breaks the chain there; the events before it still pass.
    exec(state, "UPDATE audit_events SET summary = 'Nothing happened' WHERE seq = 300");
    EXPECT_EQ(run("audit_verify").reply.json, R"({"ok":false,"eventsChecked":299,"firstBrokenSeq":300})");
    // Restoring the exact text makes event 300 pass again, so the next failure comes from the
    // deletion alone.
    exec(state, "UPDATE audit_events SET summary = 'Record created' WHERE seq = 300");
    exec(state, "DELETE FROM audit_events WHERE seq = 7");
    // Events 1 to 6 pass. With 7 gone, 8 no longer follows its predecessor, so the report names 8,
    // the first event present that fails, and not the missing one.
    EXPECT_EQ(run("audit_verify").reply.json, R"({"ok":false,"eventsChecked":6,"firstBrokenSeq":8})");
}

TEST_F(Filled, RecordKeyRotationInBatchesOfAHundred) {
    // Before any run there is no progress to report, which is null and not a finished run with
    // zero counts.
    EXPECT_EQ(run("rotation_status").reply.json, "null");
    // Each call handles at most 100 records: 250 gives 100, then 200, then 250 with a last batch
    // of 50. That last call already answers done, so the caller needs no extra call to finish.
    const char* replies[] = {
        R"({"task":"record_keys","status":"running","total":250,"done":100})",
        R"({"task":"record_keys","status":"running","total":250,"done":200})",
        R"({"task":"record_keys","status":"done","total":250,"done":250})",
    };
    for (const char* expected : replies) {
        EXPECT_EQ(run("rotate_record_keys").reply.json, expected);
        // Asking for the status repeats the last progress and does not advance the run; otherwise
        // the next reply in the table would be off by a batch.
        EXPECT_EQ(run("rotation_status").reply.json, expected);
        // The vault's own marker stays set between the calls and goes back to idle with the last
        // batch.
        EXPECT_EQ(text(state, "SELECT key_rotation_status FROM vault_meta"),
                  json::parse(expected).at("status") == "done" ? "idle" : "rotating_record_keys");
    }
    // Every record was re-keyed once.
    EXPECT_EQ(number(state, "SELECT COUNT(*) FROM records WHERE revision = 2"), 250);
    // The newest event after the last batch carries the total of the whole run, not the 50 records
    // of that batch.
    EXPECT_EQ(run("audit_list", {{"limit", 1}, {"offset", 0}}).value()[0].at("detail"), R"({"records":250})");
    // The next call starts a new run.
    EXPECT_EQ(run("rotate_record_keys").reply.json,
              R"({"task":"record_keys","status":"running","total":250,"done":100})");
}

// With nothing to re-key, the first call finishes the run. A caller looping until done therefore
// stops at once and does not wait on a running state.
TEST_F(Cheap, RecordKeyRotationOfAnEmptyVault) {
    EXPECT_EQ(run("rotate_record_keys").reply.json,
              R"({"task":"record_keys","status":"done","total":0,"done":0})");
    EXPECT_EQ(run("rotation_status").reply.json,
              R"({"task":"record_keys","status":"done","total":0,"done":0})");
}

// One vault created with the application's key-derivation parameters, shared by the checks of the
// passphrase commands (each derivation costs a large part of a second).
TEST(PassphraseCommands, ReauthChangeAndUpgrade) {
    constexpr std::int64_t kNow = 1'900'000'000;
    // The clock is replaced before the vault is created, so confirmation windows can be checked to
    // the second without waiting.
    clock::ManualClock fake({kNow, 0});
    clock::ScopedClock use(fake);
    testing::TempDir data;
    auto created =
        session::create_vault(data.path() / "vault", "Personal", "first passphrase", kdf::default_params());
    ASSERT_TRUE(created) << created.error().message();
    AppState state(data.path());
    state.vault.replace(own(std::move(*created)));
    Dispatcher d(state);
    auto run = [&](std::string_view command, const json& args) { return call(d, command, args); };
    auto reauth_until = [&] {
        return state.vault.with([](Owned<vault::UnlockedVault>& v) { return v->reauth_until; });
    };
    auto set_reauth_until = [&](std::int64_t t) {
        state.vault.with([&](Owned<vault::UnlockedVault>& v) { v->reauth_until = t; });
    };
    // Types come back newest first, in the order audit_list answers them.
    auto event_types = [&] {
        std::vector<std::string> types;
        for (const auto& e : run("audit_list", {{"limit", 500}, {"offset", 0}}).value())
            types.push_back(e.at("eventType"));
        return types;
    };

    // A wrong passphrase is false: nothing counted, and the window stays as it was.
    set_reauth_until(kNow - 10);
    // The window was set to a recognisable time in the past, so either closing or extending it
    // would change the value checked next.
    EXPECT_EQ(run("reauth", {{"passphrase", "wrong passphrase"}}).reply.json, "false");
    EXPECT_EQ(reauth_until(), kNow - 10);
    EXPECT_EQ(number(state, "SELECT failed_unlock_attempts FROM vault_meta"), 0);
    fake.set({kNow + 5, 0});
    EXPECT_EQ(run("reauth", {{"passphrase", "first passphrase"}}).reply.json, "true");
    // The window ends 300 seconds after the confirmation, counted from the clock's time: kNow + 5
    // + 300 = kNow + 305.
    EXPECT_EQ(reauth_until(), kNow + 5 + 300);
    // The window it opened lets a gated command through to its last second.
    const json export_args = {{"attachmentId", "none"}, {"destPath", (data.path() / "out").string()}};
    fake.set({kNow + 305, 0});
    // No attachment has this id, so getting past the gate shows as RECORD_NOT_FOUND. At kNow + 305
    // the window still holds, and one second later the gate answers first.
    EXPECT_EQ(run("attachment_export", export_args).code(), "RECORD_NOT_FOUND");
    fake.set({kNow + 306, 0});
    EXPECT_EQ(run("attachment_export", export_args).code(), "REAUTH_REQUIRED");

    // The length of the new passphrase is checked before the current one.
    struct Refusal {
        const char* command;
        json args;
        const char* code;
    };
    // "seven c" has seven characters and comes with a wrong current passphrase, yet the answer is
    // INVALID_INPUT, so the length was judged first. With a long enough new passphrase the same
    // wrong one is reached and refused.
    const Refusal refusals[] = {
        {"passphrase_change",
         {{"current", "wrong passphrase"}, {"newPassphrase", "seven c"}},
         "INVALID_INPUT"},
        {"passphrase_change",
         {{"current", "wrong passphrase"}, {"newPassphrase", "long enough now"}},
         "INVALID_PASSPHRASE"},
        {"kdf_upgrade", {{"passphrase", "short"}}, "INVALID_INPUT"},
        {"kdf_upgrade", {{"passphrase", "wrong passphrase"}}, "INVALID_PASSPHRASE"},
    };
    for (const auto& r : refusals) {
        const Answer a = run(r.command, r.args);
        EXPECT_EQ(a.code(), r.code) << r.command << " " << r.args.dump();
        // No retry delay: confirmations outside unlocking count no attempt.
        if (a.code() == "INVALID_PASSPHRASE") {
            // The exact text is compared, so a hint about waiting before the next attempt would
            // fail here.
            EXPECT_EQ(a.value().at("action"), "Check the passphrase and try again.");
        }
    }
    EXPECT_EQ(number(state, "SELECT failed_unlock_attempts FROM vault_meta"), 0);

    // A change opens the window, and only the new passphrase is confirmed afterwards.
    set_reauth_until(0);
    fake.set({kNow + 100, 0});
    // Read before the change because the checks below count relative to it: one step for the
    // change, a second for the upgrade.
    const std::int64_t version = number(state, "SELECT key_derivation_version FROM vault_meta");
    ASSERT_TRUE(
        run("passphrase_change", {{"current", "first passphrase"}, {"newPassphrase", "second passphrase"}})
            .ok());
    EXPECT_EQ(reauth_until(), kNow + 100 + 300);
    EXPECT_EQ(number(state, "SELECT key_derivation_version FROM vault_meta"), version + 1);
    EXPECT_EQ(run("reauth", {{"passphrase", "first passphrase"}}).reply.json, "false");

    // The upgrade re-seals under the same passphrase, even with current parameters, and logs both events.
    ASSERT_TRUE(run("kdf_upgrade", {{"passphrase", "second passphrase"}}).ok());
    EXPECT_EQ(number(state, "SELECT key_derivation_version FROM vault_meta"), version + 2);
    const auto types = event_types();
    // Guards the range below, which would run past the end of a shorter list.
    ASSERT_GE(types.size(), 3u);
    // Newest first, the upgrade accounts for the first two entries, and the third comes from the
    // earlier passphrase_change.
    EXPECT_EQ(std::vector(types.begin(), types.begin() + 3),
              (std::vector<std::string>{"kdf_upgraded", "passphrase_changed", "passphrase_changed"}));

    // A new master key: every envelope is retired for one new passphrase envelope, which opens to it.
    EXPECT_EQ(run("rotate_master", {{"passphrase", "first passphrase"}}).code(), "INVALID_PASSPHRASE");
    // Clones the key so that the comparison has its own copy after the rotation replaces the one
    // in the vault.
    const auto master = [&] {
        return state.vault.with([](Owned<vault::UnlockedVault>& v) { return v->keys.master.clone(); });
    };
    const Key32 before = master();
    // Closed again so that the window seen after the rotation can only have been opened by it. The
    // clock still stands at kNow + 100.
    set_reauth_until(0);
    ASSERT_EQ(run("rotate_master", {{"passphrase", "second passphrase"}}).reply.json, "null");
    EXPECT_EQ(reauth_until(), kNow + 100 + 300);
    EXPECT_FALSE(master().ct_eq(before));
    EXPECT_EQ(number(state, "SELECT COUNT(*) FROM key_envelopes WHERE retired_at IS NULL"), 1);
    EXPECT_EQ(text(state, "SELECT key_rotation_status FROM vault_meta"), "master_rotated");
    EXPECT_EQ(number(state, "SELECT recovery_enabled FROM vault_meta"), 0);
    const json rotated = run("audit_list", {{"limit", 1}, {"offset", 0}}).value()[0];
    EXPECT_EQ(rotated.at("eventType"), "master_key_rotated");
    EXPECT_EQ(rotated.at("severity"), "warning");
    // The passphrase itself is unchanged by the rotation and must be confirmed against the new
    // envelope.
    EXPECT_EQ(run("reauth", {{"passphrase", "second passphrase"}}).reply.json, "true");

    // Without a vault in the slot every one of them answers VAULT_LOCKED.
    state.vault.take();
    // With a vault open, kdf_upgrade refuses a passphrase this short as INVALID_INPUT.
    // VAULT_LOCKED here shows that the slot is looked at before the arguments are judged.
    for (const char* command : {"reauth", "kdf_upgrade", "settings_get", "audit_verify"}) {
        EXPECT_EQ(run(command, {{"passphrase", "x"}}).code(), "VAULT_LOCKED") << command;
    }
}

}  // namespace
}  // namespace qf::commands::test
