// A record's life besides editing: the favourite flag, archive, trash, permanent deletion with its
// attachment files, a copy as a new record, a title suffix, and making an earlier revision current.
#pragma once

#include <cstdint>
#include <string_view>

#include "contracts/views.hpp"
#include "base/error.hpp"
#include "src/records/store.hpp"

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
// tombstone for synchronisation and its audit event; its attachment files are removed only once that has committed, so
// a purge that fails loses nothing. Any record of the vault can be purged, in the trash or not.
VaultResult<void> purge_record(vault::UnlockedVault& vault, std::string_view record_id);

// A new record with the source's content, titled with " (copy)" appended, never a favourite;
// attachments and revisions are not copied.
VaultResult<RecordView> duplicate_record(vault::UnlockedVault& vault, std::string_view record_id);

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
