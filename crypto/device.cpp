/*
 * Holds a device's Ed25519 and X25519 key pairs and builds signatures, pairwise key agreement and
 * boxes sealed to a public key on them. Every X25519 result is checked for zero, and those that
 * become keys go through HKDF with a salt for their purpose and both public keys as info. Sealing
 * draws a one-time pair and sends its public half along; opening reaches the same shared secret
 * from the recipient's side. An identity is built in from_secret_bytes, which initialises
 * libsodium first.
 */
#include "crypto/device.hpp"

#include <blake3.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "crypto/aad.hpp"
#include "base/b64.hpp"
#include "crypto/mac.hpp"
#include "base/random.hpp"
#include "crypto/wordlist.hpp"

namespace qf {
namespace {

// HKDF salts; every device must use the same texts.
constexpr std::string_view DEVICE_AGREE_LABEL = "qfvault/device-agree/1";
constexpr std::string_view SEALED_BOX_LABEL = "qfvault/sealed-box/1";
constexpr std::string_view BYTE_ARRAY = "an array of length 32";
// Changing a label changes every key derived with it. This catches an edit that alters a length,
// not one that keeps it.
static_assert(DEVICE_AGREE_LABEL.size() == 22 && SEALED_BOX_LABEL.size() == 20);

// X25519 of `secret` with the point `point` (both 32 bytes). A low-order point gives the all-zero
// secret, which would be a key known to anyone; it is refused.
CryptoResult<Key32> x25519(const std::uint8_t* secret, const std::uint8_t* point) {
    Key32 shared;
    if (crypto_scalarmult(shared.data(), secret, point) != 0 || sodium_is_zero(shared.data(), Key32::size)) {
        return tl::unexpected(CryptoError::key_derivation());
    }
    return shared;
}

// libsodium selects its implementations in sodium_init (idempotent, thread-safe).
void ensure_sodium() {
    // A function-local static runs its initialiser once, and concurrent first callers wait for it.
    // sodium_init returns 1 when already initialised, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();
}

// Sealing and opening both build their associated data here, so the two sides cannot differ in how
// the context is wrapped.
Bytes sealed_box_context(ByteView context) {
    return aad::context({{"sealedbox", context}});
}

}  // namespace

json::Status contracts::ByteArray32::read(const json::Value& v, std::array<std::uint8_t, 32>& out) {
    if (!v.is_array()) return tl::unexpected(json::invalid_type(v, BYTE_ARRAY));
    const auto& items = v.items();
    // Runs over the 32 places, not the items, so a bad element is reported before a wrong length.
    // With 31 good integers the last pass fails with "invalid length 31". After a failure `out`
    // may be partly filled.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i >= items.size()) {
            return tl::unexpected(json::ReadError{
                "invalid length " + std::to_string(items.size()) + ", expected " + std::string(BYTE_ARRAY),
                v.end()});
        }
        auto read = json::read_u8(items[i], out[i]);
        if (!read) return read;
    }
    if (items.size() > out.size()) return tl::unexpected(json::detail::long_array(v, out.size()));
    return {};
}

void contracts::ByteArray32::write(json::Writer& w, const std::array<std::uint8_t, 32>& bytes) {
    w.begin_array();
    for (std::uint8_t b : bytes) w.uint(b);
    w.end_array();
}

// Only the two secrets are random; the public halves are computed from them, so storing the
// secrets is enough to restore the identity.
DeviceIdentity DeviceIdentity::generate() {
    DeviceSecretBytes secrets;
    random::fill(secrets.signing);
    random::fill(secrets.exchange);
    return from_secret_bytes(secrets);
}

DeviceIdentity DeviceIdentity::from_secret_bytes(const DeviceSecretBytes& secrets) {
    ensure_sodium();
    DeviceIdentity id;
    id.seed_ = secrets.signing;
    // Expands the seed into the public key and the 64-byte signing secret. The seed is also kept
    // by itself because secret_bytes hands it out.
    crypto_sign_seed_keypair(id.signing_public_.data(), id.signing_secret_.data(), id.seed_.data());
    id.exchange_secret_ = secrets.exchange;
    // Clamping happens inside the scalar multiplication; the secret is kept as drawn.
    crypto_scalarmult_base(id.exchange_public_.data(), id.exchange_secret_.data());
    return id;
}

