// A vault restored from a backup on another computer, beside one folder with the devices that go
// on: the first computer still running (both hold one device identity), or gone for good (the
// restored copy takes its place beside the device it was paired with). The devices are made as
// the program makes them: a created vault, a device paired with it, a backup restored and unlocked.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "src/backup/backup.hpp"
#include "src/pairing/pairing.hpp"
#include "src/session/session.hpp"
#include "src/sync/sync.hpp"
#include "tests/base/text_file.hpp"
#include "tests/sync/sync_fixture.hpp"

namespace qf::testing {
namespace {

namespace fs = std::filesystem;

const KdfParams kRestoreFloor{"argon2id", 1, 8192, 1, 1};
constexpr const char* kFirstPassphrase = "first computer passphrase";
constexpr std::string_view kTwinSentence = "Another computer is using this vault's device identity";

class RestoredCopies {
public:
    RestoredCopies() {
        a_ = std::make_unique<vault::UnlockedVault>(
            must(session::create_vault(root_.path() / "a", "Home", kFirstPassphrase, kRestoreFloor), "create a"));
        item1 = must(records::create_record(a(), draft("Item 1", {field("text", "note", "one")})), "1").summary.id;
        item2 = must(records::create_record(a(), draft("Item 2", {field("text", "note", "two")})), "2").summary.id;
        item3 = must(records::create_record(a(), draft("Item 3", {field("text", "note", "three")})), "3").summary.id;
    }

    vault::UnlockedVault& a() { return *a_; }
    vault::UnlockedVault& b() { return *b_; }
    vault::UnlockedVault& m() { return *m_; }
    fs::path folder() const { return root_.path() / "shared"; }

    // A second device paired with the first, as the pairing screens do it.
    void pair_b() {
        pairing::IssuedInvites invites;
        const fs::path transfer = root_.path() / "transfer";
        const std::string token = must(pairing::pair_invite(a(), invites, transfer), "invite").token;
        pairing::JoinStart start = must(pairing::join_request(transfer, token, "linux"), "request");
        std::string hash;
        for (const PairingRequestView& r : must(pairing::pending_requests(a(), invites, transfer), "requests"))
            if (r.token == token) hash = r.requestHash;
        must(pairing::pair_approve(a(), invites, transfer, token, "Laptop", hash), "approve");
        auto joined = pairing::join_complete(transfer, token, start.identity, start.invite, start.answer_by,
                                             root_.path() / "b", "second device passphrase", kRestoreFloor);
        require(bool(joined), "join");
        b_ = std::make_unique<vault::UnlockedVault>(std::move(*joined));
    }

    // A backup of the first computer, restored and unlocked as a new vault on another.
    void restore_m() {
        const fs::path file = root_.path() / "backups" / "home.qfbackup";
        fs::create_directories(file.parent_path());
        must(backup::create_backup(a(), file, SecretString("backup passphrase"), kRestoreFloor), "backup");
        const auto opened = must(backup::open_backup(file, SecretString("backup passphrase")), "open backup");
        const fs::path dest = root_.path() / "m" / "restored-0000abcd";
        must(backup::restore_to_new_vault(opened, dest), "restore");
        m_ = std::make_unique<vault::UnlockedVault>(must(session::unlock(dest, kFirstPassphrase), "unlock m"));
    }

    void configure(vault::UnlockedVault& v) { must(sync::configure_local_folder(v, folder().string()), "configure"); }
    VaultResult<sync::SyncSummary> run(vault::UnlockedVault& v) { return sync::sync_now(v, last_runs_[&v]); }
    sync::SyncSummary ok_run(vault::UnlockedVault& v) { return must(run(v), "sync"); }
    void edit(vault::UnlockedVault& v, const std::string& id, const std::string& title) {
        must(records::update_record(v, id, draft(title, {field("text", "note", title)}), records::ChangeType::Update),
             "edit");
    }
    static bool says_twin(const VaultResult<sync::SyncSummary>& r) {
        return !r && r.error().code() == ErrorCode::SyncUnavailable &&
               r.error().detail().find(kTwinSentence) != std::string::npos;
    }

    // The process clock a day on (past the day's whole listing of the folder), while it stands.
    struct DayLater {
        clock::ManualClock later{{clock::process_clock().now().seconds + 25 * 3600, 0}};
        clock::ScopedClock use{later};
    };

