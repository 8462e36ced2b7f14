// The encrypted file of one attachment in the vault's "blobs" folder, written and read streamed.
//
// Layout: the header line {"v":1,"alg":"xchacha20poly1305","chunk_size":1048576} and "\n", then one
// or more chunks, each a 4-byte little-endian length and the compact JSON of a SealedBlob of up to
// 1 MiB of plaintext under the attachment key. Each chunk's associated data names the vault, the
// attachment, its number and whether it is the last, so chunks cannot be reordered, moved between
// files, dropped from the end or followed by anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/memory.hpp"
#include "src/vault/vault.hpp"

namespace qf::attachments {

inline constexpr std::string_view header_text = R"({"v":1,"alg":"xchacha20poly1305","chunk_size":1048576})";
inline constexpr std::size_t chunk_plain_bytes = 1'048'576;
inline constexpr std::size_t max_header_bytes = 4'096;
inline constexpr std::uint32_t max_chunk_body_bytes = 3'145'728;

// The longest blob file a reader of blob files takes for an attachment of `plain_size` bytes: the
// header line and, for every 1 MiB begun (at least one), a chunk of the longest body.
std::uint64_t max_blob_file_bytes(std::uint64_t plain_size) noexcept;

// ("vault"), ("attachment"), ("chunk", decimal number), ("last", "1" or "0").
Bytes chunk_aad(std::string_view vault_id, std::string_view attachment_id, std::uint32_t chunk, bool last);

// What writing a blob hands back to the attachment's row.
struct WrittenBlob {
    Key32 key;                // the fresh attachment key that sealed every chunk
    std::uint32_t chunks = 0;
    std::string plain_hash{};   // BLAKE3 of the source bytes
    std::string cipher_hash{};  // BLAKE3 of every byte of the file
    std::uint64_t size = 0;     // the source bytes read and sealed
};

// Encrypts `source_size` bytes of the file `source` into `path` under a fresh key. The blobs
// folder is created owner-only when missing; the file (0600) appears under its name only when it
// is complete, and nothing is left behind on failure. A source shorter than `source_size` fails
// the write ("INTERNAL", "io: attachment source ended early"); bytes past it are not read.
VaultResult<WrittenBlob> write_blob_file(const std::filesystem::path& path, std::string_view vault_id,
                                         std::string_view attachment_id, const std::filesystem::path& source,
                                         std::uint64_t source_size);

// The same from an open descriptor, read to its end whatever its size said (a file that is still
// growing, or one whose size the system does not know): the bytes read are the attachment. More
// than `max_bytes` fails with "ATTACHMENT_TOO_LARGE"; nothing is left behind on failure.
VaultResult<WrittenBlob> write_blob_file_from(const std::filesystem::path& path, std::string_view vault_id,
                                              std::string_view attachment_id, int source_fd,
                                              std::uint64_t max_bytes);

// The bytes of one chunk: wiped when released, as SecretBytes are, but not zero-filled when made or
// grown, since each is read into or written over whole before it is used.
using ChunkBytes = std::vector<std::uint8_t, memory::NoFill<WipingAllocator<std::uint8_t>>>;

// Receives the plaintext of each chunk as soon as it has opened, in order; an error it returns stops
// the reading and is handed back.
using ChunkSink = std::function<VaultResult<void>(ChunkBytes plaintext)>;

// Chunk buffers handed back by whoever was given them, for the chunks after: a fresh block of a
// chunk's size is a new mapping of the process (base/memory.hpp), zeroed page by page as it is
// first touched, and unmapped again when freed. Safe to use from several threads.
class BufferPool {
  public:
    // `size` bytes, in a buffer handed back earlier when there is one (its bytes are not cleared).
    ChunkBytes take(std::size_t size);
    // Keeps a few buffers for later takes; the others are freed (and wiped).
    void give(ChunkBytes buffer);

  private:
    std::mutex mutex_;
    std::vector<ChunkBytes> free_;
};

// Reads and opens a blob file chunk by chunk under `key`, so that only a few chunks of plaintext are
// held at a time; their buffers come from `pool` when one is given (the sink hands them back).
// The errors of read_blob_file; after a failure the caller discards every chunk it was given,
// since a later chunk (or the file's end) may have shown the file to be incomplete.
VaultResult<void> read_blob_chunks(const std::filesystem::path& path, const Key32& key, std::string_view vault_id,
                                   std::string_view attachment_id, const ChunkSink& sink,
                                   BufferPool* pool = nullptr);

// Reads and opens a whole blob file under `key`. Errors: converted I/O errors (a file that ends
// early: "INTERNAL" "io: failed to fill whole buffer"); "VAULT_CORRUPT" with "attachment header too
// large", "attachment header parse", "unsupported attachment format", "attachment has no chunks",
// "attachment chunk oversize" or "attachment chunk parse"; "ATTACHMENT_DECRYPT_FAILED" for a chunk
// that does not open. Nothing is returned unless every chunk opened.
VaultResult<SecretBytes> read_blob_file(const std::filesystem::path& path, const Key32& key,
                                        std::string_view vault_id, std::string_view attachment_id);

}  // namespace qf::attachments
