/*
 * Runs the audit log against a freshly migrated database in a temporary directory and checks the
 * bytes hashed for an event, the catalogue of event types, and what verification and listing
 * report once rows have been altered. Fixture tests write through append, change rows with raw
 * SQL, and then verify with the key and without it, because the two catch different changes. A
 * verification result is turned into short text, so one string comparison covers both the number
 * of events passed and the seq where the chain breaks. Timestamps come from a manual clock that
 * stands still until a test advances it.
 */
#include "src/audit/audit.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "crypto/aad.hpp"
#include "base/b64.hpp"
#include "base/clock.hpp"
#include "crypto/hashes.hpp"
#include "tests/base/fs_fixtures.hpp"

// Details of the test's own events: {"n": ...} and {"i": ...}.
namespace qf::audit::test_details {
struct N {
    std::int64_t n = 0;
};
struct I {
    std::int64_t i = 0;
};
}  // namespace qf::audit::test_details
// An explicit specialisation must be declared before the first use that would instantiate it, so
// both contracts stand ahead of the tests that build Details from these structs.
template <>
inline constexpr auto qf::contracts::contract<qf::audit::test_details::N> =
    Contract{"N", F("n", &qf::audit::test_details::N::n)};
template <>
inline constexpr auto qf::contracts::contract<qf::audit::test_details::I> =
    Contract{"I", F("i", &qf::audit::test_details::I::i)};

namespace qf::audit {
namespace {

// The vault id is part of each event's hash input, so the recomputed hashes must use the same id
// as append.
constexpr const char* kVault = "3f2c0c4e-8a51-4f4e-9d55-0b7a4c1f2e10";

// A row of audit_events as it is stored, with the details still sealed. stored() fills it by
// position, so the member order matters: the seven strings come first and seq is eighth, although
// seq is the second column selected.
struct StoredEvent {
    std::string id, type, severity, summary, previous, hash, created_at;
    std::int64_t seq = 0;
    std::optional<Bytes> details_enc;
    std::optional<std::string> mac, device_id, record_id;
};

// A verification result as comparable text: "ok 10" or "broken at 5 after 4".
std::string outcome(const AuditVerification& v) {
    // Contradictory results get text of their own: ok together with a broken seq ends in " (ok
    // set)", and a failure without a seq prints "?". Neither can equal what intact() or broken()
    // builds, so a half-filled result fails the comparison.
    if (v.ok && !v.firstBrokenSeq) return "ok " + std::to_string(v.eventsChecked);
    return "broken at " + (v.firstBrokenSeq ? std::to_string(*v.firstBrokenSeq) : "?") + " after " +
           std::to_string(v.eventsChecked) + (v.ok ? " (ok set)" : "");
}
// The arguments run opposite to the text: broken(2, 4) gives "broken at 4 after 2", meaning two
// events passed and the one with seq 4 did not.
std::string broken(std::uint64_t checked, std::int64_t seq) {
    return "broken at " + std::to_string(seq) + " after " + std::to_string(checked);
}
std::string intact(std::uint64_t checked) { return "ok " + std::to_string(checked); }

class AuditLog : public ::testing::Test {
public:
    void SetUp() override {
        auto opened = database::open(dir_ / "vault.db");
        ASSERT_TRUE(opened);
        // Reached only after the assertion above, since moving out of a failed open would have no
        // connection to take.
        db_ = std::move(*opened);
        ASSERT_TRUE(database::migrate(db_));
    }

    // Ten events; event 7 is a failed unlock recorded without the key.
    void append_ten() {
        for (int i = 1; i <= 10; ++i) {
            // One second per event gives the ten events distinct timestamps. The clock is not
            // reset between calls, so a second batch in the same test continues from second 11.
            clock_.advance(1);
            // A null key leaves event 7 without a tag or details. Event 8 is tagged and chains to
            // the hash of event 7, which is what lets a check with the key still pass all ten.
            const bool locked = i == 7;
            const EventType type = locked ? events::unlock_failed : events::record_updated;
            ASSERT_TRUE(append({db_, kVault, locked ? nullptr : &key_, "dev-1"},
                               {type, locked ? "Unlock attempt failed" : "Record updated", std::nullopt,
                                Details(test_details::N{i})}));
        }
    }

    // Returns the rows in seq order, which rebuild_hashes_without_key() relies on to carry each
    // hash into the next row.
    std::vector<StoredEvent> stored() {
        auto stmt = database::Statement::prepare(
            db_,
            "SELECT id, seq, event_type, severity, summary, details_enc, previous_event_hash, event_hash, "
            "created_at, event_mac, device_id, record_id FROM audit_events ORDER BY seq");
        std::vector<StoredEvent> out;
        while (stmt->step().value()) {
            out.push_back({stmt->text(0), stmt->text(2), stmt->text(3), stmt->text(4), stmt->text(6), stmt->text(7),
                           stmt->text(8), stmt->int64(1), stmt->opt_blob(5), stmt->opt_text(9), stmt->opt_text(10),
                           stmt->opt_text(11)});
        }
        return out;
    }

