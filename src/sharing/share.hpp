// Record share packages: one record's title, type and fields, every value in the clear, sealed to
// a recipient's public key as a file that only the holder of the recipient identity opens.
// Sharing keeps no state: the only trace of an export is its audit event.
//
// Package file: the compact JSON of a SealedToPublic whose plaintext is the compact JSON of a
// SharePackageBody {"v", "shared_at", "title", "record_type", "fields": [{"field_type", "label",
// "value"}]}, sealed under share_label.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/stored.hpp"
#include "crypto/device.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::sharing {

// The sealed-box context of share packages (15 bytes), used for nothing else.
inline constexpr std::string_view share_label = "qfvault/share/1";

struct ShareField {
    std::string field_type;
    std::string label;
    SecretString value;  // an absent value is the empty text
};

struct SharePackageBody {
    std::uint8_t v = 1;  // read as any integer 0-255, not checked
    std::string shared_at;
    std::string title;
    std::string record_type;
    std::vector<ShareField> fields;  // in the order of the record view
};

// Writes record `record_id` with all its values, sensitive ones included, sealed to the recipient
// key text (trimmed, strict Base64), to `dest_path`, then audits "share_package_created" with the
// record id in the details. No re-authentication check of its own: the command has the gate.
// "IMPORT_MALFORMED" ("recipient public key") for key text that is not Base64; the record view's
// errors; "EXPORT_FAILED" ("could not seal to recipient key") for a key that is not a usable 32-byte
// key; the file writer's errors (nothing is left behind: the file is written whole).
VaultResult<void> export_record_package(vault::UnlockedVault& vault, std::string_view record_id,
                                        std::string_view recipient_key_text,
                                        const std::filesystem::path& dest_path);

// Opens a package file with the whole text of a recipient identity file and returns the body,
// pretty-printed with two-space indentation, with the values as read. Needs no vault.
// "IMPORT_MALFORMED" ("recipient identity"); the file reader's errors; "IMPORT_MALFORMED" ("package
// too large") past 4 MiB, ("share package") for a file that is no sealed box, ("share package body")
// for a plaintext that is no body; "PERMISSION_DENIED" ("package is not addressed to this identity")
// for a box that does not open with this identity under the share label.
VaultResult<SecretString> open_record_package(const std::filesystem::path& package_path,
                                              std::string_view recipient_identity_text);

// The steps of opening after the file was read: the sealed box, then the body.
VaultResult<SecretString> open_share_bytes(ByteView package, const DeviceIdentity& recipient);

}  // namespace qf::sharing

namespace qf::contracts {
template <>
inline constexpr auto contract<sharing::ShareField> =
    Contract{"ShareField", Unknown::Ignore, F("field_type", &sharing::ShareField::field_type),
             F("label", &sharing::ShareField::label), F("value", &sharing::ShareField::value)};
template <>
inline constexpr auto contract<sharing::SharePackageBody> =
    Contract{"SharePackageBody",
             Unknown::Ignore,
             F("v", &sharing::SharePackageBody::v),
             F("shared_at", &sharing::SharePackageBody::shared_at),
             F("title", &sharing::SharePackageBody::title),
             F("record_type", &sharing::SharePackageBody::record_type),
             F("fields", &sharing::SharePackageBody::fields)};
}  // namespace qf::contracts
