// The folder adapter on two folders that Syncthing replicates: what one device publishes the other
// lists and reads, whatever the replicating program leaves in the folder on its way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/sync/sync.hpp"
#include "tests/base/fs_fixtures.hpp"
#include "tests/replicated/syncthing.hpp"

namespace qf::testing {
namespace {

namespace fs = std::filesystem;
using replicated::wait_until;
using sync::LocalFolderAdapter;
using sync::PutOutcome;

constexpr const char* kVault = "0123456789abcdef01234567";
constexpr auto kReplication = std::chrono::seconds(300);  // a ceiling: a busy machine replicates slowly

std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

// An object's text, or a marker that no object can hold when it cannot be read (not arrived yet).
std::string read_text(LocalFolderAdapter& adapter, const std::string& object_id, std::int64_t seq) {
    auto got = adapter.get_object(kVault, object_id, seq);
    return got ? text_of(*got) : std::string("<unreadable>");
}

std::int64_t head_of(LocalFolderAdapter& adapter, const std::string& object_id) {
    auto listing = adapter.list_objects(kVault);
    if (!listing) return -1;
    for (const auto& h : listing->heads)
        if (h.object_id == object_id) return h.seq;
    return 0;
}

// Every file name below the folder, relative to it, without Syncthing's marker folder and its
// temporary files (a pull it gave up on can leave one behind for a day).
std::vector<std::string> names_below(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (rel.rfind(".stfolder", 0) != 0 && e.path().filename().string().rfind(".syncthing.", 0) != 0)
            out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ReplicatedFolder, ObjectsPublishedOnOneSideAreListedAndReadOnTheOther) {
    TempDir tmp;
    const fs::path a_root = tmp.path() / "a" / "sync";
    const fs::path b_root = tmp.path() / "b" / "sync";
    replicated::Pair pair(tmp.path(), a_root, b_root);
    ASSERT_TRUE(pair.ok) << "the two Syncthing instances did not connect";
    LocalFolderAdapter a(a_root);
    LocalFolderAdapter b(b_root);

    // A large object takes more than one block, so Syncthing writes it through a temporary file
    // first; a listing in between never names it.
    const std::string big(3 * 1024 * 1024, 'x');
    ASSERT_EQ(a.put_object(kVault, "obj-big", 1, as_bytes(big)), PutOutcome::Published);
    ASSERT_EQ(a.put_object(kVault, "obj-small", 1, as_bytes(std::string("one"))), PutOutcome::Published);
    ASSERT_EQ(a.put_object(kVault, "obj-small", 2, as_bytes(std::string("two"))), PutOutcome::Published);
    bool listed_partial = false;
    ASSERT_TRUE(wait_until(
        [&] {
            auto big_head = head_of(b, "obj-big");
            if (big_head == 1) {
                auto got = b.get_object(kVault, "obj-big", 1);
                // Listed means readable whole: a file still being written never has the object's name.
                if (!got || text_of(*got) != big) listed_partial = true;
            }
            // Syncthing copies files in no set order: the second number can be listed before the
            // first has arrived, so the wait is for both.
            return big_head == 1 && head_of(b, "obj-small") == 2 && read_text(b, "obj-small", 1) == "one";
        },
        kReplication));
    EXPECT_FALSE(listed_partial);
    EXPECT_EQ(read_text(b, "obj-small", 1), "one");
    EXPECT_EQ(read_text(b, "obj-small", 2), "two");

    // The way back, and an object published on both sides under different numbers.
    ASSERT_EQ(b.put_object(kVault, "obj-small", 3, as_bytes(std::string("three"))), PutOutcome::Published);
    ASSERT_TRUE(wait_until([&] { return head_of(a, "obj-small") == 3; }, kReplication));
    EXPECT_EQ(read_text(a, "obj-small", 3), "three");
}

TEST(ReplicatedFolder, TwoDevicesPublishingOneNumberAtOnceLeaveOneObjectAndAConflictCopyListedApart) {
    TempDir tmp;
    const fs::path a_root = tmp.path() / "a" / "sync";
    const fs::path b_root = tmp.path() / "b" / "sync";
    replicated::Pair pair(tmp.path(), a_root, b_root);
    ASSERT_TRUE(pair.ok) << "the two Syncthing instances did not connect";
    LocalFolderAdapter a(a_root);
    LocalFolderAdapter b(b_root);

    // Neither side sees the other's file before it publishes (replication is held off meanwhile):
    // each publish succeeds locally, and once the two are back in step Syncthing keeps one of them
    // under the object's name and the other as a conflict copy.
    ASSERT_TRUE(pair.pause());
    ASSERT_EQ(a.put_object(kVault, "obj", 1, as_bytes(std::string("from a"))), PutOutcome::Published);
    ASSERT_EQ(b.put_object(kVault, "obj", 1, as_bytes(std::string("from b"))), PutOutcome::Published);
    ASSERT_TRUE(pair.resume());
    auto same_on_both = [&] {
        auto x = a.get_object(kVault, "obj", 1);
        auto y = b.get_object(kVault, "obj", 1);
        return x && y && *x == *y;
    };
    ASSERT_TRUE(wait_until(same_on_both, kReplication)) << ::testing::PrintToString(names_below(a_root));
    ASSERT_TRUE(wait_until([&] { return names_below(a_root) == names_below(b_root); }, kReplication))
        << ::testing::PrintToString(names_below(a_root)) << " against " << ::testing::PrintToString(names_below(b_root));

    const auto names = names_below(a_root);
    const bool has_conflict_copy = std::any_of(names.begin(), names.end(), [](const std::string& n) {
        return n.find(".sync-conflict-") != std::string::npos;
    });
    EXPECT_TRUE(has_conflict_copy) << "Syncthing kept no conflict copy";
    for (auto* side : {&a, &b}) {
        auto listing = side->list_objects(kVault);
        ASSERT_TRUE(listing);
        ASSERT_EQ(listing->heads.size(), 1u);
        EXPECT_EQ(listing->heads[0].object_id, "obj");
        EXPECT_EQ(listing->heads[0].seq, 1);
        EXPECT_TRUE(listing->unreadable.empty());
        // The copy is reported apart, as the object it was made of.
        ASSERT_EQ(listing->copies.size(), 1u);
        EXPECT_EQ(listing->copies[0].seq, 1);
        auto copy = side->get_copy(kVault, listing->copies[0]);
        ASSERT_TRUE(copy);
        EXPECT_NE(*copy, *side->get_object(kVault, "obj", 1));
    }
}

}  // namespace
}  // namespace qf::testing
