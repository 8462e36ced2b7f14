#include "crypto/aead.hpp"

#include <optional>

#include <sodium.h>

#include "crypto/b64.hpp"
#include "crypto/random.hpp"

namespace qf {

const json::Struct<SealedBlob>& SealedBlob::deserialize() {
    static const json::Struct<SealedBlob> table{
        "SealedBlob",
        {json::field("v", &SealedBlob::v, json::ReadFn<std::uint8_t>(json::read_u8)),
         json::field("n", &SealedBlob::n, json::ReadFn<Bytes>(b64::read)),
         json::field("ct", &SealedBlob::ct, json::ReadFn<Bytes>(b64::read))}};
    return table;
}

void SealedBlob::serialize(json::Writer& w) const {
    w.begin_object()
        .key("v")
        .uint(v)
        .key("n")
        .string(b64::serialize(n))
        .key("ct")
        .string(b64::serialize(ct))
        .end_object();
}

namespace aead {

CryptoResult<SealedBlob> seal(const Key32& key, ByteView aad, ByteView plaintext) {
    if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return tl::unexpected(CryptoError::encrypt());
    SealedBlob blob;
    blob.n.resize(kNonceBytes);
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
    if (blob.n.size() != kNonceBytes) return tl::unexpected(CryptoError::malformed("bad nonce length"));
    if (blob.ct.size() < kTagBytes) return tl::unexpected(CryptoError::decrypt());
    random::ensure_sodium();
    SecretBytes plain(blob.ct.size() - kTagBytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, blob.ct.data(),
                                                   blob.ct.size(), aad.data(), aad.size(), blob.n.data(),
                                                   key.data()) != 0)
        return tl::unexpected(CryptoError::decrypt());
    return plain;
}

CryptoResult<Bytes> seal_str(const Key32& key, ByteView aad, std::string_view text) {
    auto blob = seal(key, aad, as_bytes(text));
    if (!blob) return tl::unexpected(blob.error());
    return sealed_to_bytes(*blob);
}

CryptoResult<SecretString> open_str(const Key32& key, ByteView aad, ByteView stored) {
    auto blob = sealed_from_bytes(stored);
    if (!blob) return tl::unexpected(blob.error());
    auto plain = open(key, aad, *blob);
    if (!plain) return tl::unexpected(plain.error());
    const std::string_view text = as_text(plain->view());
    if (!is_valid_utf8(text)) return tl::unexpected(CryptoError::malformed("not utf-8"));
    return SecretString(text);
}

Bytes sealed_to_bytes(const SealedBlob& blob) {
    json::Writer w(128 + (blob.n.size() + blob.ct.size()) * 4 / 3);
    blob.serialize(w);
    return w.bytes();
}

namespace {

// The form sealed_to_bytes writes, {"v":N,"n":"...","ct":"..."} with nothing else, read without
// building a document: most of an index build's time went into parsing these. Anything else, and
// any value the general reader would refuse, gives nothing, so the general reader decides the
// result and the error text.
std::optional<SealedBlob> read_canonical(std::string_view text) {
    auto take = [&text](std::string_view prefix) {
        if (!text.starts_with(prefix)) return false;
        text.remove_prefix(prefix.size());
        return true;
    };
    // A Base64 body up to the closing quote; the alphabet never needs escaping in JSON.
    auto body = [&text]() -> std::optional<std::string_view> {
        const std::size_t end = text.find('"');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view b = text.substr(0, end);
        if (b.find('\\') != std::string_view::npos) return std::nullopt;
        text.remove_prefix(end);
        return b;
    };
    if (!take("{\"v\":")) return std::nullopt;
    // A JSON integer without sign or leading zero, within u8.
    std::size_t digits = 0;
    unsigned v = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9')
        v = v * 10 + static_cast<unsigned>(text[digits++] - '0');
    if (digits == 0 || digits > 3 || (digits > 1 && text[0] == '0') || v > 255) return std::nullopt;
    text.remove_prefix(digits);
    if (!take(",\"n\":\"")) return std::nullopt;
    const auto n = body();
    if (!n || !take("\",\"ct\":\"")) return std::nullopt;
    const auto ct = body();
    if (!ct || text != "\"}") return std::nullopt;
    auto nonce = b64::deserialize(*n);
    if (!nonce) return std::nullopt;
    auto cipher = b64::deserialize(*ct);
    if (!cipher) return std::nullopt;
    SealedBlob blob;
    blob.v = static_cast<std::uint8_t>(v);
    blob.n = std::move(*nonce);
    blob.ct = std::move(*cipher);
    return blob;
}

}  // namespace

CryptoResult<SealedBlob> sealed_from_bytes(ByteView bytes) {
    if (auto fast = read_canonical(as_text(bytes))) return std::move(*fast);
    auto blob = SealedBlob::deserialize().read_document(bytes);
    if (!blob) return tl::unexpected(CryptoError::malformed("sealed blob parse: " + blob.error()));
    return std::move(*blob);
}

}  // namespace aead
}  // namespace qf
