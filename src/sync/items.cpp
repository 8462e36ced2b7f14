/*
 * Keeps the refused objects of each vault in sync_refusals: one function adds a refusal and tells
 * whether it was new, the other reads the folders back.
 */
#include "src/sync/items.hpp"

#include "base/clock.hpp"
#include "base/uuid.hpp"

namespace qf::sync {

VaultResult<bool> note_refusal(database::Connection& db, std::string_view vault_id, std::string_view object_id,
                               std::int64_t seq) {
    auto st = database::Statement::prepare(
        db, "INSERT OR IGNORE INTO sync_refusals (vault_id, object_id, seq, refused_at) VALUES (?1,?2,?3,?4)");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_text(2, object_id).bind_int(3, seq).bind_text(4, clock::now_rfc3339());
    if (auto r = st->run(); !r) return tl::unexpected(r.error());
    // An ignored insert changes no row, so a repeat gives false and keeps the first refused_at.
    // Read the count before another statement writes on this connection.
    return db.changes() > 0;
}

VaultResult<std::vector<std::string>> refused_folders(database::Connection& db, std::string_view vault_id) {
    auto st = database::Statement::prepare(db, "SELECT DISTINCT object_id FROM sync_refusals WHERE vault_id=?1");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id);
    return st->first_column_texts();
}

}  // namespace qf::sync
