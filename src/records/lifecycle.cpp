#include "src/records/lifecycle.hpp"
#include "base/clock.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/hashes.hpp"
#include "src/vault/vault_file.hpp"
#include "src/audit/events.hpp"
#include "src/database/database.hpp"
#include "src/records/index_refresh.hpp"
#include "src/records/record_keys.hpp"
#include "src/records/revisions.hpp"
#include "src/records/storage.hpp"
#include "src/records/trash.hpp"
#include "src/records/views.hpp"
#include "src/vault/unlocked_vault.hpp"

namespace qf::records {
namespace {

using database::Statement;

struct FlagChange {
    std::string_view sql;
    audit::EventType event;
    std::string_view summary;
};

// The fixed statement and event of each flag and direction: the column is never taken from outside.
FlagChange flag_change(TimestampFlag flag, bool set) noexcept {
    if (flag == TimestampFlag::Archived) {
        constexpr std::string_view sql =
            "UPDATE records SET archived_at = ?3, updated_at = ?4, revision = revision + 1, sync_state = 'dirty' "
            "WHERE id = ?1 AND vault_id = ?2";
        return set ? FlagChange{sql, audit::events::record_archived, "Record archived"}
                   : FlagChange{sql, audit::events::record_unarchived, "Record unarchived"};
    }
    constexpr std::string_view sql =
        "UPDATE records SET trashed_at = ?3, updated_at = ?4, revision = revision + 1, sync_state = 'dirty' "
        "WHERE id = ?1 AND vault_id = ?2";
    return set ? FlagChange{sql, audit::events::record_trashed, "Record moved to trash"}
               : FlagChange{sql, audit::events::record_restored, "Record restored from trash"};
}

// Whether the vault has a folder or tag row with this id.
VaultResult<bool> exists(vault::UnlockedVault& vault, std::string_view sql, std::string_view id) {
    auto select = Statement::prepare(vault.conn, sql);
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, id).bind_text(2, vault.vault_id);
    return select->step();
}

}  // namespace

VaultResult<void> set_favourite(vault::UnlockedVault& vault, std::string_view record_id, bool favourite) {
    auto update = Statement::prepare(
        vault.conn, "UPDATE records SET favourite = ?3, updated_at = ?4, sync_state = 'dirty' WHERE id = ?1 AND vault_id = ?2");
    if (!update) return tl::unexpected(update.error());
    update->bind_text(1, record_id)
        .bind_text(2, vault.vault_id)
        .bind_int(3, favourite ? 1 : 0)
        .bind_text(4, clock::now_rfc3339());
    if (auto r = update->run(); !r) return r;
    if (vault.conn.changes() == 0) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    return refresh_index_entry(vault, record_id);
}

VaultResult<void> set_timestamp_flag(vault::UnlockedVault& vault, std::string_view record_id, TimestampFlag flag,
                                     bool set) {
    const FlagChange change = flag_change(flag, set);
    const std::string now = clock::now_rfc3339();
    auto update = Statement::prepare(vault.conn, change.sql);
    if (!update) return tl::unexpected(update.error());
    update->bind_text(1, record_id).bind_text(2, vault.vault_id).bind_text(4, now);
    if (set) {
        update->bind_text(3, now);
    } else {
        update->bind_null(3);
    }
    if (auto r = update->run(); !r) return r;
    if (vault.conn.changes() == 0) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));

    // The row was changed just now, so it cannot be missing unless something is badly wrong.
    auto revision = current_revision(vault, record_id);
    if (!revision) {
        return tl::unexpected(revision.error().code() == ErrorCode::RecordNotFound ? VaultError::internal("record vanished")
                                                                                  : revision.error());
    }
    {
        auto tx = database::Transaction::begin(vault.conn);
        if (!tx) return tl::unexpected(tx.error());
        if (auto r = queue_record_sync(vault.conn, vault.vault_id, record_id, *revision); !r) return r;
        if (auto r = tx->commit(); !r) return r;
    }
    if (auto r = record_event(vault, record_id, change.event, change.summary, std::nullopt); !r) return r;
    return refresh_index_entry(vault, record_id);
}

