/*
 * Stores a record's content as sealed JSON snapshots, one row per revision number, and reads,
 * lists and prunes those rows. On a write, the newest stored hash is looked up, seal_revision
 * seals the snapshot and hashes the result onto it, and insert_revision stores the row; a first
 * revision splits the sealing from the insert. On a read, read_revision fetches the bytes and
 * open_snapshot reverses the sealing, with revision_content building its view from that. Both
 * directions must derive the same associated data from vault, record and revision number, or
 * nothing opens.
 */
#include "src/records/revisions.hpp"
#include "base/clock.hpp"

#include <string>
#include <utility>

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "base/b64.hpp"
#include "crypto/hashes.hpp"
#include "base/uuid.hpp"
#include "contracts/stored.hpp"
#include "src/audit/audit.hpp"
#include "src/database/database.hpp"
#include "src/records/trash.hpp"
#include "src/vault/vault.hpp"

namespace qf::records {
namespace {

using database::Statement;

}  // namespace

// The words are stored in the change_type column and list_revisions returns them as read, so a
// changed spelling would leave older rows with the old word. They are string literals, which live
// as long as the program, so insert_revision may bind them borrowed.
std::string_view change_type_text(ChangeType type) noexcept {
    switch (type) {
        case ChangeType::Create: return "create";
        case ChangeType::Update: return "update";
        case ChangeType::RevisionRestore: return "revision_restore";
    }
    return "update";
}

SecretString snapshot_to_json(const Snapshot& s) { return contracts::to_secret_json(s, 256); }

tl::expected<Snapshot, std::string> snapshot_from_json(std::string_view text) {
    return contracts::read_document<Snapshot>(text);
}

// Binds the sealed bytes to their row: a snapshot sealed as revision 3 carries "3" here and does
// not open when read as revision 4. Changing a label or the number's form would make the rows
// already stored unreadable.
Bytes snapshot_aad(std::string_view vault_id, std::string_view record_id, std::int64_t revision_number) {
    const std::string number = std::to_string(revision_number);
    return aad::context({{"vault", vault_id}, {"record", record_id}, {"snapshot", number}});
}

// Hashes the sealed bytes, not the plaintext, so a link can be recomputed without the vault's
// keys. Row 1 takes the genesis text as its "prev"; a row 2 written after it takes row 1's hash,
// so altering row 1's bytes changes the hash that row 2 was built on.
std::string revision_hash(std::string_view record_id, std::int64_t revision_number, ByteView snapshot_enc,
                          std::optional<std::string_view> previous_hash) {
    const std::string number = std::to_string(revision_number);
    const std::string body = b64::serialize(snapshot_enc);
    return hashes::blake3_hex(aad::context({{"record", record_id},
                                            {"rev", number},
                                            {"body", body},
                                            {"prev", previous_hash.value_or(audit::genesis)}}));
}

namespace {

// The placeholders follow the column order, and insert_revision binds them by these numbers;
// change both together.
constexpr std::string_view kInsertRevision =
    "INSERT INTO record_revisions (id, record_id, revision_number, snapshot_enc, created_at, device_id, "
    "change_type, previous_revision_hash, revision_hash) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)";

// The snapshot sealed as row `revision_number`, chained to the record's newest hash (none for a first).
VaultResult<SealedRevision> seal_revision(const vault::UnlockedVault& vault, std::string_view record_id,
                                          std::int64_t revision_number, const Snapshot& snapshot,
                                          const std::optional<std::string>& previous, std::string_view created_at) {
    auto sealed = aead::seal_str(vault.keys.domain(vault::Domain::Revisions),
                                 snapshot_aad(vault.vault_id, record_id, revision_number), snapshot_to_json(snapshot));
    if (!sealed) return tl::unexpected(errors::from_crypto(sealed.error()));
    // The hash needs the sealed bytes, so it is taken before the next line moves them into the
    // result.
    std::string hash = revision_hash(record_id, revision_number, *sealed, previous);
    return SealedRevision{uuid::new_v4_string(), std::move(*sealed), std::string(created_at), std::move(hash)};
}

// `previous` must be the value the row was sealed with: row.hash was computed from it, and a
// different one here would store a link that does not match the hash.
VaultResult<void> insert_revision(vault::UnlockedVault& vault, std::string_view record_id,
                                  std::int64_t revision_number, ChangeType change_type, const SealedRevision& row,
                                  const std::optional<std::string>& previous) {
    auto insert = Statement::prepare(vault.conn, kInsertRevision);
    if (!insert) return tl::unexpected(insert.error());
    // Borrowed: `row` and the ids outlive the run below.
    insert->bind_text_borrowed(1, row.id)
        .bind_text_borrowed(2, record_id)
        .bind_int(3, revision_number)
        .bind_blob_borrowed(4, row.snapshot_enc)
        .bind_text_borrowed(5, row.created_at)
        .bind_text_borrowed(6, vault.device_id)
        .bind_text_borrowed(7, change_type_text(change_type))
        .bind_opt_text(8, previous)
        .bind_text_borrowed(9, row.hash);
    return insert->run();
}

}  // namespace

VaultResult<void> write_revision(vault::UnlockedVault& vault, std::string_view record_id,
                                 std::int64_t revision_number, ChangeType change_type, const Snapshot& snapshot) {
    auto exists =
        Statement::prepare(vault.conn, "SELECT 1 FROM record_revisions WHERE record_id = ?1 AND revision_number = ?2");
    if (!exists) return tl::unexpected(exists.error());
    exists->bind_text(1, record_id).bind_int(2, revision_number);
    auto found = exists->step();
    if (!found) return tl::unexpected(found.error());
    // An existing row is left as it is, without comparing its content or change type, so repeating
    // a write for the same number succeeds and adds nothing.
    if (*found) return {};

    // Picks the highest number still stored, which need not be revision_number - 1: with rows 2
    // and 5 left, row 7 is chained to row 5. The query does not look at revision_number, so rows
    // have to be written in ascending order for the chain to follow the numbers.
    auto latest = Statement::prepare(
        vault.conn, "SELECT revision_hash FROM record_revisions WHERE record_id = ?1 ORDER BY revision_number DESC LIMIT 1");
    if (!latest) return tl::unexpected(latest.error());
    latest->bind_text(1, record_id);
    auto row = latest->step();
    if (!row) return tl::unexpected(row.error());
    // Stays empty when the record has no rows, also when pruning has removed them all; the chain
    // then starts again from the genesis text.
    std::optional<std::string> previous;
    if (*row) previous = latest->text(0);
    auto sealed = seal_revision(vault, record_id, revision_number, snapshot, previous, clock::now_rfc3339());
    if (!sealed) return tl::unexpected(sealed.error());
    return insert_revision(vault, record_id, revision_number, change_type, *sealed, previous);
}

VaultResult<SealedRevision> seal_first_revision(const vault::UnlockedVault& vault, std::string_view record_id,
                                                const Snapshot& snapshot, std::string_view created_at) {
    return seal_revision(vault, record_id, 1, snapshot, std::nullopt, created_at);
}

// The number 1 and the missing previous hash repeat what seal_first_revision used. The record id
// must be the same one too, since the sealing and the hash both include it.
VaultResult<void> write_first_revision(vault::UnlockedVault& vault, std::string_view record_id,
                                       const SealedRevision& revision) {
    return insert_revision(vault, record_id, 1, ChangeType::Create, revision, std::nullopt);
}

// With revisionKeep 3 and rows 1 to 5, OFFSET 3 skips 5, 4 and 3 and lands on 2, so rows 2 and 1
// go. With only three rows there is nothing at that offset. Rows that stay are not rewritten, so
// the oldest of them can still name the hash of a deleted row.
VaultResult<void> prune_revisions(vault::UnlockedVault& vault, std::string_view record_id) {
    auto settings = vault::load_settings(vault.conn, vault.vault_id);
    if (!settings) return tl::unexpected(settings.error());

    // Everything at or below the row found `revisionKeep` places below the newest (when there is no
    // such row the comparison is with NULL and deletes nothing), and everything older than the
    // cut-off: one pass over the record's revisions. A cut-off before the year 0 cannot be written
    // as a timestamp: then nothing is old enough.
#define QF_BY_COUNT                                                                       \
    "DELETE FROM record_revisions WHERE record_id = ?1 AND (revision_number <= "           \
    "(SELECT revision_number FROM record_revisions WHERE record_id = ?1 "                 \
    "ORDER BY revision_number DESC LIMIT 1 OFFSET ?2)"
    constexpr std::string_view by_count = QF_BY_COUNT ")";
    // The closing bracket ends the one opened after AND, which keeps the age test within this
    // record; without the pair, OR would reach old rows of other records. The age test also works
    // when the count test is NULL, because NULL OR true is true in SQL. Timestamps are compared as
    // text, so the cut-off and created_at must share one format.
    constexpr std::string_view by_count_or_age = QF_BY_COUNT " OR created_at < ?3)";
#undef QF_BY_COUNT
    const std::string cutoff = trash_cutoff(settings->revisionDays);
    auto prune = Statement::prepare(vault.conn, cutoff.empty() ? by_count : by_count_or_age);
    if (!prune) return tl::unexpected(prune.error());
    prune->bind_text(1, record_id).bind_int(2, settings->revisionKeep);
    // Only the longer statement has a ?3, so the binding depends on the same test that chose the
    // statement.
    if (!cutoff.empty()) prune->bind_text(3, cutoff);
    return prune->run();
}

// Reads only columns stored in the clear, so listing needs no key and a row whose snapshot would
// not open is still listed. If a step fails midway, the rows gathered so far are dropped and the
// error is returned.
VaultResult<std::vector<RevisionView>> list_revisions(vault::UnlockedVault& vault, std::string_view record_id) {
    auto select = Statement::prepare(
        vault.conn, "SELECT id, revision_number, created_at, change_type, device_id FROM record_revisions "
                    "WHERE record_id = ?1 ORDER BY revision_number DESC");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, record_id);
    std::vector<RevisionView> out;
    for (;;) {
        auto row = select->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) return out;
        out.push_back(RevisionView{select->text(0), select->int64(1), select->text(2), select->text(3),
                                   select->opt_text(4)});
    }
}

