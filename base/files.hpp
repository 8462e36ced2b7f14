// The program's rules for files: what it writes is written whole (temporary file in the same
// folder, write, fsync, rename, fsync of the folder) and owner-only; the folders it makes are
// owner-only; files from outside are read with a size cap, regular files only, no symlink followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace qf::files {

// Closes a descriptor when the scope ends, unless it was closed (and checked) on purpose.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) close();
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd();
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Returns 0 or the errno of close (which can report a delayed write error).
    int close() noexcept;
    // Gives the descriptor up to a new owner (a stdio stream, a library); this one no longer closes it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Writes all of `data` at the descriptor's position; 0, or the errno of the write that failed.
int write_all(int fd, ByteView data) noexcept;

// Replaces (or creates) `path` with exactly `contents`, mode 0600. A crash or a failed write leaves
// either the old file or the new one, never a mixture; the temporary file is removed on failure.
VaultResult<void> write_whole(const std::filesystem::path& path, ByteView contents);
VaultResult<void> write_whole_text(const std::filesystem::path& path, std::string_view text);

// The same rule for a file written in pieces (too large to hold in memory at once): the pieces go
// to a temporary file in the same folder (mode 0600), and `commit` puts it in place under its
// name. Dropped without a commit, or after a failed one, the temporary file is removed. Where the
// file system allows, the temporary file has no name until commit, so a process killed while
// writing leaves nothing behind.
class WholeFileWriter {
public:
    // When the bytes are flushed to the disk: all at commit, or also as the file grows, in the
    // background, so that commit waits only for the part written since the last flush. The second
    // is for large files made more slowly than the disk takes them (sealed or opened chunk by
    // chunk): there the flushing runs beside the work instead of after it.
    enum class Flush { AtCommit, AsWritten };
    static VaultResult<WholeFileWriter> create(const std::filesystem::path& path, Flush flush = Flush::AtCommit);
    // Removes what writers of `path` that were killed left beside it (a scan of its folder, so for
    // files written now and then into folders of the user's, not for the vault's own many files).
    static void remove_abandoned(const std::filesystem::path& path);
    WholeFileWriter(WholeFileWriter&& other) noexcept;
    WholeFileWriter& operator=(WholeFileWriter&&) = delete;
    WholeFileWriter(const WholeFileWriter&) = delete;
    WholeFileWriter& operator=(const WholeFileWriter&) = delete;
    ~WholeFileWriter();

    VaultResult<void> write(ByteView data);
    // fsync, close, rename over `path`, fsync of the folder. A background flush that failed fails it.
    VaultResult<void> commit();

private:
    struct Flusher;
    WholeFileWriter(std::filesystem::path path, std::filesystem::path temp, int fd) noexcept;
    VaultResult<void> fail(int error_number);
    // Ends the background flushing (waiting for a flush under way); 0 or the errno of one that failed.
    int stop_flushing() noexcept;
    static std::string temp_prefix(const std::filesystem::path& path);
    std::filesystem::path path_, temp_;
    int fd_ = -1;
    std::uint64_t written_ = 0, written_back_ = 0;  // bytes written, and those whose writeback has begun
    std::uint64_t flushed_ = 0;                     // bytes written when the last background flush was asked for
    std::unique_ptr<Flusher> flusher_;              // with Flush::AsWritten
    bool pending_ = true;  // the temporary file still exists and is ours to remove
    bool unnamed_ = false;  // written as an unnamed file (O_TMPFILE), linked under temp_ on commit
};

// Removes the temporary files beside a file written whole (`prefix` is ".<name>.tmp-") whose
// writer is gone: each writer holds a lock on its file until the file is in place, and a killed
// one's lock is released with it.
void remove_abandoned_temp_files(const std::filesystem::path& dir, std::string_view prefix);
// Removes `name` of the folder `dir` (a descriptor) when it is such a temporary file: a regular
// file, never reached through a link, whose lock can be taken, and still the file under that name.
void remove_if_abandoned_at(int dir, const std::string& name);

