/*
 * Runs the file helpers against real temporary directories and judges them by what is left on
 * disk: contents, permission bits and the number of entries. Failures are provoked with a file
 * size limit, a missing parent or the wrong kind of file. The cleanup tests lay out leftovers by
 * hand beside ones that are still held, then check that a sweep removes the abandoned ones and
 * nothing else. Several sweeps run inside other calls, so the order in which a test creates its
 * folders matters.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "tests/base/fs_fixtures.hpp"

namespace qf::files {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symlink reports its own mode and not its target's. The mask 07777 keeps the
// setuid, setgid and sticky bits along with the permissions, so a comparison with 0600 also fails
// when one of those is set. If lstat fails, the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, so a comparison with "" does not by
// itself show that the file exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Counts direct children only, including names that start with a dot, so a leftover hidden
// temporary raises the count.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

using testing::FileSizeLimit;

TEST(WriteWhole, CreatesAndReplacesOwnerOnlyWithNoLeftovers) {
    testing::TempDir dir;
    const fs::path target = dir / "data.json";
    const mode_t old_mask = ::umask(0);  // the mode must not depend on the umask
    ASSERT_TRUE(write_whole_text(target, "first"));
    ::umask(old_mask);
    EXPECT_EQ(slurp(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);
    // Empty content is a real replacement: the five bytes of "first" must go, and the single entry
    // counted below shows that the target still exists.
    ASSERT_TRUE(write_whole_text(target, ""));
    EXPECT_EQ(slurp(target), "");
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteWhole, FailedWriteKeepsThePreviousFileAndRemovesTheTemporary) {
    testing::TempDir dir;
    const fs::path target = dir / "registry.json";
    ASSERT_TRUE(write_whole_text(target, "old complete content"));
    {
        // The limit of 8 bytes is far below the 4096 being written. The fixture ignores SIGXFSZ,
        // so the write fails with EFBIG where the signal would otherwise end the process. The
        // block restores the limit before the next write.
        FileSizeLimit limit(8);
        auto r = write_whole_text(target, std::string(4096, 'x'));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::Internal);  // EFBIG is not one of the special kinds
    }
    EXPECT_EQ(slurp(target), "old complete content");
    EXPECT_EQ(entries(dir.path()), 1u);

    auto missing = write_whole_text(dir / "no-such-dir" / "f", "x");
    ASSERT_FALSE(missing);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(missing.error().detail().rfind("io: ", 0), 0u);
}

TEST(WholeFileWriter, FlushedAsItGrowsItIsWholeOnCommitAndLeavesNothingWhenDroppedOrFailed) {
    // Past several of the background flushes; each case ends its own way with a flush under way.
    testing::TempDir dir;
    const fs::path target = dir / "blob.bin";
    ASSERT_TRUE(write_whole_text(target, "old"));
    std::string piece(1u << 20, '\0');
    enum class End { Commit, Drop, WriteFails };
    // Commit comes last because it replaces the target, while the other two endings expect to find
    // "old" still there.
    for (const End end : {End::Drop, End::WriteFails, End::Commit}) {
        SCOPED_TRACE(static_cast<int>(end));
        std::string expected;
        {
            // Declared before the writer and so destroyed after it: the writer's cleanup also runs
            // under the limit.
            std::optional<FileSizeLimit> limit;
            // 24 MiB leaves room for the pieces k = 0 to 23. The piece k = 24 goes past it, well
            // before the 36 pieces are through.
            if (end == End::WriteFails) limit.emplace(24u << 20);
            auto writer = WholeFileWriter::create(target, WholeFileWriter::Flush::AsWritten);
            ASSERT_TRUE(writer);
            bool failed = false;
            for (int k = 0; k < 36 && !failed; ++k) {
                // Changes one byte in each 4096-byte step, so consecutive pieces differ and a lost
                // or repeated one shows up in the comparison. For k = 3 and i = 8192 the byte is 3
                // + 2 = 5.
                for (std::size_t i = 0; i < piece.size(); i += 4096) piece[i] = static_cast<char>(k + i / 4096);
                failed = !writer->write(as_bytes(piece));
                if (!failed) expected += piece;
            }
            EXPECT_EQ(failed, end == End::WriteFails);
            if (end == End::Commit) {
                ASSERT_TRUE(writer->commit());
            }
        }
        // Counted after the block, when the writer is gone; the one entry is the target itself.
        EXPECT_EQ(entries(dir.path()), 1u);
        if (end == End::Commit) {
            // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 36 MiB.
            EXPECT_TRUE(slurp(target) == expected);
            EXPECT_EQ(mode_of(target), 0600u);
        } else {
            EXPECT_EQ(slurp(target), "old");
        }
    }
}

TEST(CreatePrivateDirs, MakesMissingParentsOwnerOnly) {
    testing::TempDir dir;
    const fs::path nested = dir / "a" / "b" / "c";
    const mode_t old_mask = ::umask(0);
    ASSERT_TRUE(create_private_dirs(nested));
    ::umask(old_mask);
    // Only the innermost folder was asked for, yet the parents made on the way must be just as
    // private. With the umask at 0 during the call, the mode comes from the call itself.
    for (const fs::path& p : {dir / "a", dir / "a" / "b", nested}) EXPECT_EQ(mode_of(p), 0700u) << p;
    EXPECT_TRUE(create_private_dirs(nested));  // existing folders are fine

    ASSERT_TRUE(write_whole_text(dir / "file", "x"));
    // A regular file stands where a parent folder is needed, so nothing can be created below it.
    auto r = create_private_dirs(dir / "file" / "sub");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Internal);
}

// A folder a killed process left (nobody holds it) is removed by the next one made beside it; one
// still in use, another prefix, a file and a link to a folder are not.
TEST(TempFolder, TheNextOneRemovesOnlyAbandonedFolders) {
    testing::TempDir dir;
    auto live = TempFolder::create_in(dir.path(), ".qf-tmp-");
    ASSERT_TRUE(live);
    ASSERT_TRUE(write_whole_text(live->path() / "part", "x"));
    EXPECT_EQ(mode_of(live->path()), 0700u);
    // The inner folder makes the abandoned one non-empty, so removing it has to be recursive.
    ASSERT_TRUE(create_private_dirs(dir / ".qf-tmp-abandoned" / "inner"));
    ASSERT_TRUE(create_private_dirs(dir / ".qf-restore-other"));
    ASSERT_TRUE(create_private_dirs(dir / "kept"));
    ASSERT_TRUE(write_whole_text(dir / ".qf-tmp-file", "x"));
    // The link's name carries the swept prefix but it points at a folder outside it; neither the
    // link nor its target may go.
    fs::create_directory_symlink(dir / "kept", dir / ".qf-tmp-link");

    // Takes the path of a file to be made and works in that file's directory. The sweep for
    // abandoned folders happens within this call.
    auto next = TempFolder::create_beside(dir / "archive.qfbackup");
    ASSERT_TRUE(next);
    EXPECT_FALSE(fs::exists(dir / ".qf-tmp-abandoned"));
    EXPECT_TRUE(fs::exists(live->path() / "part"));
    for (const char* name : {".qf-restore-other", "kept", ".qf-tmp-file", ".qf-tmp-link"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name))) << name;

    // Renamed into place, it is no longer removed when dropped.
    const fs::path built = next->path();
    ASSERT_TRUE(next->rename_to(dir / "done"));
    { auto dropped = std::move(*next); }
    EXPECT_TRUE(fs::is_directory(dir / "done"));
    EXPECT_FALSE(fs::exists(built));
    // The same folder survived the earlier sweep only because its prefix differed; naming that
    // prefix now removes it.
    remove_abandoned_temp_folders(dir.path(), ".qf-restore-");
    EXPECT_FALSE(fs::exists(dir / ".qf-restore-other"));
}

TEST(WorkNote, OnlyTheWholeNotesOfGoneWritersAreLeftAndTheNotedTempFoldersGoWithThem) {
    testing::TempDir notes, folder;
    {
        // The block bounds the life of the note: while held exists its note is not reported as
        // left over, and once it is destroyed the directory must be empty.
        auto held = WorkNote::write(notes.path(), temp_folder_note, folder.path().string());
        ASSERT_TRUE(held);
        EXPECT_EQ(WorkNote::left_in(notes.path(), temp_folder_note).size(), 0u) << "its writer holds it";
    }
    EXPECT_TRUE(fs::is_empty(notes.path())) << "a note is removed with its work";

    // What a killed writer leaves: a whole note (text and newline), one cut short, and one of
    // another kind, none of them locked any more.
    const auto leave = [&](const std::string& name, const std::string& text) {
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before any scan reads it.
        std::ofstream(notes / name, std::ios::binary) << text;
    };
    leave(".qf-work-temp-folder-1", folder.path().string() + "\n");
    leave(".qf-work-temp-folder-2", folder.path().string());
    leave(".qf-work-restore-3", "/elsewhere\n");
    // Expects one result from three files: the second lacks the final newline and the third is of
    // another kind. The returned text comes without its newline.
    const auto left = WorkNote::left_in(notes.path(), temp_folder_note);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].text, folder.path().string());
    EXPECT_FALSE(fs::exists(notes / ".qf-work-temp-folder-2")) << "a note cut short names no work";

    auto live = TempFolder::create_beside(folder / "archive.qfbackup");
    ASSERT_TRUE(live);
    // Made after the live folder on purpose: create_beside sweeps the same directory and would
    // have removed this one before the noted sweep could.
    ASSERT_TRUE(create_private_dirs(folder / ".qf-tmp-abandoned"));
    // Receives only the notes directory, so it learns which folder to sweep from the whole note
    // written above.
    remove_noted_temp_folders(notes.path());
    EXPECT_FALSE(fs::exists(folder / ".qf-tmp-abandoned"));
    EXPECT_TRUE(fs::exists(live->path())) << "a folder still in use stays";
    EXPECT_FALSE(fs::exists(notes / ".qf-work-temp-folder-1"));
    EXPECT_TRUE(fs::exists(notes / ".qf-work-restore-3"));
}

TEST(WriteWhole, WhatAKilledWriterLeftIsRemovedButNotWhatALiveOneHolds) {
    testing::TempDir dir;
    const fs::path target = dir / "export.json";
    // A writer killed between naming its finished file and renaming it leaves this, unlocked.
    ASSERT_TRUE(write_whole_text(dir / ".export.json.tmp-killed", "left"));
    // One still being written holds its lock.
    ASSERT_TRUE(write_whole_text(dir / ".export.json.tmp-live", "busy"));
    Fd live(::open((dir / ".export.json.tmp-live").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(live.valid());
    // A flock lock belongs to the open file description, so a scan that opens the file again
    // conflicts with it even within this process.
    ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_TRUE(write_whole_text(dir / ".other.json.tmp-x", "x"));
    ASSERT_TRUE(write_whole_text(dir / "kept", "x"));
    fs::create_symlink(dir / "kept", dir / ".export.json.tmp-link");

    // The target's name selects the candidates: for export.json they start with .export.json.tmp-,
    // which leaves the temporary of other.json alone.
    WholeFileWriter::remove_abandoned(target);
    EXPECT_FALSE(fs::exists(dir / ".export.json.tmp-killed"));
    for (const char* name : {".export.json.tmp-live", ".other.json.tmp-x", "kept", ".export.json.tmp-link"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name))) << name;
    // The writer's own lock stops a scan made while it writes from taking its file.
    auto writer = WholeFileWriter::create(target);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(as_bytes(std::string_view("done"))));
    // Runs between write and commit, while the data exists only in the temporary; had the sweep
    // taken it, the target could not end up holding "done".
    WholeFileWriter::remove_abandoned(target);
    ASSERT_TRUE(writer->commit());
    EXPECT_EQ(slurp(target), "done");
}

TEST(ReadCapped, ReadsRegularFilesWithinTheCapOnly) {
    testing::TempDir dir;
    const fs::path file = dir / "in.txt";
    ASSERT_TRUE(write_whole_text(file, "0123456789"));
    // The cap is inclusive: ten bytes pass a cap of 10. The outer result carries errors, and the
    // inner optional is empty when the file is over the cap.
    EXPECT_EQ(read_capped(file, 10).value(), std::optional(to_bytes("0123456789")));
    // Over the cap is an answer of its own, also for a file whose size the system reports as 0
    // and which holds more than that.
    for (const auto& [path, cap] : {std::pair{file, std::uint64_t{9}}, std::pair{fs::path("/proc/self/status"), std::uint64_t{16}}}) {
        auto over = read_capped(path, cap);
        ASSERT_TRUE(over) << path;
        EXPECT_FALSE(over->has_value()) << path;
    }
    fs::create_symlink(file, dir / "link");
    // Opening a fifo for reading normally waits for a writer, and there is none here, so the
    // refusal has to come without blocking.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct Case {
        fs::path path;
        std::uint64_t cap;
        ErrorCode code;
    };
    // Paths that exist but are not regular files are the caller's mistake, a missing one is an
    // ordinary system error. The cap of 100 is large enough never to be the reason.
    for (const Case& c : {Case{dir / "link", 100, ErrorCode::InvalidInput},
                          Case{dir / "fifo", 100, ErrorCode::InvalidInput},
                          Case{dir.path(), 100, ErrorCode::InvalidInput},
                          Case{dir / "missing", 100, ErrorCode::Internal}}) {
        auto r = read_capped(c.path, c.cap);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().code(), c.code) << c.path << ": " << r.error().message();
    }
}

}  // namespace
}  // namespace qf::files
