// The local folder adapter: path components, object file names, publishing without replacing, and
// a folder that other machines (and whatever runs on them) can write: planted links, FIFOs,
// folders where files belong, oversize files and the leftovers of synchronisation tools.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/sync/adapter.hpp"
#include "tests/base/fs_fixtures.hpp"
#include "tests/base/text_file.hpp"

namespace qf::testing {
namespace {

namespace fs = std::filesystem;
using sync::LocalFolderAdapter;
using sync::ObjectHead;
using sync::PutOutcome;
using ::testing::UnorderedElementsAre;

// A valid path component, so it serves unchanged as the folder name under the root. objects()
// builds its paths on that, and put() and heads() pass the same id to the adapter.
constexpr const char* kVault = "0123456789abcdef01234567";

using test::read_text;
using test::write_text;
std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }
// Uses lstat, so a link in place of a file or folder shows its own mode and not that of its
// target.
unsigned mode_of(const fs::path& p) {
    // Zeroed first, so that a path that can't be read gives mode 0 and fails the comparison
    // instead of yielding whatever the stack held.
    struct stat st{};
    ::lstat(p.c_str(), &st);
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: a folder with
    // st_mode 040700 gives 0700.
    return st.st_mode & 07777;
}

// gtest builds a new fixture for each test, so every test has its own temporary folder and
// adapter. The helpers reach the same files from two sides: put() and heads() through the adapter,
// object_dir() and names_in() straight on disk, which lets a test plant entries and check what the
// adapter made of them.
class Folder : public ::testing::Test {
protected:
    // Only a path: the fixture doesn't create the folder, so a test can tell whether the adapter
    // did. The adapter below is given the same path.
    fs::path root() const { return tmp.path() / "sync-root"; }
    fs::path objects() const { return root() / kVault / "objects"; }
    fs::path object_dir(const std::string& id) const { return objects() / id; }
    VaultResult<PutOutcome> put(const std::string& id, std::int64_t seq, const std::string& text) {
        return adapter.put_object(kVault, id, seq, as_bytes(text));
    }
    // A failed listing is recorded as a test failure and then given as an empty list, so a test
    // that expects no heads can't pass because of an error. Copies and unreadable folders are
    // dropped here; tests that need them call list_objects themselves.
    std::vector<ObjectHead> heads() {
        auto l = adapter.list_objects(kVault);
        EXPECT_TRUE(l) << (l ? "" : l.error().detail());
        return l ? l->heads : std::vector<ObjectHead>{};
    }
    // Compares code and detail together, so a refusal for another reason doesn't pass. The ASSERT
    // leaves only this helper, not the calling test; it keeps error() from being read on a result
    // that holds a value.
    void expect_unavailable(const VaultResult<Bytes>& r, const std::string& detail) {
        ASSERT_FALSE(r) << detail;
        EXPECT_EQ(r.error(), VaultError(ErrorCode::SyncUnavailable, detail));
    }
    // Nothing but published objects in an object folder: no temporary file is left behind.
    std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> names;
        // The iterator leaves out only "." and "..", so a dot-named temporary file would show up
        // in the result.
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // Directory order is unspecified, so the names are sorted to let tests use ElementsAre.
        // The order is that of text: "10.json" comes before "3.json".
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay above the adapter: members are built in the order declared, and the adapter's
    // initialiser reads tmp.path(). On the way out the adapter is destroyed first, while the
    // folder still exists.
    TempDir tmp;
    LocalFolderAdapter adapter{tmp.path() / "sync-root"};
};

TEST(SyncPathComponent, OnlyShortAsciiWordCharacters) {
    // 128 and 129 characters sit on either side of the length limit. The string with a NUL is
    // given its length of 3; without it the text would end at the NUL and become "a", which is
    // accepted.
    const std::pair<std::string, bool> cases[] = {
        {"a", true},
        {"Rec_0-9zZ", true},
        {std::string(128, 'x'), true},
        {std::string(129, 'x'), false},
        {"", false},
        {"a/b", false},
        {"..", false},
        {".", false},
        {"a.b", false},
        {"a b", false},
        {"caf\xC3\xA9", false},
        {std::string("a\0b", 3), false},
        {"a\\b", false},
    };
    for (const auto& [text, ok] : cases) {
        EXPECT_EQ(sync::adapter::check_path_component(text).has_value(), ok) << text;
        if (!ok) {
            EXPECT_EQ(sync::adapter::check_path_component(text).error(),
                      VaultError(ErrorCode::SyncUnavailable, "unsafe path component"));
        }
    }
}

TEST(SyncObjectFileName, OnlyTheFormThatIsWritten) {
    // Both ends of the 64-bit range are taken and the next number beyond each is refused.
    // 9223372036854775808 fits only with its minus sign, so a parser that reads the digits first
    // and negates afterwards would lose the lowest value.
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"1.json", 1},
        {"10.json", 10},
        {"0.json", 0},
        {"-2.json", -2},
        {"9223372036854775807.json", INT64_MAX},
        {"-9223372036854775808.json", INT64_MIN},
        {"9223372036854775808.json", std::nullopt},
        {"-9223372036854775809.json", std::nullopt},
        {"007.json", std::nullopt},  // would list as 7 with no 7.json to fetch
        {"+7.json", std::nullopt},
        {"-0.json", std::nullopt},
        {".json", std::nullopt},
        {"-.json", std::nullopt},
        {".3.tmp", std::nullopt},
        {"3.json.bak", std::nullopt},
        {"abc.json", std::nullopt},
        {"3.JSON", std::nullopt},
        {" 3.json", std::nullopt},
        {"3 .json", std::nullopt},
        {".syncthing.3.json.tmp", std::nullopt},
        {"3.sync-conflict-20260101-120000-ABCDEFG.json", std::nullopt},
        {"~syncthing~3.json.tmp", std::nullopt},
    };
    for (const auto& [name, seq] : cases) EXPECT_EQ(sync::adapter::parse_object_file_name(name), seq) << name;
    // The other direction: whatever number is written as a name must read back as the same number,
    // or a published object could not be found again.
    for (std::int64_t seq : {INT64_MIN, std::int64_t{-1}, std::int64_t{0}, std::int64_t{42}, INT64_MAX})
        EXPECT_EQ(sync::adapter::parse_object_file_name(sync::adapter::object_file_name(seq)), seq);
}

