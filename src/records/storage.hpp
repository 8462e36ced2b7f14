// Writing records: a new record from a draft with its own content key, or the whole content of an
// existing one replaced by a draft. The record row, its fields, its tag links, its
// synchronisation queue row, its audit event and its revision are written in one transaction, so
// a write answered as failed left nothing; the search entry follows the commit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


#include "contracts/views.hpp"
#include "base/bytes.hpp"
#include "src/database/database.hpp"
#include "base/error.hpp"
#include "src/records/draft.hpp"
#include "src/records/revisions.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::records {

// Whether creating a record leaves its own "record_created" event; an import, which records one
// event for everything it brought in, creates its records unaudited.
enum class CreationEvent { Audited, Unaudited };

// Validates the draft, writes the record at revision 1 (with its "record_created" event when
// audited), stores revision 1 and hands the index the entry of what it wrote. Returns the view
// without sensitive values. A folder or tag id that names no row fails on the foreign key
// ("INTERNAL") and leaves nothing behind.
VaultResult<RecordView> create_record(vault::UnlockedVault& vault, const RecordDraft& draft,
                                      CreationEvent event = CreationEvent::Audited);

// A record created with more than a draft says: an import keeps the times the other program
// recorded (RFC 3339 texts as the record stores them; absent ones are the time of creation).
struct CreationOptions {
    CreationEvent event = CreationEvent::Audited;
    std::optional<std::string> createdAt;
    std::optional<std::string> updatedAt;
    // A record brought back from this program's own export is made archived or in the trash
    // again, from the time it is made.
    bool archived = false, trashed = false;
};
VaultResult<RecordView> create_record_with_options(vault::UnlockedVault& vault, const RecordDraft& draft,
                                                   const CreationOptions& options);

// Many new records at once, as an import makes them: each as create_record_with_options makes it
// (its own content key, revision 1, queue row, event when audited, index entry), in the order
// given, and their ids in that order. The records are sealed on a few threads while this one
// writes them; the batch is one savepoint inside the caller's transaction (or a transaction of its
// own), so the first draft refused or write failed leaves nothing of the batch and is returned.
struct NewRecord {
    const RecordDraft* draft = nullptr;
    CreationOptions options;
};
VaultResult<std::vector<std::string>> create_records(vault::UnlockedVault& vault, std::span<const NewRecord> records);

// Replaces the record's content with the draft (fields without an id get new ones, fields missing
// from the draft go), keeping its content key, archive and trash state. The record is read and
// opened once: the content it replaces is stored as revision N (labelled `change_type`) before the
// record moves to N + 1; the revisions are pruned and "record_updated" is audited in the same
// transaction; then the index is handed the entry of what was written.
VaultResult<RecordView> update_record(vault::UnlockedVault& vault, std::string_view record_id,
                                      const RecordDraft& draft, ChangeType change_type);


// The record's `revision`; "RECORD_NOT_FOUND" when the vault has no such record.
VaultResult<std::int64_t> current_revision(vault::UnlockedVault& vault, std::string_view record_id);

// The record's current content with sensitive values, as a revision stores it.
VaultResult<Snapshot> load_snapshot(vault::UnlockedVault& vault, std::string_view record_id);

// A draft holding a snapshot's content; its fields carry no ids, so they are written as new fields.
RecordDraft draft_from_snapshot(const Snapshot& snapshot);

}  // namespace qf::records