VaultResult<Snapshot> read_revision(vault::UnlockedVault& vault, std::string_view record_id,
                                    std::int64_t revision_number) {
    auto select = Statement::prepare(
        vault.conn, "SELECT snapshot_enc FROM record_revisions WHERE record_id = ?1 AND revision_number = ?2");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, record_id).bind_int(2, revision_number);
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    // open_snapshot takes only a view of the bytes, so it is called while the statement still
    // stands on the row.
    return open_snapshot(vault, record_id, revision_number, select->blob(0));
}

VaultResult<RevisionContentView> revision_content(vault::UnlockedVault& vault, std::string_view record_id,
                                                  std::int64_t revision_number) {
    auto snapshot = read_revision(vault, record_id, revision_number);
    if (!snapshot) return tl::unexpected(snapshot.error());
    RevisionContentView view;
    view.revisionNumber = revision_number;
    view.title = std::move(snapshot->title);
    view.recordType = std::move(snapshot->record_type);
    view.folderId = std::move(snapshot->folder_id);
    view.favourite = snapshot->favourite;
    view.tagIds = std::move(snapshot->tag_ids);
    for (std::size_t i = 0; i < snapshot->fields.size(); ++i) {
        SnapshotField& f = snapshot->fields[i];
        FieldView field;
        // The name is the index in the snapshot's own order, so the third field is "2".
        // revision_field_index turns it back into that index, so sorting or filtering the fields
        // here would make a later reveal return another field's value.
        field.id = std::to_string(i);
        field.fieldType = std::move(f.field_type);
        field.label = std::move(f.label);
        field.isSensitive = f.is_sensitive;
        field.sortOrder = f.sort_order;
        // Only non-sensitive values are copied into an ordinary string. For a sensitive field the
        // value stays unset while isSensitive is true, and reveal_revision_field is the way to get
        // it.
        if (!f.is_sensitive) field.value = std::string(f.value.view());
        view.fields.push_back(std::move(field));
    }
    return view;
}

