/*
 * Reads and writes ZIP archives through libzip. On the reading side, both ways of opening check
 * the claims at the end of the data, wrap it in a libzip source and meet in one function that
 * opens the archive and refuses duplicate names; entries are then found by name and streamed under
 * a byte limit. On the writing side, adding an entry only registers a source with libzip, and the
 * work happens in finish(): libzip pulls the entries from their sources and pushes the result
 * through callbacks into the target file. Ownership passes from callback state to source to
 * archive, so each error path frees just what has not yet been handed on.
 */
#include "src/backup/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include <zip.h>

#include "base/files.hpp"

namespace qf::backup {

namespace {

VaultError refused(std::string text) { return VaultError(ErrorCode::BackupIntegrityFailed, std::move(text)); }
VaultError export_failed(std::string text) { return VaultError(ErrorCode::ExportFailed, std::move(text)); }

// The text belongs to the error object; returning it as a std::string copies it, so callers can
// finish the error afterwards.
std::string error_text(zip_error_t* error) { return zip_error_strerror(error); }

// For calls that give back a bare code instead of filling an error object. A temporary one is
// built to get the text, which is copied out before zip_error_fini frees it.
std::string code_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Reads a little-endian number of up to 8 bytes, going from the last byte to the first: the bytes
// 50 4b 05 06 give 0x06054b50. The caller guarantees that `bytes` bytes are there.
std::uint64_t le(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Reads `n` bytes at `offset` of the archive into `out`; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, std::size_t n, std::uint8_t* out)>;

// What the end of the archive says of its directory, checked before the directory is read: each
// entry of a ZIP directory takes at least 46 bytes, so a count beyond what the directory's size
// holds is a lie that would have the directory reader allocate for it; and the directory lies
// inside the file. Anything these records do not settle is left to the reader.
VaultResult<void> check_directory_claims(std::uint64_t size, const ReadAt& read_at) {
    // The fixed lengths of the ZIP end record, the 64-bit locator, the 64-bit end record and a
    // directory entry, each without its variable part.
    constexpr std::size_t kEnd = 22, kLocator = 20, kEnd64 = 56, kEntry = 46;
    if (size < kEnd) return {};
    // The end record closes with a comment whose length is a 16-bit field, so the record starts at
    // most 22 + 65535 = 65557 bytes before the end and a longer tail need not be searched.
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEnd + 65535));
    std::vector<std::uint8_t> tail(tail_size);
    if (!read_at(size - tail_size, tail_size, tail.data())) return {};
    // The last end record whose comment reaches no further than the file.
    std::size_t at = tail_size - kEnd + 1;
    const std::uint8_t* end = nullptr;
    // The decrement comes before the body, so the first place tried is tail_size - 22, the last
    // one where a whole record fits, and the search ends after offset 0.
    while (at-- > 0) {
        const std::uint8_t* p = tail.data() + at;
        // The signature alone could also turn up inside a comment or in entry data; the comment
        // length at offset 20 must fit in what follows as well.
        if (le(p, 4) == 0x06054b50 && at + kEnd + le(p + 20, 2) <= tail_size) {
            end = p;
            break;
        }
    }
    if (end == nullptr) return {};
    const auto fits = [&](std::uint64_t entries, std::uint64_t dir_size, std::uint64_t dir_offset) -> VaultResult<void> {
        // Dividing rather than multiplying keeps a huge count from overflowing. A directory of 100
        // bytes has room for 100 / 46 = 2 entries, so a count of 3 is refused.
        if (entries > dir_size / kEntry)
            return tl::unexpected(refused("not a backup archive: the directory counts more entries than it holds"));
        // The size is compared first, so that size - dir_size cannot wrap below zero in the second
        // test.
        if (dir_size > size || dir_offset > size - dir_size)
            return tl::unexpected(refused("not a backup archive: the directory lies outside the file"));
        return {};
    };
    // A ZIP64 archive may hold 0xFFFF or 0xFFFFFFFF here, which fails the plain check although the
    // archive is sound. Such a failure is passed over and the 64-bit record decides; a failure
    // with no such value is final.
    if (auto checked = fits(le(end + 10, 2), le(end + 12, 4), le(end + 16, 4)); !checked) {
        // Values that only mark their 64-bit forms are checked in those.
        const bool marked = le(end + 10, 2) == 0xFFFF || le(end + 12, 4) == 0xFFFFFFFF || le(end + 16, 4) == 0xFFFFFFFF;
        if (!marked) return checked;
    }
    // Turns the position within the tail back into an offset in the whole archive, because the
    // locator is addressed from there and may lie before the tail.
    const std::uint64_t end_offset = size - tail_size + static_cast<std::uint64_t>(end - tail.data());
    std::uint8_t locator[kLocator];
    // The locator has its place directly before the end record. Without one there are no 64-bit
    // values to check.
    if (end_offset < kLocator || !read_at(end_offset - kLocator, kLocator, locator) || le(locator, 4) != 0x07064b50)
        return {};
    std::uint8_t end64[kEnd64];
    // The locator's offset comes from the archive and can be any 64-bit number, so `read_at` has
    // to turn down a range outside the data.
    if (!read_at(le(locator + 8, 8), kEnd64, end64) || le(end64, 4) != 0x06064b50) return {};
    return fits(le(end64 + 32, 8), le(end64 + 40, 8), le(end64 + 48, 8));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

VaultResult<ArchiveReader> ArchiveReader::open_source(zip_source* source, const Limits& limits, int fd) {
    zip_error_t error;
    zip_error_init(&error);
    // On success the archive takes over the source; on failure the source still belongs to this
    // function and is freed below. ZIP_CHECKCONS makes libzip compare the directory with the
    // entries' own headers.
    zip* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
        std::string text = error_text(&error);
        zip_error_fini(&error);
        zip_source_free(source);
        return tl::unexpected(refused("not a backup archive: " + text));
    }
    zip_error_fini(&error);
    // From here the reader owns the archive, so a refusal by check_entries discards it when
    // `reader` goes out of scope.
    ArchiveReader reader(archive, limits, fd);
    if (auto checked = reader.check_entries(); !checked) return tl::unexpected(checked.error());
    return reader;
}

