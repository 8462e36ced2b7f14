// What a killed write leaves on disk, and attachment sources checked on what was opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>

#include "base/files.hpp"
#include "src/attachments/attachments.hpp"
#include "src/session/session.hpp"
#include "src/vault/vault.hpp"
#include "tests/records/write_fixture.hpp"

namespace qf::testing {
namespace {

// The iterator gives entries in no fixed order, so a caller expecting more than one name has to
// sort first. Names starting with a dot are included, so a hidden temporary file shows up too.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

// A file that cannot be opened reads as an empty string, so a test that depends on content has to
// check for that itself.
std::string slurp_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(KilledWrites, AFileWriterKilledMidWayLeavesNothing) {
    TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Half of a file written, then killed with no chance to clean up.
        auto writer = files::WholeFileWriter::create(dir / "export.txt");
        // The forked child reports through its exit code, 2 for a failed create and 3 for a failed
        // write, and leaves by _exit so that it never runs the test runner's exit handlers.
        if (!writer) ::_exit(2);
        const Bytes piece(1 << 20, 0x41);
        if (!writer->write(piece)) ::_exit(3);
        ::raise(SIGKILL);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Only death by signal counts. Had the child left early, the message would show its code,
    // which tells a failed create from a failed write.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});

    // A completed write is there whole, and nothing else.
    ASSERT_TRUE(files::write_whole_text(dir / "export.txt", "done"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"export.txt"});
    EXPECT_EQ(slurp_text(dir / "export.txt"), "done");
}

TEST(KilledWrites, UnlockRemovesLeftoverTemporaryBlobs) {
    TempDir tmp;
    const auto dir = tmp.path() / "vault";
    auto v =
        session::create_vault(dir, "Home", "correct horse battery", KdfParams{"argon2id", 1, 8192, 1, 1});
    ASSERT_TRUE(v);
    ASSERT_TRUE(vault::lock(std::move(*v)));
    // No attachment row is made for this reference, yet the finished blob under it is expected to
    // survive the unlock.
    const std::string ref = vault::blob_ref_for(uuid::new_v4_string());
    ASSERT_TRUE(files::create_private_dirs(dir / "blobs"));
    ASSERT_TRUE(files::write_whole_text(dir / "blobs" / ref, "a blob"));
    // The leftover is named with a dot, the blob reference, ".tmp-" and a fresh UUID. It is the
    // only one of the three files that unlock should remove.
    ASSERT_TRUE(files::write_whole_text(dir / "blobs" / ("." + ref + ".tmp-" + uuid::new_v4_string()), "half"));
    ASSERT_TRUE(files::write_whole_text(dir / "blobs" / "notes.txt", "not ours to judge"));

    auto open = session::unlock(dir, "correct horse battery");
    ASSERT_TRUE(open);
    std::vector<std::string> left = names_in(dir / "blobs");
    std::sort(left.begin(), left.end());
    // The expected list is in sorted order too, so the comparison relies on the reference sorting
    // before "notes.txt".
    EXPECT_EQ(left, (std::vector<std::string>{ref, "notes.txt"}));
}

TEST(AttachmentSource, TheSizeStoredIsWhatWasRead) {
    TestVault tv;
    const std::string record = create(tv, draft("Machine"));
    // A regular file whose stated size is 0 although it has content.
    const std::filesystem::path source = "/proc/version";
    struct stat st{};
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    // This precondition gives the test its point: a size taken from stat would be stored as 0,
    // while reading to the end gives the real length.
    ASSERT_EQ(st.st_size, 0);
    const std::string content = slurp_text(source);
    ASSERT_FALSE(content.empty());

    auto added = attachments::add_attachment(tv.v(), record, source);
    ASSERT_TRUE(added) << added.error().detail();
    EXPECT_EQ(added->sizeBytes, static_cast<std::int64_t>(content.size()));
    auto read = attachments::read_blob(tv.v(), added->id);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->plaintext.begin(), read->plaintext.end()), content);
}

TEST(AttachmentSource, OnlyARegularFileOpenedWithoutFollowingLinksIsRead) {
    TestVault tv;
    const std::string record = create(tv, draft("Machine"));
    TempDir dir;
    ASSERT_TRUE(files::write_whole_text(dir / "real.txt", "content"));
    std::filesystem::create_symlink(dir / "real.txt", dir / "link.txt");
    // Nothing holds the write end of this pipe, so a plain blocking open for reading would wait
    // without end.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

    const struct {
        const char* name;
        std::string detail;
    } cases[] = {{"link.txt", "symbolic links are not followed"}, {"pipe", "not a regular file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A source that blocked the open would hold the vault for ever: the call must come back.
        auto pending = std::async(std::launch::async, [&] { return attachments::add_attachment(tv.v(), record, dir / c.name); });
        // The wait is bounded so that a blocked open is reported as a failure. Leaving it pending
        // would hang anyway, because the destructor of a future from std::async waits for its
        // task.
        if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            const int unblock = ::open((dir / "pipe").c_str(), O_WRONLY);  // lets a blocked reader go
            ADD_FAILURE() << "the open of the source blocked";
            pending.wait();
            ::close(unblock);
            continue;
        }
        auto r = pending.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput);
        EXPECT_EQ(r.error().detail(), c.detail);
    }
    // Neither refused source may leave a row behind.
    EXPECT_EQ(tv.count("SELECT COUNT(*) FROM attachments"), 0);
    auto fine = attachments::add_attachment(tv.v(), record, dir / "real.txt");
    ASSERT_TRUE(fine) << fine.error().detail();
    // "content" is 7 bytes. Accepting this file from the same folder shows that the refusals came
    // from the kind of source, not from the folder or the record.
    EXPECT_EQ(fine->sizeBytes, 7);
}

}  // namespace
}  // namespace qf::testing
