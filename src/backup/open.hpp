// Opening a backup archive with its passphrase: every check of the archive against itself, then
// the manifest and the vault's master key in memory. The rows and the attachment files stay in the
// archive: they are checked now, and read from it again, checked again, by a restore.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/backup/archive.hpp"
#include "src/backup/archive_format.hpp"
#include "src/backup/bundle_reader.hpp"

namespace qf::backup {

// What an attachment row of the bundle says of its blob file.
struct BlobFacts {
    std::string cipher_hash;
    std::uint64_t limit = 0;  // the longest entry the row's size allows
};

// The archive as its opening read it, its descriptor kept open (defined in open.cpp).
struct KeptArchive;

// An archive checked end to end, and what a restore needs to read it again: the bundle stays in
// the archive (a vault's worth of rows is never held), and is streamed from it once more by
// read_rows, under the backup key kept here.
struct OpenedBackup {
    Manifest manifest;
    Key32 backup_key;
    Key32 master_key;
    std::filesystem::path archive;
    Limits limits;
    // The blob entries, in archive order.
    std::vector<ArchiveReader::BlobEntry> blobs;
    // The attachment rows' blob facts, by blob reference.
    std::map<std::string, BlobFacts, std::less<>> blob_rows;
    // Set by whoever keeps several: the order in which they were opened.
    std::uint64_t sequence = 0;
    // The archive as it was opened and checked, read again through the same descriptor while the
    // path still names that file and its descriptor finds it unchanged (none: read from the path).
    std::shared_ptr<KeptArchive> kept;
};

// In this order: the archive's directory, the manifest, the number of entries (at most
// limits.entries beyond one per attachment the manifest counts: "too many archive entries"), the
// manifest's format, the policy of its key-derivation parameters, then its MAC under the key
// derived from the passphrase; the payload's framing, hash and count before anything is decrypted;
// the bundle, read row by row as its chunks open; the backup envelope; and the blob entries, each
// of which must be no longer than its attachment row's size allows ("{name} too large") and hash
// to the cipher_hash of the row that names it. Refusals are BACKUP_INTEGRITY_FAILED with the text
// of the failed check; a wrong passphrase is "manifest authentication failed (wrong passphrase or
// tampered file)". Nothing is written. Memory stays within a payload frame and the largest row.
VaultResult<OpenedBackup> open_backup(const std::filesystem::path& path, const SecretString& passphrase,
                                      const Limits& limits = {});

// The opened backup's rows, read again from its archive and handed to `sink` in bundle order: the
// archive must still hold the manifest that was opened, under its MAC ("archive changed since it
// was opened"), and a payload that passes every check of the opening. Where the archive is the one
// kept from the opening, unchanged (same file at the path, same size, modification and change
// times through its descriptor), the payload is read once, each chunk opened as it comes and its
// hash and count compared at the end, rather than checked whole before the first is opened.
VaultResult<void> read_rows(const OpenedBackup& opened, const BundleRowSink& sink);

// Copies each blob entry of the opened archive into `blobs_dir` (each file written whole, 0600),
// checking it again against its attachment row: the archive may have changed since it was opened.
VaultResult<void> write_blob_files(const OpenedBackup& opened, const std::filesystem::path& blobs_dir);

// The counts and identity the interface shows before a restore.
RestorePreview preview_of(const OpenedBackup& opened, std::string token);

}  // namespace qf::backup
