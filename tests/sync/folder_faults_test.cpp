// Two devices through one folder that an attacker can write to, and the stories where an edit got
// lost: files planted at the head of a record, thousands of junk object folders, an old backup
// restored on one device, a device joining after another was revoked, and the revoked device's
// own view of its revocation.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/devices/devices.hpp"
#include "src/sync/hints.hpp"
#include "src/records/records.hpp"
#include "tests/sync/sync_fixture.hpp"
#include "tests/base/text_file.hpp"

namespace qf::testing {
namespace {

namespace fs = std::filesystem;

using test::read_text;
using test::write_text;

// Audit events that report a refused object.
long refusal_events(vault::UnlockedVault& v) {
    const auto types = event_types(v);
    return std::count_if(types.begin(), types.end(), [](const std::string& t) {
        return t == "sync_object_rejected" || t == "sync_bad_signature" || t == "sync_rejected_device";
    });
}

std::size_t files_in(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// How many numbers above the newest object a flood of junk files takes.
constexpr std::int64_t kJunkFlood = 200;

struct Planted {
    const char* what;
    std::uint32_t refused;  // what the reader counts as refused
    long logged;            // the events its first run adds for them
    std::int64_t taken;     // how many numbers above the newest valid revision the planted files take
    // Plants files into the shared folder, given the record and the newest valid revision of its folder.
    std::function<void(TwoDevices& two, const std::string& id, std::int64_t newest)> plant;
};

// A record both devices hold, then edited on the first ("Bank (a)") and pushed.
std::string edited_on_a(TwoDevices& two) {
    const std::string id = two.create(two.a(), "Bank");
    two.settle();
    two.edit(two.a(), id, "Bank (a)");
    two.run(two.a());
    return id;
}

fs::path hints_folder(TwoDevices& two) { return two.folder() / sync::vault_pseudonym(two.a()) / "hints"; }

// An update of A's lies below something planted in the folder: B still takes it, refuses (and
// logs, once, a few events at most) what was planted, B's next edit reaches A at a sane revision,
// and A's next edit is pushed once.
TEST(SyncFolderFaults, APlantedHeadNeverHidesAValidUpdate) {
    const Planted cases[] = {
        {"a file named with the largest 64-bit number (no object name)", 0, 0, 0,
         [](TwoDevices& two, const std::string& id, std::int64_t) {
             write_text(two.objects() / id / "9223372036854775807.json", "{}");
         }},
        {"a forged head that names the reader's own id", 1, 1, 1,
         [](TwoDevices& two, const std::string& id, std::int64_t newest) {
             const fs::path dir = two.objects() / id;
             nlohmann::json object = nlohmann::json::parse(read_text(dir / (std::to_string(newest) + ".json")));
             object["device_id"] = two.b().device_id;
             object["revision"] = newest + 1;
             write_text(dir / (std::to_string(newest + 1) + ".json"), object.dump());
         }},
        {"a junk file one number above the newest", 1, 1, 1,
         [](TwoDevices& two, const std::string& id, std::int64_t newest) {
             write_text(two.objects() / id / (std::to_string(newest + 1) + ".json"), "junk");
         }},
        {"a flood of junk files above the newest", kJunkFlood, sync::kRefusalsLoggedPerRun + 1, kJunkFlood,
         [](TwoDevices& two, const std::string& id, std::int64_t newest) {
             for (std::int64_t n = 1; n <= kJunkFlood; ++n)
                 write_text(two.objects() / id / (std::to_string(newest + n) + ".json"), "junk");
         }},
        {"a hint of the writer at the largest number", 0, 0, 0,
         [](TwoDevices& two, const std::string&, std::int64_t) {
             write_text(hints_folder(two) / two.a().device_id / (std::to_string(sync::kMaxRevision) + ".json"), "junk");
         }},
        {"a hint of the writer one below the largest number", 0, 0, 0,
         [](TwoDevices& two, const std::string&, std::int64_t) {
             write_text(hints_folder(two) / two.a().device_id / (std::to_string(sync::kMaxRevision - 1) + ".json"),
                        "junk");
         }},
        {"hints/ a regular file", 0, 0, 0,
         [](TwoDevices& two, const std::string&, std::int64_t) {
             fs::remove_all(hints_folder(two));
             write_text(hints_folder(two), "junk");
         }},
        {"the writer's hint folder a regular file", 0, 0, 0,
         [](TwoDevices& two, const std::string&, std::int64_t) {
             fs::remove_all(hints_folder(two) / two.a().device_id);
             write_text(hints_folder(two) / two.a().device_id, "junk");
         }},
    };
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.what);
        TwoDevices two;
        auto& a = two.a();
        auto& b = two.b();
        const std::string id = edited_on_a(two);
        const std::int64_t newest = item(a, id).remote_revision;
        c.plant(two, id, newest);

        const long events_before = refusal_events(b);
        const sync::SyncSummary first = two.run(b);
        EXPECT_EQ(title(b, id), "Bank (a)") << "the newest object that verifies is the current version";
        EXPECT_EQ(item(b, id).remote_revision, newest);
        EXPECT_EQ(first.rejected, c.refused);
        EXPECT_FALSE(first.all_rejected);
        EXPECT_EQ(refusal_events(b), events_before + c.logged) << "refused and logged";

        const sync::SyncSummary second = two.run(b);
        EXPECT_EQ(second.rejected, c.refused) << "still counted";
        EXPECT_EQ(refusal_events(b), events_before + c.logged) << "but logged only once";

        two.edit(b, id, "Bank (b)");
        EXPECT_EQ(two.run(b).pushed, 1u);
        const std::int64_t pushed = item(b, id).remote_revision;
        EXPECT_GT(pushed, newest);
        EXPECT_LE(pushed, newest + c.taken + 1) << "junk never decides a revision";
        two.run(a);
        EXPECT_EQ(title(a, id), "Bank (b)");
        EXPECT_EQ(contents(a), contents(b));

        const std::size_t objects = files_in(two.objects() / id);
        two.edit(a, id, "Bank (a, again)");
        EXPECT_EQ(two.run(a).pushed, 1u);
        EXPECT_EQ(two.run(a).pushed, 0u);
        EXPECT_EQ(files_in(two.objects() / id), objects + 1) << "pushed once";
        two.run(b);
        EXPECT_EQ(title(b, id), "Bank (a, again)");
        EXPECT_TRUE(chain_verifies(b));
    }
}

// The newest object of a record, removed from the folder by someone who can write to it: the device
// that wrote it notices and publishes its version again, or, when another device has meanwhile
// published its own edit, raises a conflict; no edit is replaced unseen. The other device does not
// take the freed number while the writer's hint names it.
TEST(SyncFolderFaults, ADeletedObjectIsRepublishedOrRaisesAConflict) {
    const struct {
        const char* what;
        bool b_edits;       // whether b publishes an edit of its own meanwhile
        bool hint_removed;  // a's hint of the removed object removed too
        bool folder_removed = false;  // the record's whole folder removed
    } cases[] = {{"nobody edits meanwhile", false, false},
                 {"the record's whole folder removed", false, false, true},
                 {"b edits meanwhile, a's hint naming the number", true, false},
                 {"b edits meanwhile, a's hint removed too", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TwoDevices two;
        auto& a = two.a();
        auto& b = two.b();
        const std::string id = edited_on_a(two);
        const std::int64_t freed = item(a, id).remote_revision;
        if (c.folder_removed) {
            // Another record's folder stays: a folder found empty may just not be reachable now.
            two.create(a, "Mail");
            two.settle();
            fs::remove_all(two.objects() / id);
        } else {
            fs::remove(two.objects() / id / (std::to_string(freed) + ".json"));
        }
        if (c.hint_removed)
            for (const auto& entry : fs::directory_iterator(hints_folder(two) / a.device_id)) fs::remove(entry.path());
        if (c.b_edits) {
            two.edit(b, id, "Bank (b)");
            if (c.hint_removed) {
                EXPECT_EQ(two.run(b).pushed, 1u);
                EXPECT_EQ(item(b, id).remote_revision, freed) << "nothing tells b the number was used";
            } else {
                // a's hint names a version the folder lacks: b's edit waits rather than go above it.
                EXPECT_EQ(two.run(b).pushed, 0u);
                EXPECT_EQ(must(sync::status(b)).pendingPush, 1u);
                // The day's whole listing has a publish its version again, which b then meets.
                const ADayOn a_day_on;
                EXPECT_EQ(two.run(a).pushed, 1u);
                EXPECT_EQ(two.run(b).conflicts, 1u);
                const auto open = must(sync::list_conflicts(b));
                ASSERT_EQ(open.size(), 1u);
                EXPECT_EQ(open[0].localTitle, "Bank (b)");
                EXPECT_EQ(open[0].remoteTitle, "Bank (a)");
                must(sync::resolve_conflict(b, open[0].id, sync::kKeepLocal));
                two.settle();
                EXPECT_EQ(title(a, id), "Bank (b)");
                EXPECT_EQ(contents(a), contents(b));
                continue;
            }
        }
        if (!c.b_edits) {
            // Nothing names the record in the meantime: the day's whole listing finds the gap.
            const ADayOn a_day_on;
            EXPECT_EQ(two.run(a).pushed, 1u) << "a's version published again";
            EXPECT_GT(item(a, id).remote_revision, freed);
            two.run(b);
            EXPECT_EQ(title(b, id), "Bank (a)");
            EXPECT_EQ(contents(a), contents(b));
            continue;
        }
        // b's hint names the number, so a's next run looks, led by hints or not.
        EXPECT_EQ(two.run(a).conflicts, 1u) << "b's edit under a's number is a conflict on a";
        EXPECT_EQ(title(a, id), "Bank (a)");
        EXPECT_EQ(two.run(a).conflicts, 0u) << "raised once";
        // a's next edit waits for the choice instead of burying b's edit.
        two.edit(a, id, "Bank (a, later)");
        EXPECT_EQ(two.run(a).pushed, 0u);
        two.run(b);
        EXPECT_EQ(title(b, id), "Bank (b)");
        const auto open = must(sync::list_conflicts(a));
        ASSERT_EQ(open.size(), 1u);
        must(sync::resolve_conflict(a, open[0].id, sync::kKeepBoth));
        two.settle();
        EXPECT_EQ(contents(a), contents(b));
        std::vector<std::string> titles;
        for (const auto& [record, text] : contents(a)) titles.push_back(title(a, record));
        std::sort(titles.begin(), titles.end());
        EXPECT_EQ(titles.size(), 2u);
        EXPECT_NE(std::find(titles.begin(), titles.end(), "Bank (a, later)"), titles.end());
        EXPECT_TRUE(std::any_of(titles.begin(), titles.end(), [](const std::string& t) { return t.starts_with("Bank (b)"); }));
    }
}

// The memory the allocator holds from the system, freed or not: what a run's reading leaves
// behind until the vault locks. Counted by the allocator, independent of how fast anything runs.
std::size_t heap_held() {
    const struct mallinfo2 m = ::mallinfo2();
    return m.arena + m.hblkhd;
}

// Well-formed hints of `device`, numbered from `first`, each naming as many records nobody has as
// a hint may.
std::int64_t plant_hints(TwoDevices& two, const std::string& device, std::int64_t first, int count) {
    std::int64_t bytes_planted = 0;
    for (std::int64_t n = first; n < first + count; ++n) {
        sync::HintSegment segment{1, sync::vault_pseudonym(two.a()), device, n, {}};
        for (std::size_t k = 0; k < sync::kMaxHintObjects; ++k)
            segment.objects.push_back({device.substr(0, 8) + std::string(80, 'r') + std::to_string(n * 1000 + k), 1});
        const Bytes bytes = sync::hint_to_bytes(segment);
        bytes_planted += static_cast<std::int64_t>(bytes.size());
        write_text(hints_folder(two) / device / (std::to_string(n) + ".json"), std::string(as_text(bytes)));
    }
    return bytes_planted;
}

// Folders of devices the vault never trusted, full of well-formed hints, and more such hints in a
// trusted device's folder than a run reads: the strangers' are never read, the trusted device's a
// bounded number per run, and what a run reads does not stay behind once it ends.
TEST(SyncFolderFaults, AFloodOfHintsIsReadBoundedAndNotKept) {
    constexpr int kStrangers = 60, kHintsEach = 5;
    TwoDevices two;
    auto& a = two.a();
    auto& b = two.b();
    const std::string id = two.create(a, "Bank");
    two.settle();
    std::int64_t planted = 0;
    for (int d = 0; d < kStrangers; ++d) planted += plant_hints(two, "stranger-" + std::to_string(d), 1, kHintsEach);
    const fs::path own = hints_folder(two) / a.device_id;
    std::int64_t newest = 0;
    for (const auto& entry : fs::directory_iterator(own))
        newest = std::max(newest, sync::adapter::parse_object_file_name(entry.path().filename().string()).value_or(0));
    planted += plant_hints(two, a.device_id, newest + 1, 2 * static_cast<int>(sync::kMaxOpenHints));
    ASSERT_GT(planted, 20 << 20);

    const std::size_t before = heap_held();
    for (int run = 0; run < 3; ++run) {
        two.edit(a, id, "Bank " + std::to_string(run));
        EXPECT_EQ(two.run(a).pushed, 1u);
        EXPECT_EQ(two.run(b).pulled, 1u);
        EXPECT_EQ(title(b, id), title(a, id));
    }
    // A run reads at most kMaxOpenHints hints of kMaxHintBytes each; what they hold parsed, with
    // the record ids they name, takes a few times that. Reading the strangers' hints took twice
    // the bound here.
    EXPECT_LT(heap_held(), before + 8 * sync::kMaxOpenHints * sync::kMaxHintBytes) << "what the runs read is not kept";
}

// The folder as the run reads it, with the most object bytes that were being read at one time.
class CountingReads final : public sync::SyncAdapter {
public:
    explicit CountingReads(fs::path root) : inner_(std::move(root)) {}
    VaultResult<Bytes> get_object(std::string_view v, std::string_view o, std::int64_t s) override {
        return counted(v, o, s, [&] { return inner_.get_object(v, o, s); });
    }
    VaultResult<Bytes> get_object_within(std::string_view v, std::string_view o, std::int64_t s,
                                         std::uint64_t max) override {
        return counted(v, o, s, [&] { return inner_.get_object_within(v, o, s, max); });
    }
    VaultResult<std::uint64_t> object_size(std::string_view v, std::string_view o, std::int64_t s) override {
        return inner_.object_size(v, o, s);
    }
    VaultResult<sync::PutOutcome> put_object(std::string_view v, std::string_view o, std::int64_t s,
                                             ByteView bytes) override {
        return inner_.put_object(v, o, s, bytes);
    }
    VaultResult<sync::Listing> list_objects(std::string_view v) override { return inner_.list_objects(v); }
    std::uint64_t peak() const { return peak_; }

private:
    template <class Read>
    VaultResult<Bytes> counted(std::string_view v, std::string_view o, std::int64_t s, const Read& read) {
        // A file past the largest object is refused on its length, unread.
        std::uint64_t size = inner_.object_size(v, o, s).value_or(0);
        if (size > sync::kMaxObjectBytes) size = 0;
        const std::uint64_t now = in_flight_ += size;
        for (std::uint64_t p = peak_.load(); now > p && !peak_.compare_exchange_weak(p, now);) {
        }
        auto out = read();
        in_flight_ -= size;
        return out;
    }
    sync::LocalFolderAdapter inner_;
    std::atomic<std::uint64_t> in_flight_{0}, peak_{0};
};

// Large forged objects in many folders at once: what a run reads ahead on several threads is
// counted from the files' lengths before they are read, so that it never holds more than its
// budget (twice an object's length: its text and what it opens to) however many threads read.
TEST(SyncFolderFaults, LargeForgedObjectsAreCountedBeforeTheyAreRead) {
    constexpr int kForged = 16;
    constexpr std::size_t kForgedBytes = 6u << 20;
    TwoDevices two;
    const std::string id = two.create(two.a(), "Bank");
    two.run(two.a());
    // Sparse files: what matters is their length, not the disk they take.
    const auto plant = [&](const std::string& folder, std::uint64_t bytes) {
        write_text(two.objects() / folder / "1.json", "x");
        fs::resize_file(two.objects() / folder / "1.json", bytes);
    };
    for (int i = 0; i < kForged; ++i) plant("forged-" + std::to_string(i), kForgedBytes);
    plant("oversized", sync::kMaxObjectBytes + 1);
    CountingReads folder(two.folder());
    const sync::SyncSummary s = must(sync::sync_with(two.b(), folder, two.last_runs[&two.b()]));
    EXPECT_EQ(s.pulled, 1u);
    EXPECT_EQ(s.rejected, static_cast<std::uint32_t>(kForged + 1));
    EXPECT_EQ(title(two.b(), id), "Bank");
    EXPECT_LE(2 * folder.peak(), 64u << 20) << "read ahead beyond the budget";
}

TEST(SyncFolderFaults, ThousandsOfJunkFoldersAreLoggedOnceAndCountedOnEveryRun) {
    TwoDevices two;
    const std::string id = two.create(two.a(), "Bank");
    two.run(two.a());
    constexpr int kJunk = 5000;
    for (int i = 0; i < kJunk; ++i) write_text(two.objects() / ("junk-" + std::to_string(i)) / "1.json", "junk");

    auto events = [&] {
        auto st = must(database::Statement::prepare(two.b().conn, "SELECT COUNT(*) FROM audit_events"), "count");
        require(must(st.step(), "step"), "a row");
        return st.int64(0);
    };
    const std::int64_t before = events();
    const sync::SyncSummary first = two.run(two.b());
    EXPECT_EQ(first.rejected, static_cast<std::uint32_t>(kJunk));
    EXPECT_EQ(first.pulled, 1u);
    EXPECT_EQ(title(two.b(), id), "Bank");
    const std::int64_t logged = events();
    EXPECT_EQ(logged - before, sync::kRefusalsLoggedPerRun + 1) << "a few refusals logged, one event for the rest";
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(two.run(two.b()).rejected, static_cast<std::uint32_t>(kJunk));
        EXPECT_EQ(events(), logged) << "no new event for what was refused before";
    }
    EXPECT_TRUE(chain_verifies(two.b()));
}

// The record tables of a device at one moment, to write back as a restored backup would.
struct TablesSnapshot {
    std::map<std::string, std::vector<rows::RowObject>> rows;
};
constexpr std::string_view kRecordTables[] = {"records", "record_fields", "record_tags", "record_revisions"};

TablesSnapshot take(database::Connection& db) {
    TablesSnapshot s;
    for (std::string_view t : kRecordTables) s.rows[std::string(t)] = rows_of(db, t);
    return s;
}

// B loses its disk and restores the backup: the records as they were, no synchronisation state,
// then synchronisation pointed at the same folder again.
void restore_backup(PeerVault& device, const TablesSnapshot& s, const fs::path& folder) {
    for (const char* sql : {"DELETE FROM record_tags", "DELETE FROM record_fields", "DELETE FROM record_revisions",
                            "DELETE FROM records", "DELETE FROM sync_items", "DELETE FROM conflicts",
                            "DELETE FROM sync_journal"}) {
        auto st = database::Statement::prepare(device.db(), sql);
        require(st && st->run(), sql);
    }
    for (std::string_view t : kRecordTables)
        require(rows::restore_table(device.db(), t, rows::table_spec(t)->blob_columns, s.rows.at(std::string(t))),
                "restore");
    must(sync::configure_local_folder(device.v(), folder.string()), "configure");
}

TEST(SyncStory, RestoringAnOldBackupOnOneDeviceRollsNoDeviceBack) {
    TwoDevices two;
    auto& a = two.a();
    auto& b = two.b();
    const std::string bank = two.create(a, "Bank"), mail = two.create(a, "Mail"), shop = two.create(a, "Shop");
    const std::string notes = two.create(b, "Notes");
    two.settle();
    const TablesSnapshot backup = take(two.b_peer().db());

    for (const std::string& id : {bank, mail, shop}) two.edit(a, id, "edited on a");
    two.settle();
    const auto edited = contents(a);

    restore_backup(two.b_peer(), backup, two.folder());
    // One record the restored device changes before its first run: that one is a real conflict.
    two.edit(b, notes, "Notes (b, after the restore)");
    const sync::SyncSummary s = two.run(b);
    EXPECT_EQ(s.conflicts, 0u) << "a record that holds an older object's content is behind, not in conflict";
    EXPECT_EQ(s.pushed, 1u) << "only the record changed since";
    for (const std::string& id : {bank, mail, shop}) {
        EXPECT_EQ(title(b, id), "edited on a");
        EXPECT_EQ(item(b, id).sync_status, "synced");
    }
    two.run(a);
    EXPECT_EQ(contents(a).at(bank), edited.at(bank));
    EXPECT_EQ(title(a, notes), "Notes (b, after the restore)");
    EXPECT_EQ(contents(a), contents(b));

    // A conflict stays unpushed until it is resolved.
    two.settle();
    two.edit(a, bank, "bank on a");
    two.edit(b, bank, "bank on b");
    two.run(a);
    const sync::SyncSummary c = two.run(b);
    EXPECT_EQ(c.conflicts, 1u);
    EXPECT_EQ(c.pushed, 0u) << "a record with an open conflict is not pushed";
    two.run(a);
    EXPECT_EQ(title(a, bank), "bank on a");
    EXPECT_EQ(two.run(b).conflicts, 0u) << "the same object is not a second conflict";
    const auto open = must(sync::list_conflicts(b));
    ASSERT_EQ(open.size(), 1u);
    must(sync::resolve_conflict(b, open[0].id, sync::kKeepLocal));
    two.settle();
    EXPECT_EQ(title(a, bank), "bank on b");
    EXPECT_EQ(contents(a), contents(b));
    EXPECT_TRUE(must(sync::list_conflicts(a)).empty());
    EXPECT_TRUE(must(sync::list_conflicts(b)).empty());
}

TEST(SyncStory, AnotherDevicesVersionKeepsTheReplacedContentInHistory) {
    TwoDevices two;
    auto& a = two.a();
    auto& b = two.b();
    const std::string id = two.create(a, "Bank");
    two.edit(a, id, "Bank (edited on a)");
    two.settle();
    two.edit(b, id, "Bank (edited on b)");
    two.settle();
    ASSERT_EQ(title(a, id), "Bank (edited on b)");
    const std::int64_t replaced = 2;  // the revision a's own edit stood at
    auto kept = records::read_revision(a, id, replaced);
    ASSERT_TRUE(kept.has_value()) << "the replaced content has a revision of its own";
    EXPECT_EQ(kept->title, "Bank (edited on a)");
}

TEST(SyncStory, ADeviceThatJoinsAfterARevocationTakesTheNewestObjectItTrusts) {
    TwoDevices two;
    auto& a = two.a();
    auto& b = two.b();
    const std::string shared = two.create(a, "Shared");
    two.settle();
    two.edit(b, shared, "Shared (b)");
    const std::string bs = two.create(b, "Only b's");
    two.settle();
    must(devices::revoke_device(a, b.device_id, "revoked"));

    PeerVault c(two.a_vault());
    for (vault::UnlockedVault* device : {&a, &c.v()}) register_device(c.v(), *device);
    register_device(c.v(), b);
    must(devices::revoke_device(c.v(), b.device_id, "revoked"));
    register_device(a, c.v());
    must(sync::configure_local_folder(c.v(), two.folder().string()));
    const sync::SyncSummary s = two.run(c.v());
    EXPECT_FALSE(s.all_rejected);
    EXPECT_EQ(s.rejected, 2u) << "b's two objects";
    EXPECT_EQ(title(c.v(), shared), "Shared") << "a's older object is the newest it trusts";
    EXPECT_EQ(contents(c.v()).count(bs), 0u);
    EXPECT_FALSE(must(sync::status(c.v())).lastError);

    two.edit(c.v(), shared, "Shared (c)");
    EXPECT_EQ(two.run(c.v()).pushed, 1u);
    // a took b's edit while it trusted b; c, never having seen it, would replace it unseen.
    EXPECT_EQ(two.run(a).conflicts, 1u);
    EXPECT_EQ(title(a, shared), "Shared (b)");
    const auto open = must(sync::list_conflicts(a));
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].remoteTitle, "Shared (c)");
    must(sync::resolve_conflict(a, open[0].id, sync::kKeepRemote));
    EXPECT_EQ(title(a, shared), "Shared (c)");
}

