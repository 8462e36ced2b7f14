// The recovery package file: the vault's master key sealed under a recovery passphrase (a key
// envelope of type "recovery"), a plain integrity hash over its parts and a fixed instructions
// text. This is where the file is written out and where a file from outside is read and checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/stored.hpp"
#include "crypto/envelope.hpp"

namespace qf::recovery {

// A package file larger than this is refused before it is parsed.
inline constexpr std::uint64_t kMaxPackageBytes = 1048576;

inline constexpr std::string_view kInstructions =
    "Quillfern Vault recovery package. Use 'Restore access with a recovery package' on the unlock screen, "
    "together with the recovery passphrase chosen when this file was created. Keep this file and that "
    "passphrase in separate places.";

// The file's JSON form, pretty-printed with two blanks per level, members in this order. The envelope
// is the compact JSON of the recovery KeyEnvelope as an array of byte values (0-255).
// "format_version" and "instructions" are read but not examined; unknown keys are skipped.
struct RecoveryPackage {
    std::uint32_t format_version = 1;
    std::string vault_id;
    std::string created_at;
    Bytes envelope;
    std::string instructions;
    std::string integrity;
};

// A package whose integrity value matched: the vault it names and the envelope it carries.
struct CheckedPackage {
    std::string vault_id;
    KeyEnvelope envelope;
};

// The plain BLAKE3 digest, as 64 lower-case hexadecimal digits, of the associated-data encoding of
// ("recovery", vault id), ("created", the created_at inside the envelope's own JSON), ("env", the
// envelope bytes in standard Base64).
std::string recovery_integrity(std::string_view vault_id, std::string_view envelope_created_at,
                               ByteView envelope_bytes);

// The package of `envelope` for the vault, made at `created_at`, with its integrity value.
RecoveryPackage make_package(std::string_view vault_id, const KeyEnvelope& envelope,
                             std::string_view created_at);

// The file's text: two-space indentation, no newline at the end.
std::string package_text(const RecoveryPackage& package);

// Checks the bytes of a package file, in this order, each a "BACKUP_INTEGRITY_FAILED": over the
// size limit ("recovery package too large"), not a package ("recovery package: " and the JSON
// reader's text), an envelope that does not read as a key envelope ("recovery envelope parse"),
// and an integrity value that differs ("recovery package integrity"). Opens nothing.
VaultResult<CheckedPackage> check_package(ByteView bytes);

// Reads the file at `path` (a regular file, no symlink followed, at most the size limit plus one
// byte read) and checks it as above; a file that cannot be read gives the file-system error.
VaultResult<CheckedPackage> read_package(const std::filesystem::path& path);

}  // namespace qf::recovery

namespace qf::contracts {
template <>
inline constexpr auto contract<recovery::RecoveryPackage> =
    Contract{"RecoveryPackage",
             Unknown::Ignore,
             F("format_version", &recovery::RecoveryPackage::format_version),
             F("vault_id", &recovery::RecoveryPackage::vault_id),
             F("created_at", &recovery::RecoveryPackage::created_at),
             F("envelope", &recovery::RecoveryPackage::envelope),
             F("instructions", &recovery::RecoveryPackage::instructions),
             F("integrity", &recovery::RecoveryPackage::integrity)};
}  // namespace qf::contracts
