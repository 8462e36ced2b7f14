/*
 * Wraps one key under another with the AEAD and converts the result to and from its stored JSON.
 * Reading tries a strict parser for the exact text the writer produces, then falls back to the
 * general contract reader. Neither reader judges the algorithm name; unwrapping does that before
 * it decrypts.
 */
#include "crypto/keys.hpp"
#include "base/clock.hpp"

#include <optional>
#include <string>

#include "crypto/hashes.hpp"

namespace qf {

namespace keys {

CryptoResult<WrappedKey> wrap_key(const Key32& kek, const Key32& key, ByteView aad) {
    auto sealed = aead::seal(kek, aad, key.view());
    if (!sealed) return tl::unexpected(sealed.error());
    return WrappedKey{1, std::string(kWrapAlgorithm), std::move(*sealed), clock::now_rfc3339()};
}

// `aad` must hold the same bytes as at wrapping, or authentication fails and no key comes out.
CryptoResult<Key32> unwrap_key(const Key32& kek, const WrappedKey& wrapped, ByteView aad) {
    if (wrapped.alg != kWrapAlgorithm)
        return tl::unexpected(CryptoError::malformed("unsupported key-wrap algorithm: " + wrapped.alg));
    auto plain = aead::open(kek, aad, wrapped.sealed);
    if (!plain) return tl::unexpected(plain.error());
    // The plaintext buffer wipes itself on every path.
    if (plain->size() != Key32::size)
        return tl::unexpected(CryptoError::malformed("wrapped key is not 32 bytes"));
    return Key32::from_span(plain->view());
}

Bytes wrapped_to_bytes(const WrappedKey& wrapped) {
    return contracts::to_bytes(wrapped, 256);
}

namespace {

// The exact form wrapped_to_bytes writes, read without building a document (an unlock reads one
// per record); anything else gives nothing and goes to the general reader.
std::optional<WrappedKey> take_canonical(std::string_view text) {
    // Both lambdas consume from the front of the shared `text`, so the calls below must follow the
    // field order of the stored form.
    auto take = [&text](std::string_view prefix) {
        if (!text.starts_with(prefix)) return false;
        text.remove_prefix(prefix.size());
        return true;
    };
    // A string of printable ASCII without escapes, up to its closing quote.
    auto plain_string = [&text]() -> std::optional<std::string> {
        std::size_t end = 0;
        while (end < text.size() && text[end] != '"') {
            // Bytes from 0x80 up are refused whether char is signed (negative, so below 0x20) or
            // unsigned (above 0x7E).
            if (text[end] < 0x20 || text[end] > 0x7E || text[end] == '\\') return std::nullopt;
            ++end;
        }
        if (end == text.size()) return std::nullopt;
        std::string out(text.substr(0, end));
        // The closing quote goes too: from `abc","sealed":` this returns `abc` and leaves
        // `,"sealed":` for the next prefix.
        text.remove_prefix(end + 1);
        return out;
    };
    // The version is part of the prefix, so only 1 is accepted here and the default `v` of the
    // result is already right.
    if (!take("{\"v\":1,\"alg\":\"")) return std::nullopt;
    WrappedKey out;
    auto alg = plain_string();
    if (!alg || !take(",\"sealed\":")) return std::nullopt;
    auto sealed = aead::take_canonical(text);
    if (!sealed || !take(",\"created_at\":\"")) return std::nullopt;
    auto created_at = plain_string();
    // Exactly the closing brace may remain; trailing bytes, even whitespace, send the text to the
    // general reader.
    if (!created_at || text != "}") return std::nullopt;
    out.alg = std::move(*alg);
    out.sealed = std::move(*sealed);
    out.created_at = std::move(*created_at);
    return out;
}

}  // namespace

CryptoResult<WrappedKey> wrapped_from_bytes(ByteView bytes) {
    // A miss here is not an error; the general reader decides and supplies the message.
    if (auto fast = take_canonical(as_text(bytes))) return std::move(*fast);
    auto wrapped = contracts::read_document<WrappedKey>(bytes);
    if (!wrapped) return tl::unexpected(CryptoError::malformed("wrapped key parse: " + wrapped.error()));
    return std::move(*wrapped);
}

}  // namespace keys
}  // namespace qf
