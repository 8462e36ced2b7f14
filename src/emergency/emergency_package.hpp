// The emergency-access package: the vault id and the vault's master key, sealed to a recipient's
// public key under sharing::emergency_label, so that an emergency package never opens as a share
// package.
//
// Package file: the compact JSON of a SealedToPublic whose plaintext is the compact JSON
// {"v": 1, "vault_id", "scope", "master": <Base64 of the 32-byte master key>, "created_at"}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/stored.hpp"
#include "crypto/device.hpp"
#include "src/sharing/sharing.hpp"

namespace qf::emergency {

struct EmergencyPackage {
    std::uint8_t v = 1;
    std::string vault_id;
    std::string scope;
    Key32 master;
    std::string created_at;  // the grant's creation time
};

// Seals the package to `recipient` (the decoded recipient key) and returns the file's bytes.
// Failures of the sealed box by the shared conversion of cryptographic errors.
VaultResult<Bytes> seal_emergency_package(ByteView recipient, const EmergencyPackage& package);

// The recipient's side of the format (use_package opens one, as do the fuzz target and tests):
// "IMPORT_MALFORMED" ("emergency package") for bytes that are no sealed box; "PERMISSION_DENIED"
// ("package is not addressed to this identity") when the box does not open with the identity
// under sharing::emergency_label; "IMPORT_MALFORMED" ("emergency package body") for a plaintext that is no
// package (a master key that is not 32 bytes included).
VaultResult<EmergencyPackage> open_emergency_package(ByteView package, const DeviceIdentity& recipient);

}  // namespace qf::emergency

namespace qf::contracts {
// A 32-byte key as its Base64 text, written and read without a copy outside wiped buffers.
struct KeyBase64 {
    static json::Status read(const json::Value& v, Key32& out);
    static void write(json::Writer& w, const Key32& key);
};
inline constexpr KeyBase64 key_base64{};

template <>
inline constexpr auto contract<emergency::EmergencyPackage> =
    Contract{"EmergencyPackage",
             Unknown::Ignore,
             F("v", &emergency::EmergencyPackage::v),
             F("vault_id", &emergency::EmergencyPackage::vault_id),
             F("scope", &emergency::EmergencyPackage::scope),
             F("master", &emergency::EmergencyPackage::master, key_base64),
             F("created_at", &emergency::EmergencyPackage::created_at)};
}  // namespace qf::contracts
