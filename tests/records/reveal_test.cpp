/*
 * Checks the ways a single secret leaves the vault: revealing or copying a field, computing a TOTP
 * code, and revealing a field of an earlier revision. The fixture creates one record with three
 * fields under a manual clock, and the tests move that clock or the reauth_until time to open and
 * close the re-authentication gate. Next to the returned value they compare the audit log, since a
 * successful reveal must add exactly one event and a refused one none. Events pile up within a
 * test, so counts are taken relative to an earlier reading where something else may have been
 * logged.
 */
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "src/records/record_views.hpp"
#include "src/records/reveal.hpp"
#include "src/records/revisions.hpp"
#include "src/records/storage.hpp"
#include "src/vault/vault.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::records {
namespace {

using namespace qf::testing;

class RevealTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the manual clock is installed before the vault
    // exists and is removed only after the vault is gone.
    clock::ManualClock fake{{1'800'000'000, 0}};
    clock::ScopedClock use{fake};
    TestVault tv;
    std::string id, password, note, totp;

    void SetUp() override {
        // The seed is written in lower case with spaces, so the TOTP test also shows that this
        // spelling is accepted.
        id = create(tv, draft("Bank", {field("password", "Pass", "pw-secret"), field("text", "Note", "plain note", false, 1),
                                       // The RFC 6238 SHA-1 seed, "12345678901234567890", in Base32.
                                       field("totp_secret", "OTP", "gezdgnbv gy3tqojq gezdgnbv gy3tqojq", false, 2)}));
        auto view = must(load_record_view(tv.v(), id, false));
        // The view lists fields by sort value, so indexes 0 to 2 match the values given in the
        // draft.
        password = view.fields[0].id;
        note = view.fields[1].id;
        totp = view.fields[2].id;
    }
    // Saves a default VaultSettings with only this switch changed, so any other setting saved
    // earlier returns to its default.
    void gate(bool on) {
        VaultSettings s;
        s.reauthForReveal = on;
        must(vault::save_settings(tv.db(), tv.id(), s));
    }
    // Returns events newest first as "type summary detail". Only record_created is filtered out,
    // so an update's event is counted too.
    std::vector<std::string> reveal_events() {
        std::vector<std::string> out;
        for (const auto& e : must(audit::list(tv.db(), tv.id(), &tv.key(vault::Domain::Audit), 500, 0)))
            if (e.eventType != "record_created") out.push_back(e.eventType + " " + e.summary + " " + e.detail.value_or(""));
        return out;
    }
};

TEST_F(RevealTest, TheGateOpensUpToItsLastSecondAndOnlyWhenTheSettingAsks) {
    tv.v().reauth_until = 1'800'000'300;
    struct Case {
        bool gate;
        std::int64_t at;
        bool allowed;
    };
    // The limit is inclusive: 300 seconds after the start still passes and 301 does not. With the
    // setting off the time plays no part, even long after the limit.
    const std::vector<Case> cases{{true, 1'800'000'300, true}, {true, 1'800'000'301, false}, {false, 1'900'000'000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        gate(c.gate);
        fake.set({c.at, 0});
        const std::size_t before = reveal_events().size();
        auto value = reveal_field(tv.v(), id, password, RevealPurpose::Reveal);
        ASSERT_EQ(bool(value), c.allowed);
        if (value) {
            EXPECT_EQ(value->view(), "pw-secret");
            EXPECT_EQ(reveal_events().size(), before + 1);
        } else {
            EXPECT_EQ(value.error().code(), ErrorCode::ReauthRequired);
            EXPECT_EQ(reveal_events().size(), before);
        }
    }
    // ifnull is needed because joining NULL with || gives NULL in SQL. "NULL1" means no access
    // time and revision 1, so revealing a field changes neither.
    EXPECT_EQ(text_of(tv, "SELECT ifnull(accessed_at, 'NULL') || revision FROM records WHERE id = ?1", id), "NULL1");
}

TEST_F(RevealTest, EachPurposeWritesItsEventWithTheFieldTypeOnly) {
    EXPECT_EQ(must(reveal_field(tv.v(), id, password, RevealPurpose::Copy)).view(), "pw-secret");
    EXPECT_EQ(must(reveal_field(tv.v(), id, note, RevealPurpose::Reveal)).view(), "plain note");
    EXPECT_EQ(must(reveal_field(tv.v(), id, password, RevealPurpose::Totp)).view(), "pw-secret");
    // Newest first, so the Totp call is on top. It is logged as field_revealed like a plain
    // reveal, and only Copy has a type of its own. The detail names the field type and holds
    // neither label nor value.
    EXPECT_EQ(reveal_events(), (std::vector<std::string>{
                                   R"(field_revealed Sensitive value revealed {"fieldType":"password"})",
                                   R"(field_revealed Sensitive value revealed {"fieldType":"text"})",
                                   R"(field_copied Sensitive value copied {"fieldType":"password"})",
                               }));
}

TEST_F(RevealTest, AFieldOfAnotherRecordOrAMovedValueGivesNothingAndWritesNoEvent) {
    const std::string other = create(tv, draft("Other", {field("password", "Pass", "other-secret")}));
    // The field id is real but belongs to the first record, so record and field must match as a
    // pair.
    auto r = reveal_field(tv.v(), other, password, RevealPurpose::Reveal);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::RecordNotFound);
    EXPECT_EQ(reveal_field(tv.v(), "no-such-record", password, RevealPurpose::Reveal).error().code(),
              ErrorCode::RecordNotFound);
    // Puts the note's sealed value in the password's row. The lookup then succeeds and the opening
    // fails, which must not leave an event either.
    tv.exec("UPDATE record_fields SET value_enc = (SELECT value_enc FROM record_fields WHERE id = ?2) WHERE id = ?1",
            {password, note});
    EXPECT_EQ(reveal_field(tv.v(), id, password, RevealPurpose::Reveal).error().code(), ErrorCode::RecordDecryptFailed);
    EXPECT_TRUE(reveal_events().empty());
}

TEST_F(RevealTest, TotpCodeOfAFieldFollowsRfc6238AndIsAuditedAsAReveal) {
    struct Case {
        std::int64_t at;
        const char* code;  // the low six digits of the RFC 6238 SHA-1 vectors
        std::uint32_t remaining;
    };
    // With a period of 30, second 59 is 29 seconds in and leaves 1, while 1234567890 divides
    // evenly and leaves the full 30, so the remainder runs from 1 to 30. Two codes begin with 0,
    // which is why they are compared as text.
    for (const Case& c : std::vector<Case>{{59, "287082", 1}, {1111111109, "081804", 1}, {1234567890, "005924", 30}}) {
        fake.set({c.at, 0});
        auto code = totp_code(tv.v(), id, totp);
        ASSERT_TRUE(code) << code.error().detail();
        EXPECT_EQ(code->code, c.code);
        EXPECT_EQ(code->period, 30u);
        EXPECT_EQ(code->seconds_remaining, c.remaining);
    }
    EXPECT_EQ(reveal_events().size(), 3u);
    auto not_a_secret = totp_code(tv.v(), id, note);
    ASSERT_FALSE(not_a_secret);
    EXPECT_EQ(not_a_secret.error().code(), ErrorCode::InvalidInput);
}

TEST_F(RevealTest, AnEarlierVersionShowsItsFieldsAndRevealsItsHiddenOnesAudited) {
    must(update_record(tv.v(), id, draft("Bank (new)", {field("password", "Pass", "new-secret")}), ChangeType::Update));
    const std::size_t before = reveal_events().size();  // the update's own event
    const RevisionContentView v1 = must(revision_content(tv.v(), id, 1));
    EXPECT_EQ(v1.revisionNumber, 1);
    EXPECT_EQ(v1.title, "Bank");
    EXPECT_EQ(v1.recordType, "login");
    ASSERT_EQ(v1.fields.size(), 3u);
    // Named by position; the hidden value stays out of the listing, the plain one is in it.
    EXPECT_EQ(v1.fields[0].id, "0");
    EXPECT_EQ(v1.fields[0].fieldType, "password");
    EXPECT_TRUE(v1.fields[0].isSensitive);
    EXPECT_EQ(v1.fields[0].value, std::nullopt);
    EXPECT_EQ(v1.fields[1].id, "1");
    EXPECT_EQ(v1.fields[1].value, "plain note");
    EXPECT_EQ(reveal_events().size(), before) << "listing a version reveals nothing";

    // Revision 1 still gives the old password, although the live record now holds "new-secret".
    EXPECT_EQ(must(reveal_revision_field(tv.v(), id, 1, "0")).view(), "pw-secret");
    ASSERT_EQ(reveal_events().size(), before + 1);
    EXPECT_EQ(reveal_events().front(), R"(field_revealed Sensitive value revealed {"fieldType":"password"})");
    // The strings from reveal_events leave out the record id, so the newest event is fetched
    // directly to check it.
    const auto last = must(audit::list(tv.db(), tv.id(), &tv.key(vault::Domain::Audit), 1, 0));
    EXPECT_EQ(last.at(0).recordId, id);

    struct Refused {
        std::int64_t revision;
        const char* field;
    };
    // Positions run from "0" to "2", so "3" is one past the end. "00" and " 0" show that only the
    // exact spelling of a position counts, not whatever would parse to zero. Revision 2 is the
    // live content, which has no stored version yet, and revision 0 does not exist.
    for (const Refused& r : {Refused{1, "3"}, Refused{1, "00"}, Refused{1, "-1"}, Refused{1, " 0"}, Refused{1, ""},
                             Refused{1, "x"}, Refused{2, "0"}, Refused{0, "0"}}) {
        SCOPED_TRACE(std::to_string(r.revision) + " '" + r.field + "'");
        auto refused = reveal_revision_field(tv.v(), id, r.revision, r.field);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::RecordNotFound);
    }
    EXPECT_EQ(revision_content(tv.v(), id, 2).error().code(), ErrorCode::RecordNotFound);
    EXPECT_EQ(revision_content(tv.v(), "no-such-record", 1).error().code(), ErrorCode::RecordNotFound);

    gate(true);
    // The clock still stands at its starting value, so the permission ran out one second ago.
    tv.v().reauth_until = 1'800'000'000 - 1;
    EXPECT_EQ(reveal_revision_field(tv.v(), id, 1, "0").error().code(), ErrorCode::ReauthRequired);
    EXPECT_EQ(reveal_events().size(), before + 1) << "a refused reveal writes no event";
}

}  // namespace
}  // namespace qf::records
