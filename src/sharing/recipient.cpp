/*
 * Turns recipient keys and identity files between text and key material, with the stored contract
 * setting the JSON form in both directions.
 */
#include "src/sharing/recipient.hpp"

#include "base/b64.hpp"
#include "base/json/write.hpp"
#include "base/unicode.hpp"

namespace qf::sharing {

std::optional<Bytes> decode_recipient_key(std::string_view text) {
    auto decoded = b64::deserialize(unicode::trim(text));
    // Only the encoding is judged here: Base64 of 5 bytes passes and is refused later, at sealing.
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

VaultResult<DeviceIdentity> read_recipient_identity(std::string_view text) {
    auto identity = contracts::read_outside_document<RecipientIdentity>(text);
    if (!identity) return tl::unexpected(VaultError(ErrorCode::ImportMalformed, "recipient identity"));
    // The file's public key text is not compared with the secrets, so an edited one goes
    // unnoticed.
    return DeviceIdentity::from_secret_bytes(identity->secret);
}

GeneratedRecipient generate_recipient_identity() {
    const DeviceIdentity identity = DeviceIdentity::generate();
    RecipientIdentity file;
    file.public_exchange_b64 = b64::serialize(identity.public_keys().exchange);
    file.secret = identity.secret_bytes();
    const SecretString compact = contracts::to_secret_json(file);
    // The compact JSON is parsed and laid out again as secret text, so the secrets stay in
    // SecretString.
    return {file.public_exchange_b64, json::indented_secret(compact.view(), 2)};
}

}  // namespace qf::sharing
