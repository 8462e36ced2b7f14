// Two devices edit one record while a file-synchronisation tool delivers the first device's object
// late (its hint first), or sets it aside as a conflict copy with nothing in its place. Whichever
// way the files travel, neither edit is replaced unseen: the other device takes the first edit in,
// or one of them meets a conflict holding both; a record held back meanwhile shows as waiting.
#include <string>

#include <gtest/gtest.h>

#include "tests/base/text_file.hpp"
#include "tests/sync/sync_fixture.hpp"
#include "tests/sync/without_hints.hpp"

namespace qf::testing {
namespace {

namespace fs = std::filesystem;

std::uint32_t conflicts_open(vault::UnlockedVault& v) { return must(sync::count_open_conflicts(v.conn, v.vault_id)); }

std::uint32_t waiting_to_send(vault::UnlockedVault& v) { return must(sync::status(v)).pendingPush; }

// Both devices run in turn, a few times.
void run_rounds(TwoDevices& two, int count) {
    for (int i = 0; i < count; ++i) {
        two.run(two.a());
        two.run(two.b());
    }
}

// Neither edit was replaced unseen: exactly one device holds one open conflict between the two
// edits. Resolved for the holder's own version, both devices end with it.
void one_conflict_holds_both(TwoDevices& two, const std::string& id, const std::string& from_a,
                             const std::string& from_b) {
    ASSERT_EQ(conflicts_open(two.a()) + conflicts_open(two.b()), 1u) << "neither edit is replaced unseen";
    vault::UnlockedVault& holder = conflicts_open(two.a()) > 0 ? two.a() : two.b();
    const bool on_a = &holder == &two.a();
    const auto conflicts = must(sync::list_conflicts(holder));
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0].objectId, id);
    EXPECT_EQ(conflicts[0].localTitle, on_a ? from_a : from_b);
    EXPECT_EQ(conflicts[0].remoteTitle, on_a ? from_b : from_a);
    must(sync::resolve_conflict(holder, conflicts[0].id, sync::kKeepLocal));
    run_rounds(two, 3);
    EXPECT_EQ(title(two.a(), id), on_a ? from_a : from_b);
    EXPECT_EQ(contents(two.a()), contents(two.b()));
    EXPECT_EQ(conflicts_open(two.a()) + conflicts_open(two.b()), 0u);
    EXPECT_EQ(waiting_to_send(two.a()) + waiting_to_send(two.b()), 0u);
    EXPECT_TRUE(chain_verifies(two.a()));
    EXPECT_TRUE(chain_verifies(two.b()));
}

// A record both devices hold, then a's edit of it pushed: where every case here starts.
void a_pushes_an_edit(TwoDevices& two, std::string& id) {
    id = two.create(two.a(), "Mail");
    two.settle();
    two.edit(two.a(), id, "Mail from a");
    ASSERT_EQ(two.run(two.a()).pushed, 1u);
}

enum class Late { ObjectLandsBeforeBsRun, ObjectLandsAfterBsRun, ObjectLandsAfterADay, BReadsNoHints };

