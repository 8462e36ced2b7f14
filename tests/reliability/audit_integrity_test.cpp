// The audit log against someone who can write the vault file but lacks the audit key: events cut
// from the end, events added at the end, and the columns the plain hash does not cover.
#include <gtest/gtest.h>

#include <functional>

#include "base/b64.hpp"
#include "base/clock.hpp"
#include "crypto/hashes.hpp"
#include "src/audit/audit.hpp"
#include "src/session/session.hpp"
#include "src/vault/vault.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::testing {
namespace {

// Flattens a keyed verification into one string, so that a table row can state the whole expected
// result: "ok 6" for six events checked, "broken at 5 after 4" when four events passed and the
// fifth is the first bad one. A break without a sequence number shows as -1, and a verification
// that could not run gives "error".
std::string outcome(database::Connection& db, std::string_view vault_id, const Key32& audit_key) {
    auto r = audit::verify(db, vault_id, &audit_key);
    if (!r) return "error";
    if (r->ok) return "ok " + std::to_string(r->eventsChecked);
    return "broken at " + std::to_string(r->firstBrokenSeq.value_or(-1)) + " after " + std::to_string(r->eventsChecked);
}
std::string outcome(TestVault& tv) { return outcome(tv.db(), tv.id(), tv.key(vault::Domain::Audit)); }
std::string outcome(vault::UnlockedVault& v) { return outcome(v.conn, v.vault_id, v.keys.domain(vault::Domain::Audit)); }

// An event appended as the program would without the key, its hash chained to the last one.
void forge_event(database::Connection& db, std::string_view vault_id, std::string_view type, std::string_view summary) {
    // Takes the newest event of the whole table without filtering by vault, so the file must hold
    // a single vault's log.
    auto last = database::Statement::prepare(db, "SELECT seq, event_hash FROM audit_events ORDER BY seq DESC LIMIT 1");
    // There must be an event to chain to. A failed assertion returns from this helper only, and
    // the calling test goes on to its comparison.
    ASSERT_TRUE(last && *last->step());
    const std::int64_t seq = last->int64(0) + 1;
    // Copied out before the reset, because SQLite's column values last only as long as the row the
    // statement stands on.
    const std::string previous = last->text(1);
    last->reset();
    // One timestamp serves both the hash and created_at; reading the clock twice could make the
    // row disagree with its own hash.
    const std::string at = clock::now_rfc3339();
    // The severity, summary and other hashed values must equal those inserted below, or the plain
    // hash would already give the forgery away and the case would prove nothing about the key.
    const std::string hash = hashes::blake3_hex(
        audit::event_hash_input({vault_id, seq, type, "warning", summary, at, "", previous}));
    // The audit_head row is not touched, so it does not follow the forged event.
    auto insert = database::Statement::prepare(
        db, "INSERT INTO audit_events (id, vault_id, seq, event_type, severity, summary, previous_event_hash, "
                 "event_hash, created_at) VALUES (?1, ?2, ?3, ?4, 'warning', ?5, ?6, ?7, ?8)");
    insert->bind_text(1, uuid::new_v4_string()).bind_text(2, vault_id).bind_int(3, seq).bind_text(4, type);
    insert->bind_text(5, summary).bind_text(6, previous).bind_text(7, hash).bind_text(8, at);
    ASSERT_TRUE(insert->run());
}

TEST(AuditIntegrity, CutsForgeriesAndChangedColumnsAreReportedWhereTheyStart) {
    struct Case {
        const char* what;
        // A function rather than SQL text, because the forging rows need the open vault and its
        // id.
        std::function<void(TestVault&)> tamper;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"untouched", [](TestVault&) {}, "ok 6"},
        {"last two events deleted", [](TestVault& tv) { tv.exec("DELETE FROM audit_events WHERE seq > 4"); },
         "broken at 5 after 4"},
        {"last event and the head deleted",
         [](TestVault& tv) {
             // With the head gone too, the five events left form an unbroken chain; the missing
             // sixth must still be noticed.
             tv.exec("DELETE FROM audit_events WHERE seq = 6");
             tv.exec("DELETE FROM audit_head");
         },
         "broken at 6 after 5"},
        {"failed unlock forged at the end",
         [](TestVault& tv) { forge_event(tv.db(), tv.id(), "unlock_failed", "Unlock attempt failed"); }, "broken at 7 after 6"},
        {"record event forged at the end",
         [](TestVault& tv) { forge_event(tv.db(), tv.id(), "record_purged", "Record permanently deleted"); }, "broken at 7 after 6"},
        {"record id of event 3 changed",
         [](TestVault& tv) { tv.exec("UPDATE audit_events SET record_id = 'someone-else' WHERE seq = 3"); },
         "broken at 3 after 2"},
        {"device id of event 2 changed",
         [](TestVault& tv) { tv.exec("UPDATE audit_events SET device_id = 'other-device' WHERE seq = 2"); },
         "broken at 2 after 1"},
        {"event id of event 4 changed",
         [](TestVault& tv) { tv.exec("UPDATE audit_events SET id = 'x' WHERE seq = 4"); }, "broken at 4 after 3"},
        {"head moved back to event 4",
         [](TestVault& tv) {
             // Copies the real hash of event 4, so the head's number and hash agree with an
             // existing event. The break is expected at 4, the event the head now names, not at 5.
             tv.exec("UPDATE audit_head SET seq = 4, event_hash = (SELECT event_hash FROM audit_events WHERE seq = 4)");
         },
         "broken at 4 after 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new vault for each case keeps one row's tampering out of the next.
        TestVault tv;
        for (const char* title : {"One", "Two", "Three"}) {
            const std::string id = create(tv, draft(title));
            must(records::update_record(tv.v(), id, draft(std::string(title) + "!"), records::ChangeType::Update));
        }
        // The sequence numbers in the table rely on exactly six events, a create and an update for
        // each title, so any other count ends the test.
        ASSERT_EQ(tv.count("SELECT COUNT(*) FROM audit_events"), 6);
        c.tamper(tv);
        EXPECT_EQ(outcome(tv), c.expected);
    }
}

TEST(AuditIntegrity, FailedUnlocksBeforeTheNextTaggedEventVerify) {
    TestVault tv;
    create(tv, draft("One"));
    // Appended with only the connection and vault id, no key, which leaves event 2 untagged.
    must(audit::append({tv.db(), tv.id()}, {audit::events::unlock_failed, "Unlock attempt failed"}));
    // Until a tagged event follows, nothing proves the untagged one.
    EXPECT_EQ(outcome(tv), "broken at 2 after 1");
    create(tv, draft("Two"));
    EXPECT_EQ(outcome(tv), "ok 3");
}

std::int64_t head_seq(vault::UnlockedVault& v) {
    // A missing head row gives -1, which cannot be mistaken for a real position.
    auto head = must(database::Statement::prepare(v.conn, "SELECT seq FROM audit_head"), "head");
    return must(head.step(), "head row") ? head.int64(0) : -1;
}

// The check needs the key, so an unlock always comes before it, and the unlock appends an event of
// its own: whatever was done to the log while the vault was locked must still show after it.
TEST(AuditIntegrity, TamperingWhileLockedIsReportedAfterEveryLaterUnlock) {
    struct Case {
        const char* what;
        const char* tamper;  // SQL on the locked vault's file; "forge:TYPE" appends a forged event
        std::string expected;
    };
    // The locked vault's log: vault_created, record_created twice, vault_locked (the head).
    const std::vector<Case> cases = {
        {"last two events deleted", "DELETE FROM audit_events WHERE seq > 2", "broken at 3 after 2"},
        {"last event and the head deleted", "DELETE FROM audit_events WHERE seq = 4; DELETE FROM audit_head",
         "broken at 4 after 3"},
        {"record event forged at the end", "forge:record_purged", "broken at 5 after 4"},
        {"failed unlock forged in place of the last event", "DELETE FROM audit_events WHERE seq = 4; forge:unlock_failed",
         "broken at 4 after 3"},
    };
    const KdfParams floor{"argon2id", 1, 8192, 1, 1};
    constexpr const char* kPassphrase = "correct horse battery";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::filesystem::path dir = tmp.path() / "vault";
        // Kept outside the block below because the forging step needs the id after the vault has
        // been moved into lock.
        std::string vault_id;
        {
            auto v = must(session::create_vault(dir, "Home", kPassphrase, floor), "create vault");
            vault_id = v.vault_id;
            for (const char* title : {"One", "Two"}) must(records::create_record(v, draft(title)), "create record");
            must(vault::lock(std::move(v)), "lock");
        }
        {
            // Opens the database file directly, with neither passphrase nor key. The block closes
            // it again before the first unlock.
            auto db = must(database::open(dir / "vault.db"), "open file");
            std::string_view rest = c.tamper;
            while (!rest.empty()) {
                const std::string_view step = rest.substr(0, rest.find("; "));
                // The last step has no separator after it, so the length is capped:
                // "forge:unlock_failed" is 19 characters, and removing 21 from a view of 19 would
                // be undefined.
                rest.remove_prefix(std::min(rest.size(), step.size() + 2));
                if (step.starts_with("forge:")) {
                    // The forged event takes the next free number: 5 on the full log, but 4 when
                    // event 4 was deleted in the step before.
                    forge_event(db, vault_id, step.substr(6), "Forged event");
                } else {
                    must(database::exec_batch(db, std::string(step)), step);
                }
            }
        }
        // Each round unlocks (appending "unlock_success"), writes, and locks again.
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            auto v = must(session::unlock(dir, kPassphrase), "unlock");
            // The log grows in each round, yet the expected text stays the same, because checking
            // stops at the first break and later events must not hide it.
            EXPECT_EQ(outcome(v), c.expected);
            must(records::create_record(v, draft("Later")), "create record");
            EXPECT_EQ(outcome(v), c.expected);
            // The head is not moved over the break.
            EXPECT_EQ(head_seq(v), 4);
            must(vault::lock(std::move(v)), "lock");
        }
    }
}

}  // namespace
}  // namespace qf::testing
