// Runs led by the hints devices leave of what they wrote: they still take in every change (one whose
// object lands after its hint, one from a device that leaves no hints, one no hint names once the
// day's whole listing comes), and a forged or damaged hint changes nothing that is accepted.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "src/sync/hints.hpp"
#include "tests/base/fs_fixtures.hpp"
#include "tests/base/text_file.hpp"
#include "tests/sync/sync_fixture.hpp"
#include "tests/sync/without_hints.hpp"

namespace qf::testing {
namespace {

namespace fs = std::filesystem;

using test::read_text;
using test::write_text;

fs::path hints_of(TwoDevices& two, const vault::UnlockedVault& device) {
    return two.folder() / sync::vault_pseudonym(two.a()) / "hints" / device.device_id;
}

std::int64_t newest_hint(const fs::path& dir) {
    std::int64_t newest = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        if (auto n = sync::adapter::parse_object_file_name(entry.path().filename().string())) newest = std::max(newest, *n);
    return newest;
}

std::int64_t cursor_of(vault::UnlockedVault& reader, const vault::UnlockedVault& writer) {
    auto state = sync::read_hint_state(must(sync::remembered_hints(reader)));
    if (!state) return -1;
    for (const sync::HintCursor& c : state->cursors)
        if (c.device == writer.device_id) return c.seen;
    return -1;
}

// The newest object of a record, taken out of the folder as if a file-synchronisation tool had
// not delivered it yet; land() puts it in place.
class InTransit {
public:
    InTransit(TwoDevices& two, vault::UnlockedVault& writer, const std::string& id)
        : object_(two.objects() / id / (std::to_string(item(writer, id).remote_revision) + ".json")),
          aside_(two.folder() / "in transit") {
        fs::rename(object_, aside_);
    }
    void land() { fs::rename(aside_, object_); }

private:
    fs::path object_, aside_;
};

// Both devices have run twice, so each has followed the other's hints once with a whole listing.
void in_step(TwoDevices& two) {
    two.settle();
    ASSERT_GE(cursor_of(two.b(), two.a()), 0);
    ASSERT_GE(cursor_of(two.a(), two.b()), 0);
}

TEST(SyncHints, HintLedRunsTakeInEveryChange) {
    TwoDevices two;
    const std::string bank = two.create(two.a(), "Bank");
    const std::string mail = two.create(two.a(), "Mail");
    in_step(two);
    EXPECT_EQ(contents(two.a()), contents(two.b()));

    two.edit(two.a(), bank, "Bank 2");
    EXPECT_EQ(two.run(two.a()).pushed, 1u);
    EXPECT_EQ(two.run(two.b()).pulled, 1u);
    EXPECT_EQ(title(two.b(), bank), "Bank 2");

    // The object arrives after its hint: the run finds nothing yet, keeps the hint open, and a
    // later run takes the object in.
    two.edit(two.a(), mail, "Mail 2");
    two.run(two.a());
    InTransit late(two, two.a(), mail);
    const std::int64_t before = cursor_of(two.b(), two.a());
    EXPECT_EQ(two.run(two.b()).pulled, 0u);
    EXPECT_EQ(cursor_of(two.b(), two.a()), before) << "the hint stays open while its object is missing";
    EXPECT_EQ(title(two.b(), mail), "Mail");
    late.land();
    EXPECT_EQ(two.run(two.b()).pulled, 1u);
    EXPECT_EQ(title(two.b(), mail), "Mail 2");
    EXPECT_GT(cursor_of(two.b(), two.a()), before);

    // A push that left no hint (written as a store without hints writes) is not looked for by the
    // runs the hints lead, and is taken in by the whole listing a day brings.
    two.edit(two.a(), bank, "Bank 3");
    WithoutHints plain(two.folder());
    EXPECT_EQ(must(sync::sync_with(two.a(), plain, two.last_runs[&two.a()])).pushed, 1u);
    EXPECT_EQ(two.run(two.b()).pulled, 0u);
    const ADayOn a_day_on;
    EXPECT_EQ(two.run(two.b()).pulled, 1u);
    EXPECT_EQ(title(two.b(), bank), "Bank 3");
    EXPECT_EQ(contents(two.a()), contents(two.b()));
}

TEST(SyncHints, ADeviceWithoutHintsIsListedInFullOnEveryRun) {
    TwoDevices two;
    const std::string bank = two.create(two.a(), "Bank");
    in_step(two);
    // A third device of an older build: it reads and writes objects only, and leaves no hint folder.
    PeerVault old_build(two.a_vault());
    vault::UnlockedVault& c = old_build.v();
    for (vault::UnlockedVault* in : {&two.a(), &two.b(), &c}) {
        if (in == &c) {
            register_device(c, two.a());
            register_device(c, two.b());
        }
        register_device(*in, c);
    }
    must(sync::configure_local_folder(c, two.folder().string()), "configure");
    WithoutHints plain(two.folder());
    sync::LastRun last;
    EXPECT_EQ(must(sync::sync_with(c, plain, last)).pulled, 1u);
    EXPECT_FALSE(fs::exists(hints_of(two, c)));
    for (int round = 1; round <= 2; ++round) {
        two.edit(c, bank, "Bank by the older build " + std::to_string(round));
        EXPECT_EQ(must(sync::sync_with(c, plain, last)).pushed, 1u);
        EXPECT_EQ(two.run(two.b()).pulled, 1u) << round;
        EXPECT_EQ(title(two.b(), bank), title(c, bank));
    }
    // And it takes in what this build writes, hints beside the objects notwithstanding.
    two.edit(two.b(), bank, "Bank by this build");
    two.run(two.b());
    EXPECT_EQ(must(sync::sync_with(c, plain, last)).pulled, 1u);
    EXPECT_EQ(title(c, bank), "Bank by this build");
}

TEST(SyncHints, AForgedOrDamagedHintChangesNothingThatIsAccepted) {
    const struct {
        const char* name;
        bool far_number;                                              // numbered far beyond the device's own
        std::string (*text)(const sync::HintSegment&);  // the file's text
    } cases[] = {
        {"names a tampered object", false,
         [](const sync::HintSegment& s) { return std::string(as_text(sync::hint_to_bytes(s))); }},
        {"numbered far ahead", true,
         [](const sync::HintSegment& s) { return std::string(as_text(sync::hint_to_bytes(s))); }},
        {"in another device's name", false,
         [](const sync::HintSegment& s) {
             sync::HintSegment other = s;
             other.device_id = "someone-else";
             return std::string(as_text(sync::hint_to_bytes(other)));
         }},
        {"damaged", false, [](const sync::HintSegment&) { return std::string("{\"v\":1,"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoDevices two;
        const std::string bank = two.create(two.a(), "Bank");
        const std::string mail = two.create(two.a(), "Mail");
        in_step(two);

        // An object of the next revision whose payload was altered after signing, and a hint of the
        // first device's that names it and a record nobody has.
        const fs::path head = two.objects() / mail / "1.json";
        nlohmann::json object = nlohmann::json::parse(read_text(head));
        std::string payload = object["payload_b64"];
        payload[10] = payload[10] == 'A' ? 'B' : 'A';
        object["payload_b64"] = payload;
        object["revision"] = 2;
        write_text(two.objects() / mail / "2.json", object.dump());
        const fs::path dir = hints_of(two, two.a());
        const std::int64_t number = c.far_number ? 1'000'000'000 : newest_hint(dir) + 1;
        const sync::HintSegment forged{1, sync::vault_pseudonym(two.a()), two.a().device_id, number,
                                       {{mail, 2}, {"no-such-record", 7}}};
        write_text(dir / (std::to_string(number) + ".json"), c.text(forged));

        const auto held = contents(two.b());
        const sync::SyncSummary got = two.run(two.b());
        EXPECT_EQ(got.pulled, 0u);
        EXPECT_EQ(contents(two.b()), held);
        EXPECT_EQ(item(two.b(), mail).remote_revision, 1) << "the refused object is not taken for seen";
        // Wherever the run looked, the altered object was refused as a whole listing refuses it.
        EXPECT_EQ(got.rejected, 1u);
        const auto types = event_types(two.b());
        EXPECT_EQ(std::count(types.begin(), types.end(), "sync_bad_signature"), 1);

        // The first device's next edits still arrive, and the forged revision decides nothing.
        two.edit(two.a(), bank, "Bank 2");
        two.edit(two.a(), mail, "Mail 2");
        two.run(two.a());
        const sync::SyncSummary next = two.run(two.b());
        EXPECT_EQ(next.pulled, 2u);
        EXPECT_EQ(contents(two.a()), contents(two.b()));
        EXPECT_TRUE(chain_verifies(two.b()));
    }
}

TEST(SyncHints, TheFolderKeepsOnlyTheNewestHintsOfEachDevice) {
    TempDir root;
    sync::LocalFolderAdapter folder(root.path());
    const std::string vault = "vault-1";
    // Nothing is made for a vault never written: its folder may just not be reachable now.
    const std::string peers[] = {"peer", "absent"};
    EXPECT_TRUE(must(folder.list_hints(vault, "me", peers)).devices.empty());
    EXPECT_FALSE(fs::exists(root.path() / vault));

    const Bytes bytes = sync::hint_to_bytes({1, vault, "peer", 1, {{"r1", 1}}});
    for (std::int64_t n = 1; n <= 5; ++n)
        EXPECT_EQ(must(folder.put_hint(vault, "peer", n, bytes, 3)), sync::PutOutcome::Published);
    EXPECT_EQ(must(folder.put_hint(vault, "peer", 5, bytes, 3)), sync::PutOutcome::AlreadyExists);
    // A batch's hint goes with the batch; its outcome comes after the objects'.
    const ByteView object = as_bytes(std::string_view("{}"));
    const sync::ObjectToPut batch[] = {{"r1", 1, object}};
    for (const auto expected : {sync::PutOutcome::Published, sync::PutOutcome::AlreadyExists}) {
        const sync::HintToPut hint{"peer", 6, bytes, 3};
        EXPECT_EQ(must(folder.put_objects(vault, batch, &hint)), (std::vector<sync::PutOutcome>{expected, expected}));
    }
    fs::create_directories(root.path() / vault / "hints" / "stranger");
    const sync::HintFolders listed = must(folder.list_hints(vault, "me", peers));
    EXPECT_TRUE(listed.kept);
    EXPECT_EQ(listed.devices.size(), 2u) << "only the folders asked for, and only those there";
    EXPECT_EQ(listed.unreadable, 0u);
    EXPECT_EQ(listed.devices.at("peer"), (std::vector<std::int64_t>{4, 5, 6}));
    EXPECT_TRUE(listed.devices.at("me").empty()) << "the reader's own folder is made, empty";
    EXPECT_EQ(sync::read_hint(must(folder.get_hint(vault, "peer", 5, sync::kMaxHintBytes)), vault, "peer", 1),
              (sync::HintSegment{1, vault, "peer", 1, {{"r1", 1}}}));
    EXPECT_FALSE(sync::read_hint(bytes, vault, "peer", 2)) << "a hint copied under another number";
    EXPECT_FALSE(sync::read_hint(bytes, "vault-2", "peer", 1));
    EXPECT_EQ(must(folder.list_objects(vault)).heads.size(), 1u) << "hints are no objects";
}

// A push batch may name as many objects as a hint holds: the hint of the largest batch, with the
// longest ids and revisions there are, is within the size a reader takes and reads back whole.
TEST(SyncHints, TheHintOfTheLargestBatchIsRead) {
    const std::string vault(24, 'v'), device = uuid::new_v4_string();
    sync::HintSegment segment{1, vault, device, sync::kMaxRevision, {}};
    for (std::size_t k = 0; k < sync::kMaxHintObjects; ++k)
        segment.objects.push_back({uuid::new_v4_string(), sync::kMaxRevision});
    const Bytes bytes = sync::hint_to_bytes(segment);
    EXPECT_LE(bytes.size(), sync::kMaxHintBytes);
    EXPECT_EQ(sync::read_hint(bytes, vault, device, sync::kMaxRevision), segment);
    segment.objects.push_back({uuid::new_v4_string(), 1});
    EXPECT_FALSE(sync::read_hint(sync::hint_to_bytes(segment), vault, device, sync::kMaxRevision));
}

// A folder under hints/ that cannot be read (planted so by anyone who can write to the folder, or
// gone between the listing and its opening) ends no run: the run lists the whole folder instead.
TEST(SyncHints, AnUnreadableHintFolderEndsNoRun) {
    TwoDevices two;
    const std::string bank = two.create(two.a(), "Bank");
    in_step(two);
    const fs::path planted = hints_of(two, two.a()).parent_path() / "planted";
    fs::create_directory(planted);
    fs::permissions(planted, fs::perms::none);
    two.edit(two.a(), bank, "Bank 2");
    std::optional<VaultResult<sync::SyncSummary>> pushed, pulled;
    ASSERT_TRUE(without_permission_override([&] {
        pushed = sync::sync_now(two.a(), two.last_runs[&two.a()]);
        pulled = sync::sync_now(two.b(), two.last_runs[&two.b()]);
    }));
    fs::permissions(planted, fs::perms::owner_all);
    ASSERT_TRUE(*pushed) << pushed->error().detail();
    ASSERT_TRUE(*pulled) << pulled->error().detail();
    EXPECT_EQ((*pushed)->pushed, 1u);
    EXPECT_EQ((*pulled)->pulled, 1u);
    EXPECT_EQ(title(two.b(), bank), "Bank 2");
}

// A device far behind (more hints open than a run follows one by one) is brought up to date by a
// whole listing; an object still on its way then (its hint delivered first) is looked for again by
// the next runs and taken in once it lands, not passed over until the next day.
TEST(SyncHints, ADeviceFarBehindStillTakesInAnObjectThatLandsLate) {
    TwoDevices two;
    const std::string bank = two.create(two.a(), "Bank");
    const std::string mail = two.create(two.a(), "Mail");
    in_step(two);
    for (std::size_t k = 0; k <= sync::kMaxOpenHints; ++k) {
        two.edit(two.a(), bank, "Bank " + std::to_string(k));
        ASSERT_EQ(two.run(two.a()).pushed, 1u);
    }
    two.edit(two.a(), mail, "Mail 2");
    two.run(two.a());
    InTransit late(two, two.a(), mail);
    EXPECT_EQ(two.run(two.b()).pulled, 1u);
    EXPECT_EQ(title(two.b(), bank), "Bank " + std::to_string(sync::kMaxOpenHints));
    EXPECT_EQ(title(two.b(), mail), "Mail");
    late.land();
    EXPECT_EQ(two.run(two.b()).pulled, 1u);
    EXPECT_EQ(title(two.b(), mail), "Mail 2");
    EXPECT_EQ(contents(two.a()), contents(two.b()));
}

// However many folders others plant under hints/, a device still leaves a hint of every batch, so
// that the devices following its hints keep finding its objects; a reader looks at none of them.
TEST(SyncHints, ADeviceLeavesItsHintsInACrowdedHintFolder) {
    TwoDevices two;
    const std::string bank = two.create(two.a(), "Bank");
    in_step(two);
    const fs::path own = hints_of(two, two.a());
    for (std::size_t k = 0; k <= 2 * sync::kMaxOpenHints; ++k)
        fs::create_directory(own.parent_path() / ("planted-" + std::to_string(k)));
    const std::int64_t before = newest_hint(own);
    two.edit(two.a(), bank, "Bank 2");
    EXPECT_EQ(two.run(two.a()).pushed, 1u);
    EXPECT_EQ(newest_hint(own), before + 1);
    EXPECT_EQ(two.run(two.b()).pulled, 1u);
    EXPECT_EQ(title(two.b(), bank), "Bank 2");
    const auto state = sync::read_hint_state(must(sync::remembered_hints(two.b())));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->cursors.size(), 1u) << "a cursor for the trusted device only";
}

}  // namespace
}  // namespace qf::testing