DeviceIdentity::DeviceIdentity(DeviceIdentity&& other) noexcept
    : seed_(other.seed_),
      signing_secret_(other.signing_secret_),
      signing_public_(other.signing_public_),
      exchange_secret_(other.exchange_secret_),
      exchange_public_(other.exchange_public_) {
    // Moving an array copies its bytes, so without this the secrets would remain in the source as
    // well. The moved-from identity keeps its public keys but must not sign or agree any more.
    other.wipe();
}

DeviceIdentity& DeviceIdentity::operator=(DeviceIdentity&& other) noexcept {
    // On self-assignment the wipe below would erase the identity's own secrets.
    if (this != &other) {
        seed_ = other.seed_;
        signing_secret_ = other.signing_secret_;
        signing_public_ = other.signing_public_;
        exchange_secret_ = other.exchange_secret_;
        exchange_public_ = other.exchange_public_;
        other.wipe();
    }
    return *this;
}

DeviceIdentity::~DeviceIdentity() {
    wipe();
}

void DeviceIdentity::wipe() noexcept {
    secure_wipe(seed_.data(), seed_.size());
    secure_wipe(signing_secret_.data(), signing_secret_.size());
    secure_wipe(exchange_secret_.data(), exchange_secret_.size());
}

DeviceSecretBytes DeviceIdentity::secret_bytes() const {
    DeviceSecretBytes secrets;
    secrets.signing = seed_;
    secrets.exchange = exchange_secret_;
    return secrets;
}

DevicePublic DeviceIdentity::public_keys() const {
    return {Bytes(signing_public_.begin(), signing_public_.end()),
            Bytes(exchange_public_.begin(), exchange_public_.end())};
}

Signature DeviceIdentity::sign(ByteView message) const {
    Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), signing_secret_.data());
    return signature;
}

// The result is raw X25519 output; agree and device::open_sealed both pass it through HKDF before
// using it as a key.
CryptoResult<Key32> DeviceIdentity::shared_with(ByteView peer) const {
    return x25519(exchange_secret_.data(), peer.data());
}

CryptoResult<Key32> DeviceIdentity::agree(ByteView peer_exchange) const {
    if (peer_exchange.size() != 32)
        return tl::unexpected(CryptoError::malformed("exchange key must be 32 bytes"));
    auto shared = shared_with(peer_exchange);
    if (!shared) return tl::unexpected(shared.error());
    // Both sides order the two public keys the same way, so they build the same info.
    const ByteView own(exchange_public_);
    // The smaller key goes first. If ours starts with 2 and the peer's with 1, the peer's leads
    // here, and on the peer's side its own key leads, so both build 1 then 2. Equal keys give the
    // same info either way.
    const bool own_first =
        !std::lexicographical_compare(peer_exchange.begin(), peer_exchange.end(), own.begin(), own.end());
    Bytes info;
    info.reserve(64);
    for (ByteView part : own_first ? std::array{own, peer_exchange} : std::array{peer_exchange, own}) {
        info.insert(info.end(), part.begin(), part.end());
    }
    return mac::hkdf_sha256_key(as_bytes(DEVICE_AGREE_LABEL), *shared, info);
}

}  // namespace qf

namespace qf::device {

bool verify_signature(ByteView public_key, ByteView message, ByteView signature) {
    // The lengths come first because libsodium reads fixed sizes from bare pointers.
    if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
        return false;
    ensure_sodium();
    // libsodium refuses keys that are not points of the curve (and low-order ones) itself.
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) ==
           0;
}