VaultResult<ArchiveReader> ArchiveReader::open_file(const std::filesystem::path& path, const Limits& limits) {
    auto opened = files::open_regular(path);
    if (!opened) return tl::unexpected(opened.error());
    files::Fd& fd = opened->fd;
    // The number is kept because `fd` gives up the descriptor below, while the reader still needs
    // it for file_facts().
    const int raw = fd.get();
    if (auto claims = check_directory_claims(opened->size,
                                             [raw](std::uint64_t offset, std::size_t n, std::uint8_t* out) {
                                                 // off_t is signed, so an offset above INT64_MAX
                                                 // would turn negative in the cast. pread leaves the
                                                 // file position alone, and libzip later starts from
                                                 // an unmoved descriptor.
                                                 return offset <= static_cast<std::uint64_t>(INT64_MAX) &&
                                                        ::pread(raw, out, n, static_cast<off_t>(offset)) ==
                                                            static_cast<ssize_t>(n);
                                             });
        !claims)
        return tl::unexpected(claims.error());
    // Once this succeeds the FILE owns the descriptor and `fd` must let go of it, or it would be
    // closed twice.
    FILE* file = ::fdopen(fd.get(), "rb");
    if (file == nullptr) return tl::unexpected(errors::from_errno(errno));
    (void)fd.release();
    zip_error_t error;
    zip_error_init(&error);
    // Start 0 and length -1 cover the file to its end. The source closes the FILE when it is
    // freed, so it is closed by hand only if no source was made.
    zip_source* source = zip_source_filep_create(file, 0, -1, &error);
    if (source == nullptr) {
        std::fclose(file);
        std::string text = error_text(&error);
        zip_error_fini(&error);
        return tl::unexpected(refused("not a backup archive: " + text));
    }
    zip_error_fini(&error);
    return open_source(source, limits, raw);
}

