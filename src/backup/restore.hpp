// What an opened backup becomes: a complete new vault, or the records of the open vault brought up
// to the backup's where the backup is newer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "src/backup/open.hpp"
#include "src/vault/vault.hpp"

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

// restore_to_new_vault, then the new vault recorded in the registry of `app_data_dir`. A note in
// `app_data_dir` names the destination while this runs, so that a restore killed between the
// rename and the registry is finished by finish_interrupted_restores at the next start.
VaultResult<void> restore_and_register(const OpenedBackup& opened, const std::filesystem::path& app_data_dir,
                                       const std::filesystem::path& destination, std::string_view restored_on = {});
// Records in the registry each vault that an interrupted restore_and_register renamed into place
// (it is whole: the rename is its last step) and forgets the notes of those that never got there.
void finish_interrupted_restores(const std::filesystem::path& app_data_dir);

struct MergeCounts {
    std::uint32_t applied = 0;   // written from the backup
    std::uint32_t skipped = 0;   // left as they are: the same version here, or one that holds the backup's
    std::uint32_t diverged = 0;  // changed on both sides: kept as they are, the backup's version in their history
};

// Brings the backup's records into the open vault, in one transaction with its "restore_merged"
// event: the merge is there whole or not at all, and a failure anywhere is the answer, with nothing
// written. RESTORE_CONFLICT for a backup of another vault. The backup's rows are read again from
// its archive.
//
// A record is the same version on both sides when its revision and update time are. Otherwise
// content (title, type and fields) decides which side changed since they parted:
// - absent here: written back;
// - at a higher revision in the backup, and the content here is the backup's or in the backup's
//   history of the record: the backup descends from what is here and is written;
// - the backup's content is what the record here holds or held (in its history): skipped;
// - else both changed: the record here stays as it is and the backup's version is kept in its
//   history (diverged).
// A backup record whose content does not open here is compared by revision numbers alone.
// Written records keep their tags, attachments and revisions, lose a folder that no longer exists
// and are queued for synchronisation. After the commit the search index is rebuilt.
// The records are taken `records_at_once` at a time (those that are not the version here are held
// with their fields until they are written), each window in a pass over the archive of its own.
VaultResult<MergeCounts> merge_into_current(vault::UnlockedVault& vault, const OpenedBackup& opened,
                                            std::size_t records_at_once = 4096);

}  // namespace qf::backup