bool usable_exchange_key(ByteView key) {
    if (key.size() != 32) return false;
    ensure_sodium();
    // Any clamped scalar is a multiple of the cofactor 8, so it sends exactly the points of small
    // order to the all-zero result that x25519 refuses.
    std::array<std::uint8_t, 32> scalar{};
    // The scalar's value does not affect the answer: clamping turns this low byte into 8 and sets
    // bit 254.
    scalar[0] = 9;
    return bool(x25519(scalar.data(), key.data()));
}

CryptoResult<SealedToPublic> seal_to_public(ByteView recipient, ByteView context, ByteView plaintext) {
    if (recipient.size() != 32)
        return tl::unexpected(CryptoError::malformed("recipient key must be 32 bytes"));
    // Only the public half goes into the result, so the sender cannot reopen the box from what is
    // returned.
    const Key32 one_time = Key32::random();
    std::array<std::uint8_t, 32> ephemeral{};
    crypto_scalarmult_base(ephemeral.data(), one_time.data());
    auto shared = x25519(one_time.data(), recipient.data());
    if (!shared) return tl::unexpected(shared.error());
    // The ephemeral key comes first and the recipient's second, as in open_sealed. The roles are
    // fixed, so no sorting is needed as in agree.
    auto key = sealed_box_key(*shared, ephemeral, recipient);
    if (!key) return tl::unexpected(key.error());
    auto sealed = aead::seal(*key, sealed_box_context(context), plaintext);
    if (!sealed) return tl::unexpected(sealed.error());
    return SealedToPublic{Bytes(ephemeral.begin(), ephemeral.end()), std::move(*sealed)};
}

CryptoResult<SecretBytes> open_sealed(const DeviceIdentity& recipient, ByteView context,
                                      const SealedToPublic& box) {
    if (box.ephemeral_pub.size() != 32)
        return tl::unexpected(CryptoError::malformed("ephemeral key must be 32 bytes"));
    // The recipient's secret with the ephemeral public key gives the same point as the one-time
    // secret with the recipient's public key did when sealing.
    auto shared = recipient.shared_with(box.ephemeral_pub);
    if (!shared) return tl::unexpected(shared.error());
    // The recipient's own key in the info always comes from the identity, never from the box.
    auto key = sealed_box_key(*shared, box.ephemeral_pub, recipient.exchange_public_);
    if (!key) return tl::unexpected(key.error());
    return aead::open(*key, sealed_box_context(context), box.sealed);
}

// The order of the two keys counts: swapping them derives a different key. No lengths are written
// between them; sealing and opening both pass 32-byte keys, so the boundary is fixed.
CryptoResult<Key32> sealed_box_key(ByteView shared, ByteView first_public, ByteView second_public) {
    Bytes info;
    info.reserve(first_public.size() + second_public.size());
    info.insert(info.end(), first_public.begin(), first_public.end());
    info.insert(info.end(), second_public.begin(), second_public.end());
    return mac::hkdf_sha256_key(as_bytes(SEALED_BOX_LABEL), shared, info);
}

std::string fingerprint(const DevicePublic& device) {
    std::array<std::uint8_t, 32> h{};
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, device.signing.data(), device.signing.size());
    blake3_hasher_update(&hasher, device.exchange.data(), device.exchange.size());
    blake3_hasher_finalize(&hasher, h.data(), h.size());

    std::string out;
    for (std::size_t i = 0; i < 5; ++i) {
        // Ten bits per word: all of one byte and the top two bits of the next. Bytes 0x01 and 0xC0
        // give 4 + 3 = 7, and the largest index is 255 * 4 + 3 = 1023. The remainder keeps a
        // shorter list in bounds.
        const std::size_t index = (h[2 * i] * 4u + h[2 * i + 1] / 64u) % WORDLIST.size();
        out.append(WORDLIST[index]).push_back('-');
    }
    char suffix[5];
    // The last two hash bytes, which no word uses, so words and suffix together show 66 bits of
    // the hash.
    std::snprintf(suffix, sizeof suffix, "%02x%02x", h[30], h[31]);
    return out + suffix;
}

}  // namespace qf::device
