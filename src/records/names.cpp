/*
 * Seals, opens, renames and deletes the names of folders and tags, with one code path for both
 * kinds. A name is trimmed and checked, sealed with associated data made from the vault id, the
 * kind and the row id, and stored in name_enc; reading rebuilds that associated data from the row
 * asked for. The SQL is chosen by kind, and each statement matches on both id and vault id, so a
 * row of another vault counts as absent.
 */
#include "src/records/names.hpp"

#include "base/clock.hpp"
#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "src/database/database.hpp"
#include "src/records/index_refresh.hpp"
#include "base/unicode.hpp"
#include "src/vault/vault.hpp"

namespace qf::records {
namespace {

// These words become part of the associated data of stored names: with either one changed, names
// sealed before would no longer open.
std::string_view pair_key(Grouping kind) noexcept { return kind == Grouping::Folder ? "folder" : "tag"; }

}  // namespace

// Binding kind and row id means a sealed name copied to another row, or from a folder to a tag,
// does not open there.
Bytes name_aad(std::string_view vault_id, Grouping kind, std::string_view id) {
    return aad::context({{"vault", vault_id}, {pair_key(kind), id}});
}

VaultResult<std::string> checked_name(std::string_view name, Grouping kind) {
    const std::string_view trimmed = unicode::trim(name);
    const std::size_t limit = kind == Grouping::Folder ? 120 : 60;
    // Counted after trimming and in Unicode scalar values, not bytes: a tag of 60 two-byte letters
    // passes at 120 bytes, while a name of spaces alone counts 0 and is refused.
    const std::size_t count = unicode::scalar_count(trimmed);
    if (count < 1 || count > limit) {
        return tl::unexpected(VaultError::invalid_input(kind == Grouping::Folder ? "folder name must be 1-120 characters"
                                                                                 : "tag name must be 1-60 characters"));
    }
    return std::string(trimmed);
}

VaultResult<Bytes> seal_name(const vault::UnlockedVault& vault, Grouping kind, std::string_view id,
                             std::string_view name) {
    auto sealed = aead::seal_str(vault.keys.domain(vault::Domain::RecordMetadata), name_aad(vault.vault_id, kind, id), name);
    if (!sealed) return tl::unexpected(errors::from_crypto(sealed.error()));
    return std::move(*sealed);
}

std::optional<std::string> open_name(const vault::UnlockedVault& vault, Grouping kind, std::string_view id,
                                     ByteView sealed) {
    auto name = aead::open_str(vault.keys.domain(vault::Domain::RecordMetadata), name_aad(vault.vault_id, kind, id), sealed);
    if (!name) return std::nullopt;
    return std::string(name->view());
}

VaultResult<void> rename_grouping(vault::UnlockedVault& vault, Grouping kind, std::string_view id, std::string_view name) {
    auto trimmed = checked_name(name, kind);
    if (!trimmed) return tl::unexpected(trimmed.error());
    auto sealed = seal_name(vault, kind, id, *trimmed);
    if (!sealed) return tl::unexpected(sealed.error());
    auto update = database::Statement::prepare(
        vault.conn, kind == Grouping::Folder ? "UPDATE folders SET name_enc = ?3, updated_at = ?4 WHERE id = ?1 AND vault_id = ?2"
                                             : "UPDATE tags SET name_enc = ?3, updated_at = ?4 WHERE id = ?1 AND vault_id = ?2");
    if (!update) return tl::unexpected(update.error());
    update->bind_text(1, id).bind_text(2, vault.vault_id).bind_blob(3, *sealed).bind_text(4, clock::now_rfc3339());
    if (auto r = update->run(); !r) return r;
    // An UPDATE that matches no row still succeeds, so the change count is what reveals an unknown
    // id.
    if (vault.conn.changes() == 0) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    return {};
}

VaultResult<std::optional<std::string>> load_name(vault::UnlockedVault& vault, Grouping kind, std::string_view id) {
    auto select = database::Statement::prepare(
        vault.conn, kind == Grouping::Folder ? "SELECT name_enc FROM folders WHERE id = ?1 AND vault_id = ?2"
                                             : "SELECT name_enc FROM tags WHERE id = ?1 AND vault_id = ?2");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, id).bind_text(2, vault.vault_id);
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    // An absent row and a name that does not open both come back as nothing; only a database
    // failure is an error here.
    if (!*row) return std::optional<std::string>{};
    return open_name(vault, kind, id, select->blob(0));
}

VaultResult<void> delete_grouping(vault::UnlockedVault& vault, Grouping kind, std::string_view id) {
    auto remove = database::Statement::prepare(
        vault.conn, kind == Grouping::Folder ? "DELETE FROM folders WHERE id = ?1 AND vault_id = ?2"
                                             : "DELETE FROM tags WHERE id = ?1 AND vault_id = ?2");
    if (!remove) return tl::unexpected(remove.error());
    remove->bind_text(1, id).bind_text(2, vault.vault_id);
    if (auto r = remove->run(); !r) return r;
    if (vault.conn.changes() == 0) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    // The row goes first so that the rebuild reads the vault without it; an unknown id has already
    // returned above and costs no rebuild.
    return rebuild_index(vault);
}

}  // namespace qf::records