    // Takes several statements separated by semicolons, and prints the SQL if the batch fails.
    void sql(const std::string& text) { ASSERT_TRUE(database::exec_batch(db_, text)) << text; }

    // What someone who can write the file but lacks the key can do: recompute every plain hash.
    void rebuild_hashes_without_key() {
        std::string previous(genesis);
        // stored() has copied every row before the first update runs, so no select is open on the
        // table while it is rewritten.
        for (const StoredEvent& e : stored()) {
            // The hash covers the sealed details as base64 text, with an empty string for NULL, so
            // it can be recomputed without opening them.
            const std::string details = e.details_enc ? b64::serialize(*e.details_enc) : "";
            const std::string hash = hashes::blake3_hex(event_hash_input(
                {kVault, e.seq, e.type, e.severity, e.summary, e.created_at, details, previous}));
            // event_mac keeps its old value. After an edit to event 5, hashes 1 to 4 come out as
            // before and those from 5 on change, so the stored tags stop matching at 5 while the
            // plain chain is consistent again.
            auto stmt = database::Statement::prepare(
                db_, "UPDATE audit_events SET previous_event_hash = ?1, event_hash = ?2 WHERE id = ?3");
            ASSERT_TRUE(stmt->bind_text(1, previous).bind_text(2, hash).bind_text(3, e.id).run());
            previous = hash;
        }
    }

    // A verification that could not run returns "error", which matches no expected outcome and so
    // is not mistaken for a broken chain.
    std::string check(const Key32* key) {
        auto r = verify(db_, kVault, key);
        EXPECT_TRUE(r);
        return r ? outcome(*r) : "error";
    }

    // Members are destroyed in reverse order: the connection closes before its directory is
    // removed, and the scoped clock goes before the manual clock it was built from.
    testing::TempDir dir_;
    database::Connection db_;
    Key32 key_ = Key32::random();
    // Unix second 1,767,225,600 is 2026-01-01T00:00:00Z, the timestamp expected of an event
    // appended before any advance.
    clock::ManualClock clock_{{1'767'225'600, 0}};
    clock::ScopedClock use_{clock_};
};


TEST(AuditHashInput, IsTheAssociatedDataEncodingOfTheEightPairs) {
    // The label, then per pair: u32 little-endian key length, key, u32 little-endian value length, value.
    auto pair = [](std::string_view k, std::string_view v) {
        std::string out;
        for (std::string_view part : {k, v}) {
            const auto n = static_cast<std::uint32_t>(part.size());
            // Shifting out the low byte first gives little-endian lengths whatever the byte order
            // of the host.
            for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((n >> (8 * b)) & 0xFF));
            out.append(part);
        }
        return out;
    };
    // The label carries no length of its own. The sequence number is hashed as decimal text, and
    // empty details still contribute their key and a length of four zero bytes.
    const std::string want = "qfvault/1" + pair("audit", "v") + pair("seq", "12") + pair("type", "vault_locked") +
                             pair("severity", "info") + pair("summary", "Vault locked") +
                             pair("at", "2026-01-01T00:00:00Z") + pair("details", "") + pair("prev", "genesis");
    EXPECT_EQ(event_hash_input(
                  {"v", 12, "vault_locked", "info", "Vault locked", "2026-01-01T00:00:00Z", "", "genesis"}),
              to_bytes(want));
}

TEST(AuditEvents, FortyNineTypesWithTheirSeverities) {
    // Sets drop duplicates, so the 49 counts distinct names and a type listed twice would not make
    // up for a missing one.
    std::set<std::string_view> names, warnings;
    for (const EventType& e : events::all) {
        names.insert(e.type);
        if (e.severity == "warning") warnings.insert(e.type);
        else EXPECT_EQ(e.severity, "info") << e.type;
    }
    EXPECT_EQ(names.size(), 49u);
    // Sixteen types are warnings, which leaves 33 as info. A new type needs both the count and, if
    // it is a warning, this set brought up to date.
    EXPECT_EQ(warnings, (std::set<std::string_view>{
                            "unlock_failed", "master_key_rotated", "record_purged", "attachment_exported",
                            "recovery_used", "emergency_grant_created", "emergency_requested", "emergency_completed",
                            "emergency_access_used", "share_package_created", "plaintext_export", "device_revoked", "sync_error",
                            "sync_rejected_device", "sync_bad_signature", "sync_object_rejected"}));
    EXPECT_EQ(find_event_type("record_created")->severity, "info");
    // Lookup is case-sensitive, and an unknown name gives an empty optional.
    EXPECT_FALSE(find_event_type("Record_Created").has_value());
}

TEST_F(AuditLog, AppendChainsTagsAndSealsEvents) {
    ASSERT_TRUE(append({db_, kVault, &key_, "dev-1"},
                       {events::record_created, "Record created", "rec-1", Details(audit_details::RecordCreated{"login"})}));
    // Half a second and no whole ones: the second timestamp must read "00.5Z", with the trailing
    // zeros of the fraction left out.
    clock_.advance(0, 500'000'000);
    ASSERT_TRUE(append({db_, kVault},
                       {events::unlock_failed, "Unlock attempt failed", std::nullopt,
                        Details(audit_details::Unlocked{"passphrase"})}));
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);

