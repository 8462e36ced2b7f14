#include "src/sync/adapter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <set>
#include <span>
#include <utility>

#include "base/files.hpp"
#include "base/uuid.hpp"

namespace qf::sync {

namespace {

constexpr std::size_t kMaxComponentBytes = 128;
constexpr std::string_view kObjectsDir = "objects";
constexpr std::string_view kRevokedDir = "revoked";
constexpr std::string_view kHintsDir = "hints";

VaultError unavailable(std::string detail) { return VaultError(ErrorCode::SyncUnavailable, std::move(detail)); }
VaultError object_missing() { return unavailable("object missing"); }
VaultError not_regular() { return unavailable("object is not a regular file"); }
// A link, file or device planted where the tree has a folder: never followed, never written through.
VaultError unsafe_entry() { return unavailable("unexpected entry in the sync folder"); }

// A descriptor closed when dropped; movable, so a walk down the tree can hand each folder on.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Hands the descriptor over to a new owner.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Returns 0 or the errno of close (which can report a delayed write error).
    int close() noexcept { return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

private:
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

struct DirStream {
    DIR* d = nullptr;
    ~DirStream() {
        if (d) ::closedir(d);
    }
};

int open_dir_at(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the folder `name` below `parent` without following a link. With `create` a missing folder
// is made (owner-only). Absent (and not created): an invalid Fd with errno ENOENT.
VaultResult<Fd> step_into(int parent, std::string_view name, bool create) {
    const std::string n(name);
    bool made = false;
    if (create) {
        if (::mkdirat(parent, n.c_str(), 0700) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            return tl::unexpected(errors::from_errno(errno));
        }
    }
    Fd fd(open_dir_at(parent, n.c_str()));
    if (!fd.valid()) {
        const int e = errno;
        if (e == ENOENT) {
            if (create) return tl::unexpected(errors::from_errno(e));
            return fd;
        }
        if (e == ELOOP || e == ENOTDIR) return tl::unexpected(unsafe_entry());
        return tl::unexpected(errors::from_errno(e));
    }
    // mkdirat's mode is narrowed by the umask; what we make is exactly owner-only.
    if (made && ::fchmod(fd.get(), 0700) != 0) return tl::unexpected(errors::from_errno(errno));
    return fd;
}

// The folder {root}/{parts...}, created when asked. An absent folder (not created) is an invalid Fd.
VaultResult<Fd> open_folder(const std::filesystem::path& root, std::span<const std::string_view> parts, bool create) {
    if (create) {
        // The root is the user's own choice, so a link there is theirs to make; below it, no link
        // is followed.
        if (auto r = files::create_private_dirs(root); !r) return tl::unexpected(r.error());
    }
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        if (errno == ENOENT && !create) return Fd(-1);
        if (errno == ENOTDIR) return tl::unexpected(unavailable("sync folder is not a folder"));
        return tl::unexpected(errors::from_errno(errno));
    }
    for (std::string_view part : parts) {
        auto next = step_into(dir.get(), part, create);
        if (!next) return tl::unexpected(next.error());
        if (!next->valid()) return Fd(-1);
        dir = std::move(*next);
    }
    return dir;
}

// The folder {root}/{vault}/objects[/{object_id}].
VaultResult<Fd> open_tree(const std::filesystem::path& root, std::string_view vault,
                          std::optional<std::string_view> object_id, bool create) {
    const std::array<std::string_view, 3> parts{vault, kObjectsDir, object_id.value_or("")};
    return open_folder(root, std::span(parts.data(), object_id ? 3 : 2), create);
}

int write_all(int fd, ByteView data) {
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

// Puts `temp` in place as `name` only when no entry of that name exists. link(2) first; where the
// file system has no hard links, a rename that refuses to replace. A file system that offers
// neither is refused rather than written with a replacing rename. On a local file system known to
// honour it (`local`), the rename that refuses to replace comes first: one change of the folder
// rather than two. Elsewhere it comes last, as a FUSE file system may pass the rename on without
// the refusal.
enum class Publish { Done, Exists };
VaultResult<Publish> publish_no_replace(int dir, const char* temp, const char* name, bool local = false) {
    if (local) {
        if (::renameat2(dir, temp, dir, name, RENAME_NOREPLACE) == 0) return Publish::Done;
        if (errno == EEXIST) return Publish::Exists;
    }
    if (::linkat(dir, temp, dir, name, 0) == 0) {
        ::unlinkat(dir, temp, 0);
        return Publish::Done;
    }
    int e = errno;
    if (e == EEXIST) return Publish::Exists;
    if (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == EMLINK || e == ENOSYS) {
        if (::renameat2(dir, temp, dir, name, RENAME_NOREPLACE) == 0) return Publish::Done;
        e = errno;
        if (e == EEXIST) return Publish::Exists;
        if (e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP)
            return tl::unexpected(unavailable("the sync folder cannot publish an object without replacing one"));
    }
    return tl::unexpected(errors::from_errno(e));
}

bool is_component_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

namespace adapter {

VaultResult<void> check_path_component(std::string_view text) {
    bool ok = !text.empty() && text.size() <= kMaxComponentBytes;
    for (unsigned char c : text) ok = ok && is_component_char(c);
    if (!ok) return tl::unexpected(unavailable("unsafe path component"));
    return {};
}

std::string object_file_name(std::int64_t seq) { return std::to_string(seq) + ".json"; }

std::optional<std::int64_t> parse_object_file_name(std::string_view name) {
    constexpr std::string_view suffix = ".json";
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
    std::string_view digits = name.substr(0, name.size() - suffix.size());
    const bool negative = digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    // Exactly the form object_file_name writes: no sign but "-", no leading zero, no "-0".
    if (digits[0] == '0' && (digits.size() > 1 || negative)) return std::nullopt;
    // Accumulated as a negative number so that the most negative value fits.
    std::int64_t value = 0;
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        if (value < (min + d) / 10) return std::nullopt;
        value = value * 10 - d;
    }
    if (!negative) {
        if (value == min) return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<std::int64_t> parse_copy_file_name(std::string_view name) {
    constexpr std::string_view suffix = ".json";
    if (name.size() > 255 || !name.ends_with(suffix) || parse_object_file_name(name)) return std::nullopt;
    const std::size_t end = name.find_first_of(". ");
    if (end == std::string_view::npos || end + suffix.size() >= name.size()) return std::nullopt;
    return parse_object_file_name(std::string(name.substr(0, end)) + std::string(suffix));
}

}  // namespace adapter

VaultResult<Bytes> SyncAdapter::get_copy(std::string_view, const ObjectCopy&) {
    return tl::unexpected(VaultError(ErrorCode::SyncUnavailable, "object missing"));
}

VaultResult<void> SyncAdapter::remove_copy(std::string_view, const ObjectCopy&) { return {}; }

VaultResult<std::vector<PutOutcome>> SyncAdapter::put_objects(std::string_view vault,
                                                              std::span<const ObjectToPut> objects,
                                                              const HintToPut* hint) {
    std::vector<PutOutcome> out;
    out.reserve(objects.size() + 1);
    std::optional<PutOutcome> hinted;
    if (hint) {
        // A hint that cannot be written is only a hint left out: the objects still go.
        auto put = put_hint(vault, hint->device_id, hint->seq, hint->bytes, hint->kept_hints);
        hinted = put ? *put : PutOutcome::AlreadyExists;
    }
    for (const ObjectToPut& object : objects) {
        auto put = put_object(vault, object.object_id, object.seq, object.bytes);
        if (!put) return tl::unexpected(put.error());
        out.push_back(*put);
    }
    if (hinted) out.push_back(*hinted);
    return out;
}

VaultResult<PutOutcome> SyncAdapter::put_notice(std::string_view, std::string_view, std::string_view, ByteView) {
    return PutOutcome::Published;
}

VaultResult<std::vector<Bytes>> SyncAdapter::list_notices(std::string_view, std::string_view, std::uint64_t,
                                                          std::size_t) {
    return std::vector<Bytes>{};
}

VaultResult<Listing> SyncAdapter::list_object_folders(std::string_view vault, std::span<const std::string> object_ids) {
    auto all = list_objects(vault);
    if (!all) return all;
    const std::set<std::string_view> wanted(object_ids.begin(), object_ids.end());
    Listing out;
    for (ObjectHead& head : all->heads)
        if (wanted.contains(head.object_id)) out.heads.push_back(std::move(head));
    for (std::string& folder : all->unreadable)
        if (wanted.contains(folder)) out.unreadable.push_back(std::move(folder));
    for (ObjectCopy& copy : all->copies)
        if (wanted.contains(copy.object_id)) out.copies.push_back(std::move(copy));
    return out;
}

VaultResult<HintFolders> SyncAdapter::list_hints(std::string_view, std::string_view, std::span<const std::string>) {
    return HintFolders{};
}

VaultResult<Bytes> SyncAdapter::get_hint(std::string_view, std::string_view, std::int64_t, std::uint64_t) {
    return tl::unexpected(VaultError(ErrorCode::SyncUnavailable, "object missing"));
}

VaultResult<PutOutcome> SyncAdapter::put_hint(std::string_view, std::string_view, std::int64_t, ByteView,
                                              std::int64_t) {
    return PutOutcome::Published;
}

VaultResult<Bytes> SyncAdapter::get_object_within(std::string_view vault, std::string_view object_id,
                                                  std::int64_t seq, std::uint64_t max_bytes) {
    auto bytes = get_object(vault, object_id, seq);
    if (bytes && bytes->size() > max_bytes) return tl::unexpected(unavailable("object too large"));
    return bytes;
}

VaultResult<std::uint64_t> SyncAdapter::object_size(std::string_view, std::string_view, std::int64_t) {
    return kMaxObjectBytes;
}

VaultResult<Bytes> LocalFolderAdapter::get_object(std::string_view vault, std::string_view object_id,
                                                  std::int64_t seq) {
    return read_in_object_folder(vault, object_id, adapter::object_file_name(seq));
}

VaultResult<Bytes> LocalFolderAdapter::get_object_within(std::string_view vault, std::string_view object_id,
                                                         std::int64_t seq, std::uint64_t max_bytes) {
    return read_in_object_folder(vault, object_id, adapter::object_file_name(seq),
                                 std::min<std::uint64_t>(max_bytes, kMaxObjectBytes));
}

namespace {

// The folder of an existing object, its names checked first.
VaultResult<Fd> object_folder(const std::filesystem::path& root, std::string_view vault, std::string_view object_id) {
    if (auto r = adapter::check_path_component(vault); !r) return tl::unexpected(r.error());
    if (auto r = adapter::check_path_component(object_id); !r) return tl::unexpected(r.error());
    auto dir = open_tree(root, vault, object_id, false);
    if (!dir) return tl::unexpected(dir.error());
    if (!dir->valid()) return tl::unexpected(object_missing());
    return dir;
}

}  // namespace

VaultResult<std::uint64_t> LocalFolderAdapter::object_size(std::string_view vault, std::string_view object_id,
                                                           std::int64_t seq) {
    auto dir = object_folder(root_, vault, object_id);
    if (!dir) return tl::unexpected(dir.error());
    struct stat st{};
    if (::fstatat(dir->get(), adapter::object_file_name(seq).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return tl::unexpected(object_missing());
        return tl::unexpected(errors::from_errno(errno));
    }
    if (!S_ISREG(st.st_mode)) return tl::unexpected(not_regular());
    return static_cast<std::uint64_t>(st.st_size);
}

VaultResult<Bytes> LocalFolderAdapter::get_copy(std::string_view vault, const ObjectCopy& copy) {
    if (adapter::parse_copy_file_name(copy.name) != copy.seq) return tl::unexpected(object_missing());
    return read_in_object_folder(vault, copy.object_id, copy.name);
}

VaultResult<void> LocalFolderAdapter::remove_copy(std::string_view vault, const ObjectCopy& copy) {
    if (adapter::parse_copy_file_name(copy.name) != copy.seq) return tl::unexpected(object_missing());
    if (auto r = adapter::check_path_component(vault); !r) return tl::unexpected(r.error());
    if (auto r = adapter::check_path_component(copy.object_id); !r) return tl::unexpected(r.error());
    auto dir = open_tree(root_, vault, copy.object_id, false);
    if (!dir) return tl::unexpected(dir.error());
    if (!dir->valid()) return {};
    if (::unlinkat(dir->get(), copy.name.c_str(), 0) != 0 && errno != ENOENT)
        return tl::unexpected(errors::from_errno(errno));
    return {};
}

namespace {

// The regular file `name` of the folder, read whole up to `cap` bytes.
VaultResult<Bytes> read_regular_at(int dir, const std::string& name, std::uint64_t cap) {
    // O_NONBLOCK: a planted FIFO must not hang the open; it is refused below.
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return tl::unexpected(object_missing());
        if (errno == ELOOP) return tl::unexpected(not_regular());
        return tl::unexpected(errors::from_errno(errno));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(errors::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return tl::unexpected(not_regular());
    if (static_cast<std::uint64_t>(st.st_size) > cap) return tl::unexpected(unavailable("object too large"));

    Bytes out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    std::array<std::uint8_t, 65536> chunk{};
    // Read to the end rather than trusting the size: another device's tool may still be writing.
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(errors::from_errno(errno));
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::uint64_t>(n) > cap) return tl::unexpected(unavailable("object too large"));
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
    return out;
}

// Exactly the name publish_at gives its temporary file: "." + a lower-case hyphenated UUID + ".tmp".
bool is_temp_file_name(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    if (name.size() != 1 + 36 + suffix.size() || !name.starts_with('.') || !name.ends_with(suffix))
        return false;
    const std::string_view id = name.substr(1, 36);
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool ok = (i == 8 || i == 13 || i == 18 || i == 23)
                            ? c == '-'
                            : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!ok) return false;
    }
    return true;
}

// What a listing does with the temporary files of writers (is_temp_file_name): hands them to its
// visitor like any other entry, or keeps them from it and, once the folder is read to the end (or
// as far as the visitor wanted), removes those that their writers abandoned.
enum class Temps { Visit, Sweep };

// Reads the folder, calling visit(folder descriptor, entry) for each entry while visit answers
// true. The folder's descriptor is taken over. A folder that cannot be read on ends the listing
// with its error, and nothing is removed.
template <class Visit>
VaultResult<void> list_entries(Fd dir, Temps temps, const Visit& visit) {
    DirStream ds{::fdopendir(dir.get())};
    if (!ds.d) return tl::unexpected(errors::from_errno(errno));
    dir.release();
    std::vector<std::string> abandoned;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(ds.d);
        if (!entry) {
            if (errno != 0) return tl::unexpected(errors::from_errno(errno));
            break;
        }
        if (temps == Temps::Sweep && is_temp_file_name(entry->d_name)) {
            abandoned.emplace_back(entry->d_name);
            continue;
        }
        auto more = visit(::dirfd(ds.d), *entry);
        if (!more) return tl::unexpected(more.error());
        if (!*more) break;
    }
    for (const std::string& temp : abandoned) files::remove_if_abandoned_at(::dirfd(ds.d), temp);
    return {};
}

// Removes the temporary files that writers killed while publishing left in the folder.
VaultResult<void> sweep_abandoned(int dir) {
    Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) return tl::unexpected(errors::from_errno(errno));
    return list_entries(std::move(listing), Temps::Sweep,
                        [](int, const dirent&) -> VaultResult<bool> { return true; });
}

// An object's bytes written whole to a temporary file of the folder, not yet in place and not yet
// flushed. The writer holds the file's lock until it is placed or dropped; dropped unplaced, the
// file goes.
class Staged {
public:
    Staged(int dir, std::string temp, Fd lock) : dir_(dir), temp_(std::move(temp)), lock_(std::move(lock)) {}
    Staged(Staged&& other) noexcept
        : dir_(other.dir_), temp_(std::move(other.temp_)), lock_(std::move(other.lock_)),
          armed_(std::exchange(other.armed_, false)) {}
    Staged& operator=(Staged&&) = delete;
    ~Staged() {
        if (armed_) ::unlinkat(dir_, temp_.c_str(), 0);
    }
    int dir() const noexcept { return dir_; }
    int file() const noexcept { return lock_.get(); }

    // Puts the file in place as `name` unless an entry of that name exists (`local`: see
    // publish_no_replace).
    VaultResult<PutOutcome> place(const std::string& name, bool local = false) {
        auto published = publish_no_replace(dir_, temp_.c_str(), name.c_str(), local);
        if (!published) return tl::unexpected(published.error());
        if (*published == Publish::Exists) return PutOutcome::AlreadyExists;
        armed_ = false;
        return PutOutcome::Published;
    }

private:
    int dir_;
    std::string temp_;
    Fd lock_;
    bool armed_ = true;
};

VaultResult<Staged> stage_at(int dir, ByteView bytes) {
    // A name nobody can guess or plant beforehand; the leading dot and the suffix keep it out of
    // every listing.
    std::string temp;
    Fd fd, lock;
    struct stat st{};
    // A listing removes the temporary files it can lock, so the writer holds the lock until its
    // file is in place (on a duplicate, so that closing the file still reports a delayed write
    // error). A listing that took the file between its creation and the lock has unlinked it: the
    // write starts again under a new name.
    for (int attempt = 0; attempt < 3 && !lock.valid(); ++attempt) {
        temp = "." + uuid::new_v4_string() + ".tmp";
        fd = Fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) return tl::unexpected(errors::from_errno(errno));
        // Where the file system has no locks, no listing can take one either and nothing is removed.
        while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        if (::fstat(fd.get(), &st) != 0) return tl::unexpected(errors::from_errno(errno));
        if (st.st_nlink == 0) continue;
        lock = Fd(::dup(fd.get()));
        if (!lock.valid()) {
            const int e = errno;
            ::unlinkat(dir, temp.c_str(), 0);
            return tl::unexpected(errors::from_errno(e));
        }
    }
    if (!lock.valid())
        return tl::unexpected(unavailable("temporary files in the sync folder keep disappearing"));
    Staged staged(dir, std::move(temp), std::move(lock));
    // The umask may have narrowed the mode asked for; what is written is exactly owner-only.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
        return tl::unexpected(errors::from_errno(errno));
    if (int e = write_all(fd.get(), bytes); e != 0) return tl::unexpected(errors::from_errno(e));
    if (int e = fd.close(); e != 0) return tl::unexpected(errors::from_errno(e));
    return staged;
}

VaultResult<void> flush(int fd, bool whole_file_system) {
    const int rc = whole_file_system ? ::syncfs(fd) : ::fsync(fd);
    // A folder that cannot be flushed on its own (EINVAL) is flushed with its files.
    if (rc != 0 && errno != EINVAL) return tl::unexpected(errors::from_errno(errno));
    return {};
}

// Whether one flush of the whole file system puts every file written on it on its disk: true only
// for the local file systems known to do so. A network share (SMB, NFS) or a FUSE file system (many
// cloud drives) may write dirty pages back without the flush that fsync asks of the server or the
// drive, so there each file and folder is flushed on its own.
bool flushed_whole_by_syncfs(int fd) {
    constexpr long kExt4 = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E, kF2fs = 0xF2F52010,
                   kTmpfs = 0x01021994;
    struct statfs fs{};
    if (::fstatfs(fd, &fs) != 0) return false;
    const long type = static_cast<long>(fs.f_type);
    return type == kExt4 || type == kXfs || type == kBtrfs || type == kF2fs || type == kTmpfs;
}

// Publishes the bytes whole as `name` in the folder, never replacing an existing entry.
VaultResult<PutOutcome> publish_at(int dir, const std::string& name, ByteView bytes) {
    auto staged = stage_at(dir, bytes);
    if (!staged) return tl::unexpected(staged.error());
    if (::fsync(staged->file()) != 0) return tl::unexpected(errors::from_errno(errno));
    auto placed = staged->place(name);
    if (!placed || *placed != PutOutcome::Published) return placed;
    // The new entry is durable only once the folder is on disk.
    if (auto r = flush(dir, false); !r) return tl::unexpected(r.error());
    return PutOutcome::Published;
}

// Removes the hint `kept` numbers older than the one just published: a reader that far behind
// lists the whole folder anyway.
VaultResult<void> remove_superseded_hint(int dir, std::int64_t published, std::int64_t kept) {
    if (kept < 1 || published <= kept) return {};
    const std::string old = adapter::object_file_name(published - kept);
    if (::unlinkat(dir, old.c_str(), 0) != 0 && errno != ENOENT) return tl::unexpected(errors::from_errno(errno));
    return {};
}

}  // namespace

VaultResult<Bytes> LocalFolderAdapter::read_in_object_folder(std::string_view vault, std::string_view object_id,
                                                             const std::string& name, std::uint64_t max_bytes) {
    auto dir = object_folder(root_, vault, object_id);
    if (!dir) return tl::unexpected(dir.error());
    return read_regular_at(dir->get(), name, max_bytes);
}

VaultResult<PutOutcome> LocalFolderAdapter::put_object(std::string_view vault, std::string_view object_id,
                                                       std::int64_t seq, ByteView bytes) {
    if (auto r = adapter::check_path_component(vault); !r) return tl::unexpected(r.error());
    if (auto r = adapter::check_path_component(object_id); !r) return tl::unexpected(r.error());
    auto dir = open_tree(root_, vault, object_id, true);
    if (!dir) return tl::unexpected(dir.error());
    return publish_at(dir->get(), adapter::object_file_name(seq), bytes);
}

VaultResult<std::vector<PutOutcome>> LocalFolderAdapter::put_objects(std::string_view vault,
                                                                      std::span<const ObjectToPut> objects,
                                                                      const HintToPut* hint) {
    std::vector<PutOutcome> out;
    if (objects.empty() && !hint) return out;
    if (auto r = adapter::check_path_component(vault); !r) return tl::unexpected(r.error());
    if (hint)
        if (auto r = adapter::check_path_component(hint->device_id); !r) return tl::unexpected(r.error());
    auto tree = open_tree(root_, vault, std::nullopt, true);
    if (!tree) return tl::unexpected(tree.error());
    // Every file written first, then one flush of the file system for all of them, then each put
    // in place, then one flush for the new entries: no entry ever names a file whose bytes may
    // not be on disk, as one flush per file would ensure, at two flushes per batch.
    std::vector<Fd> dirs;
    dirs.reserve(objects.size() + 1);
    std::vector<Staged> staged;
    staged.reserve(objects.size() + 1);
    for (const ObjectToPut& object : objects) {
        if (auto r = adapter::check_path_component(object.object_id); !r) return tl::unexpected(r.error());
        auto dir = step_into(tree->get(), object.object_id, true);
        if (!dir) return tl::unexpected(dir.error());
        dirs.push_back(std::move(*dir));
        auto file = stage_at(dirs.back().get(), object.bytes);
        if (!file) return tl::unexpected(file.error());
        staged.push_back(std::move(*file));
    }
    // The hint is written and flushed with the objects, and put in place before them. One that
    // cannot be written (its folder planted as a file, say) is left out: the objects still go.
    bool hint_staged = false;
    if (hint) {
        const std::array<std::string_view, 3> parts{vault, kHintsDir, hint->device_id};
        if (auto dir = open_folder(root_, parts, true)) {
            if (auto file = stage_at(dir->get(), hint->bytes)) {
                dirs.push_back(std::move(*dir));
                staged.push_back(std::move(*file));
                hint_staged = true;
            }
        }
    }
    // Elsewhere than on a known local file system, each file and folder is flushed on its own, as
    // a single put does.
    const bool one_by_one = !flushed_whole_by_syncfs(tree->get());
    if (one_by_one) {
        for (const Staged& file : staged)
            if (::fsync(file.file()) != 0) return tl::unexpected(errors::from_errno(errno));
    } else if (auto r = flush(tree->get(), true); !r) {
        return tl::unexpected(r.error());
    }
    std::optional<PutOutcome> hinted;
    if (hint && !hint_staged) hinted = PutOutcome::AlreadyExists;
    if (hint_staged) {
        auto placed = staged.back().place(adapter::object_file_name(hint->seq), !one_by_one);
        hinted = placed ? *placed : PutOutcome::AlreadyExists;
        if (*hinted == PutOutcome::Published) {
            if (one_by_one)
                if (auto r = flush(dirs.back().get(), false); !r) return tl::unexpected(r.error());
            (void)remove_superseded_hint(dirs.back().get(), hint->seq, hint->kept_hints);
        }
    }
    out.reserve(objects.size() + 1);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        auto placed = staged[i].place(adapter::object_file_name(objects[i].seq), !one_by_one);
        if (!placed) return tl::unexpected(placed.error());
        out.push_back(*placed);
        if (one_by_one && *placed == PutOutcome::Published) {
            if (auto r = flush(dirs[i].get(), false); !r) return tl::unexpected(r.error());
        }
    }
    if (!one_by_one) {
        if (auto r = flush(tree->get(), true); !r) return tl::unexpected(r.error());
    }
    if (hinted) out.push_back(*hinted);
    return out;
}

