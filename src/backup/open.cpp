#include "src/backup/open.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/files.hpp"

#include "crypto/envelope.hpp"
#include "crypto/error.hpp"
#include "crypto/hashes.hpp"
#include "crypto/kdf.hpp"
#include "src/backup/archive.hpp"
#include "src/backup/payload.hpp"

namespace qf::backup {

struct KeptArchive {
    KeptArchive(ArchiveReader r, const ArchiveReader::FileFacts& f) : reader(std::move(r)), facts(f) {}
    std::mutex lock;  // one reading at a time: the reader keeps its place in the file
    ArchiveReader reader;
    ArchiveReader::FileFacts facts;  // the file as it was opened and checked
};

namespace {

VaultError refused(std::string text) { return VaultError(ErrorCode::BackupIntegrityFailed, std::move(text)); }

// The blob entries are covered by neither the MAC nor the payload hash: each must match the hash
// its attachment row (inside the authenticated payload) keeps of the file, and be no longer than
// the file of the row's size.
void note_blob_row(const rows::RowObject& row, std::map<std::string, BlobFacts, std::less<>>& out) {
    const auto ref = row.find("blob_ref");
    const auto hash = row.find("cipher_hash");
    if (ref == row.end() || hash == row.end() || ref->second.kind != rows::Cell::Kind::Text ||
        hash->second.kind != rows::Cell::Kind::Text)
        return;
    out.emplace(ref->second.text, BlobFacts{hash->second.text, blob_entry_limit(row)});
}

// The manifest of an open archive, read and parsed.
VaultResult<Manifest> manifest_of(ArchiveReader& archive, const Limits& limits) {
    auto bytes = archive.read_entry(manifest_entry, limits.manifest_bytes);
    if (!bytes) return tl::unexpected(bytes.error());
    return read_manifest(*bytes);
}

// The bundle of an archive whose manifest was authenticated under `key`, streamed from its payload
// entry chunk by chunk into the reader, which hands each row to `sink`. The backup envelope.
VaultResult<std::optional<Bytes>> stream_bundle(ArchiveReader& archive, const Key32& key, const Manifest& manifest,
                                                const Limits& limits, const BundleRowSink& sink,
                                                Framing framing = Framing::Unchecked) {
    BundleReader bundle(sink, limits.row_bytes);
    const auto source = [&](const PieceSink& piece) -> VaultResult<void> {
        auto read = archive.stream_entry(payload_entry, payload_entry_limit(manifest.payload_chunks, limits), piece);
        if (!read) return tl::unexpected(read.error());
        return {};
    };
    if (auto streamed = stream_payload(
            key, manifest, source, limits, [&](ByteView plain) { return bundle.feed(plain); }, framing);
        !streamed)
        return tl::unexpected(streamed.error());
    return bundle.finish();
}

// Streams every blob entry to `write` while hashing it, and checks each against its row.
VaultResult<std::vector<ArchiveReader::BlobEntry>> checked_blobs(
    ArchiveReader& archive, const std::map<std::string, BlobFacts, std::less<>>& rows,
    const std::function<VaultResult<void>(const ArchiveReader::BlobEntry&, ByteView)>& write,
    const std::function<VaultResult<void>(const ArchiveReader::BlobEntry&)>& finish) {
    std::optional<hashes::Blake3Hasher> hasher;
    return archive.stream_blobs(
        [&](const ArchiveReader::BlobEntry& entry) -> VaultResult<std::uint64_t> {
            const auto row = rows.find(entry.ref);
            if (row == rows.end()) return tl::unexpected(refused("unexpected entry " + entry.name));
            hasher.emplace();
            return row->second.limit;
        },
        [&](const ArchiveReader::BlobEntry& entry, ByteView piece) -> VaultResult<void> {
            hasher->update(piece);
            return write ? write(entry, piece) : VaultResult<void>{};
        },
        [&](const ArchiveReader::BlobEntry& entry) -> VaultResult<void> {
            if (hasher->finish_hex() != rows.find(entry.ref)->second.cipher_hash)
                return tl::unexpected(refused("attachment hash mismatch for " + entry.name));
            return finish ? finish(entry) : VaultResult<void>{};
        });
}

// Whether `path` names the file the descriptor behind `facts` reads (without following a link,
// as the opening did not).
bool names_file(const std::filesystem::path& path, const ArchiveReader::FileFacts& facts) {
    struct stat named {};
    return ::lstat(path.c_str(), &named) == 0 && static_cast<std::uint64_t>(named.st_dev) == facts.device &&
           static_cast<std::uint64_t>(named.st_ino) == facts.inode;
}

// Runs `read` over the opened backup's archive: the kept one while the path still names it and
// its descriptor finds it as it was opened (the payload's framing, hash and count were checked on
// these bytes then), else the file now at the path, which is checked whole again.
using ArchiveUse = std::function<VaultResult<void>(ArchiveReader& archive, Framing framing)>;
VaultResult<void> with_archive(const OpenedBackup& opened, const ArchiveUse& read) {
    if (opened.kept) {
        std::unique_lock hold(opened.kept->lock);
        auto now = opened.kept->reader.file_facts();
        if (now && *now == opened.kept->facts && names_file(opened.archive, *now))
            return read(opened.kept->reader, Framing::CheckedBefore);
    }
    auto archive = ArchiveReader::open_file(opened.archive, opened.limits);
    if (!archive) return tl::unexpected(archive.error());
    return read(*archive, Framing::Unchecked);
}

}  // namespace

VaultResult<OpenedBackup> open_backup(const std::filesystem::path& path, const SecretString& passphrase,
                                      const Limits& limits) {
    auto archive = ArchiveReader::open_file(path, limits);
    if (!archive) return tl::unexpected(archive.error());
    // The file as the checks below find it, taken before the first of them reads it.
    auto facts = archive->file_facts();
    if (!facts) return tl::unexpected(facts.error());
    auto manifest = manifest_of(*archive, limits);
    if (!manifest) return tl::unexpected(manifest.error());
    if (manifest->format_version != format_version)
        return tl::unexpected(refused("unsupported backup format v" + std::to_string(manifest->format_version)));

    auto key = kdf::derive_key(passphrase.bytes(), manifest->salt, manifest->kdf);
    if (!key) return tl::unexpected(errors::from_crypto(key.error()));
    const std::optional<MacForm> form = verified_mac_form(*key, *manifest);
    if (!form) return tl::unexpected(refused("manifest authentication failed (wrong passphrase or tampered file)"));
    // Only counts the MAC covers may set a limit before the payload is read.
    if (*form == MacForm::AllCounts && archive->entry_count() > 2 + std::uint64_t{manifest->counts.attachments} + limits.entries)
        return tl::unexpected(refused("too many archive entries"));

    std::map<std::string, BlobFacts, std::less<>> blob_rows;
    Counts found;
    std::uint64_t attachment_rows = 0;
    auto envelope_bytes = stream_bundle(*archive, *key, *manifest, limits,
                                        [&](std::string_view table, rows::RowObject&& row) -> VaultResult<void> {
                                            for (auto [name, count] : {std::pair{"records", &found.records},
                                                                       {"folders", &found.folders},
                                                                       {"tags", &found.tags},
                                                                       {"record_revisions", &found.revisions},
                                                                       {"audit_events", &found.audit_events}})
                                                if (table == name) ++*count;
                                            if (table != "attachments") return {};
                                            ++attachment_rows;
                                            note_blob_row(row, blob_rows);
                                            return {};
                                        });
    if (!envelope_bytes) return tl::unexpected(envelope_bytes.error());
    // The counts a preview shows are those of the authenticated payload, whatever form the MAC has.
    found.attachments = static_cast<std::uint32_t>(attachment_rows);
    found.missing_attachments = manifest->counts.missing_attachments;
    if (found != manifest->counts || attachment_rows != manifest->counts.attachments)
        return tl::unexpected(refused("manifest counts do not match the payload"));
    if (archive->entry_count() > 2 + attachment_rows + limits.entries)
        return tl::unexpected(refused("too many archive entries"));

    if (!*envelope_bytes) return tl::unexpected(refused("missing backup envelope"));
    auto envelope = KeyEnvelope::from_bytes(**envelope_bytes);
    if (!envelope) return tl::unexpected(refused("backup envelope parse"));
    auto master = envelope->open_with_kek(manifest->vault_id, *key);
    if (!master) return tl::unexpected(refused("backup envelope decrypt"));

    auto blobs = checked_blobs(*archive, blob_rows, {}, {});
    if (!blobs) return tl::unexpected(blobs.error());
    // Every attachment row needs its entry, but for those the backup counted as gone when it was
    // made: a restore would otherwise list attachments whose files it never had.
    const std::uint64_t counted_missing = manifest->counts.missing_attachments.value_or(0);
    if (attachment_rows > blobs->size() + counted_missing) {
        // With none gone at backup time every absent entry is a fault, and the first is named;
        // otherwise the count cannot tell which of them were gone already.
        if (counted_missing > 0)
            return tl::unexpected(refused("missing attachment entries: " + std::to_string(attachment_rows - blobs->size()) +
                                          " absent, " + std::to_string(counted_missing) +
                                          " gone when the backup was made"));
        std::set<std::string_view> present;
        for (const auto& b : *blobs) present.insert(b.ref);
        std::string first = "an attachment's entry";
        for (const auto& [ref, facts] : blob_rows) {
            if (!present.contains(ref)) {
                first = std::string(blobs_prefix) + ref;
                break;
            }
        }
        return tl::unexpected(refused("missing " + first));
    }

    // Kept for the restore only when nothing changed the file while it was being checked.
    std::shared_ptr<KeptArchive> kept;
    if (auto after = archive->file_facts(); after && *after == *facts)
        kept = std::make_shared<KeptArchive>(std::move(*archive), *facts);
    return OpenedBackup{std::move(*manifest), std::move(*key), std::move(*master), path,          limits,
                        std::move(*blobs),    std::move(blob_rows), 0,               std::move(kept)};
}

VaultResult<void> read_rows(const OpenedBackup& opened, const BundleRowSink& sink) {
    return with_archive(opened, [&](ArchiveReader& archive, Framing framing) -> VaultResult<void> {
        auto manifest = manifest_of(archive, opened.limits);
        if (!manifest || *manifest != opened.manifest || !verified_mac_form(opened.backup_key, *manifest))
            return tl::unexpected(refused("archive changed since it was opened"));
        auto read = stream_bundle(archive, opened.backup_key, opened.manifest, opened.limits, sink, framing);
        if (!read) return tl::unexpected(read.error());
        return {};
    });
}

VaultResult<void> write_blob_files(const OpenedBackup& opened, const std::filesystem::path& blobs_dir) {
    return with_archive(opened, [&](ArchiveReader& archive, Framing) -> VaultResult<void> {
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
            archive, opened.blob_rows,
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
    });
}

RestorePreview preview_of(const OpenedBackup& opened, std::string token) {
    const Manifest& m = opened.manifest;
    return RestorePreview{std::move(token),      m.vault_id,         m.created_at,          m.app_version,
                          m.counts.records,      m.counts.folders,   m.counts.tags,         m.counts.attachments,
                          m.counts.revisions,    m.counts.audit_events};
}

}  // namespace qf::backup
