/*
 * Seals and opens data with XChaCha20-Poly1305 through libsodium, and converts sealed values to
 * and from a compact JSON text of version, nonce and ciphertext. Each open path checks lengths in
 * plain_size before decrypt_to authenticates and decrypts, and a new path must keep that order.
 * Stored text is matched first against the exact form the writers emit, then handed to the JSON
 * reader. The in-place functions need a caller's buffer with room for the growth.
 */
#include "crypto/aead.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <sodium.h>

#include "base/b64.hpp"
#include "base/random.hpp"

namespace qf {

namespace aead {

namespace {

// The plaintext's size, once nonce and ciphertext have lengths that can open.
CryptoResult<std::size_t> plain_size(ByteView nonce, ByteView ct) {
    if (nonce.size() != kNonceBytes) return tl::unexpected(CryptoError::malformed("bad nonce length"));
    // Keeps the unsigned subtraction below from wrapping. A ciphertext exactly as long as the tag
    // passes and opens to zero bytes.
    if (ct.size() < kTagBytes) return tl::unexpected(CryptoError::decrypt());
    return ct.size() - kTagBytes;
}

// Decrypts `ct` (with its tag, lengths checked by plain_size) into `out`, which has room for the
// plaintext and may be where `ct` lies.
CryptoResult<void> decrypt_to(const Key32& key, ByteView aad, ByteView nonce, ByteView ct, std::uint8_t* out) {
    random::ensure_sodium();
    unsigned long long written = 0;
    // Nonzero means the tag did not match the key, associated data, nonce and ciphertext; the
    // error does not say which. plain_size already gives the length, so written goes unread.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, ct.data(), ct.size(), aad.data(),
                                                   aad.size(), nonce.data(), key.data()) != 0)
        return tl::unexpected(CryptoError::decrypt());
    return {};
}

}  // namespace

CryptoResult<SealedBlob> seal(const Key32& key, ByteView aad, ByteView plaintext) {
    if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return tl::unexpected(CryptoError::encrypt());
    SealedBlob blob;
    blob.n.resize(kNonceBytes);
    // Each seal draws a new nonce, because repeating one under the same key would break secrecy
    // and authentication.
    random::fill(blob.n);
    blob.ct.resize(plaintext.size() + kTagBytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(blob.ct.data(), &written, plaintext.data(),
                                                   plaintext.size(), aad.data(), aad.size(), nullptr,
                                                   blob.n.data(), key.data()) != 0)
        return tl::unexpected(CryptoError::encrypt());
    return blob;
}

CryptoResult<SecretBytes> open(const Key32& key, ByteView aad, const SealedBlob& blob) {
    auto size = plain_size(blob.n, blob.ct);
    if (!size) return tl::unexpected(size.error());
    SecretBytes plain(*size);
    if (auto d = decrypt_to(key, aad, blob.n, blob.ct, plain.data()); !d) return tl::unexpected(d.error());
    return plain;
}

CryptoResult<Bytes> seal_str(const Key32& key, ByteView aad, std::string_view text) {
    auto blob = seal(key, aad, as_bytes(text));
    if (!blob) return tl::unexpected(blob.error());
    return sealed_to_bytes(*blob);
}

namespace {

CryptoResult<SecretString> open_text(const Key32& key, ByteView aad, ByteView nonce, ByteView ct) {
    auto size = plain_size(nonce, ct);
    if (!size) return tl::unexpected(size.error());
    // Decrypted straight into the text handed back: an index build opens many thousands.
    SecretString text(*size, '\0');
    if (auto d = decrypt_to(key, aad, nonce, ct, reinterpret_cast<std::uint8_t*>(text.data())); !d)
        return tl::unexpected(d.error());
    // Runs after authentication, so this error means the key fitted but the sealed bytes were not
    // text, unlike a decrypt error.
    if (!is_valid_utf8(text.view())) return tl::unexpected(CryptoError::malformed("not utf-8"));
    return text;
}

}  // namespace

