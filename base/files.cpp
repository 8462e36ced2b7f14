#include "base/files.hpp"

#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/uuid.hpp"

namespace qf::files {

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
}

int write_all(int fd, ByteView data) noexcept {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

namespace {

// The temporary folders made beside a file that is built in several steps.
constexpr std::string_view kBesidePrefix = ".qf-tmp-";

int fsync_dir(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
    return fd.close();
}

}  // namespace

// Flushes the file's data on a thread of its own each time it is asked to; requests made while a
// flush runs are served by one more flush after it. The thread is started at the first request.
struct WholeFileWriter::Flusher {
    explicit Flusher(int descriptor) noexcept : fd(descriptor) {}
    ~Flusher() { stop(); }

    void request() noexcept {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            requested = true;
        }
        if (!thread.joinable()) {
            try {
                thread = std::jthread([this] { run(); });
            } catch (const std::system_error&) {
                // No thread to be had: commit flushes everything, as without one.
                std::lock_guard lock(mutex);
                stopping = true;
                return;
            }
        }
        asked.notify_one();
    }
    // Waits for a flush under way; the requests still waiting are dropped (commit flushes it all).
    int stop() noexcept {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        asked.notify_one();
        if (thread.joinable()) thread.join();
        return error;
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            asked.wait(lock, [&] { return stopping || requested; });
            if (stopping) return;
            requested = false;
            lock.unlock();
            const int e = ::fdatasync(fd) == 0 ? 0 : errno;
            lock.lock();
            // The first failure is kept: a later flush of the same file may not report it again.
            if (e != 0 && error == 0) error = e;
        }
    }

    const int fd;
    std::mutex mutex;
    std::condition_variable asked;
    bool requested = false, stopping = false;
    int error = 0;  // the first failed flush's errno, read once the thread has stopped
    std::jthread thread;
};

WholeFileWriter::WholeFileWriter(std::filesystem::path path, std::filesystem::path temp, int fd) noexcept
    : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}

int WholeFileWriter::stop_flushing() noexcept {
    if (!flusher_) return 0;
    const int e = flusher_->stop();
    flusher_.reset();
    return e;
}

VaultResult<WholeFileWriter> WholeFileWriter::create(const std::filesystem::path& path, Flush flush) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::filesystem::path temp = dir / (temp_prefix(path) + uuid::new_v4_string());
    // Unnamed first: a crash while it is written leaves nothing on disk. It is linked under the
    // temporary name only when complete, through /proc (linkat of the descriptor itself needs a
    // privilege), so both must be there; otherwise the temporary file is named from the start.
    if (::access("/proc/self/fd", X_OK) == 0) {
        const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            WholeFileWriter writer(path, std::move(temp), fd);
            writer.pending_ = false;
            writer.unnamed_ = true;
            if (::fchmod(fd, 0600) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
                return tl::unexpected(writer.fail(errno).error());
            if (flush == Flush::AsWritten) writer.flusher_ = std::make_unique<Flusher>(fd);
            return writer;
        }
        // The file system may not offer unnamed files: any other failure shows again below.
    }
    // O_EXCL|O_NOFOLLOW: the temporary name is ours alone and never a planted link.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(errors::from_errno(errno));
    WholeFileWriter writer(path, std::move(temp), fd);
    // The open mode is narrowed by the umask only; set it exactly. The lock, held until the file
    // is in place, tells it from one whose writer was killed.
    if (::fchmod(fd, 0600) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return tl::unexpected(writer.fail(errno).error());
    if (flush == Flush::AsWritten) writer.flusher_ = std::make_unique<Flusher>(fd);
    return writer;
}

WholeFileWriter::WholeFileWriter(WholeFileWriter&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      written_(other.written_),
      written_back_(other.written_back_),
      flushed_(other.flushed_),
      flusher_(std::move(other.flusher_)),
      pending_(other.pending_),
      unnamed_(other.unnamed_) {
    other.fd_ = -1;
    other.pending_ = false;
}

WholeFileWriter::~WholeFileWriter() {
    stop_flushing();
    if (fd_ >= 0) ::close(fd_);
    if (pending_) ::unlink(temp_.c_str());
}

VaultResult<void> WholeFileWriter::fail(int error_number) {
    stop_flushing();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pending_) ::unlink(temp_.c_str());
    pending_ = false;
    return tl::unexpected(errors::from_errno(error_number));
}

