/*
 * Changes records that already exist: their flags, title, deletion, duplication and return to an
 * earlier revision. Flag changes and deletions group their writes in one transaction and touch the
 * search index only after the commit, so a rollback cannot leave the index ahead of the rows.
 * Deletion collects the attachments' blob references while the rows still exist and leaves the
 * files for last, because removing a file cannot be rolled back. Duplicating and restoring turn a
 * stored snapshot into a draft and pass it to create_record or update_record.
 */
#include "src/records/lifecycle.hpp"
#include "base/clock.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/hashes.hpp"
#include "src/audit/audit.hpp"
#include "src/database/database.hpp"
#include "src/records/index_refresh.hpp"
#include "src/records/record_keys.hpp"
#include "src/records/record_views.hpp"
#include "src/records/revisions.hpp"
#include "src/records/storage.hpp"
#include "src/records/store.hpp"
#include "src/records/sync_queue.hpp"
#include "src/records/trash.hpp"
#include "src/vault/vault.hpp"

namespace qf::records {
namespace {

using database::Statement;

struct FlagEvent {
    audit::EventType event;
    // Views a string literal, so the event can be copied and returned freely.
    std::string_view summary;
};

// Any flag other than Archived is worded as a trash change, so a new TimestampFlag value needs its
// own branch here.
FlagEvent flag_event(TimestampFlag flag, bool set) noexcept {
    if (flag == TimestampFlag::Archived) {
        return set ? FlagEvent{audit::events::record_archived, "Record archived"}
                   : FlagEvent{audit::events::record_unarchived, "Record unarchived"};
    }
    return set ? FlagEvent{audit::events::record_trashed, "Record moved to trash"}
               : FlagEvent{audit::events::record_restored, "Record restored from trash"};
}

// Whether the vault has a folder or tag row with this id.
VaultResult<bool> exists(vault::UnlockedVault& vault, std::string_view sql, std::string_view id) {
    auto select = Statement::prepare(vault.conn, sql);
    if (!select) return tl::unexpected(select.error());
    // Each query passed in must number its parameters this way: ?1 for the id, ?2 for the vault.
    select->bind_text(1, id).bind_text(2, vault.vault_id);
    return select->step();
}

}  // namespace

VaultResult<void> set_favourite(vault::UnlockedVault& vault, std::string_view record_id, bool favourite) {
    auto found = write_favourite(vault.conn, vault.vault_id, record_id, favourite, clock::now_rfc3339());
    if (!found) return tl::unexpected(found.error());
    // The write reports an unknown record as false, not as an error, so the two cases are told
    // apart here.
    if (!*found) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    return refresh_index_entry(vault, record_id);
}

VaultResult<void> set_timestamp_flag(vault::UnlockedVault& vault, std::string_view record_id, TimestampFlag flag,
                                     bool set) {
    const FlagEvent change = flag_event(flag, set);
    // Taken once, so that a flag being set and the change itself carry the same time. Clearing
    // passes no flag time but still passes this one as the time of the change.
    const std::string now = clock::now_rfc3339();
    {
        // The flag, its queue row and its audit event commit together or not at all.
        auto tx = database::Transaction::begin(vault.conn);
        // An early return from this block skips the commit and so undoes the flag write too. The
        // block also ends the transaction before the index is refreshed.
        if (!tx) return tl::unexpected(tx.error());
        auto found = write_timestamp_flag(vault.conn, vault.vault_id, record_id, flag,
                                          set ? std::optional<std::string>(now) : std::nullopt, now);
        if (!found) return tl::unexpected(found.error());
        if (!*found) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));

        // The row was changed just now, so it cannot be missing unless something is badly wrong.
        auto revision = current_revision(vault, record_id);
        if (!revision) {
            // RecordNotFound would tell the caller that the id was wrong, though the write above
            // has just found the record, so it becomes an internal error.
            return tl::unexpected(revision.error().code() == ErrorCode::RecordNotFound
                                      ? VaultError::internal("record vanished")
                                      : revision.error());
        }
        // The revision was read after the flag write and inside the same transaction, so the queue
        // row matches the record as this change leaves it.
        if (auto r = queue_record_sync(vault.conn, vault.vault_id, record_id, *revision); !r) return r;
        if (auto r = audit::append(vault.audit_log(), {change.event, change.summary, record_id}); !r) return r;
        if (auto r = tx->commit(); !r) return r;
    }
    // The change is already committed here: an error from the refresh concerns the index entry,
    // not the flag.
    return refresh_index_entry(vault, record_id);
}

