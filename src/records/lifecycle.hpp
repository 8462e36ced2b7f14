// A record's life besides editing: the favourite flag, archive, trash, permanent deletion with its
// attachment files (here, or because another device deleted it), a copy as a new record, a title
// suffix, and making an earlier revision current.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/views.hpp"
#include "base/error.hpp"
#include "src/records/stored_record.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::records {

// Sets or clears the flag; the revision and the synchronisation queue stay as they are, nothing is
// audited.
VaultResult<void> set_favourite(vault::UnlockedVault& vault, std::string_view record_id, bool favourite);

// Sets the timestamp to now or clears it, raises the revision, queues the record for
// synchronisation and audits the change: "record_archived" / "record_unarchived" or
// "record_trashed" / "record_restored". No state is checked first: setting again restarts the trash
// retention period.
VaultResult<void> set_timestamp_flag(vault::UnlockedVault& vault, std::string_view record_id, TimestampFlag flag,
                                     bool set);

// Deletes the record, with everything that belongs to it, in one transaction that leaves its
// tombstone for synchronisation and its audit event; its attachment files are removed only once that
// has committed (as by remove_attachment_files, whose failure is returned), so a purge that fails
// loses nothing. An attachment reference that is no blob name stops the purge with VAULT_CORRUPT
// before anything changes. Any record of the vault can be purged, in the trash or not.
VaultResult<void> purge_record(vault::UnlockedVault& vault, std::string_view record_id);

// The record's synchronisation row as a deletion by tombstone leaves it, written with the deletion.
struct TombstoneRow {
    std::int64_t local_revision = 0;
    std::int64_t remote_revision = 0;
    std::string_view status;
};

// Deletes the record, with everything that belongs to it, because another device deleted it; with
// `row`, the record's synchronisation row is written in the same transaction. Its attachment files
// are removed only once the deletion has committed, by remove_attachment_files, and what that
// could not remove is passed over: nothing of another device's deletion waits on a file here.
// Inside a caller's transaction the deletion commits only with it, so the caller passes
// `files_after_commit` to receive the files' blob references and removes them once its own
// transaction has committed, passing over what cannot be removed in the same way.
VaultResult<void> delete_by_tombstone(vault::UnlockedVault& vault, std::string_view record_id,
                                      std::optional<TombstoneRow> row = std::nullopt,
                                      std::vector<std::string>* files_after_commit = nullptr);

// VAULT_CORRUPT "attachment blob reference" when one of the references is no blob name (it could
// name a file outside "blobs"); checked before a deletion that must not go ahead over it.
VaultResult<void> check_blob_refs(const std::vector<std::string>& blob_refs);

// Removes the vault's attachment files of these blob references, whose rows are gone: a file already
// missing is skipped, and the first that cannot be removed is reported once the rest is done. A
// reference that is no blob name is never used as a path: it is skipped and reported the same way
// (VAULT_CORRUPT). Each caller decides what a report means: a purge here returns it, a deletion from
// another device passes over it.
VaultResult<void> remove_attachment_files(const vault::UnlockedVault& vault, const std::vector<std::string>& blob_refs);

// A new record with the source's content, titled with `title_suffix` appended (" (copy)" for a
// duplicate the user asks for), never a favourite; attachments and revisions are not copied.
VaultResult<RecordView> duplicate_record(vault::UnlockedVault& vault, std::string_view record_id,
                                         std::string_view title_suffix = " (copy)");

// Appends `suffix` to the title as it is (no trimming, no length check); revision, synchronisation
// state and audit log stay as they are.
VaultResult<void> update_record_title_suffix(vault::UnlockedVault& vault, std::string_view record_id,
                                             std::string_view suffix);

// Makes revision `revision_number` the record's current content, through an update labelled
// "revision_restore". A folder or tag the revision names that has been deleted since is dropped
// from the restored content.
VaultResult<RecordView> restore_revision(vault::UnlockedVault& vault, std::string_view record_id,
                                         std::int64_t revision_number);

}  // namespace qf::records