VaultResult<void> purge_record(vault::UnlockedVault& vault, std::string_view record_id) {
    auto revision = current_revision(vault, record_id);
    if (!revision) return tl::unexpected(revision.error());

    auto refs = Statement::prepare(vault.conn, "SELECT blob_ref FROM attachments WHERE record_id = ?1");
    if (!refs) return tl::unexpected(refs.error());
    refs->bind_text(1, record_id);
    std::vector<std::filesystem::path> files;
    for (;;) {
        auto ref = refs->step();
        if (!ref) return tl::unexpected(ref.error());
        if (!*ref) break;
        const std::string blob_ref = refs->text(0);
        // A reference that could name a file outside "blobs" stops the purge before anything changes.
        if (!vault::is_valid_blob_ref(blob_ref)) return tl::unexpected(VaultError::vault_corrupt("attachment blob reference"));
        files.push_back(vault::blob_path(vault.vault_dir, blob_ref));
    }

    {
        auto tx = database::Transaction::begin(vault.conn);
        if (!tx) return tl::unexpected(tx.error());
        auto remove = Statement::prepare(vault.conn, "DELETE FROM records WHERE id = ?1 AND vault_id = ?2");
        if (!remove) return tl::unexpected(remove.error());
        remove->bind_text(1, record_id).bind_text(2, vault.vault_id);
        if (auto r = remove->run(); !r) return r;
        if (auto r = write_tombstone(vault.conn, vault.vault_id, record_id, *revision); !r) return r;
        if (auto r = tx->commit(); !r) return r;
    }
    vault.index.remove(record_id);

    // The rows are gone for good, and with them the files' keys: now the files can go too. A file
    // already missing is skipped; one that cannot be removed is reported once the rest is done.
    std::optional<VaultError> failure;
    for (const std::filesystem::path& file : files) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(file, error);
        if (error || !std::filesystem::exists(status)) continue;
        if (!std::filesystem::remove(file, error) && error && !failure) failure = errors::from_io(error);
    }
    if (auto r = record_event(vault, record_id, audit::events::record_purged, "Record permanently deleted", std::nullopt);
        !r)
        return r;
    if (failure) return tl::unexpected(*failure);
    return {};
}

VaultResult<RecordView> duplicate_record(vault::UnlockedVault& vault, std::string_view record_id) {
    auto snapshot = load_snapshot(vault, record_id);
    if (!snapshot) return tl::unexpected(snapshot.error());
    RecordDraft draft = draft_from_snapshot(*snapshot);
    draft.title += " (copy)";
    draft.favourite = false;
    return create_record_with_options(vault, draft, true);
}

VaultResult<void> update_record_title_suffix(vault::UnlockedVault& vault, std::string_view record_id,
                                             std::string_view suffix) {
    auto summary = load_summary(vault.conn, vault.keys, vault.vault_id, record_id);
    if (!summary) return tl::unexpected(summary.error());
    if (!*summary) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    const std::string title = (*summary)->title + std::string(suffix);
    auto sealed = aead::seal_str(vault.keys.domain(vault::Domain::RecordMetadata), title_aad(vault.vault_id, record_id),
                                 title);
    if (!sealed) return tl::unexpected(errors::from_crypto(sealed.error()));
    auto update = Statement::prepare(vault.conn,
                                     "UPDATE records SET title_enc = ?3, updated_at = ?4 WHERE id = ?1 AND vault_id = ?2");
    if (!update) return tl::unexpected(update.error());
    update->bind_text(1, record_id).bind_text(2, vault.vault_id).bind_blob(3, *sealed).bind_text(4, clock::now_rfc3339());
    if (auto r = update->run(); !r) return r;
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
        if (!*found) draft.folderId.reset();
    }
    std::vector<std::string> tags;
    for (std::string& tag : draft.tagIds) {
        auto found = exists(vault, "SELECT 1 FROM tags WHERE id = ?1 AND vault_id = ?2", tag);
        if (!found) return tl::unexpected(found.error());
        if (*found) tags.push_back(std::move(tag));
    }
    draft.tagIds = std::move(tags);
    return update_record(vault, record_id, draft, ChangeType::RevisionRestore);
}

}  // namespace qf::records
