// The synchronisation run between two devices of one vault through one folder, its configuration
// and status, and the faults a shared folder brings: objects that cannot be read, a revision taken
// by another device meanwhile, a folder exchanged for another.
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/b64.hpp"
#include "crypto/aead.hpp"
#include "crypto/hashes.hpp"
#include "src/devices/devices.hpp"
#include "src/sync/record_rows.hpp"
#include "src/sync/remote_object.hpp"
#include "tests/sync/sync_fixture.hpp"
#include "tests/base/text_file.hpp"

namespace qf::testing {
namespace {

namespace fs = std::filesystem;

using test::read_text;
using test::write_text;

TEST(SyncConfig, StatusFollowsConfigurationAndTheQueue) {
    TestVault tv;
    tv.add_record({.title = "live"});
    const std::string trashed = tv.add_record({.title = "binned", .trashed_at = "2026-02-01T00:00:00Z"});
    auto& v = tv.v();

    SyncStatus s = must(sync::status(v));
    EXPECT_FALSE(s.enabled);
    EXPECT_FALSE(s.adapter || s.target || s.lastSyncedAt || s.lastError);
    EXPECT_EQ(s.pendingPush, 0u);
    sync::LastRun last;
    EXPECT_EQ(sync::sync_now(v, last).error().detail(), "sync is not enabled");
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM audit_events"), 0) << "an unconfigured run writes nothing";

    TempDir root;
    const fs::path first = root.path() / "a" / "b";
    must(sync::configure_local_folder(v, first.string()));
    EXPECT_TRUE(fs::is_directory(first));
    s = must(sync::status(v));
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.adapter, "local_folder");
    EXPECT_EQ(s.target, first.string());
    EXPECT_EQ(s.pendingPush, 2u) << "every record queued, the trashed one too";
    EXPECT_EQ(tv.count("SELECT sync_enabled FROM vault_meta"), 1);
    EXPECT_EQ(item(v, trashed).sync_status, "pending");

    // What was seen of a folder stays while the folder stays, and goes when it changes.
    tv.exec("UPDATE sync_items SET sync_status='synced', local_revision=5, remote_revision=5");
    must(sync::configure_local_folder(v, first.string()));
    EXPECT_EQ(item(v, trashed).sync_status, "pending");
    EXPECT_EQ(item(v, trashed).remote_revision, 5);
    EXPECT_EQ(item(v, trashed).local_revision, 5);
    must(sync::configure_local_folder(v, (root.path() / "other").string()));
    EXPECT_EQ(item(v, trashed).remote_revision, 0);
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM sync_journal"), 1);

    must(sync::disable_sync(v));
    s = must(sync::status(v));
    EXPECT_FALSE(s.enabled);
    EXPECT_FALSE(s.target);
    EXPECT_EQ(s.pendingPush, 2u) << "the queue stays";
    EXPECT_EQ(tv.count("SELECT sync_enabled FROM vault_meta"), 0);
    EXPECT_EQ(event_types(v), (std::vector<std::string>{"sync_enabled", "sync_enabled", "sync_enabled",
                                                        "sync_disabled"}));

