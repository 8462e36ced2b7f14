/*
 * Reads and writes the key_envelopes rows of a vault, where a NULL retired_at marks a row as live.
 * The queries filter on vault, type and liveness, and the loaders turn the stored bytes into a
 * KeyEnvelope through parse_row. For a change of passphrase or key, replace_envelopes retires the
 * live rows of one type, inserts the new row and runs the caller's extra statements in one
 * transaction, then empties the log after the commit. The retiring functions open no transaction
 * of their own, so a caller that needs all or nothing must already hold one.
 */
#include "src/vault/envelopes.hpp"

#include <string>

namespace qf::vault {

namespace {

// Folds every parse failure into KeyEnvelopeInvalid; the parser's own error is dropped.
VaultResult<KeyEnvelope> parse_row(ByteView json) {
    auto envelope = KeyEnvelope::from_bytes(json);
    if (!envelope) return tl::unexpected(VaultError(ErrorCode::KeyEnvelopeInvalid));
    return std::move(*envelope);
}

}  // namespace

VaultResult<std::vector<KeyEnvelope>> load_passphrase_envelopes(database::Connection& db,
                                                                std::string_view vault_id) {
    auto st = database::Statement::prepare(db,
                                           "SELECT envelope_json FROM key_envelopes WHERE vault_id = ?1 "
                                           "AND envelope_type = ?2 AND retired_at IS NULL");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_text(2, envelope_type_text(EnvelopeType::Passphrase));
    std::vector<KeyEnvelope> out;
    for (;;) {
        // A step has three outcomes: an error, false once the rows are used up, or true with a row
        // to read. The error must be tested before the inner bool.
        auto row = st->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) break;
        auto envelope = parse_row(st->blob(0));
        if (!envelope) return tl::unexpected(envelope.error());
        out.push_back(std::move(*envelope));
    }
    return out;
}

// insert_envelope binds created_at as text, so the order is that of the text. It follows time only
// while the stamps share one format and offset: "2026-01-02T03:04:06Z" sorts after
// "2026-01-02T03:04:05Z".
VaultResult<std::optional<KeyEnvelope>> newest_live_envelope(database::Connection& db,
                                                             std::string_view vault_id, EnvelopeType type) {
    auto st = database::Statement::prepare(db,
                                           "SELECT envelope_json FROM key_envelopes WHERE vault_id = ?1 "
                                           "AND envelope_type = ?2 AND retired_at IS NULL "
                                           "ORDER BY created_at DESC LIMIT 1");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_text(2, envelope_type_text(type));
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    // No live row is a success holding an empty optional, so callers can tell it from a database
    // error.
    if (!*row) return std::optional<KeyEnvelope>{};
    auto envelope = parse_row(st->blob(0));
    if (!envelope) return tl::unexpected(envelope.error());
    return std::optional<KeyEnvelope>{std::move(*envelope)};
}

VaultResult<std::int64_t> count_live_envelopes(database::Connection& db, std::string_view vault_id,
                                               EnvelopeType type) {
    auto st = database::Statement::prepare(db,
                                           "SELECT COUNT(*) FROM key_envelopes WHERE vault_id = ?1 "
                                           "AND envelope_type = ?2 AND retired_at IS NULL");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_text(2, envelope_type_text(type));
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    // COUNT(*) without GROUP BY yields one row even when nothing matches, so an ordinary zero
    // comes from the column and not from the fallback.
    return *row ? st->int64(0) : 0;
}

VaultResult<bool> is_live_envelope(database::Connection& db, std::string_view vault_id, EnvelopeType type,
                                   std::string_view envelope_id) {
    auto st = database::Statement::prepare(db,
                                           "SELECT COUNT(*) FROM key_envelopes WHERE vault_id = ?1 "
                                           "AND envelope_type = ?2 AND retired_at IS NULL AND id = ?3");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_text(2, envelope_type_text(type)).bind_text(3, envelope_id);
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    // The id has to match together with vault and type. A known id under another type or vault
    // therefore gives false, not an error.
    return *row && st->int64(0) > 0;
}

VaultResult<void> insert_envelope(database::Connection& db, std::string_view vault_id,
                                  const KeyEnvelope& envelope, std::string_view created_at) {
    auto st =
        database::Statement::prepare(db,
                                     "INSERT INTO key_envelopes (id, vault_id, envelope_type, envelope_json, "
                                     "created_at, retired_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL)");
    if (!st) return tl::unexpected(st.error());
    // The type gets a column of its own beside the serialised envelope, so queries can filter on
    // it without parsing; both come from the same object and agree.
    st->bind_text(1, envelope.id.to_string())
        .bind_text(2, vault_id)
        .bind_text(3, envelope_type_text(envelope.envelope_type))
        .bind_blob(4, envelope.to_bytes())
        .bind_text(5, created_at);
    return st->run();
}

