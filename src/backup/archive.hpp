// The ZIP container of a backup archive: reading an archive from outside within the reader's
// limits, and writing one entry by entry.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "src/backup/archive_format.hpp"

struct zip;
struct zip_source;

namespace qf::backup {

// An archive opened for reading. Opening refuses two entries that stand for one file: the same name
// twice, or blob entries whose names differ only in repeated "blobs/" prefixes ("duplicate archive
// entry {name}"); before the directory is read, it refuses an end record whose directory counts
// more entries than its size can hold, or lies outside the file. Refusals are BACKUP_INTEGRITY_FAILED.
class ArchiveReader {
  public:
    // Opens the file without following a symlink and reads it through that descriptor only; it must
    // be a regular file. A failure to open is converted as an I/O error; a file that is no ZIP
    // archive is "not a backup archive: {reader's message}".
    static VaultResult<ArchiveReader> open_file(const std::filesystem::path& path, const Limits& limits = {});
    // The same checks over an archive held in memory; the bytes must outlive the reader.
    static VaultResult<ArchiveReader> open_bytes(ByteView bytes, const Limits& limits = {});

    ArchiveReader(ArchiveReader&& other) noexcept;
    ArchiveReader& operator=(ArchiveReader&&) = delete;
    ArchiveReader(const ArchiveReader&) = delete;
    ~ArchiveReader();

    const Limits& limits() const noexcept { return limits_; }

    // What the descriptor of an archive opened by open_file says of its file at the time asked:
    // a file written to in place, or cut, since shows another size, change time or both.
    struct FileFacts {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
        bool operator==(const FileFacts&) const = default;
    };
    // Those facts through the descriptor the archive is read from; INTERNAL for one held in memory.
    VaultResult<FileFacts> file_facts() const;
    // The number of entries in the archive's directory.
    std::uint64_t entry_count() const noexcept;

    using Sink = std::function<VaultResult<void>(ByteView piece)>;

    // The bytes of the entry of exactly that name, never more than `limit` of them whatever size the
    // entry records: "missing {name}", "{name} too large", "{name}: {reader's message}".
    VaultResult<Bytes> read_entry(std::string_view name, std::uint64_t limit);
    // The same entry handed to `sink` piece by piece (the same refusals; a sink's error ends it).
    // Returns the number of bytes.
    VaultResult<std::uint64_t> stream_entry(std::string_view name, std::uint64_t limit, const Sink& sink);
    // The names of the entries under "blobs/", in archive order.
    std::vector<std::string> list_blob_entries() const;

    struct BlobEntry {
        std::string name;  // the entry's name
        std::string ref;   // the blob reference: the name without its "blobs/" prefixes
    };
    // Every blob entry, in archive order, streamed to `sink(entry, piece)`: "suspicious entry {name}"
    // for one whose name is no blob reference once its "blobs/" prefixes are removed; each within
    // the limit `limit_of(entry)` gives it (an error it returns ends the reading), read as
    // read_entry reads. `done(entry)` runs after each entry's last piece.
    using BlobLimit = std::function<VaultResult<std::uint64_t>(const BlobEntry&)>;
    VaultResult<std::vector<BlobEntry>> stream_blobs(
        const BlobLimit& limit_of, const std::function<VaultResult<void>(const BlobEntry&, ByteView)>& sink,
        const std::function<VaultResult<void>(const BlobEntry&)>& done = {});

  private:
    ArchiveReader(zip* archive, const Limits& limits, int fd) noexcept : archive_(archive), limits_(limits), fd_(fd) {}
    static VaultResult<ArchiveReader> open_source(zip_source* source, const Limits& limits, int fd = -1);
    VaultResult<void> check_entries() const;

    zip* archive_ = nullptr;
    Limits limits_;
    int fd_ = -1;  // the descriptor under the archive's source (owned by it), or -1
};

// An archive being written to `path`. Entries are gathered and written when the archive is
// finished; the finished file is owner-only. Every entry carries the earliest ZIP time and
// regular-file permissions 0644.
class ArchiveWriter {
  public:
    // Creates (or truncates) the archive. Failures are EXPORT_FAILED with the writer's text.
    static VaultResult<ArchiveWriter> create(const std::filesystem::path& path);

    ArchiveWriter(ArchiveWriter&& other) noexcept;
    ArchiveWriter& operator=(ArchiveWriter&&) = delete;
    ArchiveWriter(const ArchiveWriter&) = delete;
    ~ArchiveWriter();

    // An entry with these bytes, compressed with Deflate or stored.
    VaultResult<void> add_bytes(std::string_view name, Bytes bytes, bool deflate);
    VaultResult<void> add_bytes(std::string_view name, SecretBytes bytes, bool deflate);
    // A stored entry copied from a regular file (never a symlink) when the archive is written; the
    // file must then still be the size it has now, which is returned.
    VaultResult<std::uint64_t> add_file(std::string_view name, const std::filesystem::path& file);
    // Writes the central directory and closes the file.
    VaultResult<void> finish();

  private:
    ArchiveWriter(zip* archive, std::filesystem::path path) noexcept : archive_(archive), path_(std::move(path)) {}
    VaultResult<void> add_source(std::string_view name, zip_source* source, bool deflate);

    zip* archive_ = nullptr;
    std::filesystem::path path_;
    // The bytes of buffered entries stay here until the archive is written.
    std::deque<Bytes> buffers_;
    std::deque<SecretBytes> secret_buffers_;
};

}  // namespace qf::backup