TEST_F(Folder, UnsafeComponentsAreRefusedBeforeAnyFileIsTouched) {
    // A step upwards, a separator, one character over the limit and an empty name, each tried both
    // as the vault and as the object id.
    for (const std::string& bad : {std::string("../x"), std::string("a/b"), std::string(129, 'v'), std::string()}) {
        auto as_vault = adapter.put_object(bad, "rec", 1, as_bytes(std::string("x")));
        auto as_object = adapter.put_object(kVault, bad, 1, as_bytes(std::string("x")));
        ASSERT_FALSE(as_vault);
        ASSERT_FALSE(as_object);
        EXPECT_EQ(as_vault.error().detail(), "unsafe path component");
        EXPECT_EQ(as_object.error().detail(), "unsafe path component");
        expect_unavailable(adapter.get_object(kVault, bad, 1), "unsafe path component");
        expect_unavailable(adapter.get_object(bad, "rec", 1), "unsafe path component");
        auto listed = adapter.list_objects(bad);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().detail(), "unsafe path component");
    }
    // The puts above would have needed the root. Its absence shows that the names are checked
    // before any folder is made, and that the refused reads and listings make none either.
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(Folder, PutCreatesPrivateFoldersAndPublishesWithoutReplacing) {
    // A listing of a missing root succeeds with no heads, while fetching from it is an error: a
    // device that has never synchronised has nothing to list.
    EXPECT_TRUE(heads().empty());  // the root does not exist yet
    expect_unavailable(adapter.get_object(kVault, "rec", 1), "object missing");

    ASSERT_EQ(put("rec", 1, "first"), PutOutcome::Published);
    // The vault's folder, the object's folder and the file are checked one by one, since each is
    // made separately and needs its own mode.
    EXPECT_EQ(mode_of(root() / kVault), 0700u);
    EXPECT_EQ(mode_of(object_dir("rec")), 0700u);
    EXPECT_EQ(mode_of(object_dir("rec") / "1.json"), 0600u);

    // A second device choosing the same number meets the first object and leaves it alone.
    auto again = put("rec", 1, "second");
    // Losing to an existing object is a successful result with its own outcome, not an error. The
    // check is fatal because the next line dereferences the result.
    ASSERT_TRUE(again) << again.error().detail();
    EXPECT_EQ(*again, PutOutcome::AlreadyExists);
    auto got = adapter.get_object(kVault, "rec", 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(text_of(*got), "first");
    // Covers both puts: neither the one that published nor the one that met an existing object
    // leaves a temporary file.
    EXPECT_THAT(names_in(object_dir("rec")), ::testing::ElementsAre("1.json"));

    ASSERT_EQ(put("rec", 3, "third"), PutOutcome::Published);
    ASSERT_EQ(put("rec", 10, "tenth"), PutOutcome::Published);
    ASSERT_EQ(put("other", 2, "x"), PutOutcome::Published);
    // A head carries the largest number and then all numbers from high to low, compared as
    // numbers: 10, 3, 1. The names in the folder, sorted as text below, come in another order.
    EXPECT_THAT(heads(), UnorderedElementsAre(ObjectHead{"rec", 10, {10, 3, 1}}, ObjectHead{"other", 2, {2}}));
    EXPECT_THAT(names_in(object_dir("rec")), ::testing::ElementsAre("1.json", "10.json", "3.json"));
    // Gaps are allowed: 2 lies between published numbers and is still simply missing.
    expect_unavailable(adapter.get_object(kVault, "rec", 2), "object missing");
}

// A batch is published as single puts are: each object whole, owner-only, never over another's,
// and an unsafe name refuses the batch before it is written.
TEST_F(Folder, ABatchPublishesEachObjectWithoutReplacingAny) {
    // Takes the number that the batch's first entry will ask for, so that the batch meets an
    // existing object before it has published anything.
    ASSERT_EQ(put("rec", 1, "first"), PutOutcome::Published);
    const std::string one = "one", two = "two", three = "three";
    const std::vector<sync::ObjectToPut> batch = {
        {"rec", 1, as_bytes(one)}, {"rec", 2, as_bytes(two)}, {"new", 1, as_bytes(three)}};
    auto got = adapter.put_objects(kVault, batch);
    ASSERT_TRUE(got) << got.error().detail();
    // One outcome for each object, in the order of the batch. The first entry already exists, and
    // the two after it are still published.
    EXPECT_THAT(*got, ::testing::ElementsAre(PutOutcome::AlreadyExists, PutOutcome::Published, PutOutcome::Published));
    EXPECT_EQ(text_of(*adapter.get_object(kVault, "rec", 1)), "first");
    EXPECT_EQ(text_of(*adapter.get_object(kVault, "rec", 2)), "two");
    EXPECT_EQ(text_of(*adapter.get_object(kVault, "new", 1)), "three");
    EXPECT_EQ(mode_of(object_dir("new")), 0700u);
    EXPECT_EQ(mode_of(object_dir("new") / "1.json"), 0600u);
    EXPECT_THAT(names_in(object_dir("rec")), ::testing::ElementsAre("1.json", "2.json"));

    // The valid entry comes first, so an adapter that checked each name only as it reached it
    // would already have published "later" by the time it met "../up".
    const std::vector<sync::ObjectToPut> unsafe = {{"later", 1, as_bytes(one)}, {"../up", 1, as_bytes(two)}};
    EXPECT_FALSE(adapter.put_objects(kVault, unsafe));
    // Where "../up" would lead from the objects folder: one level up, into the vault's own folder.
    EXPECT_FALSE(fs::exists(root() / kVault / "up"));
    // names_in throws for a folder that doesn't exist, so this expects the "later" folder to be
    // there and to be empty.
    EXPECT_THAT(names_in(object_dir("later")), ::testing::IsEmpty()) << "nothing of the refused batch stays";

    // A umask that narrows the owner's bits changes nothing of what is made.
    const mode_t saved = ::umask(0277);
    // Under this mask a folder asked for with 0700 would come out as 0500 and a file asked for
    // with 0600 as 0400, and an ordinary owner could then create nothing in that folder. The modes
    // expected below are the full ones.
    const std::vector<sync::ObjectToPut> masked = {{"masked", 1, as_bytes(one)}};
    auto put_masked = adapter.put_objects(kVault, masked);
    ::umask(saved);
    // Checked only after the old mask is back: the mask belongs to the whole process, and a fatal
    // check leaves the test at once, which would pass the narrow mask on to later tests.
    ASSERT_TRUE(put_masked) << put_masked.error().detail();
    EXPECT_EQ(mode_of(object_dir("masked")), 0700u);
    EXPECT_EQ(mode_of(object_dir("masked") / "1.json"), 0600u);
}

TEST_F(Folder, ListingSkipsWhatIsNotAnObject) {
    // 0 and -2 are names that parse_object_file_name accepts, but the listing takes neither as a
    // revision. A folder with nothing else in it gives no head.
    write_text(object_dir("only-zero") / "0.json", "x");
    write_text(object_dir("only-negative") / "-2.json", "x");
    write_text(object_dir("padded") / "007.json", "x");       // no 7.json to fetch
    write_text(object_dir("padded") / "+8.json", "x");
    // The one file in this folder that counts, so the folder is listed as 2 and not as 7 or 8.
    write_text(object_dir("padded") / "2.json", "two");
    write_text(object_dir("tools") / "4.json", "four");
    write_text(object_dir("tools") / ".syncthing.9.json.tmp", "x");
    write_text(object_dir("tools") / "9.sync-conflict-20260101-120000-ABCDEFG.json", "copy of nine");
    write_text(object_dir("tools") / "4 (conflicted copy 2026-01-01).json", "copy of four");
    write_text(object_dir("tools") / "~syncthing~9.json.tmp", "x");
    write_text(object_dir("tools") / ".9.tmp", "x");
    write_text(object_dir("tools") / "9.json.bak", "x");
    // The files in this folder and the next two have good names; it is the folder names that fail
    // as path components, so no object id could ever fetch them.
    write_text(object_dir("dotted.name") / "5.json", "x");
    write_text(object_dir("caf\xC3\xA9") / "5.json", "x");
    write_text(object_dir(".stfolder") / "5.json", "x");
    write_text(objects() / "loose-file", "x");
    // Numbers past the largest revision are no objects: nothing planted decides a revision.
    write_text(object_dir("bounded") / "6.json", "x");
    // The largest revision that is listed; the file after it is one higher and is left out.
    write_text(object_dir("bounded") / "1000000000000.json", "x");
    write_text(object_dir("bounded") / "1000000000001.json", "x");
    write_text(object_dir("bounded") / "9223372036854775807.json", "x");
    // The limit holds for copies too: this name has the form of a copy, yet it is missing from the
    // copies expected below.
    write_text(object_dir("bounded") / "9223372036854775807.sync-conflict-20260101-120000-ABCDEFG.json", "x");
    write_text(object_dir("out-of-range") / "9223372036854775807.json", "x");
    fs::create_directories(object_dir("empty"));

    EXPECT_THAT(heads(), UnorderedElementsAre(ObjectHead{"padded", 2, {2}}, ObjectHead{"tools", 4, {4}},
                                                 ObjectHead{"bounded", 1000000000000, {1000000000000, 6}}));
    // Every number listed names a file that can be fetched.
    for (const auto& h : heads()) EXPECT_TRUE(adapter.get_object(kVault, h.object_id, h.seq)) << h.object_id;

    // The copies a tool left are listed apart, readable and removable by the names listed only.
    auto listing = adapter.list_objects(kVault);
    ASSERT_TRUE(listing);
    // A copy is listed whether or not its object is there: this folder has no 9.json, while the
    // copy of 4 lies beside a 4.json.
    const sync::ObjectCopy nine{"tools", 9, "9.sync-conflict-20260101-120000-ABCDEFG.json"};
    const sync::ObjectCopy four{"tools", 4, "4 (conflicted copy 2026-01-01).json"};
    EXPECT_THAT(listing->copies, UnorderedElementsAre(nine, four));
    EXPECT_EQ(text_of(*adapter.get_copy(kVault, nine)), "copy of nine");
    // Three ways to misuse a copy: the name of the object itself, a path out of the folder, and a
    // real copy's name with another number (the name begins with 9, the entry says 8). The first
    // would otherwise let remove_copy delete a published object.
    for (const sync::ObjectCopy& forged : {sync::ObjectCopy{"tools", 9, "4.json"}, sync::ObjectCopy{"tools", 9, "../x"},
                                           sync::ObjectCopy{"tools", 8, nine.name}}) {
        expect_unavailable(adapter.get_copy(kVault, forged), "object missing");
        EXPECT_FALSE(adapter.remove_copy(kVault, forged)) << forged.name;
    }
    ASSERT_TRUE(adapter.remove_copy(kVault, nine));
    EXPECT_FALSE(fs::exists(object_dir("tools") / nine.name));
    // Removing a copy leaves the object in the same folder alone.
    EXPECT_TRUE(fs::exists(object_dir("tools") / "4.json"));
}

TEST_F(Folder, TheNextListingRemovesOnlyTemporaryFilesNobodyIsWriting) {
    ASSERT_TRUE(put("rec", 1, "one"));
    ASSERT_TRUE(put("other", 2, "two"));
    const fs::path outside = tmp.path() / "outside";
    write_text(outside, "not ours");
    // A lower-case UUID, the form of name that the cleanup recognises between "." and ".tmp". The
    // cases vary it by replacing its first character: ".a" + id.substr(1) gives ".af1e2d3c-...",
    // still a valid form, while ".D" brings in an upper-case digit and substr(0, 35) is one
    // character short.
    const std::string id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    enum class Plant { File, HeldFile, Link, Folder };
    const struct {
        std::string folder, name;
        Plant plant;
        bool removed;
    } cases[] = {
        // Writers killed while publishing, in each object folder listed.
        {"rec", "." + id + ".tmp", Plant::File, true},
        {"other", ".1" + id.substr(1) + ".tmp", Plant::File, true},
        // A live writer holds the lock on the file it is still writing.
        {"rec", ".a" + id.substr(1) + ".tmp", Plant::HeldFile, false},
        {"rec", ".b" + id.substr(1) + ".tmp", Plant::Link, false},
        {"rec", ".c" + id.substr(1) + ".tmp", Plant::Folder, false},
        // Not a name of ours: another tool's file, or a UUID in a form this program never writes.
        {"rec", ".D" + id.substr(1) + ".tmp", Plant::File, false},
        {"rec", "." + id.substr(0, 35) + ".tmp", Plant::File, false},
        {"rec", ".{" + id + "}.tmp", Plant::File, false},
        {"rec", "." + id + ".tmp.bak", Plant::File, false},
        {"rec", ".1.tmp", Plant::File, false},
    };
    // The lock lasts as long as its open file, so the descriptors are kept here until the results
    // have been checked.
    std::vector<int> held;
    for (const auto& c : cases) {
        const fs::path path = object_dir(c.folder) / c.name;
        switch (c.plant) {
            case Plant::File:
                write_text(path, "partial");
                break;
            case Plant::HeldFile: {
                write_text(path, "partial");
                // flock belongs to the open file and not to the process, so this descriptor
                // conflicts with one that the adapter opens itself, just as another program's
                // would.
                const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                // Without LOCK_NB a lock that is already taken would hang the test instead of
                // failing it.
                ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
                held.push_back(fd);
                break;
            }
            case Plant::Link:
                fs::create_symlink(outside, path);
                break;
            case Plant::Folder:
                fs::create_directories(path);
                break;
        }
    }
    // This call is the one that cleans up: heads() lists the vault, and the listing removes the
    // leftovers as it goes. It also shows that none of the planted names is taken for an object.
    EXPECT_THAT(heads(), UnorderedElementsAre(ObjectHead{"rec", 1, {1}}, ObjectHead{"other", 2, {2}}));
    // symlink_status looks at the link itself; a plain exists() would follow it and report on the
    // file outside.
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(fs::symlink_status(object_dir(c.folder) / c.name)), !c.removed) << c.name;
    // The planted link must survive, and the file it points to must be neither removed nor
    // changed.
    EXPECT_EQ(read_text(outside), "not ours");
    for (int fd : held) ::close(fd);
}