    const StoredEvent& first = rows[0];
    EXPECT_EQ(first.seq, 1);
    EXPECT_EQ(first.previous, "genesis");
    EXPECT_EQ(first.type, "record_created");
    EXPECT_EQ(first.severity, "info");
    EXPECT_EQ(first.created_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ(first.device_id, "dev-1");
    EXPECT_EQ(first.record_id, "rec-1");
    EXPECT_EQ(first.id.size(), 36u);
    ASSERT_TRUE(first.details_enc.has_value());
    // Recomputed from the stored columns alone, which shows that the hash depends on nothing a
    // reader of the table lacks.
    const Bytes input = event_hash_input({kVault, 1, first.type, first.severity, first.summary,
                                          first.created_at, b64::serialize(*first.details_enc), "genesis"});
    EXPECT_EQ(first.hash, hashes::blake3_hex(input));
    // The tag covers the hash and the columns the hash leaves out.
    EXPECT_EQ(first.mac, event_tag(key_, first.hash, first.id, "dev-1", "rec-1"));
    // Dropping the record id changes the tag, so an altered record_id column is caught although
    // the hash does not cover it.
    EXPECT_NE(first.mac, event_tag(key_, first.hash, first.id, "dev-1", std::nullopt));

    const StoredEvent& second = rows[1];
    EXPECT_EQ(second.seq, 2);
    EXPECT_EQ(second.previous, first.hash);
    EXPECT_EQ(second.created_at, "2026-01-01T00:00:00.5Z");
    EXPECT_FALSE(second.mac.has_value());          // no key: no tag...
    EXPECT_FALSE(second.details_enc.has_value());  // ...and the details are dropped, not stored in clear

    // Listing runs newest first, so index 0 is the unlock failure and index 1 is the record
    // creation.
    const auto listed = list(db_, kVault, &key_, 10, 0).value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].seq, 2);
    EXPECT_EQ(listed[1].detail, R"({"recordType":"login"})");
    EXPECT_EQ(listed[1].recordId, "rec-1");
    // Nothing tagged follows the untagged event, so nothing proves it was not added by hand.
    EXPECT_EQ(check(&key_), broken(1, 2));
    // Without a key the tags are not judged; both hashes and the link between them hold, so both
    // events count.
    EXPECT_EQ(check(nullptr), intact(2));
}

// A log with no rows is intact with zero events checked, not an error.
TEST_F(AuditLog, EmptyLogVerifies) { EXPECT_EQ(check(&key_), intact(0)); }

TEST_F(AuditLog, TamperingIsCaught) {
    struct Case {
        const char* what;
        std::function<void(AuditLog&)> tamper;
        std::string with_key;
        std::string without_key;
    };
    // A removed event shows up at its successor: with 3 gone, events 1 and 2 pass and event 4 does
    // not follow 2, hence broken(2, 4). Changes to tags alone are invisible without the key, so
    // those cases expect intact(10) there.
    const std::vector<Case> cases = {
        {"edited summary of event 5",
         [](AuditLog& t) { t.sql("UPDATE audit_events SET summary = 'Nothing happened' WHERE seq = 5"); },
         broken(4, 5), broken(4, 5)},
        {"event 3 removed", [](AuditLog& t) { t.sql("DELETE FROM audit_events WHERE seq = 3"); }, broken(2, 4),
         broken(2, 4)},
        {"events 5 and 6 swapped",
         [](AuditLog& t) {
             // The detour through -1 keeps the rows apart. Setting 5 straight to 6 would leave two
             // rows with seq 6, and the next update would move both.
             t.sql("UPDATE audit_events SET seq = -1 WHERE seq = 5; UPDATE audit_events SET seq = 5 WHERE seq = 6; "
                   "UPDATE audit_events SET seq = 6 WHERE seq = -1");
         },
         broken(4, 5), broken(4, 5)},
        {"tag removed from an event that had one",
         [](AuditLog& t) { t.sql("UPDATE audit_events SET event_mac = NULL WHERE seq = 4"); }, broken(3, 4),
         intact(10)},
        {"tag forged without the key",
         [](AuditLog& t) { t.sql("UPDATE audit_events SET event_mac = event_hash WHERE seq = 9"); }, broken(8, 9),
         intact(10)},
        {"edited summary, every hash rebuilt without the key",
         [](AuditLog& t) {
             // The edit has to come before the rebuild, or the new hashes would still cover the
             // old summary.
             t.sql("UPDATE audit_events SET summary = 'Nothing happened' WHERE seq = 5");
             t.rebuild_hashes_without_key();
         },
         broken(4, 5), intact(10)},
        {"event 2 removed, later seqs renumbered and hashes rebuilt",
         [](AuditLog& t) {
             // Negating first means no row lands on a number another still holds, whatever order
             // the updates take: seq 3 becomes -3 and then 2, and 10 becomes -10 and then 9.
             t.sql("DELETE FROM audit_events WHERE seq = 2; UPDATE audit_events SET seq = -seq WHERE seq > 2; "
                   "UPDATE audit_events SET seq = -seq - 1 WHERE seq < 0");
             t.rebuild_hashes_without_key();
         },
         broken(1, 2), intact(9)},
        {"untouched: the keyless failed unlock passes", [](AuditLog&) {}, intact(10), intact(10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh log: its head goes too, or the new events would follow it as after a cut.
        sql("DELETE FROM audit_events; DELETE FROM audit_head");
        append_ten();
        c.tamper(*this);
        EXPECT_EQ(check(&key_), c.with_key);
        EXPECT_EQ(check(nullptr), c.without_key);
    }
}

TEST_F(AuditLog, WrongKeyBreaksAtTheFirstEvent) {
    append_ten();
    // The hashes are sound, so the failure comes from the tag of event 1, before any event has
    // been counted.
    const Key32 other = Key32::random();
    EXPECT_EQ(check(&other), broken(0, 1));
}

TEST_F(AuditLog, ListClampsAndOpensWhatItCan) {
    {
        // The 505 events share one commit, which also shows that append works inside a transaction
        // its caller has begun.
        auto tx = database::Transaction::begin(db_);
        ASSERT_TRUE(tx);
        // i starts at 0 and seq at 1, so the event with seq 504 carries {"i":503}.
        for (int i = 0; i < 505; ++i) {
            ASSERT_TRUE(append({db_, kVault, &key_},
                               {events::field_copied, "Field copied", std::nullopt, Details(test_details::I{i})}));
        }
        ASSERT_TRUE(tx->commit());
    }
    struct Case {
        std::int64_t limit, offset;
        std::size_t size;
        std::int64_t first_seq;
    };
    // Limits are clamped to 1..500 and a negative offset counts as 0. Offset 2 skips 505 and 504
    // and so starts at 503; offset 504 leaves one event of the ten asked for.
    for (const Case& c : {Case{0, 0, 1, 505}, Case{-5, 0, 1, 505}, Case{1000, 0, 500, 505}, Case{3, -7, 3, 505},
                          Case{3, 2, 3, 503}, Case{10, 504, 1, 1}}) {
        const auto events = list(db_, kVault, &key_, c.limit, c.offset).value();
        ASSERT_EQ(events.size(), c.size) << c.limit << "/" << c.offset;
        EXPECT_EQ(events[0].seq, c.first_seq);
        for (std::size_t k = 1; k < events.size(); ++k) EXPECT_EQ(events[k].seq, events[k - 1].seq - 1);
    }

    // Damaged details: the event is still listed, without them; without the key nothing opens.
    sql("UPDATE audit_events SET details_enc = x'7b7d' WHERE seq = 505");
    // The damaged row is index 0 and its neighbour, seq 504, is index 1, so one unreadable blob
    // does not stop the rest from opening.
    const auto with_key = list(db_, kVault, &key_, 2, 0).value();
    EXPECT_EQ(with_key[0].detail, std::nullopt);
    EXPECT_EQ(with_key[1].detail, R"({"i":503})");
    EXPECT_EQ(list(db_, kVault, nullptr, 2, 0).value()[1].detail, std::nullopt);

    // Details are bound to their position: moved to another event they do not open.
    sql("UPDATE audit_events SET details_enc = (SELECT details_enc FROM audit_events WHERE seq = 1) WHERE seq = 2");
    // Offset 503 from the newest of 505 events is seq 2. The blob it now holds is undamaged and
    // the key is right, so the failure to open comes from the changed position.
    EXPECT_EQ(list(db_, kVault, &key_, 1, 503).value()[0].detail, std::nullopt);
}

}  // namespace
}  // namespace qf::audit
