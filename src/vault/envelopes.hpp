// The key_envelopes rows of a vault: reading the live ones, inserting new ones, and retiring them.
// Rows are never deleted. A retired row keeps its columns, but its sealed master key is destroyed
// (see `retire_envelopes`), so a replaced passphrase or key opens nothing afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/envelope.hpp"
#include "src/database/database.hpp"
#include "base/error.hpp"

namespace qf::vault {

// The live "passphrase" envelopes of the vault, in no particular order. A row that does not parse
// fails the whole call with "KEY_ENVELOPE_INVALID"; an empty list is a valid result.
VaultResult<std::vector<KeyEnvelope>> load_passphrase_envelopes(database::Connection& db,
                                                                std::string_view vault_id);

// The newest live envelope of `type` (by created_at), or none. A row that does not parse is
// "KEY_ENVELOPE_INVALID".
VaultResult<std::optional<KeyEnvelope>> newest_live_envelope(database::Connection& db,
                                                             std::string_view vault_id, EnvelopeType type);

// The number of live envelopes of `type`.
VaultResult<std::int64_t> count_live_envelopes(database::Connection& db, std::string_view vault_id,
                                               EnvelopeType type);

// Whether the envelope row `envelope_id` of `type` is live (not retired).
VaultResult<bool> is_live_envelope(database::Connection& db, std::string_view vault_id, EnvelopeType type,
                                   std::string_view envelope_id);

// Inserts the envelope's row: its own id, its type, its byte form, `created_at`, retired_at NULL.
VaultResult<void> insert_envelope(database::Connection& db, std::string_view vault_id,
                                  const KeyEnvelope& envelope, std::string_view created_at);

// Retires every live envelope of `type`: retired_at = `retired_at`, and the sealed master key in
// its envelope_json replaced by the destroyed form (`destroyed_seal`), so that nothing opens it.
// Every other field of the envelope is kept. Runs inside the caller's transaction.
VaultResult<void> retire_envelopes(database::Connection& db, std::string_view vault_id, EnvelopeType type,
                                   std::string_view retired_at);

// Retires every live envelope of the vault, of whatever type, at `retired_at`; the known types also
// lose their sealed master key (as retire_envelopes). Runs inside the caller's transaction.
VaultResult<void> retire_all_envelopes(database::Connection& db, std::string_view vault_id,
                                       std::string_view retired_at);

// The sealed value a retired envelope keeps: a zero nonce and a ciphertext shorter than the
// authentication tag, which no key can open.
SealedBlob destroyed_seal();

// Replaces the live envelopes of `fresh`'s type by `fresh` in one transaction: retire them, insert
// `fresh` with `at` as its created_at, run `also` (further statements of the same change), commit.
// Then the write-ahead log is folded into the database file, so the destroyed key material does
// not linger in it.
VaultResult<void> replace_envelopes(database::Connection& db, std::string_view vault_id,
                                    const KeyEnvelope& fresh, std::string_view at,
                                    const std::function<VaultResult<void>(database::Connection&)>& also = {});

// Folds the write-ahead log into the database file and empties it; skipped quietly while another
// connection still reads the old state (the log is folded in at its next checkpoint).
void flush_retired_material(database::Connection& db) noexcept;

}  // namespace qf::vault
