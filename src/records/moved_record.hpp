// A record's rows moved in from elsewhere (a backup of this vault, another device) and written here
// as that record, and the rows of a record here as they leave for another device.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "src/records/revisions.hpp"
#include "src/rows/rows.hpp"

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

// Another device's version of the record written here (write_moved_record from a device), then the
// record's index entry refreshed.
VaultResult<void> take_device_version(vault::UnlockedVault& open, const MovedRecord& moved);

// One record's rows as they leave for another device, owned.
struct LeavingFolder {
    std::string id;
    Bytes name_enc;
};
struct LeavingRecord {
    rows::RowObject record;               // its records row
    std::vector<rows::RowObject> fields;  // its record_fields rows, in row order
    std::vector<std::string> tag_ids;     // its tag links
    std::optional<LeavingFolder> folder;  // the folder it sits in, when there is one
};

// The record's rows, reading that record's rows only; nothing when the vault has no such record,
// field rows without their record included.
VaultResult<std::optional<LeavingRecord>> read_leaving_record(vault::UnlockedVault& open, std::string_view record_id);

// --- A moved record's content opened with this vault's keys, to be shown --------------------

// One field row of a moved record, opened.
struct MovedField {
    std::string id;
    SnapshotField field;  // its label empty when the row has none
};

// The moved record's title; nothing when its row carries none or it does not open here.
std::optional<std::string> moved_title(const vault::UnlockedVault& open, const MovedRecord& moved);

// Its fields in row order; nothing when its content key or any field does not open here.
std::optional<std::vector<MovedField>> moved_fields(const vault::UnlockedVault& open,
                                                    const MovedRecord& moved);

// The field whose row has that id, opened: RECORD_NOT_FOUND when there is none, RECORD_DECRYPT_FAILED
// when the record's content key or the field does not open here.
VaultResult<MovedField> moved_field(const vault::UnlockedVault& open, const MovedRecord& moved,
                                    std::string_view field_id);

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

// --- Which side changed since a moved version and the record here parted ----------------------

// What the comparison learns of the record here, each part read once when first needed.
struct HereVersion {
    std::int64_t revision = 0;         // the revision the record here stands at
    std::optional<Snapshot> content;   // its content, once read
    bool opens = true;                 // false: its content does not open here
    bool in_moved_history = false;     // the moved side's history holds the content here
};

// Notes whether a record_revisions row that came with the moved version (`moved_revision` being that
// version's revision) holds the content here; looked at only while the moved version is newer and no
// row has held it yet.
VaultResult<void> note_moved_revision(vault::UnlockedVault& open, std::string_view record_id,
                                      std::int64_t moved_revision, HereVersion& here,
                                      const rows::RowObject& revision_row);

enum class Parting {
    Same,      // nothing of the moved version is missing here: the record stays as it is
    Moved,     // only the moved side changed (or the record is not here): the moved version is written
    Diverged,  // both changed: the record here stays, and the moved version is kept in its history
};

struct Compared {
    Parting parting = Parting::Same;
    std::optional<Snapshot> moved_content;  // the moved version's content, for a diverged one
};

// Decides by content (title, type and fields) which side changed: the moved version is written when
// the record is not here, or when it is newer and the content here is its content or in its history;
// it is the same when the record here holds or held its content; otherwise both changed. A version
// whose content does not open on either side is decided by revision numbers alone. `here` is
// nothing when the record is not here.
VaultResult<Compared> compare_moved(vault::UnlockedVault& open, const MovedRecord& moved,
                                    std::int64_t moved_revision, HereVersion* here);

// --- Which side changed, for another device's version met while the record here waits to be sent

// Whether two versions of a record carry the same rows: the records row (apart from what only one
// device knows: its synchronisation mark and when it was last opened), the fields, the tag links and
// the folder. A deletion (nullptr, or a records row without columns) equals only a deletion.
bool same_rows(const MovedRecord* a, const MovedRecord* b);

// The versions the other device published before the one compared, newest first, one a call, each
// valid until the next call; nullptr once there are none left. Deletions and versions that cannot be
// read are left out.
using EarlierVersions = std::function<VaultResult<const MovedRecord*>()>;

// Decides by the rows alone, in this order: the same version on both sides is Same (nothing to
// take); a version here that the other device held before `theirs` is Moved (this side is behind,
// restored from a backup say, and takes the newer one); anything else is Diverged (both changed).
// nullptr is a deletion; a deletion here is never behind. `earlier` is asked only when needed.
VaultResult<Parting> compare_device_version(const MovedRecord* here, const MovedRecord* theirs,
                                            const EarlierVersions& earlier);

}  // namespace qf::records
