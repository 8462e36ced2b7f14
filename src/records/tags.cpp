/*
 * Keeps the tags of an unlocked vault, storing their names only in sealed form. Creating and
 * listing run their own SQL here, while renaming and deleting go through the grouping helpers with
 * Grouping::Tag. A name is checked, sealed together with the tag's id and inserted; listing hands
 * the stored id back to open it.
 */
#include "src/records/tags.hpp"
#include "base/clock.hpp"

#include "crypto/hashes.hpp"
#include "base/uuid.hpp"
#include "src/database/database.hpp"
#include "src/records/names.hpp"
#include "src/records/index_refresh.hpp"
#include "src/records/store.hpp"
#include "src/vault/vault.hpp"

namespace qf::records {

VaultResult<TagView> create_tag(vault::UnlockedVault& vault, std::string_view name) {
    auto trimmed = checked_name(name, Grouping::Tag);
    if (!trimmed) return tl::unexpected(trimmed.error());
    // Made before sealing because seal_name takes the id, and list_tags later passes the same
    // stored id to open_name.
    std::string id = uuid::new_v4_string();
    const std::string now = clock::now_rfc3339();
    auto sealed = seal_name(vault, Grouping::Tag, id, *trimmed);
    if (!sealed) return tl::unexpected(sealed.error());
    auto insert = database::Statement::prepare(
        vault.conn, "INSERT INTO tags (id, vault_id, name_enc, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)");
    if (!insert) return tl::unexpected(insert.error());
    // Parameter 4 fills both time columns, so a new tag starts with created_at equal to
    // updated_at.
    insert->bind_text(1, id).bind_text(2, vault.vault_id).bind_blob(3, *sealed).bind_text(4, now);
    if (auto r = insert->run(); !r) return tl::unexpected(r.error());
    return TagView{std::move(id), std::move(*trimmed), 0};
}

VaultResult<void> rename_tag(vault::UnlockedVault& vault, std::string_view tag_id, std::string_view name) {
    if (auto renamed = rename_grouping(vault, Grouping::Tag, tag_id, name); !renamed) return renamed;
    // Reached only once the rename has succeeded, so a refused name costs no rebuild.
    return rebuild_index(vault);
}

VaultResult<void> delete_tag(vault::UnlockedVault& vault, std::string_view tag_id) {
    return delete_grouping(vault, Grouping::Tag, tag_id);
}

VaultResult<std::vector<TagView>> list_tags(vault::UnlockedVault& vault) {
    auto counts = counts_by_tag(vault.conn);
    if (!counts) return tl::unexpected(counts.error());
    auto select = database::Statement::prepare(
        vault.conn, "SELECT t.id, t.name_enc "
                    "FROM tags t WHERE t.vault_id = ?1 ORDER BY t.created_at ASC");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, vault.vault_id);
    std::vector<TagView> out;
    for (;;) {
        auto row = select->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) return out;
        TagView tag;
        tag.id = select->text(0);
        auto name = open_name(vault, Grouping::Tag, tag.id, select->blob(1));
        // Whatever error open_name gave is replaced by this one code.
        if (!name) return tl::unexpected(VaultError(ErrorCode::RecordDecryptFailed));
        tag.name = std::move(*name);
        const auto count = counts->find(tag.id);
        // A tag missing from the counts map shows 0 instead of failing the list.
        tag.recordCount = count == counts->end() ? 0 : static_cast<std::uint32_t>(count->second);
        out.push_back(std::move(tag));
    }
}

}  // namespace qf::records