TEST(SyncRevocation, ARevokedDeviceLearnsItAtItsNextRunAndStopsPushing) {
    TwoDevices two;
    auto& a = two.a();
    auto& b = two.b();
    const std::string id = two.create(a, "Bank");
    two.settle();
    must(devices::revoke_device(a, b.device_id, "lost"));
    two.run(a);

    two.edit(b, id, "Bank (b, revoked)");
    two.edit(a, id, "Bank (a, later)");
    two.run(a);
    const std::size_t objects = files_in(two.objects() / id);
    auto run = sync::sync_now(b, two.last_runs[&b]);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().code(), ErrorCode::DeviceRevoked);
    EXPECT_EQ(files_in(two.objects() / id), objects) << "nothing pushed";
    EXPECT_EQ(title(b, id), "Bank (b, revoked)") << "and nothing taken in";
    EXPECT_EQ(must(sync::status(b, two.last_run(b))).lastError, "DEVICE_REVOKED");
    for (const DeviceView& d : must(devices::list_devices(b))) {
        if (d.isSelf) {
            EXPECT_EQ(d.trustState, "lost");
        }
    }
    EXPECT_EQ(sync::sync_now(b, two.last_runs[&b]).error().code(), ErrorCode::DeviceRevoked) << "and on every later run";
    EXPECT_TRUE(chain_verifies(b));
}

// A notice that does not verify, or that comes from a device this one does not trust, revokes nothing.
TEST(SyncRevocation, ANoticeThatDoesNotVerifyRevokesNothing) {
    TwoDevices two;
    auto& a = two.a();
    auto& b = two.b();
    two.create(a, "Bank");
    two.settle();
    must(devices::revoke_device(a, b.device_id, "revoked"));
    two.run(a);
    const fs::path notices = two.folder() / sync::vault_pseudonym(a) / "revoked" / b.device_id;
    ASSERT_EQ(files_in(notices), 1u);
    const fs::path notice = fs::directory_iterator(notices)->path();
    nlohmann::json forged = nlohmann::json::parse(read_text(notice));
    forged["state"] = "compromised";  // no longer what was signed
    write_text(notice, forged.dump());
    write_text(notices / "junk.json", "junk");
    EXPECT_TRUE(sync::sync_now(b, two.last_runs[&b]).has_value());
    for (const DeviceView& d : must(devices::list_devices(b))) {
        if (d.isSelf) {
            EXPECT_EQ(d.trustState, "trusted");
        }
    }
}

}  // namespace
}  // namespace qf::testing
