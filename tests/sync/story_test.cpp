// Two devices through one folder from the first run to the last: both ways, edits on both sides,
// a conflict resolved each of the three ways, a purge, a third device revoked whose new objects are
// refused, a tampered object and a zero-byte file in the folder. At the end both devices hold the
// same decrypted records and both audit chains verify.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/devices/devices.hpp"
#include "tests/sync/sync_fixture.hpp"

namespace qf::testing {
namespace {

namespace fs = std::filesystem;

TEST(SyncStory, TwoDevicesConvergeThroughOneFolder) {
    TwoDevices two;
    auto& a = two.a();
    auto& b = two.b();
    const std::string bank = two.create(a, "Bank"), mail = two.create(a, "Mail"), shop = two.create(a, "Shop");
    const std::string notes = two.create(b, "Notes");
    two.settle();
    ASSERT_EQ(contents(a), contents(b));
    ASSERT_EQ(contents(a).size(), 4u);

    // Edits on both sides, each of a different record.
    two.edit(a, mail, "Mail (a)");
    two.edit(b, notes, "Notes (b)");
    two.settle();
    EXPECT_EQ(title(b, mail), "Mail (a)");
    EXPECT_EQ(title(a, notes), "Notes (b)");

    // Three conflicts, one for each resolution.
    const std::pair<std::string, std::string_view> resolutions[] = {
        {bank, sync::kKeepLocal}, {mail, sync::kKeepRemote}, {shop, sync::kKeepBoth}};
    for (const auto& [id, resolution] : resolutions) {
        two.edit(a, id, "from a");
        two.edit(b, id, "from b");
    }
    two.run(a);
    EXPECT_EQ(two.run(b).conflicts, 3u);
    two.run(a);
    for (const ConflictView& c : must(sync::list_conflicts(b))) {
        for (const auto& [id, resolution] : resolutions) {
            if (id == c.objectId) must(sync::resolve_conflict(b, c.id, resolution));
        }
    }
    two.settle();
    EXPECT_EQ(title(a, bank), "from b");
    EXPECT_EQ(title(a, mail), "from a");
    EXPECT_EQ(title(a, shop), "from b");
    EXPECT_EQ(contents(a).size(), 5u) << "keep_both made a copy";

    // A purge reaches the other device.
    must(records::purge_record(b, notes));
    two.settle();
    EXPECT_EQ(contents(a).count(notes), 0u);

    // A third device, trusted at first, then revoked on both: its later objects are refused.
    PeerVault c(two.a_vault());
    for (vault::UnlockedVault* in : {&a, &b}) register_device(*in, c.v());
    must(sync::configure_local_folder(c.v(), two.folder().string()));
    const std::string early = two.create(c.v(), "Early from c");
    two.run(c.v());
    two.settle();
    EXPECT_EQ(title(a, early), "Early from c");
    for (vault::UnlockedVault* in : {&a, &b}) must(devices::revoke_device(*in, c.v().device_id, "revoked"));
    const std::string late = two.create(c.v(), "Late from c");
    two.run(c.v());

    // A tampered object and a zero-byte file in the folder.
    const fs::path dir = two.objects() / bank;
    std::int64_t newest = item(a, bank).remote_revision;
    std::ifstream in(dir / (std::to_string(newest) + ".json"));
    nlohmann::json object = nlohmann::json::parse(in);
    object["revision"] = newest + 1;
    object["created_at"] = "2030-01-01T00:00:00Z";  // no longer what was signed
    std::ofstream(dir / (std::to_string(newest + 1) + ".json")) << object.dump();
    std::ofstream(two.objects() / mail / "99.json").flush();

    for (vault::UnlockedVault* v : {&a, &b}) {
        const sync::SyncSummary s = two.run(*v);
        // The revoked device's object, the empty file and the tampered one, also on the device it
        // claims as its author: an object naming this device is checked like any other.
        EXPECT_EQ(s.rejected, 3u);
        EXPECT_FALSE(s.all_rejected) << "the folder's other objects are sound";
        EXPECT_FALSE(must(sync::status(*v)).lastError);
        EXPECT_EQ(contents(*v).count(late), 0u);
    }

    // Edits made afterwards land above the planted files and are taken in on the other side.
    two.edit(a, bank, "after the planting");
    two.edit(b, mail, "after the planting too");
    two.settle();
    EXPECT_EQ(title(b, bank), "after the planting");
    EXPECT_EQ(title(a, mail), "after the planting too");

    EXPECT_EQ(contents(a), contents(b));
    EXPECT_TRUE(must(sync::list_conflicts(a)).empty());
    EXPECT_TRUE(must(sync::list_conflicts(b)).empty());
    EXPECT_TRUE(chain_verifies(a));
    EXPECT_TRUE(chain_verifies(b));
}

}  // namespace
}  // namespace qf::testing
