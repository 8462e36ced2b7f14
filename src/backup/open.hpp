// Opening a backup archive with its passphrase: every check of the archive against itself, then
// the manifest, the decrypted bundle, the vault's master key and the attachment files in memory.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/backup/archive_format.hpp"

namespace qf::backup {

struct OpenedBackup {
    Manifest manifest;
    Bundle bundle;
    Key32 master_key;
    // (blob reference, the entry's bytes), in archive order.
    std::vector<std::pair<std::string, Bytes>> blobs;
};

// In this order: the archive's directory and its limits, the manifest (its format, the policy of
// its key-derivation parameters, then its MAC under the key derived from the passphrase), the
// payload's framing, hash and count before anything is decrypted, the bundle, the backup envelope,
// and the blob entries, each of which must hash to the cipher_hash of an attachment row that names
// it. Refusals are BACKUP_INTEGRITY_FAILED with the text of the failed check; a wrong passphrase is
// "manifest authentication failed (wrong passphrase or tampered file)". Nothing is kept or written.
VaultResult<OpenedBackup> open_backup(const std::filesystem::path& path, const SecretString& passphrase,
                                      const Limits& limits = {});

// The counts and identity the interface shows before a restore.
RestorePreview preview_of(const OpenedBackup& opened, std::string token);

}  // namespace qf::backup