VaultResult<void> WholeFileWriter::write(ByteView data) {
    if (fd_ < 0) return tl::unexpected(errors::from_errno(EBADF));
    if (int e = write_all(fd_, data); e != 0) return fail(e);
    written_ += data.size();
    // Large files: start writing back what is written so far, so that the fsync of commit() does
    // not wait for all of it at once. Only a hint; commit() reports any failure.
    constexpr std::uint64_t kWritebackStep = 2u << 20;
    if (written_ - written_back_ >= kWritebackStep) {
        (void)::sync_file_range(fd_, static_cast<off_t>(written_back_), static_cast<off_t>(written_ - written_back_),
                                SYNC_FILE_RANGE_WRITE);
        written_back_ = written_;
    }
    constexpr std::uint64_t kFlushStep = 8u << 20;
    if (flusher_ && written_ - flushed_ >= kFlushStep) {
        flusher_->request();
        flushed_ = written_;
    }
    return {};
}

VaultResult<void> WholeFileWriter::commit() {
    if (fd_ < 0) return tl::unexpected(errors::from_errno(EBADF));
    if (int e = stop_flushing(); e != 0) return fail(e);
    if (::fsync(fd_) != 0) return fail(errno);
    if (unnamed_) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW) != 0) return fail(errno);
        pending_ = true;
    }
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return fail(errno);
    pending_ = false;
    Fd fd(std::exchange(fd_, -1));
    if (int e = fd.close(); e != 0) return tl::unexpected(errors::from_errno(e));
    // The rename is durable only once the folder's entry is on disk.
    const std::filesystem::path dir = path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
    if (int e = fsync_dir(dir); e != 0) return tl::unexpected(errors::from_errno(e));
    return {};
}

VaultResult<void> write_whole(const std::filesystem::path& path, ByteView contents) {
    auto writer = WholeFileWriter::create(path);
    if (!writer) return tl::unexpected(writer.error());
    if (auto w = writer->write(contents); !w) return w;
    return writer->commit();
}

VaultResult<void> write_whole_text(const std::filesystem::path& path, std::string_view text) {
    return write_whole(path, as_bytes(text));
}

VaultResult<TempFolder> TempFolder::create_beside(const std::filesystem::path& target) {
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    return create_in(dir, kBesidePrefix);
}

VaultResult<TempFolder> TempFolder::create_in(const std::filesystem::path& dir, std::string_view prefix) {
    remove_abandoned_temp_folders(dir, prefix);
    std::filesystem::path path = dir / (std::string(prefix) + uuid::new_v4_string());
    if (::mkdir(path.c_str(), 0700) != 0) return tl::unexpected(errors::from_errno(errno));
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    TempFolder folder(std::move(path), fd);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return tl::unexpected(errors::from_errno(errno));
    // mkdir's mode is narrowed by the umask; this one is exactly owner-only.
    if (::fchmod(fd, 0700) != 0) return tl::unexpected(errors::from_errno(errno));
    return folder;
}

VaultResult<void> TempFolder::rename_to(const std::filesystem::path& to) {
    if (auto flushed = flush_folder(path_); !flushed) return flushed;
    if (auto moved = rename_into_place(path_, to); !moved) return moved;
    path_.clear();
    return {};
}

TempFolder::~TempFolder() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void remove_abandoned_temp_folders(const std::filesystem::path& dir, std::string_view prefix) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
        // The lock is the owner's for as long as it lives; one that can be taken has no owner.
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) std::filesystem::remove_all(entry.path(), ec);
        ::close(fd);
    }
}

std::string WholeFileWriter::temp_prefix(const std::filesystem::path& path) {
    return "." + path.filename().string() + ".tmp-";
}

void WholeFileWriter::remove_abandoned(const std::filesystem::path& path) {
    remove_abandoned_temp_files(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."),
                                temp_prefix(path));
}

void remove_if_abandoned_at(int dir, const std::string& name) {
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return;
    struct stat locked{}, named{};
    if (::fstat(fd.get(), &locked) != 0 || !S_ISREG(locked.st_mode)) return;
    // A lock that can be taken has no writer; the name must still be the file that was locked.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && locked.st_ino == named.st_ino &&
        locked.st_dev == named.st_dev)
        ::unlinkat(dir, name.c_str(), 0);
}

void remove_abandoned_temp_files(const std::filesystem::path& dir, std::string_view prefix) {
    Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) remove_if_abandoned_at(folder.get(), name);
    }
}

namespace {

// ".qf-work-<kind>-<uuid>": the name of a note. Its text ends with a newline, so a note cut short
// while it was written is told from a whole one.
std::string note_prefix(std::string_view kind) { return ".qf-work-" + std::string(kind) + "-"; }

}  // namespace

