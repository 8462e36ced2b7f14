// Two devices that edit one record at the same time, each through its own replica of the folder,
// which a file-synchronisation tool keeps in step by copying files in its own time: whichever way
// the other device's object reaches a replica (before that device's run, while it runs, after both
// pushed, or while the tool is setting a file aside), one device meets the conflict, and once it is
// resolved both hold the same record.
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/base/text_file.hpp"
#include "tests/sync/sync_fixture.hpp"

namespace qf::testing {
namespace {

namespace fs = std::filesystem;

using test::read_text;

// The name a tool gives the copy it sets aside of a file both replicas wrote.
fs::path copy_name(const fs::path& rel) {
    return rel.parent_path() / (rel.stem().string() + ".sync-conflict-20261217-101010-BBBBBBB.json");
}

// Two replicas kept in step one step at a time, as the tool does: a file new on one side is copied
// to the other; one both held that one side removed is removed from the other; one both sides
// wrote with different bytes is kept as the first replica's on both, the second's set aside beside
// it. Files with a leading "." are a writer's temporary files and stay where they are.
class Replicas {
public:
    Replicas(fs::path first, fs::path second) : first_(std::move(first)), second_(std::move(second)) {
        for (const fs::path& rel : files(first_))
            if (fs::exists(second_ / rel)) both_.insert(rel);
    }
    const fs::path& second() const { return second_; }