// a's object of its edit reaches the folder after its hint; b edits the same record meanwhile.
TEST(SyncLateArrival, AnEditWhoseObjectArrivesAfterItsHintIsNeverReplacedUnseen) {
    const std::pair<Late, const char*> cases[] = {
        {Late::ObjectLandsBeforeBsRun, "a's object lands after b's edit, before b's run"},
        {Late::ObjectLandsAfterBsRun, "b sees a's hint, not yet its object, and holds its own edit back"},
        {Late::ObjectLandsAfterADay, "b waits a day at most, then publishes above the number a's object takes"},
        {Late::BReadsNoHints, "b (an older build) publishes above the number a's object takes"},
    };
    for (const auto& [late, what] : cases) {
        SCOPED_TRACE(what);
        TwoDevices two;
        auto& a = two.a();
        auto& b = two.b();
        std::string id;
        ASSERT_NO_FATAL_FAILURE(a_pushes_an_edit(two, id));
        const fs::path object = two.objects() / id / sync::adapter::object_file_name(item(a, id).remote_revision);
        TempDir transit;
        fs::rename(object, transit.path() / "object");

        if (late == Late::ObjectLandsBeforeBsRun) {
            two.edit(b, id, "Mail from b");
        } else if (late == Late::ObjectLandsAfterBsRun) {
            two.edit(b, id, "Mail from b");
            EXPECT_EQ(two.run(b).pushed, 0u) << "b's edit would go above a's, unseen";
            EXPECT_EQ(waiting_to_send(b), 1u) << "and shows as waiting to be sent";
            EXPECT_EQ(two.run(b).pushed, 0u) << "for as long as a's object is on its way";
        } else if (late == Late::ObjectLandsAfterADay) {
            two.edit(b, id, "Mail from b");
            EXPECT_EQ(two.run(b).pushed, 0u);
            const ADayOn a_day_on;
            EXPECT_EQ(two.run(b).pushed, 1u);
            EXPECT_GT(item(b, id).remote_revision, item(a, id).remote_revision);
        } else {
            // Two edits, so that b's revision is above the one a's object takes.
            two.edit(b, id, "Mail from b, first");
            two.edit(b, id, "Mail from b");
            WithoutHints plain(two.folder());
            ASSERT_EQ(must(sync::sync_with(b, plain, two.last_runs[&b])).pushed, 1u);
            EXPECT_GT(item(b, id).remote_revision, item(a, id).remote_revision);
            two.run(a);
        }
        fs::rename(transit.path() / "object", object);
        run_rounds(two, 3);
        if (late == Late::BReadsNoHints) {
            // An older build leaves no hint of its objects: the day's whole listing finds them.
            const ADayOn a_day_on;
            run_rounds(two, 1);
        }
        one_conflict_holds_both(two, id, "Mail from a", "Mail from b");
    }
}

enum class SetAside { ARunsNext, BEditsNext, BEditsWithoutAsHint };

// a's object of its edit is renamed by the tool to a conflict copy, and nothing is put in its place.
TEST(SyncLateArrival, AnObjectSetAsideByTheToolReachesTheOtherDeviceOrMeetsItsEditAsAConflict) {
    const std::pair<SetAside, const char*> cases[] = {
        {SetAside::ARunsNext, "a runs next"},
        {SetAside::BEditsNext, "b edits the record and runs before a runs again"},
        {SetAside::BEditsWithoutAsHint, "b edits it and runs, a's hint never having reached b"},
    };
    for (const auto& [order, what] : cases) {
        SCOPED_TRACE(what);
        TwoDevices two;
        auto& a = two.a();
        auto& b = two.b();
        std::string id;
        ASSERT_NO_FATAL_FAILURE(a_pushes_an_edit(two, id));
        const std::int64_t seq = item(a, id).remote_revision;
        const fs::path dir = two.objects() / id;
        fs::rename(dir / sync::adapter::object_file_name(seq),
                   dir / (std::to_string(seq) + ".sync-conflict-20261218-101010-AAAAAAA.json"));
        if (order == SetAside::BEditsWithoutAsHint)
            fs::remove_all(two.folder() / sync::vault_pseudonym(a) / "hints" / a.device_id);

        if (order == SetAside::ARunsNext) {
            // Beside it, a copy that holds no object of this place: it is never put in place.
            test::write_text(dir / "9.sync-conflict-20261218-101010-CCCCCCC.json",
                             test::read_text(dir / (std::to_string(seq) + ".sync-conflict-20261218-101010-AAAAAAA.json")));
            run_rounds(two, 1);
            EXPECT_EQ(title(b, id), "Mail from a") << "a's edit is not kept from b";
            EXPECT_FALSE(fs::exists(dir / "9.json"));
            run_rounds(two, 7);
            const ADayOn a_day_on;
            run_rounds(two, 1);
            EXPECT_EQ(contents(a), contents(b));
            EXPECT_FALSE(fs::exists(dir / (std::to_string(seq) + ".sync-conflict-20261218-101010-AAAAAAA.json")))
                << "the copy goes once its object is back in place";
            EXPECT_FALSE(fs::exists(dir / "9.json"));
            // b's later edit reaches a as usual.
            two.edit(b, id, "Mail from b");
            run_rounds(two, 2);
            EXPECT_EQ(title(a, id), "Mail from b");
            EXPECT_EQ(conflicts_open(a) + conflicts_open(b), 0u);
            EXPECT_EQ(waiting_to_send(a) + waiting_to_send(b), 0u);
            continue;
        }
        two.edit(b, id, "Mail from b");
        two.run(b);
        run_rounds(two, 3);
        one_conflict_holds_both(two, id, "Mail from a", "Mail from b");
    }
}

}  // namespace
}  // namespace qf::testing