    std::string item1, item2, item3;

private:
    TempDir root_;
    std::unique_ptr<vault::UnlockedVault> a_, b_, m_;
    std::map<const vault::UnlockedVault*, sync::LastRun> last_runs_;
};

// Both computers go on with one identity: neither may take the other's objects for its own in
// silence. A run that meets what the other published stops with the sentence, and so does every
// run after it; the user keeps one: sync off on the other, then off and on again on the one kept,
// which then takes in what the other published.
TEST(RestoredCopy, BesideTheFirstComputerARunStopsWithASentenceAndTheOneKeptTakesTheOthersEdits) {
    for (const bool a_first : {true, false}) {
        SCOPED_TRACE(a_first ? "the first computer syncs first" : "the restored copy syncs first");
        RestoredCopies f;
        f.configure(f.a());
        f.ok_run(f.a());
        f.restore_m();
        ASSERT_EQ(f.m().device_id, f.a().device_id) << "a backup carries the device identity";
        f.configure(f.m());
        f.ok_run(f.m());  // the folder holds only what the first computer wrote before the backup
        EXPECT_EQ(must(sync::status(f.m())).pendingPush, 0u) << "nothing restored is published again";

        f.edit(f.a(), f.item1, "Item 1 (a)");
        f.edit(f.m(), f.item2, "Item 2 (m)");
        vault::UnlockedVault* order[] = {&f.a(), &f.m()};
        if (!a_first) std::swap(order[0], order[1]);
        std::map<vault::UnlockedVault*, int> stops;
        for (int i = 0; i < 4; ++i) {
            for (auto* v : order) {
                auto r = f.run(*v);
                if (r) {
                    EXPECT_EQ(stops[v], 0) << "a device that stopped stays stopped";
                    continue;
                }
                EXPECT_TRUE(RestoredCopies::says_twin(r)) << r.error().detail();
                EXPECT_EQ(must(sync::status(*v)).lastError, std::optional<std::string>("SYNC_UNAVAILABLE"));
                ++stops[v];
            }
        }
        // The one that ran second met the other's object, whichever that was (led by hints or not).
        vault::UnlockedVault& kept = *order[1];
        vault::UnlockedVault& other = *order[0];
        EXPECT_GT(stops[&kept], 0);
        {
            RestoredCopies::DayLater later;
            EXPECT_TRUE(RestoredCopies::says_twin(f.run(kept))) << "a day later too";
        }

        must(sync::disable_sync(other));
        f.configure(kept);
        for (int i = 0; i < 3; ++i) f.ok_run(kept);
        EXPECT_EQ(title(kept, f.item1), "Item 1 (a)");
        EXPECT_EQ(title(kept, f.item2), "Item 2 (m)") << "both edits are there, none lost";
        const SyncStatus s = must(sync::status(kept));
        EXPECT_EQ(s.lastError, std::nullopt);
        EXPECT_EQ(s.pendingPush, 0u);
        EXPECT_EQ(s.unresolvedConflicts, 0u);
    }
}

// Both computers published the same number for one item before the file-synchronisation tool
// brought either object to the other: the tool kept one under the name and set the other aside
// beside it, both under the one identity. Neither computer may go on as if the one kept were its
// own: that would hide the other's edit for good, with every run answering ok. The one the user
// keeps (sync off on the other, off and on again on it) shows the other's edit as a conflict,
// whichever of the two the tool kept under the name.
TEST(RestoredCopy, BesideTheFirstComputerAnObjectSetAsideUnderTheSharedIdentityStopsBoth) {
    for (const bool keep_a : {true, false}) {
        SCOPED_TRACE(keep_a ? "the first computer is kept, its object set aside"
                            : "the restored copy is kept, its object under the name");
        RestoredCopies f;
        f.configure(f.a());
        f.ok_run(f.a());
        f.restore_m();
        f.configure(f.m());
        f.ok_run(f.m());

        f.edit(f.a(), f.item1, "Item 1 (a)");
        ASSERT_EQ(f.ok_run(f.a()).pushed, 1u);
        const std::int64_t seq = item(f.a(), f.item1).remote_revision;
        const fs::path dir = f.folder() / sync::vault_pseudonym(f.a()) / "objects" / f.item1;
        const fs::path kept_name = dir / sync::adapter::object_file_name(seq);
        const std::string a_object = test::read_text(kept_name);
        fs::remove(kept_name);  // not yet on the restored copy's side of the tool
        f.edit(f.m(), f.item1, "Item 1 (m)");
        ASSERT_EQ(f.ok_run(f.m()).pushed, 1u);
        ASSERT_EQ(item(f.m(), f.item1).remote_revision, seq) << "the same number, as on the other side of the tool";
        test::write_text(dir / (std::to_string(seq) + ".sync-conflict-20261218-101010-AAAAAAA.json"), a_object);

        // The first computer's hints show another writer under its name, so it looks at once; the
        // restored copy finds the copy set aside by the day's whole listing at the latest.
        const auto a_run = f.run(f.a());
        EXPECT_TRUE(RestoredCopies::says_twin(a_run)) << (a_run ? "ok" : a_run.error().detail());
        {
            RestoredCopies::DayLater later;
            const auto m_run = f.run(f.m());
            EXPECT_TRUE(RestoredCopies::says_twin(m_run)) << (m_run ? "ok" : m_run.error().detail());
        }

        vault::UnlockedVault& kept = keep_a ? f.a() : f.m();
        must(sync::disable_sync(keep_a ? f.m() : f.a()));
        f.configure(kept);
        for (int i = 0; i < 3; ++i) f.ok_run(kept);
        EXPECT_EQ(title(kept, f.item1), keep_a ? "Item 1 (a)" : "Item 1 (m)");
        const auto conflicts = must(sync::list_conflicts(kept));
        ASSERT_EQ(conflicts.size(), 1u) << "the other computer's edit is shown, not buried";
        EXPECT_EQ(conflicts[0].remoteTitle, std::optional<std::string>(keep_a ? "Item 1 (m)" : "Item 1 (a)"));
        EXPECT_EQ(must(sync::status(kept)).lastError, std::nullopt);
    }
}

// The first computer is gone; its restored copy goes on beside the device it was paired with,
// and both end with both edits, whichever of them syncs first.
TEST(RestoredCopy, AfterTheFirstComputerIsGoneTheRestoredCopyCatchesUpWithTheOthers) {
    for (const bool b_first : {true, false}) {
        SCOPED_TRACE(b_first ? "the paired device syncs first" : "the restored copy syncs first");
        RestoredCopies f;
        f.pair_b();
        f.configure(f.a());
        f.configure(f.b());
        for (int i = 0; i < 2; ++i)
            for (auto* v : {&f.a(), &f.b()}) f.ok_run(*v);
        ASSERT_EQ(contents(f.a()), contents(f.b()));
        f.restore_m();
        // The first computer's last edit, after the backup, and then it is never seen again.
        f.edit(f.a(), f.item3, "Item 3 (a, after the backup)");
        f.ok_run(f.a());
        f.configure(f.m());

        f.edit(f.b(), f.item1, "Item 1 (b)");
        f.edit(f.m(), f.item2, "Item 2 (m)");
        for (int i = 0; i < 3; ++i) {
            if (b_first) f.ok_run(f.b());
            f.ok_run(f.m());
            if (!b_first) f.ok_run(f.b());
        }
        {
            RestoredCopies::DayLater later;
            f.ok_run(f.m());
            f.ok_run(f.b());
        }
        EXPECT_EQ(title(f.b(), f.item2), "Item 2 (m)");
        EXPECT_EQ(title(f.m(), f.item1), "Item 1 (b)");
        EXPECT_EQ(title(f.b(), f.item3), "Item 3 (a, after the backup)") << "not buried by the restored copy";
        EXPECT_EQ(contents(f.m()), contents(f.b()));
        for (auto* v : {&f.m(), &f.b()}) {
            const SyncStatus s = must(sync::status(*v));
            EXPECT_EQ(s.lastError, std::nullopt);
            EXPECT_EQ(s.pendingPush, 0u);
            EXPECT_EQ(s.unresolvedConflicts, 0u);
        }
    }
}

// a's edit of a record both hold, pushed, with its row put back as a run stopped before settling the
// push leaves it: the record's id and the revision that was pushed.
void push_left_unsettled(TwoDevices& two, std::string& id, std::int64_t& pushed) {
    id = two.create(two.a(), "Bank");
    two.settle();
    two.edit(two.a(), id, "Bank (a)");
    ASSERT_EQ(two.run(two.a()).pushed, 1u);
    pushed = item(two.a(), id).remote_revision;
    two.a_vault().exec("UPDATE sync_items SET remote_revision = ?1, sync_status = 'pending' WHERE object_id = ?2",
                       {std::to_string(pushed - 1), id});
}

// This device's own push whose row a stopped run left unsettled is no other computer: the next run
// finds the item as it stands here in the folder, settles it and writes nothing again.
TEST(RestoredCopy, APushWhoseRowWasLeftUnsettledIsThisDevicesOwn) {
    TwoDevices two;
    std::string id;
    std::int64_t pushed = 0;
    ASSERT_NO_FATAL_FAILURE(push_left_unsettled(two, id, pushed));

    const sync::SyncSummary again = two.run(two.a());
    EXPECT_EQ(again.pushed, 0u);
    EXPECT_EQ(item(two.a(), id).remote_revision, pushed);
    EXPECT_EQ(item(two.a(), id).sync_status, "synced");
    two.run(two.b());
    EXPECT_EQ(title(two.b(), id), "Bank (a)");
}

// The same push, then the item edited here before the next run (a run cut short, or one whose folder
// went away in the middle of the push): the object holds a version this record moved on from, so
// it is still this device's own. The run goes on, and the edit goes above it to the other device.
TEST(RestoredCopy, APushLeftUnsettledThenEditedHereIsThisDevicesOwn) {
    TwoDevices two;
    std::string id;
    std::int64_t pushed = 0;
    ASSERT_NO_FATAL_FAILURE(push_left_unsettled(two, id, pushed));
    two.edit(two.a(), id, "Bank (a, again)");

    const auto again = sync::sync_now(two.a(), two.last_runs[&two.a()]);
    ASSERT_TRUE(again) << again.error().detail();
    EXPECT_EQ(again->pushed, 1u);
    EXPECT_EQ(again->conflicts, 0u);
    EXPECT_GT(item(two.a(), id).remote_revision, pushed);
    EXPECT_EQ(item(two.a(), id).sync_status, "synced");
    two.run(two.b());
    EXPECT_EQ(title(two.b(), id), "Bank (a, again)");
    EXPECT_EQ(must(sync::status(two.b())).unresolvedConflicts, 0u);
}

}  // namespace
}  // namespace qf::testing
