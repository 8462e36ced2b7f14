// The payload entry of a backup archive: the bundle's compact JSON cut into 1 MiB chunks, each
// sealed under the backup key with its index and a last-chunk flag bound into its associated data,
// and written as frames (a 32-bit little-endian length, then that many bytes of the chunk's sealed
// blob JSON). The payload hash is BLAKE3 over the frame bodies alone.
//
// Both directions stream: the writer holds one chunk and one frame, the reader one frame (which
// opens where it lies), whatever the payload's size.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/hashes.hpp"
#include "src/attachments/attachments.hpp"
#include "src/backup/archive_format.hpp"

namespace qf::backup {

struct SealedPayload {
    Bytes frames;
    std::uint32_t chunks = 0;
    std::string hash;
};

// Seals a plaintext that arrives in pieces (a bundle written row by row): each full chunk is sealed
// as soon as more bytes follow it, and its frame handed to `out` in order, so that no more than a
// few chunks of plaintext are held at once. The chunks are sealed by a few workers at a time, each
// where it lies, its frame written around it in a slot that later chunks use again.
class PayloadWriter {
  public:
    using Sink = std::function<VaultResult<void>(ByteView frame)>;
    PayloadWriter(const Key32& backup_key, std::string backup_id, Sink out);
    ~PayloadWriter();

    VaultResult<void> append(ByteView plaintext);
    // Appends `size` bytes that the workers fetch themselves, each those of the chunk it seals:
    // fill(offset, length, out) puts the source's bytes [offset, offset + length) at `out`, which
    // has room for aead::kTagBytes more, and may run on several threads at once. Only where a chunk
    // begins (before anything else was appended).
    using Filler = std::function<VaultResult<void>(std::uint64_t offset, std::size_t length, std::uint8_t* out)>;
    VaultResult<void> append_from(std::uint64_t size, const Filler& fill);
    // Seals the last chunk (an empty one when nothing came) and returns the count and hash; the
    // frames of the result are left empty: they went to the sink.
    VaultResult<SealedPayload> finish();
    // Bytes handed to the sink so far.
    std::uint64_t written() const noexcept { return written_; }

  private:
    struct Slot {
        SecretBytes room;         // the frame's length prefix and sealed form, the chunk inside it
        std::size_t filled = 0;   // the plaintext bytes of the chunk so far
        std::size_t frame = 0;    // the frame's bytes, once sealed
    };
    Slot* idle_slot();
    VaultResult<void> seal_current(bool last, bool fetch = false, std::uint64_t offset = 0);
    VaultResult<void> hand_over_oldest();

    const Key32& key_;
    std::string backup_id_;
    Sink out_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<Slot*> idle_;
    Slot* current_ = nullptr;
    Filler fill_;  // of append_from, kept for the workers that fetch its chunks
    std::uint32_t index_ = 0;
    std::uint64_t written_ = 0;
    hashes::Blake3Hasher hasher_;
    // Last: its workers, which use the slots and the key, are done before those go. Two of them,
    // and the slot being filled: three slots of about 1.4 MiB are all a payload writer holds.
    attachments::OrderedWork<VaultResult<Slot*>> sealing_{2};
};

// Seals the plaintext (at least one chunk: an empty text gives one empty chunk). A sealing failure
// goes through the cryptographic conversion.
VaultResult<SealedPayload> seal_payload(const Key32& backup_key, std::string_view backup_id, ByteView plaintext);

// Hands the payload's bytes, from the first, piece by piece to the sink it is given (an archive
// entry streamed, or bytes in memory); it may be called more than once.
using PieceSink = std::function<VaultResult<void>(ByteView piece)>;
using PayloadSource = std::function<VaultResult<void>(const PieceSink& sink)>;

// What is known of the source before it is read: nothing, or that an earlier reading of these
// very bytes (the same file, unchanged since) found its framing, hash and count as the manifest
// says.
enum class Framing { Unchecked, CheckedBefore };

// Reads the source twice: first the framing, the hash and the count are checked against the
// manifest, before anything is decrypted; then each chunk is opened in order and its plaintext
// handed to `plain` (valid during the call). With Framing::CheckedBefore the first reading is the
// earlier one and only the second is made; it compares the hash and the count all the same before
// it answers. Refusals are BACKUP_INTEGRITY_FAILED: "payload
// truncated", "payload chunk oversize" (a frame longer than the limit or running past the end),
// "payload hash mismatch", "payload chunk count mismatch" (also when the second reading differs
// from the first), "payload chunk parse", "payload decrypt failed". Holds one frame at a time.
VaultResult<void> stream_payload(const Key32& backup_key, const Manifest& manifest, const PayloadSource& source,
                                 const Limits& limits, const PieceSink& plain, Framing framing = Framing::Unchecked);

// stream_payload over bytes in memory, the plaintext gathered whole.
VaultResult<SecretBytes> open_payload(const Key32& backup_key, const Manifest& manifest, ByteView payload,
                                      const Limits& limits = {});

}  // namespace qf::backup
