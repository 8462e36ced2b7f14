// A record's rows moved in from elsewhere (a backup of this vault, another device) and written here
// as that record: the counterpart of the store's select_* readers, which hand a record's rows out.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "src/records/revisions.hpp"
#include "src/rows/row.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::records {

// The folder a moved record sits in as its source holds it, the name still sealed.
struct MovedFolder {
    std::string_view id;
    ByteView name_enc;
};

// One record's rows as they arrive, borrowed from the caller.
struct MovedRecord {
    std::string_view id;                                  // the record's id, as its row says
    const rows::RowObject& record;                        // its records row
    std::span<const rows::RowObject> fields;              // its record_fields rows, in row order
    std::optional<std::span<const std::string>> tag_ids;  // its tag links; none: the links here stay
    std::optional<MovedFolder> folder;                    // its folder, when the source carries it
};

// Where a moved record comes from, which decides how it is written.
enum class MovedFrom {
    // A backup of this vault (a merge): a field row takes the place of any row with its id, and the
    // record is queued for the other devices like any other write here.
    Backup,
    // Another device: every field row must be the record's own here too, the tag links become the
    // moved ones (tags this vault does not have are left out), and the record is marked as in step
    // with the other devices.
    Device,
};

// Writes the moved rows as the record `moved.id`, in one transaction; the index is not touched.
//
// The records row is updated in place (an upsert on its id, only in the columns it carries), so
// what hangs off the row (attachments, revisions) stays; the record's field rows become the moved
// ones. A folder the vault lacks is made from `moved.folder` when that is the record's folder and
// its name opens here (RECORD_DECRYPT_FAILED, nothing written, when it does not); otherwise the
// record comes without a folder.
//
// From a device, the content the record had here is first kept as the revision it stood at (as a
// local edit keeps what it replaces), and the revisions are pruned. A field row whose "id" is not a text, whose "record_id" is not the record's id, or
// whose id is another record's field here is refused with SYNC_SIGNATURE_INVALID, nothing written:
// another device's object is about its own record and can never touch another.
VaultResult<void> write_moved_record(vault::UnlockedVault& open, const MovedRecord& moved, MovedFrom from);

// --- A moved record that is not written over the record here ----------------------------------
// When both sides changed a record, the version here stays and the moved one is kept in its history.

// The moved rows' content opened with this vault's keys, as a revision stores it: fields by sort
// order, then in row order. Its folder is the moved one when this vault has it, else the record's
// folder here; its tags are the record's tags here (a revision restored from it must name rows
// that exist). RECORD_DECRYPT_FAILED when the title, the content key or a field does not open.
VaultResult<Snapshot> moved_snapshot(vault::UnlockedVault& open, const MovedRecord& moved);

// The snapshot in a moved record_revisions row of `record_id` (its snapshot_enc opened as that row
// of the record); nothing when the row is another record's or does not open here.
std::optional<Snapshot> moved_revision_snapshot(vault::UnlockedVault& open, std::string_view record_id,
                                                const rows::RowObject& revision_row);

// The content as it is edited: title, record type and fields (in any order). Folder, tags and the
// favourite flag are left out, as they change here without a new revision (a folder or tag deleted,
// the flag set).
bool same_content(const Snapshot& a, const Snapshot& b);

// Whether the record here holds `content` now or in one of its stored revisions.
VaultResult<bool> holds_content(vault::UnlockedVault& open, std::string_view record_id, const Snapshot& content);

// Keeps `version` in the history of the record here, whose content stays as it is: stored as the
// revision the record stands at (the one after when that row exists), past which the record then
// moves, queued for the other devices; the revisions are then pruned. One transaction (a savepoint
// inside the caller's); the index is not touched.
VaultResult<void> keep_as_revision(vault::UnlockedVault& open, std::string_view record_id, const Snapshot& version);

}  // namespace qf::records
