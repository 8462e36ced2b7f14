/*
 * Seals a backup's plaintext into length-prefixed, encrypted chunk frames and opens them again. On
 * the way out, PayloadWriter gathers bytes in a slot, lets workers seal the slots, and hands
 * finished frames to the sink in chunk order while hashing their bodies; finish() must come last,
 * because only it seals the chunk flagged as last. On the way in, FrameWalker cuts arriving pieces
 * back into frames, and stream_payload checks framing, hash and count in one reading before
 * opening chunks in the next. The index and last flag passed to payload_chunk_aad have to agree in
 * both directions, or a chunk does not open. seal_payload and open_payload wrap the two streams
 * for payloads held in memory.
 */
#include "src/backup/payload.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/b64.hpp"

#include "crypto/aead.hpp"
#include "crypto/error.hpp"
#include "crypto/hashes.hpp"

namespace qf::backup {

namespace {

VaultError refused(std::string text) { return VaultError(ErrorCode::BackupIntegrityFailed, std::move(text)); }

// Written by shifts, so the prefix is the same on any host: 0x00012345 becomes 45 23 01 00.
void put_u32le(std::uint8_t* out, std::uint32_t n) noexcept {
    for (int k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(n >> (8 * k));
}

// Each byte is widened before it is shifted: a plain uint8_t would promote to int, and a top byte
// of 0x80 or more shifted by 24 would reach the sign bit.
std::uint32_t get_u32le(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

namespace {

// A slot's frame: the length prefix, then the sealed form, whose ciphertext is first sealed where
// the form will carry its Base64.
const std::size_t kPlainAt = 4 + aead::sealed_text_offset(1);
// The largest frame a slot has to hold: prefix, JSON and Base64 of a full chunk with its tag.
const std::size_t kSlotRoom = 4 + aead::sealed_bytes_size(1, aead::kNonceBytes, payload_chunk_bytes + aead::kTagBytes);

}  // namespace

// The key is held by reference and read by the workers, so the caller's key must outlive the
// writer.
PayloadWriter::PayloadWriter(const Key32& backup_key, std::string backup_id, Sink out)
    : key_(backup_key), backup_id_(std::move(backup_id)), out_(std::move(out)) {}

PayloadWriter::~PayloadWriter() = default;

// Returns a slot whose `filled` is 0: a new one starts that way, and hand_over_oldest resets it
// before a slot goes back to idle_. slots_ owns the slots through unique_ptr, so the raw pointers
// held by the workers and idle_ stay valid when that vector grows.
PayloadWriter::Slot* PayloadWriter::idle_slot() {
    if (idle_.empty()) {
        auto& made = slots_.emplace_back(std::make_unique<Slot>());
        // Sized once for the largest frame, so the buffer does not move while a chunk is filled
        // and then sealed in place.
        made->room.resize(kSlotRoom);
        return made.get();
    }
    Slot* slot = idle_.back();
    idle_.pop_back();
    return slot;
}

// Needs a current slot, and leaves current_ null so that the next chunk takes another. With
// `fetch`, the worker first reads slot->filled bytes from the source at `offset`; `filled` must
// therefore be set before the call.
VaultResult<void> PayloadWriter::seal_current(bool last, bool fetch, std::uint64_t offset) {
    Slot* slot = std::exchange(current_, nullptr);
    // The index is taken here, on the calling thread, so chunks are numbered in the order they
    // were filled, whichever worker ends first.
    sealing_.start([this, slot, index = index_++, last, fetch, offset]() -> VaultResult<Slot*> {
        if (fetch)
            if (auto filled = fill_(offset, slot->filled, slot->room.data() + kPlainAt); !filled)
                return tl::unexpected(filled.error());
        std::array<std::uint8_t, aead::kNonceBytes> nonce;
        // The span runs past the plaintext by the tag's length, since sealing in place needs that
        // room behind it.
        const std::span<std::uint8_t> sealed_chunk(slot->room.data() + kPlainAt, slot->filled + aead::kTagBytes);
        if (auto sealed = aead::seal_in_place(key_, payload_chunk_aad(backup_id_, index, last), sealed_chunk,
                                              slot->filled, nonce);
            !sealed)
            return tl::unexpected(errors::from_crypto(sealed.error()));
        const std::size_t body = aead::write_sealed_bytes_in_place(1, nonce, slot->room.data() + 4, sealed_chunk.size());
        // The prefix counts the body only, not its own four bytes; slot->frame counts both.
        put_u32le(slot->room.data(), static_cast<std::uint32_t>(body));
        slot->frame = 4 + body;
        return slot;
    });
    // One slot more than the workers: the next chunk fills it while they seal.
    if (sealing_.full()) return hand_over_oldest();
    return {};
}

// Takes one sealed chunk's result, so an error seen by append or append_from may belong to an
// earlier chunk than the one being added.
VaultResult<void> PayloadWriter::hand_over_oldest() {
    auto sealed = sealing_.take();
    if (!sealed) return tl::unexpected(sealed.error());
    Slot* slot = *sealed;
    const ByteView frame(slot->room.data(), slot->frame);
    // The prefix is left out of the hash but is part of what the sink receives and of written_.
    hasher_.update(frame.subspan(4));
    if (auto sent = out_(frame); !sent) return sent;
    written_ += frame.size();
    // From here the slot may be filled again, so the sink must have finished with the frame's
    // bytes by the time it returns.
    slot->filled = 0;
    idle_.push_back(slot);
    return {};
}

// Copies as much as the current chunk can take and loops for the rest. Exactly payload_chunk_bytes
// leaves one full chunk open; one byte more seals that chunk as not last and starts a second.
// Empty input changes nothing.
VaultResult<void> PayloadWriter::append(ByteView plaintext) {
    while (!plaintext.empty()) {
        if (current_ == nullptr) current_ = idle_slot();
        // A full chunk is sealed only once a byte follows it: until then it may be the last.
        if (current_->filled == payload_chunk_bytes) {
            if (auto sealed = seal_current(false); !sealed) return sealed;
            continue;
        }
        const std::size_t take = std::min(plaintext.size(), payload_chunk_bytes - current_->filled);
        std::memcpy(current_->room.data() + kPlainAt + current_->filled, plaintext.data(), take);
        current_->filled += take;
        plaintext = plaintext.subspan(take);
    }
    return {};
}

VaultResult<void> PayloadWriter::append_from(std::uint64_t size, const Filler& fill) {
    if (current_ != nullptr && current_->filled != 0)
        return tl::unexpected(VaultError::internal("payload source not at a chunk's start"));
    // Must come before the chunk count below, where size - 1 would wrap around for zero.
    if (size == 0) return {};
    if (fill_) return tl::unexpected(VaultError::internal("payload source appended twice"));
    // The copy is kept in the writer because workers may still be calling it after this method has
    // returned.
    fill_ = fill;
    // Every chunk but the one holding the last byte is full and followed by more, so sealed as it
    // is fetched; that one stays open for what comes after.
    const std::uint64_t sealed = (size - 1) / payload_chunk_bytes;
    // For a size of exactly two chunks, (size - 1) / payload_chunk_bytes is 1: chunk 0 is sealed
    // here and a full chunk 1 stays open. One byte more makes it 2, and the open chunk holds a
    // single byte.
    for (std::uint64_t k = 0; k < sealed; ++k) {
        if (current_ == nullptr) current_ = idle_slot();
        current_->filled = payload_chunk_bytes;
        if (auto s = seal_current(false, true, k * payload_chunk_bytes); !s) return s;
    }
    if (current_ == nullptr) current_ = idle_slot();
    const std::uint64_t at = sealed * payload_chunk_bytes;
    const auto rest = static_cast<std::size_t>(size - at);
    // Fetched on the calling thread, and `filled` is set only on success, so a failed fetch does
    // not count as appended bytes.
    if (auto filled = fill(at, rest, current_->room.data() + kPlainAt); !filled) return filled;
    current_->filled = rest;
    return {};
}

VaultResult<SealedPayload> PayloadWriter::finish() {
    // With nothing appended, an empty slot is sealed as chunk 0 with the last flag, so a payload
    // has at least one frame.
    if (current_ == nullptr) current_ = idle_slot();
    if (auto sealed = seal_current(true); !sealed) return tl::unexpected(sealed.error());
    // The hash is complete only when every outstanding frame has passed through hand_over_oldest,
    // so this drain has to precede finish_hex.
    while (!sealing_.empty())
        if (auto handed = hand_over_oldest(); !handed) return tl::unexpected(handed.error());
    SealedPayload out;
    out.chunks = index_;
    out.hash = hasher_.finish_hex();
    return out;
}

VaultResult<SealedPayload> seal_payload(const Key32& backup_key, std::string_view backup_id, ByteView plaintext) {
    Bytes frames;
    frames.reserve(plaintext.size() + 1024);
    // The sink copies each frame, because the slot it points into is reused.
    PayloadWriter writer(backup_key, std::string(backup_id), [&](ByteView frame) -> VaultResult<void> {
        frames.insert(frames.end(), frame.begin(), frame.end());
        return {};
    });
    if (auto appended = writer.append(plaintext); !appended) return tl::unexpected(appended.error());
    auto out = writer.finish();
    if (!out) return out;
    out->frames = std::move(frames);
    return out;
}

namespace {

// The frames of a payload as its bytes arrive: each length prefix, then the body in pieces.
class FrameWalker {
  public:
    explicit FrameWalker(std::uint64_t frame_limit) noexcept : limit_(frame_limit) {}

    // Pieces may split a frame anywhere. Prefix bytes are collected in prefix_ across calls, while
    // body bytes go straight to `body` without being kept. If a piece ends after three prefix
    // bytes, have_ is 3 and the next piece supplies the fourth. `end` runs once per completed
    // frame.
    template <class Body, class End>
    VaultResult<void> feed(ByteView piece, const Body& body, const End& end) {
        while (!piece.empty()) {
            if (!in_body_) {
                const std::size_t take = std::min(piece.size(), prefix_.size() - have_);
                std::copy_n(piece.begin(), take, prefix_.begin() + static_cast<std::ptrdiff_t>(have_));
                have_ += take;
                piece = piece.subspan(take);
                if (have_ < prefix_.size()) break;
                // Back to zero, so that finish() can tell a cut prefix from a clean frame
                // boundary.
                have_ = 0;
                remaining_ = get_u32le(prefix_.data());
                // Checked before any body byte is passed on, which bounds what a caller gathering
                // the body has to hold.
                if (remaining_ > limit_) return tl::unexpected(refused("payload chunk oversize"));
                in_body_ = true;
            } else {
                const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), remaining_));
                if (auto b = body(piece.first(take)); !b) return b;
                remaining_ -= take;
                piece = piece.subspan(take);
            }
            // Tested after both branches: a frame of length zero ends right after its prefix,
            // without a call to `body`.
            if (in_body_ && remaining_ == 0) {
                in_body_ = false;
                if (auto e = end(); !e) return e;
            }
        }
        return {};
    }

    // At the end of the bytes: a frame cut inside its prefix, or inside its body.
    VaultResult<void> finish() const {
        // The frame's declared length runs past the end of the bytes, hence the oversize text and
        // not the truncated one.
        if (in_body_) return tl::unexpected(refused("payload chunk oversize"));
        if (have_ > 0) return tl::unexpected(refused("payload truncated"));
        return {};
    }

  private:
    std::uint64_t limit_;
    std::array<std::uint8_t, 4> prefix_{};
    std::size_t have_ = 0;
    bool in_body_ = false;
    std::uint64_t remaining_ = 0;
};

// Opens one frame's body where it lies in `body` and hands the plaintext on.
VaultResult<void> open_chunk(const Key32& key, ByteView aad, SecretBytes& body, const PieceSink& plain) {
    std::string_view text = as_text(body.view());
    // The in-place path needs the canonical spelling with nothing left over in `text`; anything
    // else goes to the general reader below.
    if (const auto parts = aead::canonical_parts(text); parts && text.empty()) {
        // The nonce is decoded first, because decoding the ciphertext writes over the start of
        // `body`, where the JSON text still lies.
        auto nonce = b64::deserialize(parts->n);
        if (!nonce) return tl::unexpected(refused("payload chunk parse"));
        auto size = b64::decode_into(parts->ct, body.data());
        if (!size) return tl::unexpected(refused("payload chunk parse"));
        auto opened = aead::open_in_place(key, aad, *nonce, std::span<std::uint8_t>(body.data(), *size));
        if (!opened) return tl::unexpected(refused("payload decrypt failed"));
        // The plaintext is a view into `body`, good only until the caller clears it.
        return plain(ByteView(body.data(), *opened));
    }
    // Another spelling of the same JSON: the general reader, and a copy.
    auto sealed = aead::sealed_from_bytes(body);
    if (!sealed) return tl::unexpected(refused("payload chunk parse"));
    auto chunk = aead::open(key, aad, *sealed);
    if (!chunk) return tl::unexpected(refused("payload decrypt failed"));
    return plain(*chunk);
}

}  // namespace

// In the opening pass `plain` receives chunks before the final count and hash comparisons, so a
// caller must discard what it was given if this returns an error.
VaultResult<void> stream_payload(const Key32& backup_key, const Manifest& manifest, const PayloadSource& source,
                                 const Limits& limits, const PieceSink& plain, Framing framing) {
    if (framing == Framing::Unchecked) {
        FrameWalker frames(limits.frame_bytes);
        hashes::Blake3Hasher hasher;
        std::uint64_t count = 0;
        auto walked = source([&](ByteView piece) {
            return frames.feed(
                piece,
                [&](ByteView body) -> VaultResult<void> {
                    hasher.update(body);
                    return {};
                },
                [&]() -> VaultResult<void> {
                    ++count;
                    return {};
                });
        });
        if (!walked) return walked;
        if (auto f = frames.finish(); !f) return f;
        if (hasher.finish_hex() != manifest.payload_hash) return tl::unexpected(refused("payload hash mismatch"));
        // Compared separately because the hash covers the bodies only and says nothing about how
        // many frames they came in.
        if (count != manifest.payload_chunks) return tl::unexpected(refused("payload chunk count mismatch"));
    }

    // The second reading opens each frame as it completes, and must show the frames just checked.
    FrameWalker frames(limits.frame_bytes);
    hashes::Blake3Hasher hasher;
    std::uint32_t index = 0;
    SecretBytes body;
    // Room for the frame of a full chunk, which every frame but the last is.
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
        limits.frame_bytes, aead::sealed_bytes_size(1, aead::kNonceBytes, payload_chunk_bytes + aead::kTagBytes))));
    auto opened = source([&](ByteView piece) {
        return frames.feed(
            piece,
            [&](ByteView part) -> VaultResult<void> {
                hasher.update(part);
                // Grown and copied in one move each (an insert through this allocator copies
                // byte by byte).
                if (part.empty()) return {};
                const std::size_t at = body.size();
                body.resize(at + part.size());
                std::memcpy(body.data() + at, part.data(), part.size());
                return {};
            },
            [&]() -> VaultResult<void> {
                // Refuses a surplus frame before trying to open it; with a count of zero, the
                // first frame is already refused.
                if (index >= manifest.payload_chunks) return tl::unexpected(refused("payload chunk count mismatch"));
                // With payload_chunks at 3, only index 2 is opened as last. The flag goes into the
                // associated data, so a chunk sealed as not last fails to open there.
                const bool last = index + 1 == manifest.payload_chunks;
                if (auto o = open_chunk(backup_key, payload_chunk_aad(manifest.backup_id, index, last), body, plain); !o)
                    return o;
                // Cleared only after `plain` has returned, since the plaintext may lie in this
                // buffer; the capacity stays for the next frame.
                body.clear();
                ++index;
                return {};
            });
    });
    if (!opened) return opened;
    if (auto f = frames.finish(); !f) return f;
    // Catches too few frames; too many were refused as they completed.
    if (index != manifest.payload_chunks) return tl::unexpected(refused("payload chunk count mismatch"));
    if (hasher.finish_hex() != manifest.payload_hash) return tl::unexpected(refused("payload hash mismatch"));
    return {};
}

VaultResult<SecretBytes> open_payload(const Key32& backup_key, const Manifest& manifest, ByteView payload,
                                      const Limits& limits) {
    SecretBytes plaintext;
    plaintext.reserve(payload.size());  // a chunk opens to fewer bytes than its frame
    // The source hands over the whole payload as one piece and can be run again for the second
    // reading. The default framing applies, so the checks come before any decryption, and on
    // failure the partly gathered plaintext is dropped.
    auto streamed = stream_payload(
        backup_key, manifest, [&](const PieceSink& sink) { return sink(payload); }, limits,
        [&](ByteView piece) -> VaultResult<void> {
            plaintext.insert(plaintext.end(), piece.begin(), piece.end());
            return {};
        });
    if (!streamed) return tl::unexpected(streamed.error());
    return plaintext;
}

}  // namespace qf::backup