// A revoking device killed while writing a notice leaves its temporary file in the revoked device's
// folder; publishing the notice again (every run of the revoking device does) or the revoked
// device's own reading of its notices removes it, under the same lock rule as the object folders.
TEST_F(Folder, KilledNoticeWritesLeaveNoTemporaryFileBehind) {
    const std::string device = "revoked-device", signer = "signer-device";
    // The folder is named after the device that is revoked; the signer is the one that writes into
    // it.
    const fs::path notices = root() / kVault / "revoked" / device;
    const std::string id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    const struct {
        std::string name;
        bool held, removed;
    } cases[] = {
        {"." + id + ".tmp", false, true},
        {".a" + id.substr(1) + ".tmp", true, false},   // a live writer's
        {".D" + id.substr(1) + ".tmp", false, false},  // not a name of ours
    };
    for (const bool by_reader : {false, true}) {
        SCOPED_TRACE(by_reader ? "the revoked device reads its notices" : "the notice is published again");
        // Each round needs a fresh folder: files that rightly survive the first round would
        // otherwise still be there in the second, and the first put_notice would find its notice
        // already published.
        fs::remove_all(root());
        // Publishes the notice and, with it, makes the folder in which the leftovers are then
        // planted.
        ASSERT_TRUE(adapter.put_notice(kVault, device, signer, as_bytes(std::string("{}"))));
        std::vector<int> held;
        for (const auto& c : cases) {
            write_text(notices / c.name, "partial");
            if (!c.held) continue;
            const int fd = ::open((notices / c.name).c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
            held.push_back(fd);
        }
        if (by_reader) {
            auto listed = adapter.list_notices(kVault, device, 4096, 64);
            ASSERT_TRUE(listed);
            // The temporary files are not counted as notices, including the two that stay in the
            // folder.
            EXPECT_EQ(listed->size(), 1u);
        } else {
            auto again = adapter.put_notice(kVault, device, signer, as_bytes(std::string("{}")));
            ASSERT_TRUE(again);
            // Nothing new is published here, and the leftovers must go all the same: the cleanup
            // can't depend on a successful write.
            EXPECT_EQ(*again, PutOutcome::AlreadyExists);
        }
        for (const auto& c : cases) EXPECT_EQ(fs::exists(notices / c.name), !c.removed) << c.name;
        for (int fd : held) ::close(fd);
    }
}

TEST(SyncObjectFileName, CopiesAreNamedAfterTheObjectTheyWereMadeOf) {
    // A copy's name starts with the object's number in its written form, so "03" is refused, then
    // has a tool's addition and ends in ".json". Plain "3.json" is left to parse_object_file_name,
    // so no name counts as both an object and a copy.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"3.sync-conflict-20260101-120000-ABCDEFG.json", 3},
        {"12 (conflicted copy 2026-01-01 101010).json", 12},
        {"12 (Ada's conflicted copy).json", 12},
        {"3.json", std::nullopt},  // the object itself
        {".syncthing.3.json.tmp", std::nullopt},
        {".3.sync-conflict-x.json", std::nullopt},
        {"03.sync-conflict-x.json", std::nullopt},
        {"3x.sync-conflict.json", std::nullopt},
        {"3.sync-conflict-x.json.tmp", std::nullopt},
        {"3.", std::nullopt},
    };
    for (const auto& [name, seq] : cases) EXPECT_EQ(sync::adapter::parse_copy_file_name(name), seq) << name;
}