    void step() {
        const std::set<fs::path> in_first = files(first_), in_second = files(second_);
        std::set<fs::path> both;
        for (const fs::path& rel : in_first) {
            if (in_second.contains(rel)) {
                if (read_text(first_ / rel) != read_text(second_ / rel)) {
                    set_aside(rel);
                    copy(second_, first_, copy_name(rel));
                    copy(first_, second_, rel);
                    both.insert(copy_name(rel));
                }
                both.insert(rel);
            } else if (both_.contains(rel)) {
                fs::remove(first_ / rel);
            } else {
                copy(first_, second_, rel);
                both.insert(rel);
            }
        }
        for (const fs::path& rel : in_second) {
            if (in_first.contains(rel) || both.contains(rel)) continue;
            if (both_.contains(rel)) {
                fs::remove(second_ / rel);
            } else {
                copy(second_, first_, rel);
                both.insert(rel);
            }
        }
        both_ = std::move(both);
    }
    // The first half of a conflicting file's step: the second replica's file set aside, the first's
    // not yet in its place.
    void set_aside(const fs::path& rel) { fs::rename(second_ / rel, second_ / copy_name(rel)); }

private:
    static std::set<fs::path> files(const fs::path& root) {
        std::set<fs::path> out;
        if (!fs::exists(root)) return out;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file() && entry.path().filename().string().front() != '.')
                out.insert(fs::relative(entry.path(), root));
        return out;
    }
    static void copy(const fs::path& from, const fs::path& to, const fs::path& rel) {
        fs::create_directories((to / rel).parent_path());
        fs::copy_file(from / rel, to / rel, fs::copy_options::overwrite_existing);
    }
    fs::path first_, second_;
    std::set<fs::path> both_;  // what both replicas held after the last step
};

// The second replica's folder, with the tool's step run once just before the first push of a run:
// the other device's object arrives after the run listed the folder.
class ArrivesBeforePush final : public sync::SyncAdapter {
public:
    ArrivesBeforePush(const fs::path& root, std::function<void()> arrive)
        : inner_(root), arrive_(std::move(arrive)) {}
    VaultResult<Bytes> get_object(std::string_view v, std::string_view o, std::int64_t s) override {
        return inner_.get_object(v, o, s);
    }
    VaultResult<Bytes> get_object_within(std::string_view v, std::string_view o, std::int64_t s,
                                         std::uint64_t max) override {
        return inner_.get_object_within(v, o, s, max);
    }
    VaultResult<std::uint64_t> object_size(std::string_view v, std::string_view o, std::int64_t s) override {
        return inner_.object_size(v, o, s);
    }
    VaultResult<sync::PutOutcome> put_object(std::string_view v, std::string_view o, std::int64_t s,
                                             ByteView bytes) override {
        return inner_.put_object(v, o, s, bytes);
    }
    VaultResult<std::vector<sync::PutOutcome>> put_objects(std::string_view v, std::span<const sync::ObjectToPut> objects,
                                                           const sync::HintToPut* hint) override {
        if (arrive_ && !objects.empty()) std::exchange(arrive_, nullptr)();
        return inner_.put_objects(v, objects, hint);
    }
    VaultResult<sync::Listing> list_objects(std::string_view v) override { return inner_.list_objects(v); }
    VaultResult<sync::Listing> list_object_folders(std::string_view v, std::span<const std::string> ids) override {
        return inner_.list_object_folders(v, ids);
    }
    VaultResult<sync::HintFolders> list_hints(std::string_view v, std::string_view own,
                                              std::span<const std::string> others) override {
        return inner_.list_hints(v, own, others);
    }
    VaultResult<Bytes> get_hint(std::string_view v, std::string_view d, std::int64_t s, std::uint64_t max) override {
        return inner_.get_hint(v, d, s, max);
    }
    VaultResult<sync::PutOutcome> put_hint(std::string_view v, std::string_view d, std::int64_t s, ByteView bytes,
                                           std::int64_t kept) override {
        return inner_.put_hint(v, d, s, bytes, kept);
    }
    VaultResult<Bytes> get_copy(std::string_view v, const sync::ObjectCopy& c) override { return inner_.get_copy(v, c); }
    VaultResult<void> remove_copy(std::string_view v, const sync::ObjectCopy& c) override {
        return inner_.remove_copy(v, c);
    }
    VaultResult<sync::PutOutcome> put_notice(std::string_view v, std::string_view d, std::string_view s,
                                             ByteView bytes) override {
        return inner_.put_notice(v, d, s, bytes);
    }
    VaultResult<std::vector<Bytes>> list_notices(std::string_view v, std::string_view d, std::uint64_t max,
                                                 std::size_t count) override {
        return inner_.list_notices(v, d, max, count);
    }

private:
    sync::LocalFolderAdapter inner_;
    std::function<void()> arrive_;
};

enum class Arrival { BeforeTheRun, BetweenListingAndPush, AfterBothPushed, WhileSetAside };

// Both devices edit one record; a's object reaches b's replica as `arrival` says, then both run
// while the tool keeps the replicas in step.
void edit_on_both_sides(Arrival arrival) {
    TwoDevices two;
    auto& a = two.a();
    auto& b = two.b();
    const std::string id = two.create(a, "Mail");
    two.settle();
    // From here a works in a replica of its own; b stays in the shared folder.
    TempDir elsewhere;
    fs::copy(two.folder(), elsewhere.path(), fs::copy_options::recursive);
    Replicas tool(elsewhere.path(), two.folder());
    sync::LocalFolderAdapter a_side(elsewhere.path());
    auto run_a = [&] { return must(sync::sync_with(a, a_side, two.last_runs[&a]), "sync a"); };

    two.edit(a, id, "Mail from a");
    two.edit(b, id, "Mail from b");
    ASSERT_EQ(run_a().pushed, 1u);
    switch (arrival) {
        case Arrival::BeforeTheRun:
            tool.step();
            two.run(b);
            break;
        case Arrival::BetweenListingAndPush: {
            ArrivesBeforePush racing(two.folder(), [&] { tool.step(); });
            must(sync::sync_with(b, racing, two.last_runs[&b]), "sync b");
            break;
        }
        case Arrival::AfterBothPushed:
            ASSERT_EQ(two.run(b).pushed, 1u);
            tool.step();
            break;
        case Arrival::WhileSetAside: {
            ASSERT_EQ(two.run(b).pushed, 1u);
            const std::int64_t seq = item(b, id).remote_revision;
            const fs::path vault = sync::vault_pseudonym(a);
            tool.set_aside(vault / "objects" / id / sync::adapter::object_file_name(seq));
            // a's hint, a small file, is there already and sends b to the record's folder.
            const fs::path hints = vault / "hints" / a.device_id;
            fs::copy(elsewhere.path() / hints, two.folder() / hints,
                     fs::copy_options::recursive | fs::copy_options::skip_existing);
            two.run(b);
            tool.step();
            break;
        }
    }
    // Both keep running while the tool keeps the replicas in step: a few rounds meet the conflict.
    auto open_conflicts = [&](vault::UnlockedVault& v) { return must(sync::count_open_conflicts(v.conn, v.vault_id)); };
    auto round = [&] {
        run_a();
        tool.step();
        two.run(b);
        tool.step();
    };
    for (int i = 0; i < 3 && open_conflicts(a) + open_conflicts(b) == 0; ++i) round();
    ASSERT_EQ(open_conflicts(a) + open_conflicts(b), 1u) << "neither edit is lost unseen";
    vault::UnlockedVault& holder = open_conflicts(a) > 0 ? a : b;
    const auto conflicts = must(sync::list_conflicts(holder));
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0].objectId, id);
    const std::string kept = conflicts[0].localTitle.value_or("");
    EXPECT_EQ(kept, &holder == &a ? "Mail from a" : "Mail from b");
    EXPECT_EQ(conflicts[0].remoteTitle, &holder == &a ? "Mail from b" : "Mail from a");
    must(sync::resolve_conflict(holder, conflicts[0].id, sync::kKeepLocal));
    for (int i = 0; i < 3; ++i) round();
    EXPECT_EQ(title(a, id), kept);
    EXPECT_EQ(contents(a), contents(b));
    EXPECT_EQ(open_conflicts(a) + open_conflicts(b), 0u);
    EXPECT_EQ(item(a, id).sync_status, "synced");
    EXPECT_EQ(item(b, id).sync_status, "synced");
    EXPECT_TRUE(chain_verifies(a));
    EXPECT_TRUE(chain_verifies(b));
}

TEST(SyncReplicas, AnEditMadeOnBothSidesMeetsAConflictWhicheverWayTheObjectsTravel) {
    const std::pair<Arrival, const char*> cases[] = {
        {Arrival::BeforeTheRun, "a's object is in b's replica before b's run"},
        {Arrival::BetweenListingAndPush, "a's object arrives after b's listing, before its push"},
        {Arrival::AfterBothPushed, "both pushed; the tool keeps a's object and sets b's aside"},
        {Arrival::WhileSetAside, "b runs while the tool has set b's object aside and a's is not in place"},
    };
    for (const auto& [arrival, what] : cases) {
        SCOPED_TRACE(what);
        edit_on_both_sides(arrival);
    }
}

}  // namespace
}  // namespace qf::testing
