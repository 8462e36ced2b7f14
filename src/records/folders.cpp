/*
 * Creates, renames, deletes and lists a vault's folders, sealing each new name before it is
 * written and opening names as rows are read. Creating and listing run their own SQL here, while
 * renaming and deleting go to the grouping routines, told by Grouping::Folder which kind to act
 * on. Sealing and opening both take the folder's id, so a stored name stays tied to the row it was
 * written for.
 */
#include "src/records/folders.hpp"
#include "base/clock.hpp"

#include "crypto/hashes.hpp"
#include "base/uuid.hpp"
#include "src/database/database.hpp"
#include "src/records/names.hpp"
#include "src/records/store.hpp"
#include "src/vault/vault.hpp"

namespace qf::records {

VaultResult<FolderView> create_folder(vault::UnlockedVault& vault, std::string_view name,
                                      const std::optional<std::string>& parent_folder_id,
                                      const std::optional<std::string>& icon) {
    auto trimmed = checked_name(name, Grouping::Folder);
    if (!trimmed) return tl::unexpected(trimmed.error());
    // Made before sealing because seal_name needs it; the row must carry this same id, which
    // list_folders reads back to open the name.
    std::string id = uuid::new_v4_string();
    const std::string now = clock::now_rfc3339();
    auto sealed = seal_name(vault, Grouping::Folder, id, *trimmed);
    if (!sealed) return tl::unexpected(sealed.error());
    // ?6 fills both timestamps, so they start equal; sort_order is not given and falls to the
    // schema's default.
    auto insert = database::Statement::prepare(
        vault.conn, "INSERT INTO folders (id, vault_id, parent_folder_id, name_enc, icon, created_at, updated_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)");
    if (!insert) return tl::unexpected(insert.error());
    insert->bind_text(1, id)
        .bind_text(2, vault.vault_id)
        .bind_opt_text(3, parent_folder_id)
        .bind_blob(4, *sealed)
        .bind_opt_text(5, icon)
        .bind_text(6, now);
    if (auto r = insert->run(); !r) return tl::unexpected(r.error());
    return FolderView{std::move(id), parent_folder_id, std::move(*trimmed), icon, 0, 0};
}

VaultResult<void> rename_folder(vault::UnlockedVault& vault, std::string_view folder_id, std::string_view name) {
    return rename_grouping(vault, Grouping::Folder, folder_id, name);
}

VaultResult<void> delete_folder(vault::UnlockedVault& vault, std::string_view folder_id) {
    return delete_grouping(vault, Grouping::Folder, folder_id);
}

VaultResult<std::vector<FolderView>> list_folders(vault::UnlockedVault& vault) {
    // Read once for the whole vault, so the loop needs no count query for each folder.
    auto counts = untrashed_counts_by_folder(vault.conn);
    if (!counts) return tl::unexpected(counts.error());
    auto select = database::Statement::prepare(
        vault.conn, "SELECT f.id, f.parent_folder_id, f.name_enc, f.icon, f.sort_order "
                    "FROM folders f WHERE f.vault_id = ?1 AND f.trashed_at IS NULL "
                    "ORDER BY f.sort_order ASC, f.created_at ASC");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, vault.vault_id);
    std::vector<FolderView> out;
    for (;;) {
        auto row = select->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) return out;
        FolderView folder;
        folder.id = select->text(0);
        auto name = open_name(vault, Grouping::Folder, folder.id, select->blob(2));
        // Stops at the first such name and drops the folders gathered so far, whereas the index
        // build leaves the name out and goes on.
        if (!name) return tl::unexpected(VaultError(ErrorCode::RecordDecryptFailed));
        folder.parentFolderId = select->opt_text(1);
        folder.name = std::move(*name);
        folder.icon = select->opt_text(3);
        folder.sortOrder = select->int64(4);
        const auto count = counts->find(folder.id);
        // A folder missing from the map has nothing to count and shows 0.
        folder.recordCount = count == counts->end() ? 0 : static_cast<std::uint32_t>(count->second);
        out.push_back(std::move(folder));
    }
}

}  // namespace qf::records