    tv.exec("INSERT INTO sync_journal (id, adapter, target, updated_at) VALUES ('j', 's3', 'x', 'now')");
    auto unknown = sync::sync_now(v, last);
    EXPECT_EQ(unknown.error().code(), ErrorCode::SyncUnavailable);
    EXPECT_EQ(unknown.error().detail(), "unknown adapter s3");
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM sync_journal WHERE last_error IS NULL"), 1);
}

TEST(SyncRun, RecordsEditsAndDeletionsTravelBothWays) {
    TwoDevices two;
    const std::string one = two.create(two.a(), "Bank", "pin 1234");
    const std::string other = two.create(two.a(), "Mail");
    sync::SyncSummary a = two.run(two.a());
    EXPECT_EQ(a.pushed, 2u);
    sync::SyncSummary b = two.run(two.b());
    EXPECT_EQ(b.pulled, 2u);
    EXPECT_EQ(b.rejected, 0u);
    EXPECT_EQ(contents(two.a()), contents(two.b()));
    EXPECT_EQ(item(two.b(), one).sync_status, "synced");
    EXPECT_EQ(item(two.b(), one).remote_revision, 1);
    EXPECT_TRUE(must(sync::status(two.b())).lastSyncedAt.has_value());
    EXPECT_EQ(two.run(two.a()).pulled, 0u) << "its own objects are not taken in again";

    two.edit(two.b(), one, "Bank (new)");
    must(records::purge_record(two.b(), other));
    two.settle();
    EXPECT_EQ(title(two.a(), one), "Bank (new)");
    EXPECT_EQ(contents(two.a()), contents(two.b()));
    EXPECT_EQ(contents(two.a()).count(other), 0u);
    EXPECT_EQ(item(two.b(), other).sync_status, "tombstone");
    EXPECT_EQ(must(sync::status(two.a())).pendingPush, 0u);
    EXPECT_EQ(must(sync::status(two.b())).pendingPush, 0u);
    EXPECT_TRUE(chain_verifies(two.a()));
    EXPECT_TRUE(chain_verifies(two.b()));
}

// An object nobody can use at the head of a record's folder neither decides the next revision nor
// hides the pushes below it: a reader refuses it and takes the newest object below that verifies.
TEST(SyncRun, APushBelowAnUnusableHeadIsStillTakenIn) {
    TwoDevices two;
    const std::string id = two.create(two.a(), "Bank");
    write_text(two.objects() / id / "5.json", "");
    write_text(two.objects() / id / "1.json", "taken");
    EXPECT_EQ(two.run(two.a()).pushed, 1u);
    EXPECT_TRUE(fs::exists(two.objects() / id / "2.json")) << "the first number no file holds";
    EXPECT_EQ(read_text(two.objects() / id / "5.json"), "");
    EXPECT_EQ(read_text(two.objects() / id / "1.json"), "taken");
    EXPECT_EQ(item(two.a(), id).remote_revision, 2);

    const sync::SyncSummary b = two.run(two.b());
    EXPECT_EQ(b.pulled, 1u);
    EXPECT_EQ(b.rejected, 1u);
    EXPECT_EQ(title(two.b(), id), "Bank");
}

// Another device publishes the revision this one picked between the listing and the push.
class RacingAdapter final : public sync::SyncAdapter {
public:
    explicit RacingAdapter(fs::path root) : inner_(std::move(root)) {}
    VaultResult<Bytes> get_object(std::string_view v, std::string_view o, std::int64_t s) override {
        return inner_.get_object(v, o, s);
    }
    VaultResult<sync::PutOutcome> put_object(std::string_view v, std::string_view o, std::int64_t s,
                                             ByteView bytes) override {
        if (!raced_) {
            raced_ = true;
            const std::string theirs = "{\"theirs\":true}";
            require(inner_.put_object(v, o, s, as_bytes(std::string_view(theirs))), "their put");
        }
        return inner_.put_object(v, o, s, bytes);
    }
    VaultResult<sync::Listing> list_objects(std::string_view v) override { return inner_.list_objects(v); }

private:
    sync::LocalFolderAdapter inner_;
    bool raced_ = false;
};

// Objects of the first version (the payload sealed in the JSON form of a sealed value) that peers
// not yet updated write, or that sit in a folder from before, still verify and are taken in; one
// relabelled as the second version is refused, since the signature covers the version.
TEST(SyncRun, ObjectsOfTheFirstVersionAreStillTakenIn) {
    const struct {
        const char* name;
        std::uint8_t label;
        bool signed_as_labelled;  // signed after the label was set, so only the version can refuse it
        bool taken;
    } cases[] = {{"as written", 1, true, true},
                 {"relabelled after signing", 2, false, false},
                 {"the first form signed as the second version", 2, true, false},
                 {"signed as a version this build does not know", 3, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoDevices two;
        vault::UnlockedVault& a = two.a();
        const std::string id = two.create(a, "Written by an older peer", "old note");
        const std::string pseudonym = sync::vault_pseudonym(a);
        const auto payload = must(sync::load_record_payload(a, id), "payload");
        ASSERT_TRUE(payload);
        const Bytes plain = sync::record_payload_to_bytes(*payload);
        auto sealed = aead::seal(a.keys.domain(vault::Domain::Sync), sync::payload_aad(pseudonym, id, 1, false), plain);
        ASSERT_TRUE(sealed);
        const Bytes sealed_bytes = aead::sealed_to_bytes(*sealed);
        ASSERT_EQ(sealed_bytes.front(), '{');
        sync::RemoteObject old{1,     pseudonym, id, "record", 1, 0, a.device_id, "2026-01-01T00:00:00Z",
                               false, b64::serialize(sealed_bytes), hashes::blake3_hex(sealed_bytes), {}};
        if (c.signed_as_labelled) old.v = c.label;
        sync::sign_object(a.identity, old);
        old.v = c.label;
        sync::LocalFolderAdapter folder(two.folder());
        ASSERT_EQ(must(folder.put_object(pseudonym, id, 1, sync::remote_object_to_bytes(old))),
                  sync::PutOutcome::Published);

        const sync::SyncSummary got = two.run(two.b());
        EXPECT_EQ(got.pulled, c.taken ? 1u : 0u);
        EXPECT_EQ(got.rejected, c.taken ? 0u : 1u);
        if (c.taken) {
            EXPECT_EQ(contents(two.b()), contents(a));
        } else {
            EXPECT_TRUE(contents(two.b()).empty());
        }
    }
}

TEST(SyncRun, ARevisionTakenMeanwhileIsRetriedHigherAndNothingIsOverwritten) {
    TwoDevices two;
    const std::string id = two.create(two.a(), "Bank");
    RacingAdapter racing(two.folder());
    const sync::SyncSummary a = must(sync::sync_with(two.a(), racing, two.last_runs[&two.a()]));
    EXPECT_EQ(a.pushed, 1u);
    EXPECT_EQ(read_text(two.objects() / id / "1.json"), "{\"theirs\":true}") << "their object stays as it was";
    EXPECT_TRUE(fs::exists(two.objects() / id / "2.json"));
    EXPECT_EQ(item(two.a(), id).remote_revision, 2);
    EXPECT_EQ(two.run(two.b()).pulled, 1u);
    EXPECT_EQ(title(two.b(), id), "Bank");
}

TEST(SyncRun, BadObjectsAreSkippedCountedAndAuditedWhileTheRestIsTakenIn) {
    TwoDevices two;
    const std::string tampered = two.create(two.a(), "Tampered");
    const std::string empty = two.create(two.a(), "Empty");
    const std::string fine = two.create(two.a(), "Fine");
    two.run(two.a());

    nlohmann::json object = nlohmann::json::parse(read_text(two.objects() / tampered / "1.json"));
    std::string payload = object["payload_b64"];
    payload[10] = payload[10] == 'A' ? 'B' : 'A';
    object["payload_b64"] = payload;
    write_text(two.objects() / tampered / "1.json", object.dump());
    write_text(two.objects() / empty / "2.json", "");
    write_text(two.objects() / "not-a-record" / "1.json", "{\"v\":1}");

    const sync::SyncSummary b = two.run(two.b());
    EXPECT_EQ(b.pulled, 2u) << "the empty file at the head hides nothing";
    EXPECT_EQ(b.rejected, 3u);
    EXPECT_FALSE(b.all_rejected);
    EXPECT_EQ(contents(two.b()).size(), 2u);
    EXPECT_EQ(title(two.b(), fine), "Fine");
    EXPECT_EQ(title(two.b(), empty), "Empty");
    const SyncStatus s = must(sync::status(two.b(), two.last_run(two.b())));
    EXPECT_FALSE(s.lastError) << "a run that took something in is a success";
    EXPECT_TRUE(s.lastSyncedAt);
    EXPECT_EQ(s.lastRunRejected, 3u) << "and the status still tells what it refused";
    const auto types = event_types(two.b());
    EXPECT_EQ(std::count(types.begin(), types.end(), "sync_object_rejected"), 3);
    EXPECT_TRUE(chain_verifies(two.b()));
}

// A first sync of more records than one batch holds: the push writes each batch while it reads
// the next one's rows, and settles them all; the pull reads and checks the later batches ahead
// while the one before is taken in, and what is refused there (a payload changed, a signature
// changed) is refused as in the first batch, the rest taken in.
TEST(SyncRun, AFirstSyncOfSeveralBatchesTakesInEveryGoodObject) {
    TwoDevices two;
    constexpr int kRecords = 300;  // past one batch, with more than a few in the second
    for (int i = 0; i < kRecords; ++i) two.create(two.a(), "Record " + std::to_string(i));
    // At the usual limit of descriptors, the push writes batches of 128, each a quarter of it.
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit usual = saved;
    usual.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
    const sync::SyncSummary a = two.run(two.a());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(a.pushed, static_cast<std::uint32_t>(kRecords));
    const fs::path hints = two.folder() / sync::vault_pseudonym(two.a()) / "hints" / two.a().device_id;
    if (usual.rlim_cur == 1024) {
        EXPECT_EQ(std::distance(fs::directory_iterator(hints), fs::directory_iterator()), 3);
    }
    // In the listing's order, which is the folder's: the last two fall in the second batch.
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(two.objects())) folders.push_back(entry.path());
    ASSERT_EQ(folders.size(), static_cast<std::size_t>(kRecords));
    const auto change = [](const fs::path& file, const char* member) {
        nlohmann::json object = nlohmann::json::parse(read_text(file));
        std::string text = object[member];
        text[10] = text[10] == 'A' ? 'B' : 'A';
        object[member] = text;
        write_text(file, object.dump());
    };
    change(folders[kRecords - 1] / "1.json", "payload_b64");
    change(folders[kRecords - 2] / "1.json", "sig");

    const sync::SyncSummary b = two.run(two.b());
    EXPECT_EQ(b.pulled, static_cast<std::uint32_t>(kRecords - 2));
    EXPECT_EQ(b.rejected, 2u);
    EXPECT_EQ(contents(two.b()).size(), static_cast<std::size_t>(kRecords - 2));
    const std::string first = folders.front().filename().string();
    EXPECT_EQ(title(two.b(), first), title(two.a(), first));
    const auto types = event_types(two.b());
    EXPECT_EQ(std::count(types.begin(), types.end(), "sync_object_rejected"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "sync_bad_signature"), 1);
}

TEST(SyncRun, ARunThatRejectsEveryObjectSaysSo) {
    TwoDevices two;
    const std::string id = two.create(two.a(), "Bank");
    two.run(two.a());
    write_text(two.objects() / id / "1.json", "not json");

    const sync::SyncSummary b = two.run(two.b());
    EXPECT_TRUE(b.all_rejected);
    EXPECT_EQ(b.rejected, 1u);
    SyncStatus s = must(sync::status(two.b()));
    EXPECT_EQ(s.lastError, "SYNC_SIGNATURE_INVALID");
    EXPECT_FALSE(s.lastSyncedAt) << "never reported as a successful run";
    EXPECT_THAT(event_types(two.b()), ::testing::Contains("sync_error"));

    // A revoked device's new objects are refused as well, each with its own event.
    must(devices::revoke_device(two.b(), two.a().device_id, "revoked"));
    const std::string later = two.create(two.a(), "Later");
    two.run(two.a());
    const sync::SyncSummary again = two.run(two.b());
    EXPECT_TRUE(again.all_rejected);
    EXPECT_EQ(again.rejected, 2u);
    EXPECT_EQ(contents(two.b()).count(later), 0u);
    EXPECT_THAT(event_types(two.b()), ::testing::Contains("sync_rejected_device"));
    s = must(sync::status(two.b()));
    EXPECT_TRUE(s.lastError.has_value());
}

// What was seen of the old folder must not hide the new folder's objects.
TEST(SyncRun, ChangingTheFolderFetchesTheNewFoldersObjects) {
    TwoDevices two;
    const std::string id = two.create(two.a(), "Bank");
    two.settle();
    // a had seen many more revisions of the record in the old folder than b.
    auto st = database::Statement::prepare(two.a().conn, "UPDATE sync_items SET remote_revision = 9");
    require(st && st->run(), "raise");
    TempDir moved;
    must(sync::configure_local_folder(two.b(), moved.path().string()));
    two.edit(two.b(), id, "Bank (edited on b)");
    two.run(two.b());

    must(sync::configure_local_folder(two.a(), moved.path().string()));
    const sync::SyncSummary a = two.run(two.a());
    EXPECT_EQ(a.conflicts, 1u) << "b's edit in the new folder is seen, not silently pushed over";
    ASSERT_EQ(must(sync::list_conflicts(two.a())).size(), 1u);
    EXPECT_EQ(must(sync::list_conflicts(two.a()))[0].remoteTitle, "Bank (edited on b)");
}

TEST(SyncRun, TheSameVersionOnBothSidesIsNoConflict) {
    TwoDevices two;
    const std::string id = two.create(two.a(), "Bank");
    two.settle();
    TempDir moved;
    must(sync::configure_local_folder(two.a(), moved.path().string()));
    two.run(two.a());
    must(sync::configure_local_folder(two.b(), moved.path().string()));
    const sync::SyncSummary b = two.run(two.b());
    EXPECT_EQ(b.conflicts, 0u);
    EXPECT_EQ(item(two.b(), id).sync_status, "synced");
    EXPECT_EQ(contents(two.a()), contents(two.b()));
}

}  // namespace
}  // namespace qf::testing