CryptoResult<SecretString> open_str(const Key32& key, ByteView aad, ByteView stored) {
    // A short value in the compact stored form is decoded on the stack rather than into two
    // allocations; anything else (or anything that does not decode) takes the general path, which
    // answers for it.
    constexpr std::size_t kShortText = 1024;
    std::string_view rest = as_text(stored);
    // An empty rest rules out trailing characters. Whole groups of four characters, each decoding
    // to at most three bytes, bound the result: 1024 characters give at most 768 bytes, the size
    // of each array below.
    if (auto parts = canonical_parts(rest); parts && rest.empty() && parts->n.size() % 4 == 0 &&
                                            parts->ct.size() % 4 == 0 && parts->n.size() <= kShortText &&
                                            parts->ct.size() <= kShortText) {
        std::array<std::uint8_t, kShortText / 4 * 3> nonce, ct;
        auto n = b64::decode_into(parts->n, nonce.data());
        auto c = b64::decode_into(parts->ct, ct.data());
        if (n && c) return open_text(key, aad, ByteView(nonce.data(), *n), ByteView(ct.data(), *c));
    }
    auto blob = sealed_from_bytes(stored);
    if (!blob) return tl::unexpected(blob.error());
    return open_text(key, aad, blob->n, blob->ct);
}

namespace {
// canonical_parts spells out the same pieces, so change both together or new output will miss the
// compact match.
constexpr std::string_view kOpen = "{\"v\":", kNonce = ",\"n\":\"", kCipher = "\",\"ct\":\"", kClose = "\"}";

std::size_t digits(std::uint8_t v) noexcept { return v >= 100 ? 3 : v >= 10 ? 2 : 1; }
}  // namespace

// sealed_to_bytes allocates exactly this, so it must equal what write_sealed_bytes writes. Version
// 7, a 24-byte nonce and 48 ciphertext bytes give 5 + 1 + 6 + 32 + 8 + 64 + 2 = 118.
std::size_t sealed_bytes_size(std::uint8_t v, std::size_t nonce_bytes, std::size_t ciphertext_bytes) noexcept {
    return kOpen.size() + digits(v) + kNonce.size() + b64::encoded_size(nonce_bytes) + kCipher.size() +
           b64::encoded_size(ciphertext_bytes) + kClose.size();
}

namespace {
// {"v":N,"n":"<nonce>","ct":" at `o`; the end of what it wrote. Base64 needs no JSON escapes, so the
// form is the text the JSON writer gives, without its copies.
char* write_sealed_head(std::uint8_t v, ByteView nonce, char* o) noexcept {
    const auto put = [&o](std::string_view text) { o = std::copy(text.begin(), text.end(), o); };
    put(kOpen);
    char number[3];
    const std::size_t n = digits(v);
    // Fills from the last digit back: 207 puts '7' at index 2, '0' at 1 and '2' at 0. Counting
    // digits, not testing rest, still writes '0' for version 0.
    for (std::size_t k = n, rest = v; k > 0; --k, rest /= 10) number[k - 1] = static_cast<char>('0' + rest % 10);
    put(std::string_view(number, n));
    put(kNonce);
    b64::encode_into(nonce, o);
    o += b64::encoded_size(nonce.size());
    put(kCipher);
    return o;
}
}  // namespace

std::size_t write_sealed_bytes(std::uint8_t v, ByteView nonce, ByteView ciphertext, std::uint8_t* out) noexcept {
    char* const start = reinterpret_cast<char*>(out);
    char* o = write_sealed_head(v, nonce, start);
    b64::encode_into(ciphertext, o);
    o += b64::encoded_size(ciphertext.size());
    o = std::copy(kClose.begin(), kClose.end(), o);
    return static_cast<std::size_t>(o - start);
}

// The ciphertext's start moves with the version's digit count: with a 24-byte nonce it is 52 for
// version 7 and 53 for version 12.
std::size_t sealed_text_offset(std::uint8_t v) noexcept {
    return kOpen.size() + digits(v) + kNonce.size() + b64::encoded_size(kNonceBytes) + kCipher.size();
}

// Expects the raw ciphertext, tag included, at sealed_text_offset(v), and a buffer as large as
// sealed_bytes_size gives. The Base64 expands from that same start, and the head fills exactly the
// bytes before it. The nonce is read after the expansion, so it must lie outside that region.
std::size_t write_sealed_bytes_in_place(std::uint8_t v, std::span<const std::uint8_t, kNonceBytes> nonce,
                                        std::uint8_t* buffer, std::size_t ciphertext_bytes) noexcept {
    char* const start = reinterpret_cast<char*>(buffer);
    char* const ct = start + sealed_text_offset(v);
    b64::encode_in_place(buffer + (ct - start), ciphertext_bytes);
    write_sealed_head(v, nonce, start);
    char* const end = std::copy(kClose.begin(), kClose.end(), ct + b64::encoded_size(ciphertext_bytes));
    return static_cast<std::size_t>(end - start);
}

