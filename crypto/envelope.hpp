// Key envelopes: the master key sealed for one way of unlocking, under a key-encryption key that is
// either derived from a passphrase or supplied by the caller. Immutable once made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/aead.hpp"
#include "crypto/kdf.hpp"
#include "base/uuid.hpp"

namespace qf {

enum class EnvelopeType { Passphrase, OsCredential, Recovery, Device, Emergency };

// "passphrase", "os_credential", "recovery", "device", "emergency".
std::string_view envelope_type_text(EnvelopeType type);

// JSON form, compact, in this order: {"id","envelope_type","version","kdf" (object or null),
// "salt" (Base64, "" when none),"sealed" (SealedBlob),"created_at"}.
// The sealed master key is bound to ("vault", vault id), ("envelope", type text).
struct KeyEnvelope {
    uuid::Uuid id;
    EnvelopeType envelope_type = EnvelopeType::Passphrase;
    std::uint32_t version = 1;
    std::optional<KdfParams> kdf;
    Bytes salt;
    SealedBlob sealed;
    std::string created_at;
    bool operator==(const KeyEnvelope&) const = default;

    // A fresh 32-byte salt; the KEK is kdf::derive_key(passphrase, salt, params).
    static CryptoResult<KeyEnvelope> seal_with_passphrase(std::string_view vault_id, EnvelopeType type,
                                                          const Key32& master_key, ByteView passphrase,
                                                          const KdfParams& params);
    // No salt, no parameters.
    static CryptoResult<KeyEnvelope> seal_with_kek(std::string_view vault_id, EnvelopeType type,
                                                   const Key32& master_key, const Key32& kek);

    // Malformed("envelope missing KDF params") for an envelope without parameters; the failures of
    // kdf::derive_key; those of open_with_kek.
    CryptoResult<Key32> open_with_passphrase(std::string_view vault_id, ByteView passphrase) const;
    // Malformed("bad nonce length"), Decrypt (wrong KEK, other vault, changed type),
    // Malformed("master key length").
    CryptoResult<Key32> open_with_kek(std::string_view vault_id, const Key32& kek) const;

    Bytes to_bytes() const;
    // Malformed("envelope parse: <reader message>"). "kdf" may be absent (null); "id" takes every
    // standard UUID text form.
    static CryptoResult<KeyEnvelope> from_bytes(ByteView bytes);
};

namespace contracts {
// Only the text form names a type: any other value reads "expected value"; an unknown text
// "unknown variant `x`, expected one of `passphrase`, ...".
struct EnvelopeTypeText {
    static json::Status read(const json::Value& v, EnvelopeType& out);
    static void write(json::Writer& w, EnvelopeType type) { w.string(envelope_type_text(type)); }
};

template <>
inline constexpr auto contract<KeyEnvelope> =
    Contract{"KeyEnvelope",
             Unknown::Ignore,
             F("id", &KeyEnvelope::id, uuid_text),
             F("envelope_type", &KeyEnvelope::envelope_type, EnvelopeTypeText{}),
             F("version", &KeyEnvelope::version),
             F("kdf", &KeyEnvelope::kdf),
             F("salt", &KeyEnvelope::salt, base64),
             F("sealed", &KeyEnvelope::sealed),
             F("created_at", &KeyEnvelope::created_at)};
}  // namespace contracts

}  // namespace qf
