#include "src/attachments/blob_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "base/b64.hpp"
#include "crypto/hashes.hpp"
#include "base/json/read.hpp"
#include "src/attachments/ordered_work.hpp"
#include "base/files.hpp"
#include "contracts/stored.hpp"

namespace qf::attachments {
namespace {

constexpr std::string_view kAlgorithm = "xchacha20poly1305";

struct BlobHeader {
    std::uint8_t v = 0;
    std::string alg;
    std::uint32_t chunk_size = 0;
};

}  // namespace
}  // namespace qf::attachments

namespace qf::contracts {
template <>
inline constexpr auto contract<attachments::BlobHeader> =
    Contract{"BlobHeader", Unknown::Ignore, F("v", &attachments::BlobHeader::v),
             F("alg", &attachments::BlobHeader::alg), F("chunk_size", &attachments::BlobHeader::chunk_size)};
}  // namespace qf::contracts

namespace qf::attachments {
namespace {

using files::Fd;

// Reads until `out` is full or the file ends; the count read, or the errno of a failed read.
tl::expected<std::size_t, int> read_full(int fd, std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

VaultError short_file() { return VaultError::internal("io: failed to fill whole buffer"); }

// Reading through a small buffer, with a one-byte look-ahead.
class BufferedReader {
public:
    explicit BufferedReader(int fd) noexcept : fd_(fd) {}

    // One byte, or nothing at the end of the file.
    VaultResult<std::optional<std::uint8_t>> next() {
        if (pos_ == end_) {
            if (auto f = fill(); !f) return tl::unexpected(f.error());
            if (pos_ == end_) return std::optional<std::uint8_t>{};
        }
        return std::optional<std::uint8_t>{buffer_[pos_++]};
    }
    // Whether the file has ended; reads nothing away.
    VaultResult<bool> at_end() {
        if (pos_ != end_) return false;
        if (auto f = fill(); !f) return tl::unexpected(f.error());
        return pos_ == end_;
    }
    // Up to `size` bytes; fewer only at the end of the file.
    VaultResult<std::size_t> read(std::uint8_t* out, std::size_t size) {
        std::size_t done = std::min(size, end_ - pos_);
        std::copy_n(buffer_.data() + pos_, done, out);
        pos_ += done;
        if (done == size) return done;
        // Large reads go straight into the caller's buffer.
        auto rest = read_full(fd_, out + done, size - done);
        if (!rest) return tl::unexpected(errors::from_errno(rest.error()));
        return done + *rest;
    }

private:
    VaultResult<void> fill() {
        auto n = read_full(fd_, buffer_.data(), 1);
        if (!n) return tl::unexpected(errors::from_errno(n.error()));
        pos_ = 0;
        end_ = *n;
        if (end_ == 0) return {};
        for (;;) {
            const ssize_t more = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
            if (more < 0 && errno == EINTR) continue;
            if (more > 0) end_ += static_cast<std::size_t>(more);
            return {};
        }
    }

    int fd_;
    std::array<std::uint8_t, 8192> buffer_{};
    std::size_t pos_ = 0, end_ = 0;
};

void put_le32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One chunk's stored text opened: in place when it has the form sealing writes (the chunk then
// takes no second buffer), otherwise through the general reader.
VaultResult<ChunkBytes> open_chunk(const Key32& key, ByteView aad, ChunkBytes body) {
    const auto parse_failed = [] { return VaultError::vault_corrupt("attachment chunk parse"); };
    std::string_view text = as_text(ByteView(body));
    if (const auto parts = aead::canonical_parts(text); parts && text.empty()) {
        auto nonce = b64::deserialize(parts->n);
        if (!nonce) return tl::unexpected(parse_failed());
        auto size = b64::decode_into(parts->ct, body.data());
        if (!size) return tl::unexpected(parse_failed());
        auto plain = aead::open_in_place(key, aad, *nonce, std::span<std::uint8_t>(body.data(), *size));
        if (!plain) return tl::unexpected(VaultError(ErrorCode::AttachmentDecryptFailed));
        body.resize(*plain);
        return body;
    }
    auto sealed = aead::sealed_from_bytes(body);
    if (!sealed) return tl::unexpected(parse_failed());
    auto plain = aead::open(key, aad, *sealed);
    if (!plain) return tl::unexpected(VaultError(ErrorCode::AttachmentDecryptFailed));
    return ChunkBytes(plain->begin(), plain->end());
}

}  // namespace

std::uint64_t max_blob_file_bytes(std::uint64_t plain_size) noexcept {
    const std::uint64_t chunks = std::max<std::uint64_t>(1, plain_size / chunk_plain_bytes + (plain_size % chunk_plain_bytes != 0));
    return max_header_bytes + 1 + chunks * (4 + max_chunk_body_bytes);
}

Bytes chunk_aad(std::string_view vault_id, std::string_view attachment_id, std::uint32_t chunk, bool last) {
    const std::string number = std::to_string(chunk);
    return aad::context({{"vault", vault_id}, {"attachment", attachment_id}, {"chunk", number}, {"last", last ? "1" : "0"}});
}

namespace {

// Where a chunk's plaintext is read into its slot, and the size of a slot: the plaintext is sealed
// where it lies and the Base64 of the result written over it, with the length prefix and the rest of
// the stored text around it, so that one buffer holds the chunk from its reading to its writing.
std::size_t plain_offset() noexcept { return 4 + aead::sealed_text_offset(1); }
std::size_t slot_bytes() noexcept {
    return 4 + aead::sealed_bytes_size(1, aead::kNonceBytes, chunk_plain_bytes + aead::kTagBytes);
}

// One chunk on its way into the file: read into `frame` at plain_offset(), and written as the
// first `frame_size` bytes of it once sealed.
struct Slot {
    ChunkBytes frame = ChunkBytes(slot_bytes());
    std::size_t length = 0;      // of the plaintext
    std::size_t frame_size = 0;  // the length prefix and the stored text of the sealed chunk
    std::atomic<bool> hashed{false};  // the plaintext went into the file's hash: it may be sealed over