TEST_F(Folder, PlantedEntriesAreNeverFollowedOrReplaced) {
    // Lies beside the sync root and not in it, so any change here means that a link was followed.
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    write_text(outside / "secret", "precious");

    // A link with an object's name: not read, not listed, not replaced, its target untouched.
    ASSERT_EQ(put("linked-file", 1, "one"), PutOutcome::Published);
    fs::create_symlink(outside / "secret", object_dir("linked-file") / "2.json");
    expect_unavailable(adapter.get_object(kVault, "linked-file", 2), "object is not a regular file");
    EXPECT_THAT(heads(), UnorderedElementsAre(ObjectHead{"linked-file", 1, {1}}));
    // A link counts as something that already has the name, so the put gives way as it would to a
    // real object.
    EXPECT_EQ(put("linked-file", 2, "overwrite?"), PutOutcome::AlreadyExists);
    EXPECT_EQ(read_text(outside / "secret"), "precious");

    // The old fixed temporary name, planted as a link: the write goes elsewhere.
    fs::create_symlink(outside / "secret", object_dir("linked-file") / ".3.tmp");
    EXPECT_EQ(put("linked-file", 3, "three"), PutOutcome::Published);
    EXPECT_EQ(read_text(outside / "secret"), "precious");
    EXPECT_EQ(read_text(object_dir("linked-file") / "3.json"), "three");

    // An object folder that is a link out of the root: skipped by the listing, never written into.
    fs::create_symlink(outside, object_dir("linked-dir"));
    // A link in place of an object's folder fails the put and the fetch, but only drops that one
    // folder from the listing.
    EXPECT_EQ(adapter.put_object(kVault, "linked-dir", 1, as_bytes(std::string("x"))).error().code(),
              ErrorCode::SyncUnavailable);
    expect_unavailable(adapter.get_object(kVault, "linked-dir", 1), "unexpected entry in the sync folder");
    // 2 is missing because 2.json is still the planted link; 1 and 3 are real files around it.
    EXPECT_THAT(heads(), UnorderedElementsAre(ObjectHead{"linked-file", 3, {3, 1}}));
    EXPECT_THAT(names_in(outside), ::testing::ElementsAre("secret"));

    // The vault's folder or its objects folder replaced by a link: refused, nothing written outside.
    for (const fs::path& link : {root() / "fedcba9876543210fedcba98", root() / "aaaaaaaaaaaaaaaaaaaaaaaa" / "objects"}) {
        fs::create_directories(link.parent_path());
        fs::create_symlink(outside, link);
        // Gets the vault id from either path: for ".../aaaaaaaaaaaaaaaaaaaaaaaa/objects" it is the
        // name of the parent, for the other it is the last name in the path.
        const std::string vault = (link.filename() == "objects" ? link.parent_path() : link).filename().string();
        auto r = adapter.put_object(vault, "rec", 1, as_bytes(std::string("x")));
        ASSERT_FALSE(r) << link;
        EXPECT_EQ(r.error(), VaultError(ErrorCode::SyncUnavailable, "unexpected entry in the sync folder"));
        // Here the listing fails as a whole, unlike with a linked object folder: with the vault's
        // own path replaced there is nothing left to list, and an empty result would look like an
        // empty vault.
        auto l = adapter.list_objects(vault);
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().code(), ErrorCode::SyncUnavailable);
        EXPECT_THAT(names_in(outside), ::testing::ElementsAre("secret"));
    }
}

