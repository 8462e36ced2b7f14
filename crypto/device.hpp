// Device identities: an Ed25519 signing pair and an X25519 agreement pair, with signatures, key
// agreement between two devices, sealed boxes addressed to a public key, and the fingerprint by
// which people compare two devices.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "crypto/aead.hpp"
#include "base/bytes.hpp"
#include "crypto/error.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"

namespace qf {

// The two 32-byte secrets of an identity: the Ed25519 seed and the X25519 secret. Both are wiped
// when the value is destroyed.
struct DeviceSecretBytes {
    std::array<std::uint8_t, 32> signing{};
    std::array<std::uint8_t, 32> exchange{};

    DeviceSecretBytes() = default;
    DeviceSecretBytes(const DeviceSecretBytes&) = default;
    DeviceSecretBytes& operator=(const DeviceSecretBytes&) = default;
    ~DeviceSecretBytes() { drop(); }
    void drop() noexcept {
        secure_wipe(signing.data(), signing.size());
        secure_wipe(exchange.data(), exchange.size());
    }

    // JSON form: {"signing":[32 integers],"exchange":[32 integers]} (arrays of bytes, not Base64).
};

// The public halves of an identity. Read from outside they may have any length; the operations
// that use a key check it.
struct DevicePublic {
    Bytes signing;   // Ed25519 public key
    Bytes exchange;  // X25519 public key
    bool operator==(const DevicePublic&) const = default;

    // JSON form: {"signing":"<Base64>","exchange":"<Base64>"}.
};

// A payload sealed to an X25519 public key. JSON form: {"ephemeral_pub":"<Base64>","sealed":{...}}.
struct SealedToPublic {
    Bytes ephemeral_pub;  // the sender's one-time public key
    SealedBlob sealed;
    bool operator==(const SealedToPublic&) const = default;
};

namespace contracts {
// Exactly 32 integers from 0 to 255.
struct ByteArray32 {
    static json::Status read(const json::Value& v, std::array<std::uint8_t, 32>& out);
    static void write(json::Writer& w, const std::array<std::uint8_t, 32>& bytes);
};

template <>
inline constexpr auto contract<DeviceSecretBytes> =
    Contract{"DeviceSecretBytes", Unknown::Ignore, F("signing", &DeviceSecretBytes::signing, ByteArray32{}),
             F("exchange", &DeviceSecretBytes::exchange, ByteArray32{})};
template <>
inline constexpr auto contract<DevicePublic> =
    Contract{"DevicePublic", Unknown::Ignore, F("signing", &DevicePublic::signing, base64),
             F("exchange", &DevicePublic::exchange, base64)};
template <>
inline constexpr auto contract<SealedToPublic> =
    Contract{"SealedToPublic", Unknown::Ignore, F("ephemeral_pub", &SealedToPublic::ephemeral_pub, base64),
             F("sealed", &SealedToPublic::sealed)};
}  // namespace contracts

class DeviceIdentity;

namespace device {
// Opens a box sealed to the identity's exchange key under the same context. Failures:
// Malformed("ephemeral key must be 32 bytes"); KeyDerivation (also for a low-order ephemeral key);
// those of aead::open (Malformed("bad nonce length"), Decrypt).
CryptoResult<SecretBytes> open_sealed(const DeviceIdentity& recipient, ByteView context,
                                      const SealedToPublic& box);
}  // namespace device

using Signature = std::array<std::uint8_t, 64>;

class DeviceIdentity {
  public:
    static DeviceIdentity generate();
    static DeviceIdentity from_secret_bytes(const DeviceSecretBytes& secrets);

    DeviceIdentity(const DeviceIdentity&) = delete;
    DeviceIdentity& operator=(const DeviceIdentity&) = delete;
    DeviceIdentity(DeviceIdentity&&) noexcept;
    DeviceIdentity& operator=(DeviceIdentity&&) noexcept;
    ~DeviceIdentity();

    // The identity's secrets, for storing it (sealed) and for from_secret_bytes.
    DeviceSecretBytes secret_bytes() const;
    // The identity's public keys (the identity's `public` operation; `public` is a C++ keyword).
    DevicePublic public_keys() const;
    // Deterministic Ed25519 signature (no prehash, no context).
    Signature sign(ByteView message) const;
    // The key both devices derive from their own secret and the other's X25519 public key.
    // Failures: Malformed("exchange key must be 32 bytes"); KeyDerivation, also when the peer's
    // key is a low-order point that would give an all-zero shared secret.
    CryptoResult<Key32> agree(ByteView peer_exchange) const;

  private:
    friend CryptoResult<SecretBytes> device::open_sealed(const DeviceIdentity&, ByteView,
                                                         const SealedToPublic&);
    DeviceIdentity() = default;
    void wipe() noexcept;
    // The X25519 shared secret with `peer` (32 bytes, checked by the caller); KeyDerivation when it
    // comes out all zero.
    CryptoResult<Key32> shared_with(ByteView peer) const;

    std::array<std::uint8_t, 32> seed_{};
    std::array<std::uint8_t, 64> signing_secret_{};  // libsodium's form: seed followed by public key
    std::array<std::uint8_t, 32> signing_public_{};
    std::array<std::uint8_t, 32> exchange_secret_{};
    std::array<std::uint8_t, 32> exchange_public_{};
};

}  // namespace qf

namespace qf::device {

// False for a key that is not 32 bytes or not a curve point, a signature that is not 64 bytes, and
// every signature that does not verify.
bool verify_signature(ByteView public_key, ByteView message, ByteView signature);

// True for a 32-byte X25519 public key that is not of small order: every agreement with it gives a
// secret only its holder shares. The all-zero key, the other low-order points and their
// non-canonical forms are false.
bool usable_exchange_key(ByteView key);

// Seals `plaintext` so that only the holder of `recipient`'s secret can open it, bound to `context`
// (both sides pass the same bytes). Failures: Malformed("recipient key must be 32 bytes");
// KeyDerivation (also for a low-order recipient key); Encrypt.
CryptoResult<SealedToPublic> seal_to_public(ByteView recipient, ByteView context, ByteView plaintext);

// HKDF-SHA256 of the shared secret, salted with the sealed-box label, with the two public keys as
// info. Failure: KeyDerivation.
CryptoResult<Key32> sealed_box_key(ByteView shared, ByteView first_public, ByteView second_public);

// Five words of the first 1,024 of WORDLIST and four hex digits, joined by "-".
std::string fingerprint(const DevicePublic& device);

}  // namespace qf::device
