/*
 * Seals an emergency package to a recipient's public key and opens it again, with the JSON codec
 * that carries the master key as Base64. Sealing serialises the package into secret storage, seals
 * it and writes the box as JSON. Opening runs the same steps backwards, each with its own error.
 */
#include "src/emergency/emergency_package.hpp"

#include <array>

#include "base/b64.hpp"
#include "crypto/error.hpp"

namespace qf::contracts {

json::Status KeyBase64::read(const json::Value& v, Key32& out) {
    if (!v.is_string()) return tl::unexpected(json::invalid_type(v, "a string"));
    const std::string_view text = v.text();
    // The length test must precede the decoding, because a text longer than 44 characters could
    // overrun the 33-byte buffer.
    if (text.size() != b64::encoded_size(Key32::size)) return json::custom("expected a 32-byte key");
    std::array<std::uint8_t, 33> bytes{};  // 44 characters decode to at most 33 bytes
    auto n = b64::decode_into(text, bytes.data());
    // Length alone proves nothing: 44 characters without padding decode to 33 bytes, so the
    // decoded count is checked too. The key is assigned only on success, while the buffer is wiped
    // either way.
    const bool ok = n && *n == Key32::size;
    if (ok) out = Key32::from_span(bytes);
    secure_wipe(bytes.data(), bytes.size());
    if (!ok) return json::custom("expected a 32-byte key");
    return {};
}

void KeyBase64::write(json::Writer& w, const Key32& key) {
    std::array<char, 44> text{};
    static_assert(text.size() == 4 * ((Key32::size + 2) / 3));
    b64::encode_into(key.view(), text.data());
    w.string(std::string_view(text.data(), text.size()));
    secure_wipe(text.data(), text.size());
}

}  // namespace qf::contracts

namespace qf::emergency {

VaultResult<Bytes> seal_emergency_package(ByteView recipient, const EmergencyPackage& package) {
    const SecretString plaintext = contracts::to_secret_json(package, 256);
    auto box = device::seal_to_public(recipient, as_bytes(sharing::emergency_label), plaintext.bytes());
    if (!box) return tl::unexpected(errors::from_crypto(box.error()));
    return contracts::to_bytes(*box, 512);
}

VaultResult<EmergencyPackage> open_emergency_package(ByteView package, const DeviceIdentity& recipient) {
    auto box = contracts::read_outside_document<SealedToPublic>(package);
    // The blob's version is outside what the seal covers: only the one version there is opens.
    if (!box || box->sealed.v != 1)
        return tl::unexpected(VaultError(ErrorCode::ImportMalformed, "emergency package"));
    // Every failure to open, whatever its cause, is reported as the wrong identity.
    auto plaintext = device::open_sealed(recipient, as_bytes(sharing::emergency_label), *box);
    if (!plaintext)
        return tl::unexpected(
            VaultError(ErrorCode::PermissionDenied, "package is not addressed to this identity"));
    auto opened = contracts::read_outside_document<EmergencyPackage>(plaintext->view());
    if (!opened) return tl::unexpected(VaultError(ErrorCode::ImportMalformed, "emergency package body"));
    return std::move(*opened);
}

}  // namespace qf::emergency