VaultResult<PutOutcome> LocalFolderAdapter::put_notice(std::string_view vault, std::string_view device_id,
                                                       std::string_view signer_id, ByteView bytes) {
    for (std::string_view part : {vault, device_id, signer_id})
        if (auto r = adapter::check_path_component(part); !r) return tl::unexpected(r.error());
    const std::array<std::string_view, 3> parts{vault, kRevokedDir, device_id};
    auto dir = open_folder(root_, parts, true);
    if (!dir) return tl::unexpected(dir.error());
    // A notice is published again on every run of the revoking device, which so clears what its
    // own killed writes left here: the revoked device may never run again.
    if (auto swept = sweep_abandoned(dir->get()); !swept) return tl::unexpected(swept.error());
    return publish_at(dir->get(), std::string(signer_id) + ".json", bytes);
}

VaultResult<std::vector<Bytes>> LocalFolderAdapter::list_notices(std::string_view vault, std::string_view device_id,
                                                                 std::uint64_t max_bytes, std::size_t max_count) {
    for (std::string_view part : {vault, device_id})
        if (auto r = adapter::check_path_component(part); !r) return tl::unexpected(r.error());
    const std::array<std::string_view, 3> parts{vault, kRevokedDir, device_id};
    std::vector<Bytes> out;
    auto dir = open_folder(root_, parts, false);
    if (!dir) return tl::unexpected(dir.error());
    if (!dir->valid() || max_count == 0) return out;
    Fd listing(::dup(dir->get()));
    if (!listing.valid()) return tl::unexpected(errors::from_errno(errno));
    auto listed = list_entries(std::move(listing), Temps::Sweep, [&](int, const dirent& entry) -> VaultResult<bool> {
        const std::string_view name(entry.d_name);
        if (!name.ends_with(".json") || !adapter::check_path_component(name.substr(0, name.size() - 5))) return true;
        // A notice that cannot be read is no notice; the others still count.
        if (auto bytes = read_regular_at(dir->get(), std::string(name), max_bytes)) out.push_back(std::move(*bytes));
        return out.size() < max_count;
    });
    if (!listed) return tl::unexpected(listed.error());
    return out;
}

