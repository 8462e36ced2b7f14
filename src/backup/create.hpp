// Writing an encrypted backup archive of the open vault to a path the user chose, protected by a
// backup passphrase of its own.
#pragma once

#include <filesystem>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/views.hpp"
#include "crypto/kdf.hpp"
#include "src/backup/archive_format.hpp"
#include "src/vault/vault.hpp"

namespace qf::backup {

struct BackupOptions {
    bool include_attachments = true;
    bool include_revisions = true;
    bool include_audit = true;
};

// Reads the tables while the backup key is derived, into a file sealed under a one-time key held in
// memory, then streams them into sealed payload frames (spilled to a file, never held whole), writes the
// archive inside a private folder beside the destination, checks it against every limit a reader
// enforces before anything reaches the destination, and renames it into place only when complete:
// a failed backup leaves an earlier file at the destination as it was. Then records the backup
// time and the audit event "backup_created" in one transaction.
// Refusals: the passphrase rule as "backup passphrase" (vault::check_passphrase_length), INVALID_INPUT "a backup cannot be written inside the vault's own folder", EXPORT_FAILED
// naming the reader's limit the archive would break, EXPORT_FAILED with the ZIP writer's text; I/O
// failures by their conversion.
VaultResult<BackupResult> create_backup(vault::UnlockedVault& vault, const std::filesystem::path& destination,
                                        const SecretString& passphrase, const KdfParams& kdf,
                                        const BackupOptions& options = {}, const Limits& limits = {});

}  // namespace qf::backup
