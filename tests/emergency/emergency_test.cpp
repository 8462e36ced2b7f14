// Emergency-access grants: the state table under a driven clock, the checks of creation, the views,
// and what a copy of the database and the recipient's file can and cannot give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/clock.hpp"
#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "src/session/session.hpp"
#include "src/emergency/emergency.hpp"
#include "src/emergency/emergency_package.hpp"
#include "src/database/database.hpp"
#include "src/sharing/sharing.hpp"
#include "tests/crypto/test_hex.hpp"
#include "tests/sharing/sharing_fixture.hpp"

namespace qf::emergency {
namespace {

namespace fs = std::filesystem;
using sharing::test::Recipient;

// Seconds in one hour, which is also the shortest delay create_grant accepts:
// CreationChecksInOrder sees 3'600 pass and 3'599 refused. Tests that only need the wait to be
// over advance the clock by this amount.
constexpr std::int64_t kHour = 3'600;

// Gives each test its own vault and recipient under a clock that moves only when the test moves
// it. Times can therefore be compared as exact texts, and an hour of delay passes at once.
class GrantTest : public ::testing::Test {
  protected:
    // A refusal is reported with EXPECT, because ASSERT works only in functions returning void.
    // The test then goes on with an empty view and an empty id, so later failures in the same test
    // may just follow from this one.
    EmergencyGrantView create(std::int64_t delay = kHour, std::string_view label = "Partner") {
        auto g = create_grant(tv.v(), alice.key(), label, delay, "full");
        EXPECT_TRUE(g) << (g ? "" : g.error().message());
        return g ? *g : EmergencyGrantView{};
    }
    // Loads the grant again, so the stored state is checked and not a view returned earlier. The
    // result is dereferenced without a check: the id must belong to an existing grant, whatever
    // its state.
    std::string status(const std::string& id) { return load_grant_view(tv.v(), id)->status; }
    // Output lands in the vault's own directory, beside vault.db, so a name passed here must not
    // be one of the database's files.
    fs::path out(const std::string& name) const { return tv.dir() / name; }
    std::int64_t grant_rows() { return tv.count("SELECT count(*) FROM emergency_grants"); }