VaultResult<ArchiveReader> ArchiveReader::open_bytes(ByteView bytes, const Limits& limits) {
    if (auto claims = check_directory_claims(bytes.size(),
                                             [bytes](std::uint64_t offset, std::size_t n, std::uint8_t* out) {
                                                 // Testing the offset first keeps bytes.size() -
                                                 // offset from wrapping, and the subtraction avoids
                                                 // the overflow that offset + n could have.
                                                 if (offset > bytes.size() || n > bytes.size() - offset) return false;
                                                 std::memcpy(out, bytes.data() + offset, n);
                                                 return true;
                                             });
        !claims)
        return tl::unexpected(claims.error());
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the memory, which it reads in place.
    zip_source* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        std::string text = error_text(&error);
        zip_error_fini(&error);
        return tl::unexpected(refused("not a backup archive: " + text));
    }
    zip_error_fini(&error);
    return open_source(source, limits);
}

// The source of the move is left with no archive and no descriptor, so its destructor does nothing
// and the archive is discarded once.
ArchiveReader::ArchiveReader(ArchiveReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), limits_(other.limits_), fd_(std::exchange(other.fd_, -1)) {}

// Discarding also frees the source, and with it the FILE and its descriptor. That is why `fd_` is
// not closed here.
ArchiveReader::~ArchiveReader() {
    if (archive_ != nullptr) zip_discard(archive_);
}

