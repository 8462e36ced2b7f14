#include "src/backup/open.hpp"

#include <map>

#include "crypto/envelope.hpp"
#include "crypto/error.hpp"
#include "crypto/hashes.hpp"
#include "crypto/kdf.hpp"
#include "src/backup/archive.hpp"
#include "src/backup/payload.hpp"

namespace qf::backup {

namespace {

VaultError refused(std::string text) { return VaultError(ErrorCode::BackupIntegrityFailed, std::move(text)); }

// The blob entries are covered by neither the MAC nor the payload hash: each must match the hash
// its attachment row (inside the authenticated payload) keeps of the file.
VaultResult<void> check_blobs(const Bundle& bundle, const std::vector<std::pair<std::string, Bytes>>& blobs) {
    std::map<std::string, std::string, std::less<>> hashes_by_ref;
    for (const auto& row : bundle.attachments) {
        const auto ref = row.find("blob_ref");
        const auto hash = row.find("cipher_hash");
        if (ref == row.end() || hash == row.end() || ref->second.kind != Cell::Kind::Text ||
            hash->second.kind != Cell::Kind::Text)
            continue;
        hashes_by_ref.emplace(ref->second.text, hash->second.text);
    }
    for (const auto& [ref, bytes] : blobs) {
        const auto expected = hashes_by_ref.find(ref);
        if (expected == hashes_by_ref.end())
            return tl::unexpected(refused("unexpected entry " + std::string(blobs_prefix) + ref));
        if (hashes::blake3_hex(bytes) != expected->second)
            return tl::unexpected(refused("attachment hash mismatch for " + std::string(blobs_prefix) + ref));
    }
    return {};
}

}  // namespace

VaultResult<OpenedBackup> open_backup(const std::filesystem::path& path, const SecretString& passphrase,
                                      const Limits& limits) {
    auto archive = ArchiveReader::open_file(path, limits);
    if (!archive) return tl::unexpected(archive.error());
    auto manifest_bytes = archive->read_entry(manifest_entry, limits.manifest_bytes);
    if (!manifest_bytes) return tl::unexpected(manifest_bytes.error());
    auto manifest = read_manifest(*manifest_bytes);
    if (!manifest) return tl::unexpected(manifest.error());
    if (manifest->format_version != format_version)
        return tl::unexpected(refused("unsupported backup format v" + std::to_string(manifest->format_version)));

    auto key = kdf::derive_key(passphrase.bytes(), manifest->salt, manifest->kdf);
    if (!key) return tl::unexpected(errors::from_crypto(key.error()));
    if (manifest_mac(*key, *manifest) != manifest->mac)
        return tl::unexpected(refused("manifest authentication failed (wrong passphrase or tampered file)"));

    auto payload = archive->read_entry(payload_entry, limits.payload_bytes);
    if (!payload) return tl::unexpected(payload.error());
    auto plaintext = open_payload(*key, *manifest, *payload, limits);
    if (!plaintext) return tl::unexpected(plaintext.error());
    payload->clear();
    payload->shrink_to_fit();
    auto bundle = read_bundle(*plaintext);
    if (!bundle) return tl::unexpected(bundle.error());
    plaintext->clear();

    if (!bundle->backup_envelope) return tl::unexpected(refused("missing backup envelope"));
    auto envelope = KeyEnvelope::from_bytes(*bundle->backup_envelope);
    if (!envelope) return tl::unexpected(refused("backup envelope parse"));
    auto master = envelope->open_with_kek(manifest->vault_id, *key);
    if (!master) return tl::unexpected(refused("backup envelope decrypt"));

    auto blobs = archive->read_blobs();
    if (!blobs) return tl::unexpected(blobs.error());
    if (auto checked = check_blobs(*bundle, *blobs); !checked) return tl::unexpected(checked.error());

    return OpenedBackup{std::move(*manifest), std::move(*bundle), std::move(*master), std::move(*blobs)};
}

RestorePreview preview_of(const OpenedBackup& opened, std::string token) {
    const Manifest& m = opened.manifest;
    return RestorePreview{std::move(token),      m.vault_id,         m.created_at,          m.app_version,
                          m.counts.records,      m.counts.folders,   m.counts.tags,         m.counts.attachments,
                          m.counts.revisions,    m.counts.audit_events};
}

}  // namespace qf::backup