    std::uint8_t* plain() noexcept { return frame.data() + plain_offset(); }
    ByteView written() const noexcept { return {frame.data(), frame_size}; }
};

// The few slots a blob is written through, each used again as soon as its chunk is written and
// hashed: a fresh block of a chunk's size would be a new mapping of the process (blocks this large
// are mapped on their own, base/memory.hpp), faulted in page by page as it is first touched and
// unmapped again when freed, which costs more than sealing the chunk.
class SlotPool {
  public:
    explicit SlotPool(std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) idle_.push_back(all_.emplace_back(std::make_unique<Slot>()).get());
    }
    // A slot no chunk holds; waits for one to be handed back.
    Slot* acquire() {
        std::unique_lock lock(mutex_);
        returned_.wait(lock, [&] { return !idle_.empty(); });
        Slot* slot = idle_.back();
        idle_.pop_back();
        return slot;
    }
    void release(Slot* slot) {
        {
            std::lock_guard lock(mutex_);
            idle_.push_back(slot);
        }
        returned_.notify_one();
    }

  private:
    std::vector<std::unique_ptr<Slot>> all_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<Slot*> idle_;
};

// The writer of both entry points: `known_size` fixes the chunk count in advance (the source must
// hold that many bytes; more are not read); without it the source is read to its end, one chunk
// ahead so that the last is known when it is sealed, and refused once it passes `max_bytes`.
VaultResult<WrittenBlob> write_blob(const std::filesystem::path& path, std::string_view vault_id,
                                    std::string_view attachment_id, int in, std::optional<std::uint64_t> known_size,
                                    std::uint64_t max_bytes) {
    if (auto dirs = files::create_private_dirs(path.parent_path()); !dirs) return tl::unexpected(dirs.error());
    WrittenBlob out{.key = Key32::random()};

    auto file = files::WholeFileWriter::create(path, files::WholeFileWriter::Flush::AsWritten);
    if (!file) return tl::unexpected(file.error());

    hashes::Blake3Hasher plain_hash, cipher_hash;
    const std::string_view head = header_text;
    cipher_hash.update(as_bytes(head));
    cipher_hash.update(as_bytes("\n"));
    if (auto w = file->write(as_bytes(head)); !w) return tl::unexpected(w.error());
    if (auto w = file->write(as_bytes("\n")); !w) return tl::unexpected(w.error());

    // Each chunk is read into a slot here, hashed on a thread of its own, sealed where it lies by one
    // of a few workers (OrderedWork) once hashed, and handed in order to a thread that writes it to
    // the file, so that reading the next chunks never waits for the writing; the file's hash follows
    // on a thread of its own, which hands the slot back. Everything they borrow is declared above
    // them. The slots: one for each chunk being sealed, the one read ahead, one being written and
    // one more, so that reading waits only for the writing and the file's hash, never for itself.
    SlotPool slots(OrderedWork<VaultResult<Slot*>>::window_for() + 3);
    SerialWork plain_hashing, cipher_hashing;
    std::optional<VaultError> write_error;  // set by the writing thread, read once it is idle
    std::atomic<bool> write_failed = false;
    SerialWork writing;
    OrderedWork<VaultResult<Slot*>> sealing;
    const auto write_oldest = [&]() -> VaultResult<void> {
        auto sealed = sealing.take();
        if (!sealed) return tl::unexpected(sealed.error());
        if (write_failed.load(std::memory_order_acquire)) return tl::unexpected(*write_error);
        writing.post([&, slot = *sealed] {
            if (!write_failed.load(std::memory_order_relaxed)) {
                if (auto w = file->write(slot->written()); !w) {
                    write_error = w.error();
                    write_failed.store(true, std::memory_order_release);
                }
            }
            cipher_hashing.post([&cipher_hash, &slots, slot] {
                cipher_hash.update(slot->written());
                slots.release(slot);
            });
        });
        ++out.chunks;
        return {};
    };

    const auto read_chunk = [&]() -> VaultResult<Slot*> {
        Slot* slot = slots.acquire();
        auto got = read_full(in, slot->plain(), chunk_plain_bytes);
        if (!got) {
            slots.release(slot);
            return tl::unexpected(errors::from_errno(got.error()));
        }
        slot->length = *got;
        return slot;
    };
    // With a known size, the chunk count is fixed by the size measured before writing.
    const std::uint64_t source_size = known_size.value_or(0);
    const std::uint64_t expected = (source_size + chunk_plain_bytes - 1) / chunk_plain_bytes;
    std::uint64_t total = 0;
    Slot* ahead = nullptr;
    for (std::uint32_t k = 0;; ++k) {
        Slot* slot = std::exchange(ahead, nullptr);
        if (slot == nullptr) {
            auto read = read_chunk();
            if (!read) return tl::unexpected(read.error());
            slot = *read;
        }
        total += slot->length;
        bool last = false;
        if (known_size) {
            last = source_size == 0 || k + 1 >= expected;
            // A source that another program shortened meanwhile would leave a file whose size and
            // chunks disagree with its row: refuse it rather than store it.
            if (slot->length < chunk_plain_bytes && (!last || total < source_size))
                return tl::unexpected(VaultError::internal("io: attachment source ended early"));
        } else {
            if (total > max_bytes) return tl::unexpected(VaultError(ErrorCode::AttachmentTooLarge));
            if (slot->length < chunk_plain_bytes) {
                last = true;
            } else {
                auto next = read_chunk();
                if (!next) return tl::unexpected(next.error());
                if ((*next)->length == 0) {
                    last = true;
                    slots.release(*next);
                } else {
                    ahead = *next;
                }
            }
        }

        slot->hashed.store(false, std::memory_order_relaxed);
        plain_hashing.post([&plain_hash, slot] {
            plain_hash.update(ByteView(slot->plain(), slot->length));
            slot->hashed.store(true, std::memory_order_release);
            slot->hashed.notify_one();
        });
        sealing.start([&key = out.key, aad = chunk_aad(vault_id, attachment_id, k, last), slot]() -> VaultResult<Slot*> {
            slot->hashed.wait(false, std::memory_order_acquire);
            std::array<std::uint8_t, aead::kNonceBytes> nonce;
            const std::span<std::uint8_t> sealed(slot->plain(), slot->length + aead::kTagBytes);
            if (auto s = aead::seal_in_place(key, aad, sealed, slot->length, nonce); !s)
                return tl::unexpected(errors::from_crypto(s.error()));
            const std::size_t body = aead::write_sealed_bytes_in_place(1, nonce, slot->frame.data() + 4, sealed.size());
            put_le32(slot->frame.data(), static_cast<std::uint32_t>(body));
            slot->frame_size = 4 + body;
            return slot;
        });
        if (sealing.full())
            if (auto w = write_oldest(); !w) return tl::unexpected(w.error());
        if (last) break;
    }
    while (!sealing.empty())
        if (auto w = write_oldest(); !w) return tl::unexpected(w.error());
    writing.wait_until_at_most(0);
    if (write_error) return tl::unexpected(*write_error);
    if (auto c = file->commit(); !c) return tl::unexpected(c.error());
    plain_hashing.wait_until_at_most(0);
    cipher_hashing.wait_until_at_most(0);
    out.plain_hash = plain_hash.finish_hex();
    out.cipher_hash = cipher_hash.finish_hex();
    out.size = total;
    return out;
}

}  // namespace

VaultResult<WrittenBlob> write_blob_file(const std::filesystem::path& path, std::string_view vault_id,
                                         std::string_view attachment_id, const std::filesystem::path& source,
                                         std::uint64_t source_size) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return tl::unexpected(errors::from_errno(errno));
    return write_blob(path, vault_id, attachment_id, in.get(), source_size, source_size);
}

