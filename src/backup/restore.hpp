// What an opened backup becomes: a complete new vault, or the records of the open vault brought up
// to the backup's where the backup is newer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "src/backup/open.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::backup {

// The folder a vault is restored into before it is renamed into place; one left by a restore that
// was cut short is removed by the next restore beside it, or by remove_abandoned_restores.
inline constexpr std::string_view kRestorePrefix = ".qf-restore-";

// Removes what restores cut short left in `dir` (the folder of the vaults, at start-up).
void remove_abandoned_restores(const std::filesystem::path& dir);

// Builds the vault in a private folder ".qf-restore-{uuid}" beside the destination (tables in one
// transaction, their rows streamed from the archive and written a batch at a time, then the
// attachment files copied from the archive and checked again, then the backup's master key proven
// against the restored domain keys, then "restore_completed" appended) and renames it into place
// only when all of it succeeded; on failure the folder is removed and the destination untouched,
// except when the rename fails, which leaves the complete vault in its folder.
// The restored vault has synchronisation off, and recovery on only when a live recovery envelope
// came with it. Refusals: INVALID_INPUT "destination already contains a
// vault" / "destination has no parent directory"; BACKUP_INTEGRITY_FAILED "restored keys failed
// verification", "archive changed since it was opened"; the table restore's errors.
// With `restored_on` (a date), the copy is named "{name} (restored {date})" so that it is told
// apart from the vault it was backed up from, which may still be in use beside it.
VaultResult<void> restore_to_new_vault(const OpenedBackup& opened, const std::filesystem::path& destination,
                                       std::string_view restored_on = {});

struct MergeCounts {
    std::uint32_t applied = 0;
    std::uint32_t skipped = 0;
};

// Writes back every backup record that the open vault lacks or holds at a lower revision, with
// exactly the backup's fields; an existing record's row is updated in place, so its tags,
// attachments and revisions stay, and a folder that no longer exists is dropped from it. Each
// record is its own transaction and is queued for synchronisation. RESTORE_CONFLICT for a backup
// of another vault (nothing written). The backup's rows are read again from its archive first, and
// only the records to apply and their fields are kept; rows that cannot be read again (the archive
// changed since it was opened) change nothing. Once records were applied, or none was to be,
// however the merge ends the search index is rebuilt and "restore_merged" records what was
// applied (and skipped before the failure); a record that failed stops the merge with its error
// after that.
VaultResult<MergeCounts> merge_into_current(vault::UnlockedVault& vault, const OpenedBackup& opened);

}  // namespace qf::backup