std::optional<std::size_t> revision_field_index(std::string_view field_id, std::size_t count) {
    // Only the plain decimal form a listing gives: no sign, no leading zero, no blank.
    if (field_id.empty() || field_id.size() > 9 || (field_id.size() > 1 && field_id[0] == '0')) return std::nullopt;
    // At most nine digits get this far, so the index cannot exceed 999999999 and the arithmetic
    // below cannot overflow even a 32-bit size_t. "12" gives 1, then 1 * 10 + 2 = 12, which is
    // accepted for a count of 13 but not of 12. "0" passes, while "012" was refused above, so each
    // position has exactly one name.
    std::size_t index = 0;
    for (const char c : field_id) {
        if (c < '0' || c > '9') return std::nullopt;
        index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    if (index >= count) return std::nullopt;
    return index;
}

// The two failures are kept apart: bytes that do not open under this key and associated data are a
// decryption error, while text that opened but does not parse as a snapshot means a corrupt vault.
// The reader's own message is not passed on; callers get the fixed text instead.
VaultResult<Snapshot> open_snapshot(vault::UnlockedVault& vault, std::string_view record_id,
                                    std::int64_t revision_number, ByteView snapshot_enc) {
    auto text = aead::open_str(vault.keys.domain(vault::Domain::Revisions),
                               snapshot_aad(vault.vault_id, record_id, revision_number), snapshot_enc);
    if (!text) return tl::unexpected(VaultError(ErrorCode::RecordDecryptFailed));
    auto snapshot = snapshot_from_json(text->view());
    if (!snapshot) return tl::unexpected(VaultError::vault_corrupt("snapshot decode"));
    return std::move(*snapshot);
}

}  // namespace qf::records
