#include "crypto/keys.hpp"

#include "crypto/hashes.hpp"

namespace qf {

const json::Struct<WrappedKey>& WrappedKey::deserialize() {
    static const json::Struct<WrappedKey> table{
        "WrappedKey",
        {json::field("v", &WrappedKey::v, json::ReadFn<std::uint8_t>(json::read_u8)),
         json::field("alg", &WrappedKey::alg, json::ReadFn<std::string>(json::read_string)),
         json::field("sealed", &WrappedKey::sealed, json::ReadFn<SealedBlob>(SealedBlob::deserialize())),
         json::field("created_at", &WrappedKey::created_at, json::ReadFn<std::string>(json::read_string))}};
    return table;
}

void WrappedKey::serialize(json::Writer& w) const {
    w.begin_object().key("v").uint(v).key("alg").string(alg).key("sealed");
    sealed.serialize(w);
    w.key("created_at").string(created_at).end_object();
}

namespace keys {

CryptoResult<WrappedKey> wrap_key(const Key32& kek, const Key32& key, ByteView aad) {
    auto sealed = aead::seal(kek, aad, key.view());
    if (!sealed) return tl::unexpected(sealed.error());
    return WrappedKey{1, std::string(kWrapAlgorithm), std::move(*sealed), hashes::now_rfc3339()};
}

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
    json::Writer w(256);
    wrapped.serialize(w);
    return w.bytes();
}

CryptoResult<WrappedKey> wrapped_from_bytes(ByteView bytes) {
    auto wrapped = WrappedKey::deserialize().read_document(bytes);
    if (!wrapped) return tl::unexpected(CryptoError::malformed("wrapped key parse: " + wrapped.error()));
    return std::move(*wrapped);
}

}  // namespace keys
}  // namespace qf