namespace qf::testing {
namespace {

// A folder kept in step by a file-synchronisation tool: both devices pushed the same revision
// before either saw the other's, and the tool kept A's object under the name and B's as a copy.
// B's lost push comes back as a conflict, which waits for the user; resolved, both converge.
TEST(SyncRun, APushThatAToolDisplacedIntoACopyComesBackAsAConflict) {
    TwoDevices two;
    const std::string id = two.create(two.a(), "Bank");
    two.settle();
    two.edit(two.a(), id, "Bank (a)");
    two.edit(two.b(), id, "Bank (b)");

    // A pushes into a replica of its own, B into the shared one: neither sees the other's push.
    TempDir elsewhere;
    fs::copy(two.folder(), elsewhere.path(), fs::copy_options::recursive);
    sync::LocalFolderAdapter a_side(elsewhere.path());
    ASSERT_EQ(must(sync::sync_with(two.a(), a_side, two.last_runs[&two.a()])).pushed, 1u);
    ASSERT_EQ(two.run(two.b()).pushed, 1u);
    const std::int64_t seq = item(two.b(), id).remote_revision;
    ASSERT_EQ(item(two.a(), id).remote_revision, seq);
    const std::string name = sync::adapter::object_file_name(seq);
    const fs::path dir = two.objects() / id;
    const std::string copy = std::to_string(seq) + ".sync-conflict-20261216-101010-BBBBBBB.json";
    fs::rename(dir / name, dir / copy);
    fs::copy_file(elsewhere.path() / sync::vault_pseudonym(two.a()) / "objects" / id / name, dir / name);
    // The tool brings A's hints of its push with the object.
    const fs::path a_hints = fs::path(sync::vault_pseudonym(two.a())) / "hints" / two.a().device_id;
    fs::copy(elsewhere.path() / a_hints, two.folder() / a_hints,
             fs::copy_options::recursive | fs::copy_options::skip_existing);

    // A copy of another device's push is left to that device.
    EXPECT_EQ(two.run(two.a()).conflicts, 0u);
    EXPECT_TRUE(fs::exists(dir / copy));

    const sync::SyncSummary b = two.run(two.b());
    EXPECT_EQ(b.conflicts, 1u);
    EXPECT_EQ(b.pushed, 0u) << "a record in conflict waits for the user's choice";
    EXPECT_FALSE(fs::exists(dir / copy)) << "the copy is taken back once";
    EXPECT_EQ(item(two.b(), id).remote_revision, seq);
    EXPECT_EQ(two.run(two.b()).conflicts, 0u);

    const auto conflicts = must(sync::list_conflicts(two.b()));
    ASSERT_EQ(conflicts.size(), 1u);
    must(sync::resolve_conflict(two.b(), conflicts[0].id, sync::kKeepRemote));
    two.settle();
    EXPECT_EQ(title(two.a(), id), "Bank (a)");
    EXPECT_EQ(contents(two.a()), contents(two.b()));
    EXPECT_TRUE(chain_verifies(two.a()));
    EXPECT_TRUE(chain_verifies(two.b()));
}

}  // namespace
}  // namespace qf::testing