// A private folder (mode 0700) made beside `target`, in the folder that will hold it, for a file
// that is built in several steps and renamed into place only when whole (the rename stays on one
// file system). The folder and whatever is left in it are removed when this is dropped. While it
// lives it holds a lock on itself, so that the folders of a process that was killed can be told
// from those still in use: each new one first removes the abandoned ones of its prefix beside it.
class TempFolder {
public:
    static VaultResult<TempFolder> create_beside(const std::filesystem::path& target);
    // In `dir`, named `prefix` and a random tag.
    static VaultResult<TempFolder> create_in(const std::filesystem::path& dir, std::string_view prefix);
    TempFolder(TempFolder&& other) noexcept
        : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {
        other.path_.clear();
    }
    TempFolder& operator=(TempFolder&&) = delete;
    TempFolder(const TempFolder&) = delete;
    ~TempFolder();
    const std::filesystem::path& path() const noexcept { return path_; }
    // Flushes the folder's own entries, then moves it to `to` (see rename_into_place): what it
    // holds is named on the disk before it appears under its new name. It is then no longer
    // removed when dropped.
    VaultResult<void> rename_to(const std::filesystem::path& to);
    // Leaves the folder where it is when dropped; once dropped, nothing holds it any more.
    void keep() noexcept { path_.clear(); }

private:
    TempFolder(std::filesystem::path path, int lock_fd) noexcept : path_(std::move(path)), lock_fd_(lock_fd) {}
    std::filesystem::path path_;
    int lock_fd_ = -1;
};

// Removes the folders in `dir` whose names begin with `prefix` and that no live TempFolder holds:
// what a killed process left behind. Anything it cannot remove is left as it is.
void remove_abandoned_temp_folders(const std::filesystem::path& dir, std::string_view prefix);

// A note of work under way that leaves something behind when the process is killed in the middle
// of it (a folder outside the vault, a vault no registry lists yet): written whole into `dir`
// before the work begins, held (locked) while the work runs and removed when this is dropped. The
// next start or unlock reads what killed work left with `left_in` and finishes or undoes it.
class WorkNote {
public:
    static VaultResult<WorkNote> write(const std::filesystem::path& dir, std::string_view kind, std::string_view text);
    WorkNote(WorkNote&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
        other.path_.clear();
    }
    WorkNote& operator=(WorkNote&&) = delete;
    WorkNote(const WorkNote&) = delete;
    WorkNote& operator=(const WorkNote&) = delete;
    ~WorkNote();

    struct Left {
        std::filesystem::path note;  // to remove once its work is finished or undone
        std::string text;
    };
    // The notes of `kind` in `dir` whose writer is gone, with their text. A note cut short while it
    // was written names no work that began; it is removed here.
    static std::vector<Left> left_in(const std::filesystem::path& dir, std::string_view kind);

private:
    WorkNote(std::filesystem::path path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

// The kind of note for TempFolder::create_beside: its text is the folder the temporary folder is
// made in. remove_noted_temp_folders removes, for each such note in `notes_dir` left by killed
// work, the abandoned temporary folders of the folder it names, then the note.
inline constexpr std::string_view temp_folder_note = "temp-folder";
void remove_noted_temp_folders(const std::filesystem::path& notes_dir);

// Flushes a folder's entries (the names made, renamed or removed in it) to the disk.
VaultResult<void> flush_folder(const std::filesystem::path& dir);

// Renames `from` over `to` (same file system) and flushes the folder that now holds it.
VaultResult<void> rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `dir` and its missing parents; every folder created here gets mode 0700 and is flushed
// into its parent before this returns, so that nothing can name it while a crash could lose it.
// Existing folders are left as they are. A path that exists but is not a folder fails.
VaultResult<void> create_private_dirs(const std::filesystem::path& dir);

// A file from outside, opened before anything is checked and checked on its descriptor: no
// symbolic link is followed ("INVALID_INPUT" "symbolic links are not followed"), a FIFO put in the
// file's place cannot stall the open, and anything but a regular file is "INVALID_INPUT" "not a
// regular file". Reads block as usual afterwards. `size` is what the system says the file holds
// now; a reader still reads to the end rather than trusting it.
struct OpenedFile {
    Fd fd;
    std::uint64_t size = 0;
};
VaultResult<OpenedFile> open_regular(const std::filesystem::path& path);

// Reads a whole file of at most `max_bytes`, opened first and checked on its descriptor: the final
// component must be a regular file and is never followed as a symlink ("INVALID_INPUT" otherwise).
// A file holding more than the cap is no error here but its own answer, std::nullopt, found
// without reading more than max_bytes + 1 bytes; each caller says what a file too large means to
// it. Other failures are converted as I/O errors.
VaultResult<std::optional<Bytes>> read_capped(const std::filesystem::path& path, std::uint64_t max_bytes);
// "INVALID_INPUT" "file is larger than the limit of {max_bytes} bytes".
VaultError larger_than(std::uint64_t max_bytes);

}  // namespace qf::files