namespace {

// Whether the entry is a regular file, without following a link.
VaultResult<bool> entry_is(int dir, const dirent& entry, mode_t type) {
    if (entry.d_type != DT_UNKNOWN) {
        return (type == S_IFREG && entry.d_type == DT_REG) || (type == S_IFDIR && entry.d_type == DT_DIR);
    }
    struct stat st{};
    if (::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;  // gone since the listing
        return tl::unexpected(errors::from_errno(errno));
    }
    return (st.st_mode & S_IFMT) == type;
}

bool in_range(std::int64_t seq) { return seq >= 1 && seq <= kMaxRevision; }

// The sequence numbers (1 to kMaxRevision) of the object files of one object folder, newest first.
// Only regular files count: a link or FIFO with an object's name is never one. The copies a tool
// left beside the objects are added to `copies`; abandoned temporary files are removed.
VaultResult<std::vector<std::int64_t>> numbers_in(int objects, const char* name, std::vector<ObjectCopy>& copies) {
    Fd fd(open_dir_at(objects, name));
    if (!fd.valid()) return tl::unexpected(errors::from_errno(errno));
    std::vector<std::int64_t> numbers;
    auto listed = list_entries(std::move(fd), Temps::Sweep, [&](int dir, const dirent& entry) -> VaultResult<bool> {
        auto seq = adapter::parse_object_file_name(entry.d_name);
        if (!seq) {
            if (auto copy = adapter::parse_copy_file_name(entry.d_name); copy && in_range(*copy)) {
                auto regular = entry_is(dir, entry, S_IFREG);
                if (!regular) return tl::unexpected(regular.error());
                if (*regular) copies.push_back({name, *copy, entry.d_name});
            }
            return true;
        }
        if (!in_range(*seq)) return true;
        auto regular = entry_is(dir, entry, S_IFREG);
        if (!regular) return tl::unexpected(regular.error());
        if (*regular) numbers.push_back(*seq);
        return true;
    });
    if (!listed) return tl::unexpected(listed.error());
    std::sort(numbers.begin(), numbers.end(), std::greater<>());
    return numbers;
}

// Adds the object folder `name` of the objects folder to the listing. One object folder that cannot
// be read does not end the listing of the others.
void list_folder(int objects, std::string_view name, Listing& out) {
    std::vector<ObjectCopy> copies;
    auto numbers = numbers_in(objects, std::string(name).c_str(), copies);
    if (!numbers) {
        out.unreadable.emplace_back(name);
        return;
    }
    if (!numbers->empty()) out.heads.push_back({std::string(name), numbers->front(), std::move(*numbers)});
    out.copies.insert(out.copies.end(), copies.begin(), copies.end());
}

}  // namespace

