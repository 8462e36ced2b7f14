/*
 * Replaces the keys of a vault that is already open, at two levels. A master rotation is a single
 * step: the passphrase is proved, the new wrapping is committed, and only then does the key in
 * memory change. A record-key rotation is spread over many calls, each handling one batch and
 * leaving its position in a rotation_state row, so it can go on after a restart. The caller
 * repeats the batch call until the returned status is "done".
 */
#include "src/session/rotation.hpp"
#include "base/clock.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/envelope.hpp"
#include "crypto/hashes.hpp"
#include "crypto/keys.hpp"
#include "base/uuid.hpp"
#include "src/audit/audit.hpp"
#include "src/database/database.hpp"
#include "src/records/records.hpp"
#include "src/vault/vault.hpp"

namespace qf::session::rotation {

using vault::Domain;
using vault::flush_retired_material;
using vault::insert_envelope;
using vault::UnlockedVault;
using vault::verify_passphrase;
namespace meta = vault::meta;

namespace {

using database::Statement;

// The re-wrapped domain keys, the retired and the new envelope, the rotation's time and its event,
// in one transaction.
VaultResult<void> commit_master_rotation(UnlockedVault& vault, const Key32& new_master, const KeyEnvelope& envelope,
                                         std::string_view at) {
    auto tx = database::Transaction::begin(vault.conn);
    if (!tx) return tl::unexpected(tx.error());
    // Needs the old master key to open the rows and the new one to wrap them again, so
    // vault.keys.master must still be the old key throughout this transaction.
    if (auto r = vault::rewrap_domain_keys(vault.conn, vault.vault_id, vault.keys.master, new_master); !r) return r;
    // Must come before the insert below: it retires every live envelope, and would take the new
    // one along if that were already stored.
    if (auto r = vault::retire_all_envelopes(vault.conn, vault.vault_id, at); !r) return r;
    if (auto r = insert_envelope(vault.conn, vault.vault_id, envelope, at); !r) return r;
    if (auto r = meta::record_master_rotation(vault.conn, vault.vault_id, at); !r) return r;
    if (auto r = audit::append(vault.audit_log(),
                               {audit::events::master_key_rotated,
                                "Master vault key rotated; OS unlock and recovery packages must be re-enabled"});
        !r)
        return r;
    // The commit's own result is returned, because rotate_master may take the new key into memory
    // only if this succeeded.
    return tx->commit();
}

// A rotation_state row held in memory. `cursor` is the last record id of the last full batch
// saved, and is absent until one has been. `total` is counted once at the start and not updated,
// so `done` can end above or below it when records are added or removed during the run.
struct Run {
    std::string id;
    std::optional<std::string> cursor;
    std::int64_t total = 0;
    std::int64_t done = 0;
};

// Three outcomes: an error when the database fails, an empty optional when no record-key run is
// open, and otherwise the run to continue. Finished runs keep their rows but no longer match the
// 'running' filter.
VaultResult<std::optional<Run>> open_run(database::Connection& db) {
    auto select = Statement::prepare(db,
                                     "SELECT id, cursor, total, done FROM rotation_state "
                                     "WHERE task = ?1 AND status = 'running' LIMIT 1");
    if (!select) return tl::unexpected(select.error());
    select->bind_text(1, record_keys_task);
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<Run>{};
    return std::optional<Run>{Run{select->text(0), select->opt_text(1), select->int64(2), select->int64(3)}};
}

// This status belongs to the vault as a whole and is kept apart from the rotation_state rows:
// start_run sets it to "rotating_record_keys", and the last batch sets it back to "idle".
VaultResult<void> set_rotation_status(UnlockedVault& vault, std::string_view status) {
    return meta::set_key_rotation_status(vault.conn, vault.vault_id, status);
}

// Each statement on its own: a run that fails to start half-way is simply started again.
VaultResult<Run> start_run(UnlockedVault& vault) {
    auto counted = records::count_records(vault.conn, vault.vault_id);
    if (!counted) return tl::unexpected(counted.error());
    Run run{uuid::new_v4_string(), std::nullopt, *counted, 0};
    const std::string now = clock::now_rfc3339();
    auto insert =
        Statement::prepare(vault.conn,
                           "INSERT INTO rotation_state (id, task, cursor, total, done, status, started_at, "
                           "updated_at) VALUES (?1, ?2, NULL, ?3, 0, 'running', ?4, ?4)");
    if (!insert) return tl::unexpected(insert.error());
    // Parameter 4 appears twice in the statement, so this one binding fills both started_at and
    // updated_at.
    insert->bind_text(1, run.id).bind_text(2, record_keys_task).bind_int(3, run.total).bind_text(4, now);
    if (auto r = insert->run(); !r) return tl::unexpected(r.error());
    if (auto r = set_rotation_status(vault, "rotating_record_keys"); !r) return tl::unexpected(r.error());
    return run;
}

}  // namespace

VaultResult<void> rotate_master(UnlockedVault& vault, std::string_view passphrase, KdfParams params) {
    // The same passphrase seals the new envelope below. Without this check a mistyped one would
    // become the vault's passphrase, since the envelopes that open with the right one are all
    // retired.
    auto matches = verify_passphrase(vault, passphrase);
    if (!matches) return tl::unexpected(matches.error());
    if (!*matches) return tl::unexpected(VaultError::with_seconds(ErrorCode::InvalidPassphrase, 0));

    Key32 new_master = Key32::random();
    const std::string at = clock::now_rfc3339();
    // Sealed before the transaction begins, so the slow key derivation does not hold it open, and
    // a failure here has changed nothing in the database.
    auto envelope = KeyEnvelope::seal_with_passphrase(vault.vault_id, EnvelopeType::Passphrase, new_master,
                                                      as_bytes(passphrase), params);
    if (!envelope) return tl::unexpected(errors::from_crypto(envelope.error()));

    if (auto r = commit_master_rotation(vault, new_master, *envelope, at); !r) return r;
    // The retired envelopes' destroyed keys must not linger in the write-ahead log.
    flush_retired_material(vault.conn);
    // Last on purpose: had the key changed before a commit that then failed, the open vault would
    // hold a master key that does not open its stored domain keys. The domain keys in memory stay
    // the same, so the open vault goes on reading its data.
    vault.keys.master = std::move(new_master);
    return {};
}

// Once a run has ended, its row is no longer found by open_run, so a further call starts a new run
// over all records. A caller that loops has to stop at "done".
VaultResult<RotationStatus> rotate_record_keys(UnlockedVault& vault, std::size_t batch_size) {
    // 0 becomes 1 and 2000 becomes 500. The lower bound also guards the full-batch test below:
    // with a batch of 0 an empty list would count as full, and ids->back() would read from an
    // empty vector.
    const std::size_t batch = std::clamp<std::size_t>(batch_size, 1, max_batch);
    auto found = open_run(vault.conn);
    if (!found) return tl::unexpected(found.error());
    Run run;
    if (*found) {
        run = std::move(**found);
    } else {
        auto started = start_run(vault);
        if (!started) return tl::unexpected(started.error());
        run = std::move(*started);
    }

    // Ids are taken in order from behind the cursor, so a record added later with an id before the
    // cursor is not visited by this run.
    auto ids = records::record_ids_after(vault.conn, vault.vault_id, run.cursor.value_or(""),
                                         static_cast<std::int64_t>(batch));
    if (!ids) return tl::unexpected(ids.error());
    for (const std::string& id : *ids) {
        // An error stops the batch without saving the cursor. If the fourth of ten records fails,
        // the first three keep their new keys, and the next call starts at the same cursor and
        // re-keys them once more. They are not counted twice, because `done` is saved only with
        // the cursor.
        if (auto r = records::rekey_record(vault, id); !r) return tl::unexpected(r.error());
        ++run.done;
    }

    const std::string now = clock::now_rfc3339();
    RotationStatus result{std::string(record_keys_task), "running", run.total, run.done};
    // A full batch means more records may follow; only a short one proves the end. With 1000
    // records and a batch of 500, two calls return "running", and the third finds no ids and ends
    // the run with done at 1000. With 1200, the third call handles the last 200 and ends it at
    // once.
    if (ids->size() == batch) {
        auto progress =
            Statement::prepare(vault.conn,
                               "UPDATE rotation_state SET done = ?2, cursor = ?3, updated_at = ?4 "
                               "WHERE id = ?1");
        if (!progress) return tl::unexpected(progress.error());
        // The count and the cursor change in one statement, so a resumed run finds them in
        // agreement.
        progress->bind_text(1, run.id).bind_int(2, run.done).bind_text(3, ids->back()).bind_text(4, now);
        if (auto r = progress->run(); !r) return tl::unexpected(r.error());
        return result;
    }

    // The run's end and its event commit together.
    auto tx = database::Transaction::begin(vault.conn);
    if (!tx) return tl::unexpected(tx.error());
    auto end = Statement::prepare(vault.conn,
                                  "UPDATE rotation_state SET status = 'done', done = ?2, cursor = NULL, "
                                  "updated_at = ?3 WHERE id = ?1");
    if (!end) return tl::unexpected(end.error());
    end->bind_text(1, run.id).bind_int(2, run.done).bind_text(3, now);
    if (auto r = end->run(); !r) return tl::unexpected(r.error());
    // Inside the transaction as well, so the vault does not read "idle" while its run is still
    // marked as running.
    if (auto r = set_rotation_status(vault, "idle"); !r) return tl::unexpected(r.error());
    // The event carries the number of records re-keyed, not the total counted at the start.
    audit::Details details(audit_details::RecordKeysRotated{run.done});
    if (auto r = audit::append(vault.audit_log(), {.type = audit::events::record_keys_rotated,
                                                   .summary = "Per-record keys rotated",
                                                   .details = std::move(details)});
        !r)
        return tl::unexpected(r.error());
    if (auto r = tx->commit(); !r) return tl::unexpected(r.error());
    // Changed only after the commit, so "done" is not reported for an end that was not stored.
    result.status = "done";
    return result;
}

// Reads the stored row only, so the count is that of the last saved batch: records re-keyed in a
// batch that then failed are not in it.
VaultResult<std::optional<RotationStatus>> rotation_status(UnlockedVault& vault) {
    // Stored times drop trailing zeros of their fraction, so their text does not sort by time within
    // one second ("…:05.25Z" is later than "…:05Z" but sorts before it): compare them as times, and
    // let the later insert win a tie.
    auto select = Statement::prepare(vault.conn,
                                     "SELECT task, status, total, done FROM rotation_state "
                                     "ORDER BY julianday(started_at) DESC, rowid DESC LIMIT 1");
    if (!select) return tl::unexpected(select.error());
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return std::optional<RotationStatus>{};
    // The column numbers follow the SELECT above, where status comes before total and done; the
    // two have to change together.
    return std::optional<RotationStatus>{
        RotationStatus{select->text(0), select->text(1), select->int64(2), select->int64(3)}};
}

}  // namespace qf::session::rotation