// Asking the descriptor instead of the path means that another file renamed over the path is not
// mistaken for the one being read.
VaultResult<ArchiveReader::FileFacts> ArchiveReader::file_facts() const {
    if (fd_ < 0) return tl::unexpected(VaultError::internal("archive has no file"));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return tl::unexpected(errors::from_errno(errno));
    return FileFacts{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// libzip reports -1 when there is no archive, as after a move; that becomes 0 here instead of a
// huge unsigned number.
std::uint64_t ArchiveReader::entry_count() const noexcept {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

VaultResult<void> ArchiveReader::check_entries() const {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    // One file per name: a second entry of the same name, or a blob entry that repeats "blobs/" to
    // stand beside another for the same blob, would let two readers of one archive see different
    // contents.
    std::set<std::string, std::less<>> names;
    // Holds names with their prefixes removed: "blobs/x" and "blobs/blobs/x" both become "x", so
    // the second is refused although the full names differ.
    std::set<std::string, std::less<>> blobs;
    for (zip_int64_t i = 0; i < count; ++i) {
        // Names are compared as raw bytes, the same way stream_entry looks them up, so a name that
        // is unique here leads to one entry there.
        const char* raw = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (raw == nullptr) continue;
        const std::string_view name(raw);
        if (!names.emplace(name).second) return tl::unexpected(refused("duplicate archive entry " + std::string(name)));
        if (name.starts_with(blobs_prefix) && !blobs.emplace(strip_blob_prefixes(name)).second)
            return tl::unexpected(refused("duplicate archive entry " + std::string(name)));
    }
    return {};
}

// Finds the entry, refuses it early if its recorded size is over the limit, then inflates it chunk
// by chunk into the sink. The sink may already have received pieces when an error comes back, so
// what it took counts only once this returns a size.
VaultResult<std::uint64_t> ArchiveReader::stream_entry(std::string_view name, std::uint64_t limit, const Sink& sink) {
    const std::string key(name);
    const zip_int64_t index = zip_name_locate(archive_, key.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return tl::unexpected(refused("missing " + key));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0)
        return tl::unexpected(refused("missing " + key));
    // Saves opening an entry that already admits to being too large. An entry without a recorded
    // size goes on to the counting loop.
    if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > limit) return tl::unexpected(refused(key + " too large"));
    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) return tl::unexpected(refused("missing " + key));
    // Used for errors while the entry is open. The error is built before the call, so text taken
    // from `file` is copied before the close frees it.
    const auto fail = [&](VaultError e) {
        zip_fclose(file);
        return tl::unexpected(std::move(e));
    };

    // The recorded size is the archive's claim, not a promise: read at most one byte past the limit
    // whatever it says, so an entry that inflates beyond it fails fast and in bounded memory.
    std::vector<std::uint8_t> chunk(65536);
    std::uint64_t total = 0;
    for (;;) {
        // With a limit of 10 and 10 bytes read, room is 1: a read of 0 means the entry ended
        // exactly on the limit, and a read of 1 shows that it is too large.
        const std::uint64_t room = limit + 1 - total;
        const zip_int64_t n = zip_fread(file, chunk.data(), std::min<std::uint64_t>(chunk.size(), room));
        if (n < 0) return fail(refused(key + ": " + zip_file_strerror(file)));
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // Tested before the sink is called, so the sink is not given the piece that crosses the
        // limit.
        if (total > limit) return fail(refused(key + " too large"));
        if (auto sent = sink(ByteView(chunk.data(), static_cast<std::size_t>(n))); !sent) return fail(sent.error());
    }
    // The file handle is gone after the close, so the text has to come from the returned code.
    if (const int closed = zip_fclose(file); closed != 0) return tl::unexpected(refused(key + ": " + code_text(closed)));
    return total;
}

// Gathers the pieces in memory, which `limit` bounds. On a refusal the partial bytes are dropped
// with `out`.
VaultResult<Bytes> ArchiveReader::read_entry(std::string_view name, std::uint64_t limit) {
    Bytes out;
    auto read = stream_entry(name, limit, [&](ByteView piece) -> VaultResult<void> {
        out.insert(out.end(), piece.begin(), piece.end());
        return {};
    });
    if (!read) return tl::unexpected(read.error());
    return out;
}

std::vector<std::string> ArchiveReader::list_blob_entries() const {
    std::vector<std::string> out;
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (raw == nullptr) continue;
        const std::string_view name(raw);
        if (name.starts_with(blobs_prefix)) out.emplace_back(name);
    }
    return out;
}