Bytes sealed_to_bytes(const SealedBlob& blob) {
    Bytes out(sealed_bytes_size(blob.v, blob.n.size(), blob.ct.size()));
    write_sealed_bytes(blob.v, blob.n, blob.ct, out.data());
    return out;
}

CryptoResult<void> seal_in_place(const Key32& key, ByteView aad, std::span<std::uint8_t> buffer,
                                 std::size_t plain_size, std::span<std::uint8_t, kNonceBytes> nonce) {
    // The second test keeps the subtraction in the third from wrapping. Ciphertext and tag replace
    // the plaintext from the buffer's start, so with a 16-byte tag 100 bytes of plaintext need at
    // least 116.
    if (plain_size > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX || buffer.size() < plain_size ||
        buffer.size() - plain_size < kTagBytes)
        return tl::unexpected(CryptoError::encrypt());
    random::fill(nonce);
    unsigned long long written = 0;
    // libsodium encrypts in place when the message and the ciphertext are the same bytes.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(buffer.data(), &written, buffer.data(), plain_size, aad.data(),
                                                   aad.size(), nullptr, nonce.data(), key.data()) != 0)
        return tl::unexpected(CryptoError::encrypt());
    return {};
}

// Advances text past the form only on success, so a caller can still try another reader after a
// failure. The returned parts are views into the caller's bytes and have not been checked as
// Base64.
std::optional<CanonicalParts> canonical_parts(std::string_view& text) {
    std::string_view rest = text;
    auto take = [&rest](std::string_view prefix) {
        if (!rest.starts_with(prefix)) return false;
        rest.remove_prefix(prefix.size());
        return true;
    };
    // A Base64 body up to the closing quote; the alphabet never needs escaping in JSON.
    auto body = [&rest]() -> std::optional<std::string_view> {
        const std::size_t end = rest.find('"');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view b = rest.substr(0, end);
        // With an escape the raw characters would differ from the JSON value, so the full reader
        // must handle it.
        if (b.find('\\') != std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
        return b;
    };
    if (!take("{\"v\":")) return std::nullopt;
    // A JSON integer without sign or leading zero, within u8.
    std::size_t digits = 0;
    unsigned v = 0;
    // Stopping at four digits keeps v from overflowing on a long run, yet lets the check below see
    // that there were more than three. 0 and 255 pass; 01 and 256 do not.
    while (digits < rest.size() && digits < 4 && rest[digits] >= '0' && rest[digits] <= '9')
        v = v * 10 + static_cast<unsigned>(rest[digits++] - '0');
    if (digits == 0 || digits > 3 || (digits > 1 && rest[0] == '0') || v > 255) return std::nullopt;
    rest.remove_prefix(digits);
    if (!take(",\"n\":\"")) return std::nullopt;
    const auto n = body();
    if (!n || !take("\",\"ct\":\"")) return std::nullopt;
    const auto ct = body();
    if (!ct || !take("\"}")) return std::nullopt;
    text = rest;
    return CanonicalParts{static_cast<std::uint8_t>(v), *n, *ct};
}

std::optional<SealedBlob> take_canonical(std::string_view& text) {
    std::string_view rest = text;
    const auto parts = canonical_parts(rest);
    if (!parts) return std::nullopt;
    auto nonce = b64::deserialize(parts->n);
    if (!nonce) return std::nullopt;
    auto cipher = b64::deserialize(parts->ct);
    if (!cipher) return std::nullopt;
    text = rest;
    return SealedBlob{parts->v, std::move(*nonce), std::move(*cipher)};
}

// Plaintext replaces the ciphertext from the front. The returned size marks its end; the last
// kTagBytes of buffer are not part of it.
CryptoResult<std::size_t> open_in_place(const Key32& key, ByteView aad, ByteView nonce,
                                        std::span<std::uint8_t> buffer) {
    auto size = plain_size(nonce, buffer);
    if (!size) return tl::unexpected(size.error());
    if (auto d = decrypt_to(key, aad, nonce, buffer, buffer.data()); !d) return tl::unexpected(d.error());
    return *size;
}

CryptoResult<SealedBlob> sealed_from_bytes(ByteView bytes) {
    std::string_view text = as_text(bytes);
    // If anything follows the compact form, the match is dropped and the JSON reader judges the
    // whole input.
    if (auto fast = take_canonical(text); fast && text.empty()) return std::move(*fast);
    auto blob = contracts::read_document<SealedBlob>(bytes);
    if (!blob) return tl::unexpected(CryptoError::malformed("sealed blob parse: " + blob.error()));
    return std::move(*blob);
}

}  // namespace aead
}  // namespace qf