// Sets just the nonce, at its full length of kNonceBytes; the ciphertext stays as a default
// SealedBlob has it.
SealedBlob destroyed_seal() {
    SealedBlob blob;
    blob.n.assign(aead::kNonceBytes, 0);
    return blob;
}

VaultResult<void> retire_envelopes(database::Connection& db, std::string_view vault_id, EnvelopeType type,
                                   std::string_view retired_at) {
    struct Live {
        std::string id;
        Bytes json;
    };
    // The rows are copied out and the SELECT goes out of scope before the first UPDATE. SQLite
    // does not define whether a running query sees rows changed under it, and these updates alter
    // the column it filters on.
    std::vector<Live> live;
    {
        auto st =
            database::Statement::prepare(db,
                                         "SELECT id, envelope_json FROM key_envelopes WHERE vault_id = ?1 "
                                         "AND envelope_type = ?2 AND retired_at IS NULL");
        if (!st) return tl::unexpected(st.error());
        st->bind_text(1, vault_id).bind_text(2, envelope_type_text(type));
        for (;;) {
            auto row = st->step();
            if (!row) return tl::unexpected(row.error());
            if (!*row) break;
            live.push_back({st->text(0), st->blob(1)});
        }
    }
    // The retired_at test in the WHERE clause keeps the first retirement time of a row that is
    // already retired.
    auto update = database::Statement::prepare(
        db,
        "UPDATE key_envelopes SET retired_at = ?2, envelope_json = ?3 WHERE id = ?1 AND retired_at IS NULL");
    if (!update) return tl::unexpected(update.error());
    for (const Live& row : live) {
        // A row that does not parse opens nothing already; it keeps its bytes and is retired.
        Bytes json = row.json;
        if (auto envelope = KeyEnvelope::from_bytes(row.json)) {
            envelope->sealed = destroyed_seal();
            json = envelope->to_bytes();
        }
        // One statement serves all rows; SQLite refuses new bindings on a statement that has been
        // stepped and not reset.
        update->reset();
        update->bind_text(1, row.id).bind_text(2, retired_at).bind_blob(3, json);
        if (auto done = update->run(); !done) return tl::unexpected(done.error());
    }
    return {};
}

// Call it after the commit: SQLite cannot checkpoint while this connection has a write transaction
// open. The result is dropped because the committed change stands whether or not the log could be
// emptied.
void flush_retired_material(database::Connection& db) noexcept {
    (void)database::exec_batch(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

VaultResult<void> replace_envelopes(database::Connection& db, std::string_view vault_id,
                                    const KeyEnvelope& fresh, std::string_view at,
                                    const std::function<VaultResult<void>(database::Connection&)>& also) {
    auto tx = database::Transaction::begin(db);
    if (!tx) return tl::unexpected(tx.error());
    // Retiring comes before inserting. In the other order `fresh` would itself be a live row of
    // its type and lose its seal at once.
    if (auto r = retire_envelopes(db, vault_id, fresh.envelope_type, at); !r) return r;
    if (auto r = insert_envelope(db, vault_id, fresh, at); !r) return r;
    // An empty std::function throws when called, so the default argument has to be skipped. An
    // error from `also` returns before the commit.
    if (also) {
        if (auto r = also(db); !r) return r;
    }
    if (auto r = tx->commit(); !r) return r;
    flush_retired_material(db);
    return {};
}

VaultResult<void> retire_all_envelopes(database::Connection& db, std::string_view vault_id,
                                       std::string_view retired_at) {
    // The typed passes must run before the blanket update below: once retired_at is set,
    // retire_envelopes no longer selects the row and its seal would stay.
    for (EnvelopeType type : {EnvelopeType::Passphrase, EnvelopeType::OsCredential, EnvelopeType::Recovery,
                              EnvelopeType::Device, EnvelopeType::Emergency}) {
        if (auto r = retire_envelopes(db, vault_id, type, retired_at); !r) return r;
    }
    // Reaches the rows whose envelope_type is none of the five above. They get the retirement
    // time, and their envelope_json is left as it was.
    auto rest = database::Statement::prepare(
        db, "UPDATE key_envelopes SET retired_at = ?2 WHERE vault_id = ?1 AND retired_at IS NULL");
    if (!rest) return tl::unexpected(rest.error());
    rest->bind_text(1, vault_id).bind_text(2, retired_at);
    return rest->run();
}

}  // namespace qf::vault