// Works through the entries one at a time and stops at the first error. Blobs before that one have
// already passed through `sink` and `done`, so a caller that stores them must be ready to undo it.
VaultResult<std::vector<ArchiveReader::BlobEntry>> ArchiveReader::stream_blobs(
    const BlobLimit& limit_of, const std::function<VaultResult<void>(const BlobEntry&, ByteView)>& sink,
    const std::function<VaultResult<void>(const BlobEntry&)>& done) {
    std::vector<BlobEntry> out;
    for (auto& name : list_blob_entries()) {
        BlobEntry entry{name, std::string(strip_blob_prefixes(name))};
        // The check comes before the callbacks, so they can build on `ref` being a valid blob
        // name.
        if (!is_blob_name(entry.ref)) return tl::unexpected(refused("suspicious entry " + name));
        auto limit = limit_of(entry);
        if (!limit) return tl::unexpected(limit.error());
        auto size = stream_entry(name, *limit, [&](ByteView piece) { return sink(entry, piece); });
        if (!size) return tl::unexpected(size.error());
        // `done` is empty by default, and calling an empty std::function throws.
        if (done)
            if (auto finished = done(entry); !finished) return tl::unexpected(finished.error());
        out.push_back(std::move(entry));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// The file an archive is written to. libzip writes in pieces of a few KiB and goes back to fill in
// each entry's header once its data is written; gathering the pieces into large writes at the
// right offsets keeps the system calls few, and writing back as it goes keeps the closing flush
// short. The file is made owner-only when writing begins and is flushed when it is committed; a
// rolled-back write removes it.
struct FileTarget {
    std::filesystem::path path;
    files::Fd fd{-1};
    std::vector<std::uint8_t> buffer;  // bytes from `start` on, not yet written
    // The file offset of the first byte in `buffer`, so the buffered run ends at start +
    // buffer.size().
    std::uint64_t start = 0;
    // Where libzip's next write goes. It leaves the end of the buffered run after a seek, which
    // write() detects.
    std::uint64_t position = 0;
    std::uint64_t end = 0;  // one past the last byte written anywhere
    // The offset up to which the kernel has already been asked to start writing.
    std::uint64_t written_back = 0;
    // libzip sees only -1 from a failed command and then fetches the reason with ZIP_SOURCE_ERROR,
    // so it is kept here.
    zip_error_t error{};

    static constexpr std::size_t kBuffer = 1u << 20;
    // Four full buffers of 1 MiB written in order make one hint. After a jump back to a header
    // `start` lies below `written_back`, and no hint is given.
    static constexpr std::uint64_t kWritebackStep = 4u << 20;

    zip_int64_t fail(int zip_code, int system_code) {
        zip_error_set(&error, zip_code, system_code);
        return -1;
    }

    // Writes the whole buffer at `start`, continuing after short writes. On failure it leaves
    // errno for the caller and keeps buffer and `start` unchanged, so a second attempt begins
    // again at the same offset.
    bool flush() {
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t n = ::pwrite(fd.get(), buffer.data() + done, buffer.size() - done,
                                       static_cast<off_t>(start + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        start += buffer.size();
        buffer.clear();
        // Only a hint, for the data written in order; the commit's fsync reports any failure.
        if (start > written_back && start - written_back >= kWritebackStep) {
            (void)::sync_file_range(fd.get(), static_cast<off_t>(written_back), static_cast<off_t>(start - written_back),
                                    SYNC_FILE_RANGE_WRITE);
            written_back = start;
        }
        return true;
    }

    zip_int64_t write(const void* data, zip_uint64_t length) {
        // The buffer holds one unbroken run. With bytes 0 to 4095 buffered, a seek to 14 gives 14
        // != 4096: the run is written out and a new one starts at 14.
        if (position != start + buffer.size()) {
            if (!flush()) return fail(ZIP_ER_WRITE, errno);
            start = position;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        zip_uint64_t left = length;
        while (left > 0) {
            const std::size_t take = static_cast<std::size_t>(std::min<zip_uint64_t>(left, kBuffer - buffer.size()));
            buffer.insert(buffer.end(), bytes, bytes + take);
            bytes += take;
            left -= take;
            // A full buffer is emptied at once, so it does not grow past kBuffer and the next
            // round has room to take something.
            if (buffer.size() == kBuffer && !flush()) return fail(ZIP_ER_WRITE, errno);
        }
        position += length;
        // Filling in a header moves `position` back but must not shrink the file's known end, from
        // which SEEK_END counts.
        end = std::max(end, position);
        return static_cast<zip_int64_t>(length);
    }

    // The single entry point through which libzip drives the target; `user` is the FileTarget
    // given to zip_source_function_create. A negative result means failure.
    static zip_int64_t callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
        auto* self = static_cast<FileTarget*>(user);
        switch (command) {
            // libzip reads this particular pair of errors as "no archive there yet", and with
            // ZIP_CREATE it then starts an empty one instead of failing.
            case ZIP_SOURCE_STAT:
                // Nothing to read: the archive is new.
                return self->fail(ZIP_ER_READ, ENOENT);
            case ZIP_SOURCE_BEGIN_WRITE: {
                // Reached from finish(), not from create(), so a file already at the path keeps
                // its contents until then. O_NOFOLLOW makes the open fail if the path ends in a
                // symlink.
                self->fd = files::Fd(::open(self->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
                // The open mode is narrowed by the umask only; an existing file keeps its own.
                if (!self->fd.valid() || ::fchmod(self->fd.get(), 0600) != 0) return self->fail(ZIP_ER_OPEN, errno);
                self->buffer.reserve(kBuffer);
                self->start = self->position = self->end = self->written_back = 0;
                return 0;
            }
            case ZIP_SOURCE_WRITE:
                return self->write(data, length);
            case ZIP_SOURCE_SEEK_WRITE: {
                auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &self->error);
                if (args == nullptr) return -1;
                const std::int64_t base = args->whence == SEEK_SET   ? 0
                                          : args->whence == SEEK_CUR ? static_cast<std::int64_t>(self->position)
                                                                     : static_cast<std::int64_t>(self->end);
                // A seek may not end before the start of the file: from position 100 an offset of
                // -100 leads to 0, while -101 is refused.
                if (args->offset < -base) return self->fail(ZIP_ER_INVAL, 0);
                // Only the number changes here; the next write() flushes if the position no longer
                // follows the buffer.
                self->position = static_cast<std::uint64_t>(base + args->offset);
                return 0;
            }
            case ZIP_SOURCE_TELL_WRITE:
                return static_cast<zip_int64_t>(self->position);
            case ZIP_SOURCE_COMMIT_WRITE:
                // On the disk before anyone renames it into place.
                if (!self->flush() || ::fsync(self->fd.get()) != 0) return self->fail(ZIP_ER_WRITE, errno);
                // Closing can still report a write error, so its result counts as part of the
                // commit.
                if (const int e = self->fd.close(); e != 0) return self->fail(ZIP_ER_WRITE, e);
                return 0;
            case ZIP_SOURCE_ROLLBACK_WRITE:
            // libzip sends this when an archive without entries is closed, since it writes no
            // empty archives. No file is left at the path then.
            case ZIP_SOURCE_REMOVE:
                self->buffer.clear();
                if (self->fd.valid()) (void)self->fd.close();
                ::unlink(self->path.c_str());
                return 0;
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&self->error, data, length);
            // The last command for this target: it was allocated with new in create() and is
            // deleted here, so nothing may touch `self` afterwards.
            case ZIP_SOURCE_FREE:
                zip_error_fini(&self->error);
                delete self;
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                return ZIP_SOURCE_SUPPORTS_WRITABLE;
            default:
                return self->fail(ZIP_ER_OPNOTSUPP, 0);
        }
    }
};

}  // namespace

// Sets up the chain in which the archive owns the source and the source owns the target. No file
// is opened yet, so a path that cannot be written shows up as an error from finish().
VaultResult<ArchiveWriter> ArchiveWriter::create(const std::filesystem::path& path) {
    auto* target = new FileTarget;
    target->path = path;
    zip_error_init(&target->error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source* source = zip_source_function_create(&FileTarget::callback, target, &error);
    // No source took over the target, so it is released by hand.
    if (source == nullptr) {
        zip_error_fini(&target->error);
        delete target;
        std::string text = error_text(&error);
        zip_error_fini(&error);
        return tl::unexpected(export_failed(text));
    }
    zip* archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        // Freeing the source sends ZIP_SOURCE_FREE, which deletes the target; deleting it here too
        // would free it twice.
        zip_source_free(source);
        std::string text = error_text(&error);
        zip_error_fini(&error);
        return tl::unexpected(export_failed(text));
    }
    zip_error_fini(&error);
    return ArchiveWriter(archive, path);
}

// Moving a deque leaves its elements where they are, so the pointers libzip holds into the
// buffered bytes stay valid.
ArchiveWriter::ArchiveWriter(ArchiveWriter&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      path_(std::move(other.path_)),
      buffers_(std::move(other.buffers_)),
      secret_buffers_(std::move(other.secret_buffers_)) {}

// An archive that was not finished is dropped without being written. This runs before the buffers
// are destroyed, so the sources go before the bytes they point to.
ArchiveWriter::~ArchiveWriter() {
    if (archive_ != nullptr) zip_discard(archive_);
}

// Takes over `source` in every case. A null one is accepted and reported, so callers can pass on
// the result of a libzip call unchecked.
VaultResult<void> ArchiveWriter::add_source(std::string_view name, zip_source* source, bool deflate) {
    if (source == nullptr) return tl::unexpected(export_failed(zip_strerror(archive_)));
    const std::string key(name);
    // Without ZIP_FL_OVERWRITE a name that is already in the archive is an error. After success
    // the archive owns the source.
    const zip_int64_t index = zip_file_add(archive_, key.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        return tl::unexpected(export_failed(zip_strerror(archive_)));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // 1980-01-01 00:00 (the earliest DOS date), and a regular file readable by all.
    constexpr zip_uint16_t earliest_date = (0 << 9) | (1 << 5) | 1;
    // The level 0 selects libzip's default. For Unix entries the mode sits in the upper 16 bits of
    // the attributes, so 0100644 becomes 0x81A40000.
    if (zip_set_file_compression(archive_, i, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_dostime(archive_, i, 0, earliest_date, 0) != 0 ||
        zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16) != 0)
        return tl::unexpected(export_failed(zip_strerror(archive_)));
    return {};
}

VaultResult<void> ArchiveWriter::add_bytes(std::string_view name, Bytes bytes, bool deflate) {
    // libzip reads the bytes only in finish(), so they must stay put until then. Adding to the end
    // of a deque does not move earlier elements, as a growing vector would.
    const Bytes& kept = buffers_.emplace_back(std::move(bytes));
    return add_source(name, zip_source_buffer(archive_, kept.data(), kept.size(), 0), deflate);
}

VaultResult<void> ArchiveWriter::add_bytes(std::string_view name, SecretBytes bytes, bool deflate) {
    // Kept in a deque of their own, so the bytes stay in a SecretBytes until the writer goes
    // instead of being copied into plain Bytes.
    const SecretBytes& kept = secret_buffers_.emplace_back(std::move(bytes));
    return add_source(name, zip_source_buffer(archive_, kept.data(), kept.size(), 0), deflate);
}

namespace {

// A file entry read when the archive is written, opened then without following a symlink and
// checked on its descriptor, so that thousands of entries hold no descriptors while they wait.
struct FileSource {
    std::filesystem::path path;
    // The size seen by add_file. It is what libzip is told in STAT, and OPEN refuses a file that
    // no longer matches it.
    std::uint64_t size = 0;
    int fd = -1;
    zip_error_t error{};
    // libzip asks for a few KiB at a time: the file is read in large blocks held here meanwhile.
    std::vector<std::uint8_t> block;
    // How much of `block` has been handed out. Equal to the block's size means a refill is due,
    // which is also the state before the first read.
    std::size_t used = 0;
    // Marks the end of the file, because an empty block alone looks the same as one not yet
    // filled.
    bool ended = false;
    static constexpr std::size_t kBlock = 1u << 20;

    zip_int64_t fail(int zip_code, int system_code) {
        zip_error_set(&error, zip_code, system_code);
        return -1;
    }

    static zip_int64_t callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
        auto* self = static_cast<FileSource*>(user);
        switch (command) {
            case ZIP_SOURCE_OPEN: {
                // O_NONBLOCK keeps the open from waiting if the path has since become a FIFO; the
                // check for a regular file then refuses it.
                self->fd = ::open(self->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
                if (self->fd < 0) return self->fail(ZIP_ER_OPEN, errno);
                struct stat st{};
                if (::fstat(self->fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                    static_cast<std::uint64_t>(st.st_size) != self->size)
                    return self->fail(ZIP_ER_OPEN, EINVAL);
                return 0;
            }
            case ZIP_SOURCE_READ: {
                if (self->used == self->block.size()) {
                    if (self->ended) return 0;
                    // A short read is fine: a 1.5 MiB file typically gives blocks of 1 MiB and 0.5
                    // MiB, and then an empty one that ends it.
                    self->block.resize(kBlock);
                    self->used = 0;
                    for (;;) {
                        const ssize_t n = ::read(self->fd, self->block.data(), kBlock);
                        if (n >= 0) {
                            self->block.resize(static_cast<std::size_t>(n));
                            break;
                        }
                        if (errno != EINTR) return self->fail(ZIP_ER_READ, errno);
                    }
                    // libzip may keep the sources of written entries open until the archive is
                    // closed: the block goes as soon as its file is read to the end.
                    if (self->block.empty()) {
                        self->ended = true;
                        // clear() would keep the 1 MiB allocated; swapping with an empty vector
                        // gives it back.
                        std::vector<std::uint8_t>().swap(self->block);
                        return 0;
                    }
                }
                // If 8192 bytes are asked for and 3000 remain in the block, 3000 are returned and
                // the next call refills.
                const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(length), self->block.size() - self->used);
                std::memcpy(data, self->block.data() + self->used, take);
                self->used += take;
                return static_cast<zip_int64_t>(take);
            }
            // Puts everything back to the state before OPEN, so the source can be opened and read
            // again from the start.
            case ZIP_SOURCE_CLOSE:
                if (self->fd >= 0) ::close(self->fd);
                self->fd = -1;
                std::vector<std::uint8_t>().swap(self->block);
                self->used = 0;
                self->ended = false;
                return 0;
            // Answered from the recorded size without opening the file, so libzip can ask at any
            // time.
            case ZIP_SOURCE_STAT: {
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->size = self->size;
                st->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&self->error, data, length);
            case ZIP_SOURCE_FREE:
                // An OPEN that was refused after the file had been opened leaves the descriptor
                // set; it is closed here.
                if (self->fd >= 0) ::close(self->fd);
                zip_error_fini(&self->error);
                delete self;
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                // Seeking is not among the commands, so libzip reads the source from front to
                // back. The -1 ends the argument list.
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default:
                return self->fail(ZIP_ER_OPNOTSUPP, 0);
        }
    }
};

}  // namespace

// Looks at the file but does not open it. lstat describes a symlink itself, so a link fails the
// regular-file test instead of being followed.
VaultResult<std::uint64_t> ArchiveWriter::add_file(std::string_view name, const std::filesystem::path& file) {
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0) return tl::unexpected(errors::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return tl::unexpected(VaultError::invalid_input("not a regular file"));
    auto* source = new FileSource;
    source->path = file;
    source->size = static_cast<std::uint64_t>(st.st_size);
    zip_error_init(&source->error);
    zip_source* zs = zip_source_function(archive_, &FileSource::callback, source);
    if (zs == nullptr) {
        zip_error_fini(&source->error);
        delete source;
        return tl::unexpected(export_failed(zip_strerror(archive_)));
    }
    // add_source has taken over `zs` whether it succeeds or fails, so there is nothing to delete
    // here.
    if (auto added = add_source(name, zs, false); !added) return tl::unexpected(added.error());
    return source->size;
}

// Runs the whole export inside zip_close. An added file that has vanished or changed size is
// therefore reported here and not by add_file.
VaultResult<void> ArchiveWriter::finish() {
    // The file target flushes the archive to the disk as it commits it.
    if (zip_close(archive_) != 0) {
        // A failed zip_close leaves the archive open, so its text can still be read and the
        // destructor discards it.
        std::string text = zip_strerror(archive_);
        return tl::unexpected(export_failed(text));
    }
    // zip_close has freed the archive; clearing the pointer keeps the destructor from discarding
    // it again. Nothing can be added after this.
    archive_ = nullptr;
    return {};
}

}  // namespace qf::backup