namespace {

// Deletes the record's rows together with what `with` writes, then drops its index entry.
template <class With>
VaultResult<void> delete_rows(vault::UnlockedVault& vault, std::string_view record_id, const With& with) {
    {
        auto tx = database::Transaction::begin(vault.conn);
        if (!tx) return tl::unexpected(tx.error());
        if (auto r = delete_record(vault.conn, vault.vault_id, record_id); !r) return r;
        // Runs between the deletion and the commit, so an error from the callback keeps the record
        // as it was.
        if (auto r = with(); !r) return r;
        if (auto r = tx->commit(); !r) return r;
    }
    // Reached only after the commit, since a deletion that was rolled back must leave the record
    // findable.
    vault.index.remove(record_id);
    return {};
}

}  // namespace

VaultResult<void> purge_record(vault::UnlockedVault& vault, std::string_view record_id) {
    // Read before the deletion because the tombstone needs it and the record's row is about to go.
    // An unknown record ends the purge here, with nothing changed.
    auto revision = current_revision(vault, record_id);
    if (!revision) return tl::unexpected(revision.error());

    // The references come from rows that the deletion removes, so they must be collected first.
    auto refs = attachment_blob_refs(vault.conn, record_id);
    if (!refs) return tl::unexpected(refs.error());
    // A malformed reference stops the purge while the record is still whole; found after the
    // commit, it could only be reported.
    if (auto checked = check_blob_refs(*refs); !checked) return checked;
    if (auto r = delete_rows(vault, record_id,
                             [&]() -> VaultResult<void> {
                                 if (auto t = write_tombstone(vault.conn, vault.vault_id, record_id, *revision); !t)
                                     return t;
                                 return audit::append(vault.audit_log(), {audit::events::record_purged,
                                                                          "Record permanently deleted", record_id});
                             });
        !r)
        return r;
    // The rows are gone for good, and with them the files' keys: now the files can go too.
    return remove_attachment_files(vault, *refs);
}

// Applies a deletion made on another device. Unlike purge_record, it does not stop at a malformed
// reference, writes no tombstone or audit event of its own, and stores the revisions and status it
// is given.
VaultResult<void> delete_by_tombstone(vault::UnlockedVault& vault, std::string_view record_id,
                                      std::optional<TombstoneRow> row, std::vector<std::string>* files_after_commit) {
    auto refs = attachment_blob_refs(vault.conn, record_id);
    if (!refs) return tl::unexpected(refs.error());
    if (auto r = delete_rows(vault, record_id,
                             [&]() -> VaultResult<void> {
                                 // Without a row, only the deletion is committed and no sync item
                                 // is written.
                                 if (!row) return {};
                                 return upsert_sync_item(vault.conn, vault.vault_id, record_id, row->local_revision,
                                                         row->remote_revision, row->status);
                             });
        !r)
        return r;
    // With a list given, no file is touched here. The references are appended after those already
    // in it, so one list can gather several records, and removing the files is left to the caller.
    if (files_after_commit) {
        files_after_commit->insert(files_after_commit->end(), refs->begin(), refs->end());
        return {};
    }
    // The other device's deletion stands whatever is left of its files here.
    (void)remove_attachment_files(vault, *refs);
    return {};
}

namespace {
// Shared by the check before a purge and the removal itself, so both report a malformed reference
// alike.
VaultError bad_blob_ref() { return VaultError::vault_corrupt("attachment blob reference"); }
}  // namespace

// Stops at the first malformed reference and touches no file; an empty list passes.
VaultResult<void> check_blob_refs(const std::vector<std::string>& blob_refs) {
    for (const std::string& blob_ref : blob_refs)
        if (!vault::is_valid_blob_ref(blob_ref)) return tl::unexpected(bad_blob_ref());
    return {};
}

