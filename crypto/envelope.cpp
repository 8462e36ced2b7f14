/*
 * Seals a master key under a key-encryption key and opens it again, with the vault id and envelope
 * type bound in as associated data. The sealing key is either passed in or derived from a
 * passphrase, and then the salt and KDF parameters are kept in the envelope for opening. Both
 * routes meet in seal_under and open_with_kek.
 */
#include "crypto/envelope.hpp"
#include "base/clock.hpp"

#include <array>

#include "crypto/aad.hpp"
#include "base/b64.hpp"
#include "crypto/hashes.hpp"
#include "base/random.hpp"

namespace qf {
namespace {

// Indexed by the enum's numeric value in both directions, so the order must follow EnvelopeType.
// The texts also enter the associated data: changing one would stop existing envelopes of that
// type from opening.
constexpr std::array<std::string_view, 5> kTypeTexts = {"passphrase", "os_credential", "recovery", "device",
                                                        "emergency"};

// An envelope presented under another vault id, or with its type altered, fails authentication.
Bytes envelope_aad(std::string_view vault_id, EnvelopeType type) {
    return aad::context({{"vault", vault_id}, {"envelope", envelope_type_text(type)}});
}

CryptoResult<KeyEnvelope> seal_under(std::string_view vault_id, EnvelopeType type, const Key32& master_key,
                                     const Key32& kek, std::optional<KdfParams> kdf, Bytes salt) {
    auto sealed = aead::seal(kek, envelope_aad(vault_id, type), master_key.view());
    if (!sealed) return tl::unexpected(sealed.error());
    return KeyEnvelope{uuid::new_v4(),       type, 1, std::move(kdf), std::move(salt), std::move(*sealed),
                       clock::now_rfc3339()};
}

}  // namespace

json::Status contracts::EnvelopeTypeText::read(const json::Value& v, EnvelopeType& out) {
    if (!v.is_string()) return tl::unexpected(json::ReadError{"expected value", v.begin() + 1});
    for (std::size_t k = 0; k < kTypeTexts.size(); ++k) {
        if (v.text() == kTypeTexts[k]) {
            out = static_cast<EnvelopeType>(k);
            return {};
        }
    }
    std::string message = "unknown variant `" + std::string(v.text()) + "`, expected one of ";
    for (std::size_t k = 0; k < kTypeTexts.size(); ++k)
        message += (k ? ", `" : "`") + std::string(kTypeTexts[k]) + "`";
    return tl::unexpected(json::ReadError{std::move(message), v.end()});
}

// The index is not checked, so `type` must be one of the five known values.
std::string_view envelope_type_text(EnvelopeType type) {
    return kTypeTexts[static_cast<std::size_t>(type)];
}

CryptoResult<KeyEnvelope> KeyEnvelope::seal_with_passphrase(std::string_view vault_id, EnvelopeType type,
                                                            const Key32& master_key, ByteView passphrase,
                                                            const KdfParams& params) {
    // A fresh salt for each envelope makes the same passphrase derive a different key each time.
    Bytes salt(32);
    random::fill(salt);
    auto kek = kdf::derive_key(passphrase, salt, params);
    if (!kek) return tl::unexpected(kek.error());
    return seal_under(vault_id, type, master_key, *kek, params, std::move(salt));
}

CryptoResult<KeyEnvelope> KeyEnvelope::seal_with_kek(std::string_view vault_id, EnvelopeType type,
                                                     const Key32& master_key, const Key32& kek) {
    // With no KDF parameters stored, open_with_passphrase refuses such an envelope.
    return seal_under(vault_id, type, master_key, kek, std::nullopt, {});
}

CryptoResult<Key32> KeyEnvelope::open_with_passphrase(std::string_view vault_id, ByteView passphrase) const {
    if (!kdf) return tl::unexpected(CryptoError::malformed("envelope missing KDF params"));
    // Uses the parameters stored at sealing, so changing those for new envelopes leaves old ones
    // readable. A wrong passphrase still derives a key here and fails only in aead::open.
    auto kek = kdf::derive_key(passphrase, salt, *kdf);
    if (!kek) return tl::unexpected(kek.error());
    return open_with_kek(vault_id, *kek);
}

CryptoResult<Key32> KeyEnvelope::open_with_kek(std::string_view vault_id, const Key32& kek) const {
    auto plain = aead::open(kek, envelope_aad(vault_id, envelope_type), sealed);
    if (!plain) return tl::unexpected(plain.error());
    // Must precede from_span, which copies 32 bytes whatever the plaintext's length.
    if (plain->size() != Key32::size) return tl::unexpected(CryptoError::malformed("master key length"));
    return Key32::from_span(plain->view());
}

Bytes KeyEnvelope::to_bytes() const {
    return contracts::to_bytes(*this, 512);
}

CryptoResult<KeyEnvelope> KeyEnvelope::from_bytes(ByteView bytes) {
    auto envelope = contracts::read_document<KeyEnvelope>(bytes);
    if (!envelope) return tl::unexpected(CryptoError::malformed("envelope parse: " + envelope.error()));
    return std::move(*envelope);
}

}  // namespace qf