VaultResult<WrittenBlob> write_blob_file_from(const std::filesystem::path& path, std::string_view vault_id,
                                              std::string_view attachment_id, int source_fd,
                                              std::uint64_t max_bytes) {
    return write_blob(path, vault_id, attachment_id, source_fd, std::nullopt, max_bytes);
}

ChunkBytes BufferPool::take(std::size_t size) {
    ChunkBytes out;
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            out = std::move(free_.back());
            free_.pop_back();
        }
    }
    out.resize(size);
    return out;
}

void BufferPool::give(ChunkBytes buffer) {
    // As many as the chunks a reader and its consumer hold at once.
    constexpr std::size_t kKept = 8;
    std::lock_guard lock(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(buffer));
}

VaultResult<void> read_blob_chunks(const std::filesystem::path& path, const Key32& key, std::string_view vault_id,
                                   std::string_view attachment_id, const ChunkSink& sink, BufferPool* pool) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return tl::unexpected(errors::from_errno(errno));
    BufferedReader in(fd.get());

    std::string header;
    for (;;) {
        auto byte = in.next();
        if (!byte) return tl::unexpected(byte.error());
        if (!*byte) return tl::unexpected(short_file());
        if (**byte == '\n') break;
        if (header.size() == max_header_bytes) return tl::unexpected(VaultError::vault_corrupt("attachment header too large"));
        header.push_back(static_cast<char>(**byte));
    }
    auto parsed = contracts::read_document<BlobHeader>(header);
    if (!parsed) return tl::unexpected(VaultError::vault_corrupt("attachment header parse"));
    if (parsed->v != 1 || parsed->alg != kAlgorithm)
        return tl::unexpected(VaultError::vault_corrupt("unsupported attachment format"));

    // Chunks are read here in order and opened by a few workers (OrderedWork), each where it lies
    // in its buffer; the sink receives them in order. An error of reading stands behind the chunks
    // before it: those are handed on (or fail) first, as they would one by one.
    OrderedWork<VaultResult<ChunkBytes>> opening;
    const auto hand_oldest = [&]() -> VaultResult<void> {
        auto plain = opening.take();
        if (!plain) return tl::unexpected(plain.error());
        return sink(std::move(*plain));
    };
    const auto after_earlier = [&](VaultError error) -> VaultResult<void> {
        while (!opening.empty())
            if (auto h = hand_oldest(); !h) return h;
        return tl::unexpected(std::move(error));
    };
    for (std::uint32_t i = 0;; ++i) {
        std::uint8_t prefix[4];
        auto got = in.read(prefix, 4);
        if (!got) return after_earlier(got.error());
        if (*got == 0 && i > 0) break;  // the end, right after a chunk sealed as the last
        if (*got < 4) {
            if (i == 0) return tl::unexpected(VaultError::vault_corrupt("attachment has no chunks"));
            // Cut inside a length prefix: the chunks before it were sealed as not the last, so the
            // file is short, not complete.
            return after_earlier(short_file());
        }
        const std::uint32_t length = std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 |
                                     std::uint32_t{prefix[2]} << 16 | std::uint32_t{prefix[3]} << 24;
        if (length > max_chunk_body_bytes) return after_earlier(VaultError::vault_corrupt("attachment chunk oversize"));
        // The chunk's text, and then its plaintext where the text was.
        ChunkBytes body = pool != nullptr ? pool->take(length) : ChunkBytes(length);
        auto body_got = in.read(body.data(), length);
        if (!body_got) return after_earlier(body_got.error());
        if (*body_got < length) return after_earlier(short_file());
        auto last = in.at_end();
        if (!last) return after_earlier(last.error());
        opening.start([&key, aad = chunk_aad(vault_id, attachment_id, i, *last),
                       body = std::move(body)]() mutable -> VaultResult<ChunkBytes> {
            return open_chunk(key, aad, std::move(body));
        });
        if (opening.full())
            if (auto h = hand_oldest(); !h) return h;
    }
    while (!opening.empty())
        if (auto h = hand_oldest(); !h) return h;
    return {};
}

VaultResult<SecretBytes> read_blob_file(const std::filesystem::path& path, const Key32& key,
                                        std::string_view vault_id, std::string_view attachment_id) {
    SecretBytes out;
    std::error_code ec;
    if (const auto size = std::filesystem::file_size(path, ec); !ec) out.reserve(static_cast<std::size_t>(size));
    auto read = read_blob_chunks(path, key, vault_id, attachment_id, [&](ChunkBytes plain) -> VaultResult<void> {
        out.insert(out.end(), plain.begin(), plain.end());
        return {};
    });
    if (!read) return tl::unexpected(read.error());
    return out;
}

}  // namespace qf::attachments
