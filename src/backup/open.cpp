#include "src/backup/open.hpp"

#include <functional>
#include <map>
#include <optional>

#include "base/files.hpp"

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
std::map<std::string, std::string, std::less<>> blob_hashes(const Bundle& bundle) {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& row : bundle.attachments) {
        const auto ref = row.find("blob_ref");
        const auto hash = row.find("cipher_hash");
        if (ref == row.end() || hash == row.end() || ref->second.kind != rows::Cell::Kind::Text ||
            hash->second.kind != rows::Cell::Kind::Text)
            continue;
        out.emplace(ref->second.text, hash->second.text);
    }
    return out;
}

// Streams every blob entry to `write` while hashing it, and checks each against its row.
VaultResult<std::vector<ArchiveReader::BlobEntry>> checked_blobs(
    ArchiveReader& archive, const Bundle& bundle,
    const std::function<VaultResult<void>(const ArchiveReader::BlobEntry&, ByteView)>& write,
    const std::function<VaultResult<void>(const ArchiveReader::BlobEntry&)>& finish) {
    const auto expected = blob_hashes(bundle);
    std::optional<hashes::Blake3Hasher> hasher;
    std::string current;
    return archive.stream_blobs(
        [&](const ArchiveReader::BlobEntry& entry, ByteView piece) -> VaultResult<void> {
            if (!hasher || current != entry.name) {
                if (!expected.contains(entry.ref)) return tl::unexpected(refused("unexpected entry " + entry.name));
                hasher.emplace();
                current = entry.name;
            }
            hasher->update(piece);
            return write ? write(entry, piece) : VaultResult<void>{};
        },
        [&](const ArchiveReader::BlobEntry& entry) -> VaultResult<void> {
            const auto want = expected.find(entry.ref);
            if (want == expected.end()) return tl::unexpected(refused("unexpected entry " + entry.name));
            // An empty entry sends no piece: its hash is that of no bytes.
            const std::string got = (hasher && current == entry.name) ? hasher->finish_hex() : hashes::blake3_hex({});
            hasher.reset();
            if (got != want->second) return tl::unexpected(refused("attachment hash mismatch for " + entry.name));
            return finish ? finish(entry) : VaultResult<void>{};
        });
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

    auto blobs = checked_blobs(*archive, *bundle, {}, {});
    if (!blobs) return tl::unexpected(blobs.error());

    return OpenedBackup{std::move(*manifest), std::move(*bundle), std::move(*master), path, std::move(*blobs), 0};
}

VaultResult<void> write_blob_files(const OpenedBackup& opened, const std::filesystem::path& blobs_dir) {
    auto archive = ArchiveReader::open_file(opened.archive);
    if (!archive) return tl::unexpected(archive.error());
    std::optional<files::WholeFileWriter> file;
    // The entry's file, made at its first piece (or at its end, for an empty entry).
    const auto ensure_file = [&](const ArchiveReader::BlobEntry& entry) -> VaultResult<void> {
        if (file) return {};
        auto made = files::WholeFileWriter::create(blobs_dir / entry.ref);
        if (!made) return tl::unexpected(made.error());
        file.emplace(std::move(*made));
        return {};
    };
    auto written = checked_blobs(
        *archive, opened.bundle,
        [&](const ArchiveReader::BlobEntry& entry, ByteView piece) -> VaultResult<void> {
            if (auto made = ensure_file(entry); !made) return made;
            return file->write(piece);
        },
        [&](const ArchiveReader::BlobEntry& entry) -> VaultResult<void> {
            if (auto made = ensure_file(entry); !made) return made;
            auto committed = file->commit();
            file.reset();
            return committed;
        });
    if (!written) return tl::unexpected(written.error());
    // The archive changed since it was opened: what it holds now is not what was checked.
    if (written->size() != opened.blobs.size())
        return tl::unexpected(refused("archive changed since it was opened"));
    return {};
}

RestorePreview preview_of(const OpenedBackup& opened, std::string token) {
    const Manifest& m = opened.manifest;
    return RestorePreview{std::move(token),      m.vault_id,         m.created_at,          m.app_version,
                          m.counts.records,      m.counts.folders,   m.counts.tags,         m.counts.attachments,
                          m.counts.revisions,    m.counts.audit_events};
}

}  // namespace qf::backup
