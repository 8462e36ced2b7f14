#include "src/backup/payload.hpp"

#include <algorithm>

#include "crypto/aead.hpp"
#include "crypto/error.hpp"
#include "crypto/hashes.hpp"

namespace qf::backup {

namespace {

VaultError refused(std::string text) { return VaultError(ErrorCode::BackupIntegrityFailed, std::move(text)); }

void put_u32le(Bytes& out, std::uint32_t n) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

std::uint32_t get_u32le(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

PayloadWriter::PayloadWriter(const Key32& backup_key, std::string backup_id, Sink out)
    : key_(backup_key), backup_id_(std::move(backup_id)), out_(std::move(out)) {
    chunk_.reserve(payload_chunk_bytes);
}

VaultResult<void> PayloadWriter::seal_chunk(bool last) {
    auto sealed = aead::seal(key_, payload_chunk_aad(backup_id_, index_, last), chunk_);
    if (!sealed) return tl::unexpected(errors::from_crypto(sealed.error()));
    const Bytes body = aead::sealed_to_bytes(*sealed);
    Bytes frame;
    frame.reserve(body.size() + 4);
    put_u32le(frame, static_cast<std::uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    hasher_.update(body);
    if (auto sent = out_(frame); !sent) return sent;
    written_ += frame.size();
    ++index_;
    chunk_.clear();
    return {};
}

VaultResult<void> PayloadWriter::append(ByteView plaintext) {
    while (!plaintext.empty()) {
        // A full chunk is sealed only once a byte follows it: until then it may be the last.
        if (chunk_.size() == payload_chunk_bytes)
            if (auto sealed = seal_chunk(false); !sealed) return sealed;
        const std::size_t take = std::min(plaintext.size(), payload_chunk_bytes - chunk_.size());
        chunk_.insert(chunk_.end(), plaintext.begin(), plaintext.begin() + static_cast<std::ptrdiff_t>(take));
        plaintext = plaintext.subspan(take);
    }
    return {};
}

VaultResult<SealedPayload> PayloadWriter::finish() {
    if (auto sealed = seal_chunk(true); !sealed) return tl::unexpected(sealed.error());
    SealedPayload out;
    out.chunks = index_;
    out.hash = hasher_.finish_hex();
    return out;
}

VaultResult<SealedPayload> seal_payload(const Key32& backup_key, std::string_view backup_id, ByteView plaintext) {
    Bytes frames;
    frames.reserve(plaintext.size() + 1024);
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

VaultResult<SecretBytes> open_payload(const Key32& backup_key, const Manifest& manifest, ByteView payload,
                                      const Limits& limits) {
    std::vector<ByteView> bodies;
    hashes::Blake3Hasher hasher;
    std::size_t offset = 0;
    while (offset < payload.size()) {
        if (payload.size() - offset < 4) return tl::unexpected(refused("payload truncated"));
        const std::uint64_t length = get_u32le(payload.data() + offset);
        offset += 4;
        if (length > limits.frame_bytes || length > payload.size() - offset)
            return tl::unexpected(refused("payload chunk oversize"));
        const ByteView body = payload.subspan(offset, static_cast<std::size_t>(length));
        hasher.update(body);
        bodies.push_back(body);
        offset += static_cast<std::size_t>(length);
    }
    if (hasher.finish_hex() != manifest.payload_hash) return tl::unexpected(refused("payload hash mismatch"));
    if (bodies.size() != manifest.payload_chunks) return tl::unexpected(refused("payload chunk count mismatch"));

    SecretBytes plaintext;
    plaintext.reserve(payload.size());  // a chunk opens to fewer bytes than its frame
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        auto sealed = aead::sealed_from_bytes(bodies[i]);
        if (!sealed) return tl::unexpected(refused("payload chunk parse"));
        const auto index = static_cast<std::uint32_t>(i);
        auto chunk = aead::open(backup_key, payload_chunk_aad(manifest.backup_id, index, i + 1 == bodies.size()), *sealed);
        if (!chunk) return tl::unexpected(refused("payload decrypt failed"));
        plaintext.insert(plaintext.end(), chunk->begin(), chunk->end());
    }
    return plaintext;
}

}  // namespace qf::backup
