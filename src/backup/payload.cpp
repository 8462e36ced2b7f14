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

VaultResult<SealedPayload> seal_payload(const Key32& backup_key, std::string_view backup_id, ByteView plaintext) {
    const std::size_t chunks = std::max<std::size_t>(1, (plaintext.size() + payload_chunk_bytes - 1) / payload_chunk_bytes);
    SealedPayload out;
    out.frames.reserve(plaintext.size() + 1024);
    hashes::Blake3Hasher hasher;
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::size_t begin = i * payload_chunk_bytes;
        const std::size_t end = std::min(begin + payload_chunk_bytes, plaintext.size());
        const auto index = static_cast<std::uint32_t>(i);
        auto sealed = aead::seal(backup_key, payload_chunk_aad(backup_id, index, i + 1 == chunks),
                                 plaintext.subspan(begin, end - begin));
        if (!sealed) return tl::unexpected(errors::from_crypto(sealed.error()));
        const Bytes body = aead::sealed_to_bytes(*sealed);
        put_u32le(out.frames, static_cast<std::uint32_t>(body.size()));
        out.frames.insert(out.frames.end(), body.begin(), body.end());
        hasher.update(body);
    }
    out.chunks = static_cast<std::uint32_t>(chunks);
    out.hash = hasher.finish_hex();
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