TEST_F(Folder, FifosFoldersAndOversizeFilesAreRefusedWithoutBlocking) {
    ASSERT_EQ(put("rec", 1, "one"), PutOutcome::Published);
    // Opening a FIFO for reading normally waits until something opens it for writing, and nothing
    // here does. An adapter that opened it that way would hang this test.
    ASSERT_EQ(::mkfifo((object_dir("rec") / "2.json").c_str(), 0600), 0);
    fs::create_directories(object_dir("rec") / "3.json");
    expect_unavailable(adapter.get_object(kVault, "rec", 2), "object is not a regular file");
    expect_unavailable(adapter.get_object(kVault, "rec", 3), "object is not a regular file");
    EXPECT_THAT(heads(), UnorderedElementsAre(ObjectHead{"rec", 1, {1}}));

    // Sparse files: exactly the cap is read, one byte more is refused.
    const auto sized = [&](std::int64_t seq, std::uint64_t size) {
        const fs::path p = object_dir("big") / sync::adapter::object_file_name(seq);
        fs::create_directories(p.parent_path());
        // resize_file needs an existing file, so an empty one is made first. Growing it writes no
        // data, which keeps files of the largest size quick to make.
        std::ofstream(p).close();
        fs::resize_file(p, size);
    };
    sized(1, sync::kMaxObjectBytes);
    sized(2, sync::kMaxObjectBytes + 1);
    auto at_cap = adapter.get_object(kVault, "big", 1);
    ASSERT_TRUE(at_cap) << at_cap.error().detail();
    // The full length is compared, so a read that stopped early at the cap would be noticed.
    EXPECT_EQ(at_cap->size(), sync::kMaxObjectBytes);
    expect_unavailable(adapter.get_object(kVault, "big", 2), "object too large");

    // A zero-byte placeholder (a file a tool has announced but not fetched yet) is handed over as
    // it is; telling it from an object is the reader's work.
    sized(3, 0);
    // Success with no bytes, which differs from the "object missing" error that an absent file
    // gives.
    auto empty = adapter.get_object(kVault, "big", 3);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(Folder, AnUnreadableObjectFolderIsReportedAndTheRestListed) {
    ASSERT_EQ(put("good", 2, "x"), PutOutcome::Published);
    ASSERT_EQ(put("locked", 1, "x"), PutOutcome::Published);
    // With no permission bits an ordinary owner can neither list the folder nor enter it. A
    // privileged user could, which is why the listing runs inside without_permission_override.
    fs::permissions(object_dir("locked"), fs::perms::none);
    // Filled in by the lambda. If the lambda never ran it stays empty, and the check below tells
    // that apart from a listing that failed.
    std::optional<VaultResult<sync::Listing>> listed;
    ASSERT_TRUE(without_permission_override([&] { listed = adapter.list_objects(kVault); }));
    // Given back before the listing's result is checked, so that a failed check doesn't leave
    // behind a folder that can't be opened or emptied.
    fs::permissions(object_dir("locked"), fs::perms::owner_all);
    ASSERT_TRUE(listed);
    auto& l = *listed;
    ASSERT_TRUE(l) << l.error().detail();
    // One closed folder doesn't fail the listing: the other objects are still given, and the
    // closed one is named in `unreadable`, so a caller can tell it from an object that is gone.
    EXPECT_THAT(l->heads, UnorderedElementsAre(ObjectHead{"good", 2, {2}}));
    EXPECT_THAT(l->unreadable, UnorderedElementsAre("locked"));
}

}  // namespace
}  // namespace qf::testing
