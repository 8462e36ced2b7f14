/*
 * Builds the recovery package and checks one read back. Both directions compute the integrity
 * value with the same function, so a change to its inputs makes existing packages fail the check.
 * Reading caps the size, parses the package, parses the envelope inside it and only then compares
 * the hash.
 */
#include "src/recovery/package.hpp"

#include "base/b64.hpp"
#include "base/files.hpp"
#include "base/json/write.hpp"
#include "crypto/aad.hpp"
#include "crypto/hashes.hpp"

namespace qf::recovery {

namespace {

VaultError integrity_failed(std::string detail) {
    return VaultError(ErrorCode::BackupIntegrityFailed, std::move(detail));
}

}  // namespace

std::string recovery_integrity(std::string_view vault_id, std::string_view envelope_created_at,
                               ByteView envelope_bytes) {
    // The envelope goes in as Base64 because the context entries are text.
    const std::string env = b64::serialize(envelope_bytes);
    return hashes::blake3_hex(aad::context(
        {{"recovery", vault_id}, {"created", envelope_created_at}, {"env", std::string_view(env)}}));
}

RecoveryPackage make_package(std::string_view vault_id, const KeyEnvelope& envelope,
                             std::string_view created_at) {
    // format_version keeps its default of 1. The envelope bytes are stored before the hash is
    // taken over them.
    RecoveryPackage package;
    package.vault_id = std::string(vault_id);
    package.created_at = std::string(created_at);
    package.envelope = envelope.to_bytes();
    package.instructions = std::string(kInstructions);
    package.integrity = recovery_integrity(vault_id, envelope.created_at, package.envelope);
    return package;
}

std::string package_text(const RecoveryPackage& package) {
    return json::indented(contracts::to_json(package), 2);
}

VaultResult<CheckedPackage> check_package(ByteView bytes) {
    // A file of exactly 1048576 bytes passes; one byte more is refused.
    if (bytes.size() > kMaxPackageBytes)
        return tl::unexpected(integrity_failed("recovery package too large"));
    auto package = contracts::read_outside_document<RecoveryPackage>(bytes);
    if (!package) return tl::unexpected(integrity_failed("recovery package: " + package.error()));
    // Parsed before the hash comparison, which needs the created_at held inside the envelope.
    auto envelope = KeyEnvelope::from_bytes(package->envelope);
    if (!envelope) return tl::unexpected(integrity_failed("recovery envelope parse"));
    // The text is public (a hash of the file's own parts): an ordinary comparison will do.
    if (recovery_integrity(package->vault_id, envelope->created_at, package->envelope) != package->integrity)
        return tl::unexpected(integrity_failed("recovery package integrity"));
    return CheckedPackage{std::move(package->vault_id), std::move(*envelope)};
}

VaultResult<CheckedPackage> read_package(const std::filesystem::path& path) {
    auto bytes = files::read_capped(path, kMaxPackageBytes);
    if (!bytes) return tl::unexpected(bytes.error());
    // An empty optional means the cap was exceeded, reported with the same text as in
    // check_package.
    if (!*bytes) return tl::unexpected(integrity_failed("recovery package too large"));
    return check_package(**bytes);
}

}  // namespace qf::recovery