VaultResult<WorkNote> WorkNote::write(const std::filesystem::path& dir, std::string_view kind, std::string_view text) {
    if (auto made = create_private_dirs(dir); !made) return tl::unexpected(made.error());
    std::filesystem::path path = dir / (note_prefix(kind) + uuid::new_v4_string());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(errors::from_errno(errno));
    WorkNote note(std::move(path), fd);
    const std::string whole = std::string(text) + "\n";
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fchmod(fd, 0600) != 0) return tl::unexpected(errors::from_errno(errno));
    if (int e = write_all(fd, as_bytes(whole)); e != 0) return tl::unexpected(errors::from_errno(e));
    // On the disk, name included, before the work it names can leave anything there.
    if (::fsync(fd) != 0) return tl::unexpected(errors::from_errno(errno));
    if (int e = fsync_dir(dir); e != 0) return tl::unexpected(errors::from_errno(e));
    return note;
}

WorkNote::~WorkNote() {
    // Not flushed: a note that comes back after a crash only has its finished work looked at again.
    if (!path_.empty()) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
}

std::vector<WorkNote::Left> WorkNote::left_in(const std::filesystem::path& dir, std::string_view kind) {
    std::vector<Left> out;
    const std::string prefix = note_prefix(kind);
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return out;
    constexpr std::size_t kMaxNote = 8192;  // a path or two
    for (const auto& entry : it) {
        if (!entry.path().filename().string().starts_with(prefix)) continue;
        Fd fd(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st{};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Its writer holds the lock for as long as the work runs.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        std::string text(kMaxNote, '\0');
        const ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (text.empty() || text.back() != '\n' || text.size() == kMaxNote) {
            ::unlink(entry.path().c_str());
            continue;
        }
        text.pop_back();
        out.push_back({entry.path(), std::move(text)});
    }
    return out;
}

void remove_noted_temp_folders(const std::filesystem::path& notes_dir) {
    for (const auto& left : WorkNote::left_in(notes_dir, temp_folder_note)) {
        remove_abandoned_temp_folders(left.text, kBesidePrefix);
        ::unlink(left.note.c_str());
    }
}

VaultResult<void> flush_folder(const std::filesystem::path& dir) {
    if (int e = fsync_dir(dir); e != 0) return tl::unexpected(errors::from_errno(e));
    return {};
}

VaultResult<void> rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return tl::unexpected(errors::from_errno(errno));
    const std::filesystem::path dir = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
    if (int e = fsync_dir(dir); e != 0) return tl::unexpected(errors::from_errno(e));
    return {};
}

VaultResult<void> create_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    std::filesystem::path current;
    for (const auto& part : dir.lexically_normal()) {
        current /= part;
        if (part.empty() || part == current.root_path()) continue;
        if (::mkdir(current.c_str(), 0700) == 0) {
            // mkdir's mode is narrowed by the umask; the folders we make are exactly owner-only.
            if (::chmod(current.c_str(), 0700) != 0) return tl::unexpected(errors::from_errno(errno));
            const std::filesystem::path parent = current.has_parent_path() ? current.parent_path() : ".";
            if (int e = fsync_dir(parent); e != 0) return tl::unexpected(errors::from_errno(e));
            continue;
        }
        const int e = errno;
        struct stat st{};
        if (e == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return tl::unexpected(errors::from_errno(e == EEXIST ? ENOTDIR : e));
    }
    return {};
}

VaultError larger_than(std::uint64_t max_bytes) {
    return VaultError::invalid_input("file is larger than the limit of " + std::to_string(max_bytes) + " bytes");
}

VaultResult<OpenedFile> open_regular(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO from stalling the open; it is refused below as not a regular file.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ELOOP) return tl::unexpected(VaultError::invalid_input("symbolic links are not followed"));
        return tl::unexpected(errors::from_errno(errno));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(errors::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return tl::unexpected(VaultError::invalid_input("not a regular file"));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return tl::unexpected(errors::from_errno(errno));
    return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

VaultResult<std::optional<Bytes>> read_capped(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto file = open_regular(path);
    if (!file) return tl::unexpected(file.error());
    if (file->size > max_bytes) return std::optional<Bytes>{};
    const Fd& fd = file->fd;

    Bytes out;
    out.reserve(static_cast<std::size_t>(file->size));
    std::array<std::uint8_t, 65536> chunk{};
    // Read to the end rather than trusting the size: the file may grow while it is read.
    for (;;) {
        const std::uint64_t room = max_bytes + 1 - out.size();
        const ssize_t n = ::read(fd.get(), chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), room)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(errors::from_errno(errno));
        }
        if (n == 0) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
        if (out.size() > max_bytes) return std::optional<Bytes>{};
    }
    return std::optional<Bytes>(std::move(out));
}

}  // namespace qf::files