VaultResult<Listing> LocalFolderAdapter::list_objects(std::string_view vault) {
    if (auto r = adapter::check_path_component(vault); !r) return tl::unexpected(r.error());
    Listing out;
    auto objects = open_tree(root_, vault, std::nullopt, false);
    if (!objects) return tl::unexpected(objects.error());
    if (!objects->valid()) return out;
    // Every entry that is itself a folder, never through a link. Names that are not ours (".", "..",
    // a tool's ".stfolder", anything non-ASCII) are skipped.
    const auto visit = [&](int dir, const dirent& entry) -> VaultResult<bool> {
        const std::string_view name(entry.d_name);
        if (!adapter::check_path_component(name)) return true;
        auto folder = entry_is(dir, entry, S_IFDIR);
        if (!folder) return tl::unexpected(folder.error());
        if (*folder) list_folder(dir, name, out);
        return true;
    };
    auto listed = list_entries(std::move(*objects), Temps::Visit, visit);
    if (!listed) return tl::unexpected(listed.error());
    return out;
}

VaultResult<Listing> LocalFolderAdapter::list_object_folders(std::string_view vault,
                                                             std::span<const std::string> object_ids) {
    if (auto r = adapter::check_path_component(vault); !r) return tl::unexpected(r.error());
    Listing out;
    auto objects = open_tree(root_, vault, std::nullopt, false);
    if (!objects) return tl::unexpected(objects.error());
    if (!objects->valid()) return out;
    for (const std::string& id : object_ids) {
        if (!adapter::check_path_component(id)) continue;
        struct stat st{};
        if (::fstatat(objects->get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return tl::unexpected(errors::from_errno(errno));
        }
        if (S_ISDIR(st.st_mode)) list_folder(objects->get(), id, out);
    }
    return out;
}

VaultResult<HintFolders> LocalFolderAdapter::list_hints(std::string_view vault, std::string_view own_device,
                                                        std::span<const std::string> others) {
    if (auto r = adapter::check_path_component(vault); !r) return tl::unexpected(r.error());
    if (auto r = adapter::check_path_component(own_device); !r) return tl::unexpected(r.error());
    HintFolders out;
    const std::array<std::string_view, 1> vault_part{vault};
    auto top = open_folder(root_, vault_part, false);
    if (!top) return tl::unexpected(top.error());
    out.kept = true;
    // Nothing was ever written for the vault: no hints, and nothing made where the folder may only
    // be missing for now (a drive not mounted).
    if (!top->valid()) return out;
    // A folder this device cannot write to (a read-only share) still has hints to read.
    auto hints = step_into(top->get(), kHintsDir, true);
    if (!hints) hints = step_into(top->get(), kHintsDir, false);
    // A hints/ that is no folder (a planted file or link) or cannot be opened is a store without
    // hints for this run: the whole folder is listed, and no hint written.
    if (!hints || !hints->valid()) return HintFolders{};
    (void)step_into(hints->get(), own_device, true);
    // As with object folders, one that cannot be read does not end the listing of the others.
    const auto add = [&](std::string_view name) {
        if (!adapter::check_path_component(name)) return;
        const std::string n(name);
        struct stat st{};
        // Not there: a device that writes no hints.
        if (::fstatat(hints->get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return;
        std::vector<ObjectCopy> ignored;
        auto numbers = numbers_in(hints->get(), n.c_str(), ignored);
        if (!numbers) {
            // This device's own folder may be missing, or planted as something else, where it
            // cannot be made: nothing to read.
            if (name != own_device) ++out.unreadable;
            return;
        }
        std::reverse(numbers->begin(), numbers->end());
        out.devices.emplace(std::string(name), std::move(*numbers));
    };
    add(own_device);
    for (const std::string& device : others)
        if (device != own_device) add(device);
    return out;
}

VaultResult<Bytes> LocalFolderAdapter::get_hint(std::string_view vault, std::string_view device_id,
                                                std::int64_t seq, std::uint64_t max_bytes) {
    for (std::string_view part : {vault, device_id})
        if (auto r = adapter::check_path_component(part); !r) return tl::unexpected(r.error());
    const std::array<std::string_view, 3> parts{vault, kHintsDir, device_id};
    auto dir = open_folder(root_, parts, false);
    if (!dir) return tl::unexpected(dir.error());
    if (!dir->valid()) return tl::unexpected(object_missing());
    return read_regular_at(dir->get(), adapter::object_file_name(seq), max_bytes);
}

VaultResult<PutOutcome> LocalFolderAdapter::put_hint(std::string_view vault, std::string_view device_id,
                                                     std::int64_t seq, ByteView bytes, std::int64_t kept_hints) {
    for (std::string_view part : {vault, device_id})
        if (auto r = adapter::check_path_component(part); !r) return tl::unexpected(r.error());
    const std::array<std::string_view, 3> parts{vault, kHintsDir, device_id};
    auto dir = open_folder(root_, parts, true);
    if (!dir) return tl::unexpected(dir.error());
    auto put = publish_at(dir->get(), adapter::object_file_name(seq), bytes);
    if (!put || *put != PutOutcome::Published) return put;
    if (auto r = remove_superseded_hint(dir->get(), seq, kept_hints); !r) return tl::unexpected(r.error());
    return put;
}

}  // namespace qf::sync
