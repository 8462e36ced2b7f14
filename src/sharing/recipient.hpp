// Recipient identities: the key pair of a person outside the vault who receives share and
// emergency packages, its public key as text, and the identity file that carries its secrets.
//
// The public key text is the 32-byte X25519 key in standard Base64 (44 characters). The identity
// file is pretty-printed JSON, {"v": 1, "public_exchange_b64": <key text>, "secret": {"signing":
// [32 bytes], "exchange": [32 bytes]}}, with the secrets unencrypted: it is what the recipient keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/stored.hpp"
#include "crypto/device.hpp"

namespace qf::sharing {

struct RecipientIdentity {
    std::uint8_t v = 1;               // read as any integer 0-255, not used
    std::string public_exchange_b64;  // read, not used: opening relies on the secrets alone
    DeviceSecretBytes secret;
};

// The key text without White_Space at either end, decoded as strict standard Base64 (the alphabet
// only, "=" padding, zero trailing bits, nothing inside it). None when it is not; the decoded length
// is for the caller to check.
std::optional<Bytes> decode_recipient_key(std::string_view text);

// Reads an identity file's whole text (all three keys required, a key given twice refused, unknown
// keys ignored, each secret exactly 32 integers 0-255, nothing after the object) and rebuilds the
// identity from its secrets. Any fault: "IMPORT_MALFORMED" ("recipient identity").
VaultResult<DeviceIdentity> read_recipient_identity(std::string_view text);

struct GeneratedRecipient {
    std::string public_key;      // the recipient public key text
    SecretString identity_file;  // the identity file's text, to be written where the owner chose
};

// A new identity from the operating system's random source. Writes no file.
GeneratedRecipient generate_recipient_identity();

}  // namespace qf::sharing

namespace qf::contracts {
template <>
inline constexpr auto contract<sharing::RecipientIdentity> =
    Contract{"RecipientIdentity", Unknown::Ignore, F("v", &sharing::RecipientIdentity::v),
             F("public_exchange_b64", &sharing::RecipientIdentity::public_exchange_b64),
             F("secret", &sharing::RecipientIdentity::secret)};
}  // namespace qf::contracts
