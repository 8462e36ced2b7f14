// Authenticated encryption of single values (XChaCha20-Poly1305) under a 32-byte key, bound to
// associated data (crypto/aad.hpp), and the stored form of the result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/error.hpp"
#include "contracts/stored.hpp"

namespace qf {

// One sealed value. JSON form: {"v":1,"n":"<Base64 nonce>","ct":"<Base64 ciphertext and tag>"}.
struct SealedBlob {
    std::uint8_t v = 1;
    Bytes n;   // 24-byte nonce
    Bytes ct;  // ciphertext followed by the 16-byte tag
    bool operator==(const SealedBlob&) const = default;
};

namespace contracts {
template <>
inline constexpr auto contract<SealedBlob> = Contract{"SealedBlob", Unknown::Ignore, F("v", &SealedBlob::v),
                                                      F("n", &SealedBlob::n, base64), F("ct", &SealedBlob::ct, base64)};
}  // namespace contracts

namespace aead {

inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;

// A fresh random nonce every time. Fails with Encrypt only past the cipher's length limit.
CryptoResult<SealedBlob> seal(const Key32& key, ByteView aad, ByteView plaintext);
// Malformed("bad nonce length") unless the nonce is 24 bytes; Decrypt for any authentication failure.
CryptoResult<SecretBytes> open(const Key32& key, ByteView aad, const SealedBlob& blob);

// seal, then the byte form.
CryptoResult<Bytes> seal_str(const Key32& key, ByteView aad, std::string_view text);
// Reads the byte form (Malformed("sealed blob parse: ...")), opens it, and checks the plaintext is
// UTF-8 (Malformed("not utf-8")).
CryptoResult<SecretString> open_str(const Key32& key, ByteView aad, ByteView stored);

// The byte form: the compact JSON text.
Bytes sealed_to_bytes(const SealedBlob& blob);
// The same form written into `out`, which has room for sealed_bytes_size(v, nonce.size(),
// ciphertext.size()) bytes; returns that count. For large values sealed where they lie (payload
// chunks), whose form is written straight into a buffer that is used again.
std::size_t sealed_bytes_size(std::uint8_t v, std::size_t nonce_bytes, std::size_t ciphertext_bytes) noexcept;
std::size_t write_sealed_bytes(std::uint8_t v, ByteView nonce, ByteView ciphertext, std::uint8_t* out) noexcept;
// The same form built where a ciphertext (with its tag) of `ciphertext_bytes` lies in `buffer`, at
// sealed_text_offset(v): its Base64 is written over it and the rest of the form around it, so that
// the first sealed_bytes_size(v, kNonceBytes, ciphertext_bytes) bytes of `buffer` (which has room for
// them) are the form; returns that count. For chunks sealed where they lie, which then need no
// second buffer for their stored text.
std::size_t sealed_text_offset(std::uint8_t v) noexcept;
std::size_t write_sealed_bytes_in_place(std::uint8_t v, std::span<const std::uint8_t, kNonceBytes> nonce,
                                        std::uint8_t* buffer, std::size_t ciphertext_bytes) noexcept;
// Malformed("sealed blob parse: <reader message>"); nonce and ciphertext lengths are not checked here.
CryptoResult<SealedBlob> sealed_from_bytes(ByteView bytes);

// The exact form sealed_to_bytes writes, taken from the front of `text` without building a document
// (reading these is most of an index build). Nothing, with `text` left as it was, for any other
// form: callers then use the general reader, which decides the result and the error text.
std::optional<SealedBlob> take_canonical(std::string_view& text);

// The same form's parts as views into `text`, their Base64 not yet decoded (nor checked).
struct CanonicalParts {
    std::uint8_t v;
    std::string_view n, ct;
};
std::optional<CanonicalParts> canonical_parts(std::string_view& text);

// seal() of the plaintext in the first `plain_size` bytes of `buffer`, encrypted where it lies:
// `buffer` has room for kTagBytes more, and on success its first plain_size + kTagBytes bytes are
// the ciphertext and tag, and `nonce` the fresh nonce. The in-place twin of open_in_place.
CryptoResult<void> seal_in_place(const Key32& key, ByteView aad, std::span<std::uint8_t> buffer,
                                 std::size_t plain_size, std::span<std::uint8_t, kNonceBytes> nonce);

// open() of a ciphertext (with its tag) held in `buffer`, decrypted where it lies: on success the
// first (size - tag) bytes of `buffer` are the plaintext, and their count is returned. For large
// values (attachment chunks), where a second copy would double the memory held.
CryptoResult<std::size_t> open_in_place(const Key32& key, ByteView aad, ByteView nonce, std::span<std::uint8_t> buffer);

}  // namespace aead
}  // namespace qf
