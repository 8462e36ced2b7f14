// Opening a backup archive with its passphrase: every check of the archive against itself, then
// the manifest, the decrypted bundle and the vault's master key in memory. The attachment files
// stay in the archive: they are checked now and copied from it, checked again, by a restore.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/backup/archive.hpp"
#include "src/backup/archive_format.hpp"

namespace qf::backup {

struct OpenedBackup {
    Manifest manifest;
    Bundle bundle;
    Key32 master_key;
    std::filesystem::path archive;
    // The blob entries, in archive order.
    std::vector<ArchiveReader::BlobEntry> blobs;
    // Set by whoever keeps several: the order in which they were opened.
    std::uint64_t sequence = 0;
};

// In this order: the archive's directory and its limits, the manifest (its format, the policy of
// its key-derivation parameters, then its MAC under the key derived from the passphrase), the
// payload's framing, hash and count before anything is decrypted, the bundle, the backup envelope,
// and the blob entries, each of which must hash to the cipher_hash of an attachment row that names
// it. Refusals are BACKUP_INTEGRITY_FAILED with the text of the failed check; a wrong passphrase is
// "manifest authentication failed (wrong passphrase or tampered file)". Nothing is kept or written.
VaultResult<OpenedBackup> open_backup(const std::filesystem::path& path, const SecretString& passphrase,
                                      const Limits& limits = {});

// Copies each blob entry of the opened archive into `blobs_dir` (each file written whole, 0600),
// checking it again against its attachment row: the archive may have changed since it was opened.
VaultResult<void> write_blob_files(const OpenedBackup& opened, const std::filesystem::path& blobs_dir);

// The counts and identity the interface shows before a restore.
RestorePreview preview_of(const OpenedBackup& opened, std::string token);

}  // namespace qf::backup