// Carries on past a failure so that one bad entry does not keep the other files, and returns the
// first failure at the end. With three references of which the second is malformed, the first and
// third files are still removed and the result is the corrupt-vault error.
VaultResult<void> remove_attachment_files(const vault::UnlockedVault& vault, const std::vector<std::string>& blob_refs) {
    std::optional<VaultError> failure;
    for (const std::string& blob_ref : blob_refs) {
        // A reference that could name a file outside "blobs" is never used as a path.
        if (!vault::is_valid_blob_ref(blob_ref)) {
            if (!failure) failure = bad_blob_ref();
            continue;
        }
        const std::filesystem::path file = vault::blob_path(vault.vault_dir, blob_ref);
        std::error_code error;
        // Looks at the entry itself without following a symbolic link, so a link whose target is
        // missing still counts as present and is removed. A file that is already gone is skipped,
        // so a repeated removal succeeds.
        const auto status = std::filesystem::symlink_status(file, error);
        if (error || !std::filesystem::exists(status)) continue;
        // remove also returns false, without an error, when the file vanished since the status was
        // read; that is no failure.
        if (!std::filesystem::remove(file, error) && error && !failure) failure = errors::from_io(error);
    }
    if (failure) return tl::unexpected(*failure);
    return {};
}

VaultResult<RecordView> duplicate_record(vault::UnlockedVault& vault, std::string_view record_id,
                                         std::string_view title_suffix) {
    auto snapshot = load_snapshot(vault, record_id);
    if (!snapshot) return tl::unexpected(snapshot.error());
    RecordDraft draft = draft_from_snapshot(*snapshot);
    // The copy differs from the snapshot's draft only in title and favourite: "Mail" with the
    // suffix " (copy)" becomes "Mail (copy)".
    draft.title += title_suffix;
    draft.favourite = false;
    return create_record(vault, draft, CreationEvent::Audited);
}

VaultResult<void> update_record_title_suffix(vault::UnlockedVault& vault, std::string_view record_id,
                                             std::string_view suffix) {
    auto summary = load_summary(vault.conn, vault.keys, vault.vault_id, record_id);
    if (!summary) return tl::unexpected(summary.error());
    if (!*summary) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    // The suffix goes onto the current title, so a second call adds it again: "Mail" with " (2)"
    // gives "Mail (2)", then "Mail (2) (2)".
    const std::string title = (*summary)->title + std::string(suffix);
    // Sealing is given the vault and record ids along with the title, so pass the ids of the very
    // row being written.
    auto sealed = seal_title(vault.keys, vault.vault_id, record_id, title);
    if (!sealed) return tl::unexpected(sealed.error());
    if (auto r = write_title(vault.conn, vault.vault_id, record_id, *sealed, clock::now_rfc3339()); !r)
        return tl::unexpected(r.error());
    return refresh_index_entry(vault, record_id);
}

VaultResult<RecordView> restore_revision(vault::UnlockedVault& vault, std::string_view record_id,
                                         std::int64_t revision_number) {
    auto snapshot = read_revision(vault, record_id, revision_number);
    if (!snapshot) return tl::unexpected(snapshot.error());
    RecordDraft draft = draft_from_snapshot(*snapshot);

    // Folders and tags deleted since the revision was written are dropped, so that the restore
    // brings back what still can be, instead of failing on the foreign key.
    if (draft.folderId) {
        auto found = exists(vault, "SELECT 1 FROM folders WHERE id = ?1 AND vault_id = ?2", *draft.folderId);
        if (!found) return tl::unexpected(found.error());
        // The record is then restored without a folder.
        if (!*found) draft.folderId.reset();
    }
    std::vector<std::string> tags;
    for (std::string& tag : draft.tagIds) {
        auto found = exists(vault, "SELECT 1 FROM tags WHERE id = ?1 AND vault_id = ?2", tag);
        if (!found) return tl::unexpected(found.error());
        // Tags that still exist keep their order: of a, b and c with b deleted, a and c remain.
        // Moving the strings out is fine because the draft's list is replaced right after the
        // loop.
        if (*found) tags.push_back(std::move(tag));
    }
    draft.tagIds = std::move(tags);
    // The restore is written as a new change to the record through the ordinary update, marked as
    // RevisionRestore.
    return update_record(vault, record_id, draft, ChangeType::RevisionRestore);
}

}  // namespace qf::records