    // Declaration order matters: the clock is set and installed before the vault is built, and
    // because members are destroyed in reverse order it is still installed while the vault goes
    // away. The start, 1'800'000'000 seconds after the Unix epoch, is 2027-01-15T08:00:00Z, from
    // which the times expected in the tests are counted.
    clock::ManualClock fake{{1'800'000'000, 0}};
    clock::ScopedClock use{fake};
    testing::TestVault tv;
    Recipient alice;
};

// The outcome of one call: "ok", or the error's code and detail.
template <class T>
std::string outcome(const VaultResult<T>& r) {
    if (r) return "ok";
    std::string s(r.error().code_str());
    // An error without detail stays a bare code, so "RECORD_NOT_FOUND" is compared without a
    // trailing space.
    if (!r.error().detail().empty()) s += " " + r.error().detail();
    return s;
}

// Four starting states times four actions give the 16 rows. Each row brings a new grant into its
// starting state, takes one action, then checks the answer, the state afterwards and whether a
// file was written. Completed and cancelled are final: no action leads out of them.
TEST_F(GrantTest, StateTable) {
    // Both exports make the same call and differ only in how far the clock moves first: 0.4
    // seconds for ExportEarly, the full hour for ExportLate. Outside the requested state the two
    // get the same answer, so the state is judged before the delay.
    enum class Action { Request, Cancel, ExportEarly, ExportLate };
    struct Case {
        std::string from;
        Action action;
        std::string outcome, to;
    } cases[] = {
        {"pending", Action::Request, "ok", "requested"},
        {"pending", Action::Cancel, "ok", "cancelled"},
        {"pending", Action::ExportEarly, "PERMISSION_DENIED grant is not in the requested state", "pending"},
        {"pending", Action::ExportLate, "PERMISSION_DENIED grant is not in the requested state", "pending"},
        {"requested", Action::Request, "INVALID_INPUT grant is not in a requestable state", "requested"},
        {"requested", Action::Cancel, "ok", "cancelled"},
        {"requested", Action::ExportEarly, "PERMISSION_DENIED delay still running (3599s remaining)",
         "requested"},
        {"requested", Action::ExportLate, "ok", "completed"},
        {"completed", Action::Request, "INVALID_INPUT grant is not in a requestable state", "completed"},
        {"completed", Action::Cancel, "RECORD_NOT_FOUND", "completed"},
        {"completed", Action::ExportEarly, "PERMISSION_DENIED grant is not in the requested state",
         "completed"},
        {"completed", Action::ExportLate, "PERMISSION_DENIED grant is not in the requested state",
         "completed"},
        {"cancelled", Action::Request, "INVALID_INPUT grant is not in a requestable state", "cancelled"},
        {"cancelled", Action::Cancel, "RECORD_NOT_FOUND", "cancelled"},
        {"cancelled", Action::ExportEarly, "PERMISSION_DENIED grant is not in the requested state",
         "cancelled"},
        {"cancelled", Action::ExportLate, "PERMISSION_DENIED grant is not in the requested state",
         "cancelled"},
    };
    // Grants of earlier rows stay in the vault and the clock is never set back. That does not
    // disturb a row, since its delay runs from its own request.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " " + std::to_string(static_cast<int>(c.action)));
        const std::string id = create().id;
        // Completed and cancelled grants are both reached by way of requested. The direct step
        // from pending to cancelled is covered by the pending row with Cancel.
        if (c.from != "pending") {
            ASSERT_TRUE(mark_requested(tv.v(), id));
        }
        if (c.from == "completed") {
            fake.advance(kHour);
            // The preparing export writes to another name than the export under test. Otherwise
            // the file check at the end of the loop would find this file and take it for a second
            // release.
            ASSERT_TRUE(export_package(tv.v(), id, out("first.pkg")));
        }
        if (c.from == "cancelled") {
            ASSERT_TRUE(cancel_grant(tv.v(), id));
        }
        // The id in the name keeps the files of different rows apart, so a package released by an
        // earlier row cannot satisfy or spoil this row's check.
        const std::string file = out("out-" + id);
        std::string got;
        switch (c.action) {
            case Action::Request:
                got = outcome(mark_requested(tv.v(), id));
                break;
            case Action::Cancel:
                got = outcome(cancel_grant(tv.v(), id));
                break;
            case Action::ExportEarly:
                // With 3'600 seconds of delay, 3'599.6 are left; the message cuts the fraction
                // off, hence "3599s remaining" in the table.
                fake.advance(0, 400'000'000);  // less than a second after the request
                got = outcome(export_package(tv.v(), id, file));
                break;
            case Action::ExportLate:
                fake.advance(kHour);
                got = outcome(export_package(tv.v(), id, file));
                break;
        }
        EXPECT_EQ(got, c.outcome);
        EXPECT_EQ(status(id), c.to);
        // Among the 16 rows only the late export from requested may leave a file. Rows that start
        // as completed end as completed too, but there the second export is refused and must write
        // nothing.
        EXPECT_EQ(fs::exists(file), c.to == "completed" && c.from != "completed");
    }
    // Unknown ids.
    EXPECT_EQ(outcome(mark_requested(tv.v(), "nope")), "INVALID_INPUT grant is not in a requestable state");
    // Cancelling an unknown id gives the same answer as cancelling a final grant in the table,
    // while requesting an unknown id is answered like a wrong state. Callers cannot tell these
    // cases apart by the error.
    EXPECT_EQ(outcome(cancel_grant(tv.v(), "nope")), "RECORD_NOT_FOUND");
    EXPECT_EQ(outcome(export_package(tv.v(), "nope", out("n"))), "RECORD_NOT_FOUND");
    EXPECT_EQ(outcome(load_grant_view(tv.v(), "nope")), "RECORD_NOT_FOUND");
}

TEST_F(GrantTest, DelayIsCountedFromTheRequestToTheSecond) {
    const std::string id = create(2 * kHour).id;
    // The request falls at 08:08:20.25, 500.25 seconds after creation at 08:00:00. Two hours more
    // give 10:08:20.25; counted from creation, the delay would end at 10:00:00.
    fake.advance(500, 250'000'000);  // the wait before the request does not count
    const auto requested = *mark_requested(tv.v(), id);
    EXPECT_EQ(requested.activatedAt, "2027-01-15T08:08:20.25Z");
    EXPECT_EQ(requested.availableAt, "2027-01-15T10:08:20.25Z");
    // The first request time stands.
    fake.advance(10);
    // A repeated request is refused and must not move the start of the delay, in either direction:
    // restarting it would make the recipient wait longer than was first announced.
    EXPECT_FALSE(mark_requested(tv.v(), id));
    EXPECT_EQ(load_grant_view(tv.v(), id)->activatedAt, "2027-01-15T08:08:20.25Z");

    // The grant opens at second 7'700.25 after the start and the clock stands at 7'699.250000001.
    // The message rounds the remainder down to 0s, yet the export is refused, so the decision has
    // to rest on the exact time and not on the whole seconds shown.
    fake.set({1'800'000'000 + 500 + 2 * kHour - 1, 250'000'001});  // 0.999999999 s before
    EXPECT_EQ(outcome(export_package(tv.v(), id, out("p"))),
              "PERMISSION_DENIED delay still running (0s remaining)");
    // This sets the clock back, to 7'698.0, where 2.25 seconds are left and 2 are shown. The
    // refused attempt before it has not changed the grant.
    fake.set({1'800'000'000 + 500 + 2 * kHour - 2, 0});
    EXPECT_EQ(outcome(export_package(tv.v(), id, out("p"))),
              "PERMISSION_DENIED delay still running (2s remaining)");
    // The limit is inclusive: with exactly nothing left the export goes through. The two refusals
    // before it left the grant requested, so the same grant can still be released.
    fake.set({1'800'000'000 + 500 + 2 * kHour, 250'000'000});  // the available time itself
    EXPECT_EQ(outcome(export_package(tv.v(), id, out("p"))), "ok");
}

// Some rows carry two bad values to fix the order of the checks. A delay of 3'599 with scope
// "Full" reports the delay, and key "bad" with scope "Full" reports the scope, so the key comes
// last. For the key itself, the encoding is checked first, then the length, then whether it is a
// usable X25519 key.
TEST_F(GrantTest, CreationChecksInOrder) {
    // Proper base64 of too few bytes, so it gets past the decoding and is stopped by the length
    // check.
    const std::string key16 = b64::serialize(Bytes(16, 7));
    // Blanks and line breaks around a key are accepted, as a pasted key may carry them. Cutting a
    // key to 43 characters breaks the encoding: 32 bytes take 44 characters in base64, the last of
    // them padding. The scope, by contrast, must match exactly, so " full" is refused.
    struct Case {
        std::string key;
        std::int64_t delay;
        std::string scope, outcome;
    } cases[] = {
        {alice.key(), 3'600, "full", "ok"},
        {alice.key(), 7'776'000, "full", "ok"},
        {" \n" + alice.key() + "  ", kHour, "full", "ok"},
        {alice.key(), 3'599, "Full", "INVALID_INPUT delay must be between 1 hour and 90 days"},
        {alice.key(), 7'776'001, "full", "INVALID_INPUT delay must be between 1 hour and 90 days"},
        {alice.key(), 0, "full", "INVALID_INPUT delay must be between 1 hour and 90 days"},
        {alice.key(), -3'600, "full", "INVALID_INPUT delay must be between 1 hour and 90 days"},
        {alice.key(), INT64_MIN, "full", "INVALID_INPUT delay must be between 1 hour and 90 days"},
        {"bad", kHour, "Full", "INVALID_INPUT v1 supports scope 'full' only"},
        {alice.key(), kHour, " full", "INVALID_INPUT v1 supports scope 'full' only"},
        {alice.key().substr(0, 43), kHour, "full", "INVALID_INPUT recipient key must be base64"},
        {key16, kHour, "full", "INVALID_INPUT recipient key must be 32 bytes"},
        {b64::serialize(Bytes(33, 7)), kHour, "full", "INVALID_INPUT recipient key must be 32 bytes"},
        {b64::serialize(Bytes(32, 0)), kHour, "full", "INVALID_INPUT recipient key must be a valid X25519 public key"},
        {b64::serialize(test::unhex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157")), kHour, "full",
         "INVALID_INPUT recipient key must be a valid X25519 public key"},
    };
    // Expected number of rows, raised only after a success. Comparing it after each case shows
    // both that a refusal stores nothing and that an accepted grant adds exactly one row.
    std::int64_t rows = 0;
    for (const Case& c : cases) {
        auto g = create_grant(tv.v(), c.key, "L", c.delay, c.scope);
        EXPECT_EQ(outcome(g), c.outcome) << c.key << " " << c.delay << " " << c.scope;
        if (g) ++rows;
        EXPECT_EQ(grant_rows(), rows) << "a refused grant writes no row";
    }
    // The details of the creation event.
    EXPECT_EQ(sharing::test::events(tv, 1),
              std::vector<std::string>{"emergency_grant_created warning Emergency-access grant created "
                                       "{\"delaySeconds\":3600,\"scope\":\"full\"}"});
}

TEST_F(GrantTest, ViewsAndLabels) {
    const auto trimmed = create(kHour, "  Partner \n");
    EXPECT_EQ(trimmed.recipientLabel, "Partner");
    EXPECT_EQ(trimmed.status, "pending");
    EXPECT_EQ(trimmed.scope, "full");
    EXPECT_EQ(trimmed.delaySeconds, kHour);
    EXPECT_EQ(trimmed.createdAt, "2027-01-15T08:00:00Z");
    EXPECT_FALSE(trimmed.activatedAt);
    EXPECT_FALSE(trimmed.availableAt);
    // One second between the grants gives each its own creation time; with equal times the
    // newest-first order checked below would not be settled.
    fake.advance(1);
    EXPECT_EQ(create(kHour, "").recipientLabel, "");
    fake.advance(1);
    const std::string altered = create().id;
    fake.advance(1);
    const std::string nulled = create().id;
    fake.advance(1);
    const std::string moved = create().id;
    Bytes label = tv.blob("SELECT recipient_label_enc FROM emergency_grants WHERE id = ?1", altered);
    // One flipped bit in the stored label is enough to keep it from opening. The index counts from
    // the end, so the label must be at least four bytes long.
    label[label.size() - 4] ^= 1;
    tv.exec_blob("UPDATE emergency_grants SET recipient_label_enc = ?1 WHERE id = ?2", altered, label);
    tv.exec("UPDATE emergency_grants SET recipient_label_enc = NULL WHERE id = ?1", {nulled});
    // A label moved onto another grant does not open there either.
    tv.exec_blob("UPDATE emergency_grants SET recipient_label_enc = ?1 WHERE id = ?2", moved,
                 tv.blob("SELECT recipient_label_enc FROM emergency_grants WHERE id = ?1", trimmed.id));

    // Three of the five labels cannot be read: one altered, one NULL, one moved from another
    // grant. The list must still succeed and show "Recipient" for them, while a label that was
    // left empty at creation stays empty.
    auto list = list_grants(tv.v());
    ASSERT_TRUE(list);
    std::vector<std::string> labels;
    for (const auto& g : *list) labels.push_back(g.recipientLabel);
    EXPECT_EQ(labels, (std::vector<std::string>{"Recipient", "Recipient", "Recipient", "",
                                                "Partner"}));  // newest first
    // An activation time that is not RFC 3339 gives no availability, and an export cannot proceed.
    tv.exec("UPDATE emergency_grants SET status = 'requested', activated_at = 'soon' WHERE id = ?1",
            {trimmed.id});
    // The view still loads with an unreadable activation time; only the availability is absent.
    // Export has no such leeway: without a start there is no end of the delay to compare with, so
    // it refuses.
    EXPECT_FALSE(load_grant_view(tv.v(), trimmed.id)->availableAt);
    EXPECT_EQ(outcome(export_package(tv.v(), trimmed.id, out("p"))),
              "INTERNAL grant missing activation time");
    // NULL must end in the same refusal as unreadable text, and must not count as a delay that is
    // already over.
    tv.exec("UPDATE emergency_grants SET activated_at = NULL WHERE id = ?1", {trimmed.id});
    EXPECT_EQ(outcome(export_package(tv.v(), trimmed.id, out("p"))),
              "INTERNAL grant missing activation time");
}

TEST_F(GrantTest, ReleasedPackageOpensOnlyWithTheIdentityAsAnEmergencyPackage) {
    const auto grant = create();
    ASSERT_TRUE(mark_requested(tv.v(), grant.id));
    fake.advance(kHour);
    ASSERT_TRUE(export_package(tv.v(), grant.id, out("release.pkg")));
    // Only the owner may read or write the file, since whoever also holds the identity gets the
    // master key out of it.
    EXPECT_EQ(sharing::test::mode_of(out("release.pkg")), 0600u);
    const Bytes file = sharing::test::read_file(out("release.pkg"));

    auto opened = open_emergency_package(file, alice.identity);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->vault_id, tv.id());
    EXPECT_EQ(opened->scope, "full");
    // The package carries the time the grant was created, not the time of release, which is an
    // hour later here.
    EXPECT_EQ(opened->created_at, grant.createdAt);
    EXPECT_TRUE(opened->master.ct_eq(tv.master()));

    // One bit is flipped in each byte in turn, so every position of the file is covered, whatever
    // part of the format it belongs to. A single byte whose change goes unnoticed fails the test
    // and is named by its index.
    for (std::size_t i = 0; i < file.size(); ++i) {
        Bytes changed = file;
        changed[i] ^= 0x01;
        EXPECT_FALSE(open_emergency_package(changed, alice.identity)) << "byte " << i;
    }
    const Recipient bob;
    EXPECT_EQ(outcome(open_emergency_package(file, bob.identity)),
              "PERMISSION_DENIED package is not addressed to this identity");
    // The same bytes and the right identity, but opened as a shared record: the refusal reads as
    // if the package were for someone else. A released vault key can thus never be taken for a
    // record.
    sharing::test::write_file(out("release.pkg"), file);
    EXPECT_EQ(outcome(sharing::open_record_package(out("release.pkg"), alice.file())),
              "PERMISSION_DENIED package is not addressed to this identity");

    // Events come newest first. Only the creation carries details; request and release are
    // recorded without any.
    const auto events = sharing::test::events(tv, 3);
    EXPECT_EQ(events, (std::vector<std::string>{
                          "emergency_completed warning Emergency-access package released",
                          "emergency_requested warning Emergency access requested \xe2\x80\x94 delay running",
                          "emergency_grant_created warning Emergency-access grant created "
                          "{\"delaySeconds\":3600,\"scope\":\"full\"}"}));
}

// What the vault keeps of a grant, read from a copy of vault.db with the recipient's identity at
// hand: no column of any grant, in any state, opens to anything.
TEST_F(GrantTest, ACopyOfTheDatabaseAndTheIdentityYieldNothing) {
    // One grant for each state, told apart by status when the rows are read back.
    const std::string pending = create().id;
    const std::string requested = create().id;
    const std::string cancelled = create().id;
    const std::string completed = create().id;
    for (const auto& id : {requested, cancelled, completed}) {
        ASSERT_TRUE(mark_requested(tv.v(), id));
    }
    ASSERT_TRUE(cancel_grant(tv.v(), cancelled));
    // The requested grant's delay is over as well by now, but it has not been exported, so its
    // stored package must still give the recipient nothing.
    fake.advance(kHour);
    ASSERT_TRUE(export_package(tv.v(), completed, out("released.pkg")));

    // A copy as someone would take it: the database and its log.
    testing::TempDir copy;
    // The vault is still open, and SQLite in write-ahead mode may hold recent commits only in the
    // log. Without it the copy could lack the grants; the log may also not exist, hence the check
    // before copying.
    for (const char* name : {"vault.db", "vault.db-wal"}) {
        if (fs::exists(tv.dir() / name)) fs::copy_file(tv.dir() / name, copy.path() / name);
    }
    auto db = database::open(copy.path() / "vault.db");
    ASSERT_TRUE(db);
    auto st = database::Statement::prepare(
        *db,
        "SELECT id, status, recipient_public_key, recipient_label_enc, package_enc FROM emergency_grants");
    ASSERT_TRUE(st);
    // The master key is searched for both as raw bytes and as base64 text, since a stored document
    // may hold it in either form.
    const std::string master_b64 = b64::serialize(tv.master().view());
    std::map<std::string, std::size_t> package_sizes;
    int rows = 0;
    // A failed step ends the loop just as the last row does. The count of four rows after the loop
    // is what reveals a read that stopped early.
    while (st->step().value_or(false)) {
        ++rows;
        // Columns count from 0, so 2 to 4 are the recipient's public key, the label and the
        // package.
        for (int column = 2; column <= 4; ++column) {
            const Bytes blob = st->blob(column);
            const std::string_view text = as_text(blob);
            EXPECT_EQ(text.find(master_b64), std::string::npos);
            EXPECT_EQ(
                std::search(blob.begin(), blob.end(), tv.master().view().begin(), tv.master().view().end()),
                blob.end());
            // A column that does not parse as a box sealed to a public key has nothing to try the
            // identity on. One that does is tried under both labels, as a box opens only under the
            // label it was sealed with.
            auto box = contracts::read_document<SealedToPublic>(blob);
            if (!box) continue;
            for (std::string_view label : {sharing::emergency_label, sharing::share_label})
                EXPECT_FALSE(device::open_sealed(alice.identity, as_bytes(label), *box)) << st->text(1);
        }
        package_sizes[st->text(1)] = st->blob(4).size();
    }
    EXPECT_EQ(rows, 4);
    // What a grant keeps is destroyed once it is final.
    EXPECT_GT(package_sizes["pending"], 0u);
    // Looking up an absent status in the map would give 0, the very value expected of the two
    // final states, so these checks lean on the row count above.
    EXPECT_GT(package_sizes["requested"], 0u);
    EXPECT_EQ(package_sizes["cancelled"], 0u);
    EXPECT_EQ(package_sizes["completed"], 0u);
}

TEST_F(GrantTest, ARecipientKeySwappedIntoTheRowIsRefused) {
    const std::string mine = create().id;
    const Recipient mallory;
    const std::string theirs = create_grant(tv.v(), mallory.key(), "M", kHour, "full")->id;
    // Only package_enc is replaced; the row keeps its own id and recipient key. The request still
    // succeeds, and the mismatch comes to light at export, before a file is written or the state
    // changes.
    tv.exec_blob("UPDATE emergency_grants SET package_enc = ?1 WHERE id = ?2", mine,
                 tv.blob("SELECT package_enc FROM emergency_grants WHERE id = ?1", theirs));
    ASSERT_TRUE(mark_requested(tv.v(), mine));
    fake.advance(kHour);
    EXPECT_EQ(outcome(export_package(tv.v(), mine, out("p"))), "VAULT_CORRUPT emergency grant recipient");
    EXPECT_FALSE(fs::exists(out("p")));
    EXPECT_EQ(status(mine), "requested");
}

TEST_F(GrantTest, ExportWritesTheFileWholeOrLeavesTheGrantRequested) {
    const std::string id = create().id;
    ASSERT_TRUE(mark_requested(tv.v(), id));
    fake.advance(kHour);
    fs::create_directory(out("dir"));
    EXPECT_EQ(outcome(export_package(tv.v(), id, out("dir"))), "INVALID_INPUT destination is a directory");
    // Just the start of the text is compared, because the rest is the system's own message.
    // Neither failure may use up the grant, which the status check below confirms.
    EXPECT_EQ(outcome(export_package(tv.v(), id, out("missing/p"))).rfind("INTERNAL io: ", 0), 0u);
    EXPECT_EQ(status(id), "requested");

    sharing::test::write_file(out("target"), as_bytes("keep me"));
    fs::create_symlink(out("target"), out("link.pkg"));
    // The destination is a link to another file. The export must replace the link itself by a
    // regular file; writing through it would overwrite the target, which has to keep its contents.
    ASSERT_TRUE(export_package(tv.v(), id, out("link.pkg")));
    EXPECT_FALSE(fs::is_symlink(out("link.pkg")));
    EXPECT_EQ(sharing::test::read_file(out("target")), to_bytes("keep me"));
    EXPECT_TRUE(open_emergency_package(sharing::test::read_file(out("link.pkg")), alice.identity));
    EXPECT_EQ(status(id), "completed");
}

// After a master-key rotation the released package carries the vault's key as it is then, and
// opens the vault.
TEST(GrantRotation, ReleasedPackageOpensTheVaultAfterRotation) {
    clock::ManualClock fake({1'800'000'000, 0});
    clock::ScopedClock use(fake);
    testing::TempDir data;
    const KdfParams cheap{"argon2id", 1, 8192, 1, 1};
    auto v = session::create_vault(data.path() / "v", "Home", "old passphrase!", cheap);
    ASSERT_TRUE(v) << v.error().message();
    const Recipient alice;
    const std::string id = create_grant(*v, alice.key(), "A", kHour, "full")->id;
    ASSERT_TRUE(mark_requested(*v, id));
    // Rotation replaces the key inside the session, so a separate copy is needed to show
    // afterwards that it really changed.
    const Key32 before = v->keys.master.clone();
    // The rotation falls between request and export: the grant was made under the old key, and its
    // package must nevertheless carry the new one.
    ASSERT_TRUE(session::rotation::rotate_master(*v, "old passphrase!", cheap));
    ASSERT_FALSE(v->keys.master.ct_eq(before));
    fake.advance(kHour);
    // After the export the session is moved into a block of its own and destroyed there, so the
    // vault is closed before it is unlocked from the package.
    ASSERT_TRUE(export_package(*v, id, data.path() / "release.pkg"));
    { auto closing = std::move(*v); }

    auto opened =
        open_emergency_package(sharing::test::read_file(data.path() / "release.pkg"), alice.identity);
    ASSERT_TRUE(opened);
    auto unlocked = session::unlock_with_master(data.path() / "v", std::move(opened->master), "emergency");
    ASSERT_TRUE(unlocked) << unlocked.error().message();
    EXPECT_EQ(unlocked->vault_id, opened->vault_id);
}

// The recipient's side: the released package and the identity file open the vault where its files
// are and set a new passphrase; each refusal leaves the vault as it was.
TEST(EmergencyUse, PackageAndIdentityOpenTheVaultWithANewPassphrase) {
    clock::ManualClock fake({1'800'000'000, 0});
    clock::ScopedClock use(fake);
    testing::TempDir data;
    const KdfParams cheap{"argon2id", 1, 8192, 1, 1};
    const fs::path home = data.path() / "home", other = data.path() / "other";
    const Recipient alice, bob;
    {
        // The session ends with this block, so the vault is closed before use_package opens it.
        auto v = session::create_vault(home, "Home", "old passphrase!", cheap);
        ASSERT_TRUE(v) << v.error().message();
        const std::string id = create_grant(*v, alice.key(), "A", kHour, "full")->id;
        ASSERT_TRUE(mark_requested(*v, id));
        fake.advance(kHour);
        ASSERT_TRUE(export_package(*v, id, data.path() / "release.pkg"));
        ASSERT_TRUE(session::create_vault(other, "Other", "other passphrase", cheap));
    }
    const Bytes released = sharing::test::read_file(data.path() / "release.pkg");
    sharing::test::write_file(data.path() / "damaged.pkg", ByteView(released).first(released.size() / 2));
    // Event types, oldest first. Comparing the whole list shows whether a refused call has left a
    // trace in the audit log.
    const auto events_in = [](const fs::path& dir) {
        auto db = database::open(dir / "vault.db");
        auto st = database::Statement::prepare(*db, "SELECT event_type FROM audit_events ORDER BY rowid");
        std::vector<std::string> out;
        while (st->step().value_or(false)) out.push_back(st->text(0));
        return out;
    };
    const auto before = events_in(home);

    struct Case {
        fs::path dir;
        std::string package;
        std::string_view identity;
        std::string_view fresh;
        std::string want;
    };
    // Each row differs from the successful call below in a single argument, so its error can only
    // come from that one. The last row uses a valid package on a vault it does not belong to.
    const Case refusals[] = {
        {home, "release.pkg", alice.file(), "short", "INVALID_INPUT passphrase must be at least 8 characters"},
        {home, "missing.pkg", alice.file(), "new passphrase", "INTERNAL io: No such file or directory"},
        {home, "release.pkg", "{\"v\":1}", "new passphrase", "IMPORT_MALFORMED recipient identity"},
        {home, "damaged.pkg", alice.file(), "new passphrase", "IMPORT_MALFORMED emergency package"},
        {home, "release.pkg", bob.file(), "new passphrase",
         "PERMISSION_DENIED package is not addressed to this identity"},
        {other, "release.pkg", alice.file(), "new passphrase", "RESTORE_CONFLICT"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(outcome(use_package(c.dir, data.path() / c.package, c.identity, c.fresh, cheap,
                                      session::unlock_with_master)),
                  c.want);
        EXPECT_EQ(events_in(home), before);
    }

    {
        auto open = use_package(home, data.path() / "release.pkg", alice.file(), "new passphrase", cheap,
                                session::unlock_with_master);
        ASSERT_TRUE(open) << open.error().message();
        const auto after = events_in(home);
        // The two newest events, in order: the vault is unlocked first, then the emergency use is
        // recorded.
        EXPECT_EQ(std::vector<std::string>(after.end() - 2, after.end()),
                  (std::vector<std::string>{"unlock_success", "emergency_access_used"}));
    }
    // The new passphrase replaces the old one and is not added beside it.
    EXPECT_EQ(outcome(session::unlock(home, "old passphrase!")).rfind("INVALID_PASSPHRASE", 0), 0u);
    EXPECT_TRUE(session::unlock(home, "new passphrase"));
}

}  // namespace
}  // namespace qf::emergency
