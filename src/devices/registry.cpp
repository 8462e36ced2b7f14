/*
 * Keeps the rows of the devices table: which devices belong to a vault, which one is this device,
 * and which are still trusted. Functions that touch only plain columns or already sealed blobs
 * take a bare connection, while those that need the vault's keys or its audit log take the
 * unlocked vault. Trust rests on two columns, trust_state and revoked_at; both withdrawal
 * functions write them together, and the readers decide how to treat a row where they disagree.
 * The is_self mark separates this device's row, which has its own paths for claiming and for
 * revocation.
 */
#include "src/devices/registry.hpp"

#include <algorithm>
#include <array>

#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "contracts/audit_details.hpp"
#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "crypto/error.hpp"
#include "src/audit/audit.hpp"

namespace qf::devices {

namespace {

// Counted in Unicode scalars, not bytes, so 80 four-byte characters (320 bytes) still fit. The
// refusal text in device_label spells the number out and has to change with it.
constexpr std::size_t kMaxNameChars = 80;
// The single list behind is_revoked_state. kPending is left out, so a pending device counts as
// neither revoked nor trusted. The refusal texts in revoke_device and accept_own_revocation name
// these three states by hand.
constexpr std::array<std::string_view, 3> kRevokedStates{kRevoked, kLost, kCompromised};

VaultError device_not_found() { return VaultError(ErrorCode::DeviceNotFound); }

// Takes decoded scalars, never raw UTF-8 bytes: the letter U+00C9 is stored as C3 89, and its
// second byte would wrongly fall in the C1 range.
bool shown_otherwise(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) ||  // C0, DEL and C1 controls
           (c >= 0x202a && c <= 0x202e) ||          // embeddings, pop and overrides
           (c >= 0x2066 && c <= 0x2069);            // isolates and their pop
}

}  // namespace

// The result is a view into the caller's text, not a copy, so that text must outlive it. `what`
// only names the field in the refusals.
VaultResult<std::string_view> device_label(std::string_view text, std::string_view what) {
    const std::string_view trimmed = unicode::trim(text);
    const std::size_t chars = unicode::scalar_count(trimmed);
    // The count is taken after trimming, so a label of nothing but white space has length 0 and is
    // refused here. 80 characters pass, 81 do not.
    if (chars == 0 || chars > kMaxNameChars)
        return tl::unexpected(VaultError::invalid_input(std::string(what) + " must be 1-80 characters"));
    // Text that yields no scalars at all gets the same refusal as text with a forbidden character;
    // the test on `scalars` must come first because the range is read through it.
    const auto scalars = unicode::scalars(trimmed);
    if (!scalars || std::ranges::any_of(*scalars, shown_otherwise))
        return tl::unexpected(
            VaultError::invalid_input(std::string(what) + " must not contain control or text-direction characters"));
    return trimmed;
}

// Binding the device id means a sealed name copied into another row, or into another vault, no
// longer opens. Sealing in rename_device and opening in list_devices must build the same bytes; a
// change here turns the names already stored into "Device".
Bytes device_name_aad(std::string_view vault_id, std::string_view device_id) {
    return aad::context({{"vault", vault_id}, {"device_name", device_id}});
}

// Differs from the name's data only in its label, which keeps a sealed name from being accepted
// where sealed secret keys are expected, and the reverse.
Bytes device_secret_aad(std::string_view vault_id, std::string_view device_id) {
    return aad::context({{"vault", vault_id}, {"device_secret", device_id}});
}

VaultResult<void> insert_device(database::Connection& db, const NewDevice& device) {
    // ?8 appears twice, so one bound time fills both created_at and approved_at. Parameter 7 is
    // bound further down because it may be NULL.
    auto st = database::Statement::prepare(
        db,
        "INSERT INTO devices (id, vault_id, display_name_enc, platform, public_signing_key, public_exchange_key, "
        "secret_keys_enc, created_at, last_seen_at, approved_at, revoked_at, trust_state, capabilities_json, "
        "is_self) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?8, NULL, ?9, '{}', ?10)");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, device.id)
        .bind_text(2, device.vault_id)
        .bind_blob(3, device.sealed_name)
        .bind_text(4, device.platform)
        .bind_blob(5, device.public_keys.signing)
        .bind_blob(6, device.public_keys.exchange)
        .bind_text(8, device.now)
        .bind_text(9, kTrusted)
        .bind_int(10, device.sealed_secret ? 1 : 0);
    // The presence of the optional decides both this column and is_self above, so a row written
    // here is marked as the own one exactly when a secret was given.
    if (device.sealed_secret) {
        st->bind_blob(7, *device.sealed_secret);
    } else {
        st->bind_null(7);
    }
    return st->run();
}

// A row whose revoked_at is set is skipped, so once accept_own_revocation has stamped the own row
// this reports the self device as missing.
VaultResult<SelfDeviceRow> self_device(database::Connection& db, std::string_view vault_id) {
    auto st = database::Statement::prepare(db,
                                           "SELECT id, secret_keys_enc FROM devices WHERE vault_id = ?1 "
                                           "AND is_self = 1 AND revoked_at IS NULL LIMIT 1");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id);
    // step() has three outcomes: an error, true with a row to read, or false when no row is left.
    // The error must be ruled out before the inner bool is looked at; the other queries here
    // follow the same pattern.
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(VaultError::vault_corrupt("self device missing"));
    return SelfDeviceRow{st->text(0), st->opt_blob(1).value_or(Bytes{})};
}

// Opens no transaction of its own. By the time a mismatch is noticed the old marks and secrets are
// already cleared, so a caller that wants them back on failure has to run this inside a
// transaction and roll it back.
VaultResult<void> claim_own_device(database::Connection& db, std::string_view vault_id, std::string_view device_id,
                                   const DevicePublic& public_keys, ByteView sealed_secret) {
    // Must run before the claim, since it has no WHERE clause and would wipe the new secret too.
    // It covers the whole table, not just this vault's rows.
    auto clear = database::Statement::prepare(db, "UPDATE devices SET is_self = 0, secret_keys_enc = NULL");
    if (!clear) return tl::unexpected(clear.error());
    if (auto r = clear->run(); !r) return r;
    // The keys are part of the match, so a row with the right id but other public keys is left
    // alone and the claim changes nothing.
    auto claim = database::Statement::prepare(
        db, "UPDATE devices SET is_self = 1, secret_keys_enc = ?3 WHERE id = ?1 AND vault_id = ?2 "
            "AND public_signing_key = ?4 AND public_exchange_key = ?5");
    if (!claim) return tl::unexpected(claim.error());
    claim->bind_text(1, device_id)
        .bind_text(2, vault_id)
        .bind_blob(3, sealed_secret)
        .bind_blob(4, public_keys.signing)
        .bind_blob(5, public_keys.exchange);
    if (auto r = claim->run(); !r) return r;
    // changes() reports on the latest UPDATE, so no other write may come between the claim and
    // this test.
    if (db.changes() != 1) return tl::unexpected(VaultError::vault_corrupt("the grant does not name this device"));
    return {};
}

// Looks at trust_state alone and ignores revoked_at, unlike trusted_devices. A state that no row
// carries gives 0, not an error.
VaultResult<std::uint32_t> count_devices(database::Connection& db, std::string_view vault_id,
                                         std::string_view trust_state) {
    auto st = database::Statement::prepare(db, "SELECT COUNT(*) FROM devices WHERE vault_id = ?1 AND trust_state = ?2");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_text(2, trust_state);
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    return *row ? static_cast<std::uint32_t>(st->int64(0)) : 0u;
}

VaultResult<std::vector<DeviceView>> list_devices(vault::UnlockedVault& open) {
    // The column numbers used below, 0 to 9, follow the order of this SELECT; a column added in
    // the middle shifts those after it.
    auto st = database::Statement::prepare(
        open.conn,
        "SELECT id, display_name_enc, platform, public_signing_key, public_exchange_key, trust_state, is_self, "
        "created_at, last_seen_at, revoked_at FROM devices WHERE vault_id = ?1 ORDER BY created_at ASC");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, open.vault_id);
    // One key opens every name; what differs from row to row is the associated data built from the
    // device id.
    const Key32& name_key = open.keys.domain(vault::Domain::RecordMetadata);
    std::vector<DeviceView> out;
    for (;;) {
        auto row = st->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) break;
        // The keys are NOT NULL in the schema; a row that holds one anyway is damage, not a device.
        if (st->is_null(3) || st->is_null(4) || st->is_null(0) || st->is_null(5) || st->is_null(7))
            return tl::unexpected(errors::from_database_text("NULL value in a required devices column"));
        DeviceView view;
        view.id = st->text(0);
        // Set before the attempt to open the name, so a NULL name and one that fails to open both
        // end up with this text.
        view.displayName = std::string(kUnnamedDevice);
        if (!st->is_null(1)) {
            // A failure here is dropped on purpose, unlike a database error: a device with a
            // damaged name still has to appear in the list so that it can be renamed or revoked.
            auto name = aead::open_str(name_key, device_name_aad(open.vault_id, view.id), st->blob_view(1));
            if (name) view.displayName = std::string(name->view());
        }
        view.platform = st->opt_text(2);
        // Worked out from the stored public keys on each call, so it cannot drift from the keys it
        // stands for.
        view.fingerprint = device::fingerprint(DevicePublic{st->blob(3), st->blob(4)});
        view.trustState = st->text(5);
        view.isSelf = st->int64(6) != 0;
        view.createdAt = st->text(7);
        view.lastSeenAt = st->opt_text(8);
        view.revokedAt = st->opt_text(9);
        out.push_back(std::move(view));
    }
    return out;
}

// The label is checked before anything is sealed, and the trimmed form is what gets stored, not
// the text as typed.
VaultResult<void> rename_device(vault::UnlockedVault& open, std::string_view device_id, std::string_view name) {
    const auto label = device_label(name);
    if (!label) return tl::unexpected(label.error());
    auto sealed = aead::seal_str(open.keys.domain(vault::Domain::RecordMetadata),
                                 device_name_aad(open.vault_id, device_id), *label);
    if (!sealed) return tl::unexpected(errors::from_crypto(sealed.error()));
    auto st = database::Statement::prepare(open.conn,
                                           "UPDATE devices SET display_name_enc=?3 WHERE id=?1 AND vault_id=?2");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, device_id).bind_text(2, open.vault_id).bind_blob(3, *sealed);
    if (auto r = st->run(); !r) return r;
    // SQLite counts a matched row even if its value stays the same, so 0 means that no row has
    // this id in this vault, not that the name was unchanged.
    if (open.conn.changes() == 0) return tl::unexpected(device_not_found());
    return {};
}

VaultResult<void> revoke_device(vault::UnlockedVault& open, std::string_view device_id,
                                std::string_view new_state) {
    // Tested before the transaction opens, which also keeps "trusted" and "pending" out: this path
    // can only withdraw trust, not give it back.
    if (!is_revoked_state(new_state)) return tl::unexpected(VaultError::invalid_input("state must be revoked|lost|compromised"));

    // The state change and its audit event commit together: a revocation the log does not show
    // never stands, and neither does an event for one that did not happen.
    auto tx = database::Transaction::begin(open.conn);
    if (!tx) return tl::unexpected(tx.error());
    {
        // Reading the row first lets an unknown id and the own device get different refusals,
        // which the UPDATE's row count alone could not tell apart. The block ends this read before
        // the UPDATE is prepared.
        auto st = database::Statement::prepare(open.conn,
                                               "SELECT is_self FROM devices WHERE id=?1 AND vault_id=?2");
        if (!st) return tl::unexpected(st.error());
        st->bind_text(1, device_id).bind_text(2, open.vault_id);
        auto row = st->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) return tl::unexpected(device_not_found());
        if (st->int64(0) != 0)
            return tl::unexpected(VaultError::invalid_input("cannot revoke this device from itself"));
    }
    // The current state is not part of the match, so revoking again is allowed: a device marked
    // "lost" can become "compromised", with a new revoked_at and a second audit event.
    auto st = database::Statement::prepare(
        open.conn, "UPDATE devices SET trust_state=?3, revoked_at=?4 WHERE id=?1 AND vault_id=?2");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, device_id).bind_text(2, open.vault_id).bind_text(3, new_state).bind_text(4, clock::now_rfc3339());
    if (auto r = st->run(); !r) return r;
    audit::Details details(audit_details::DeviceRevoked{std::string(new_state)});
    if (auto r = audit::append(open.audit_log(), {.type = audit::events::device_revoked,
                                                  .summary = "Device trust revoked",
                                                  .details = std::move(details)});
        !r)
        return r;
    return tx->commit();
}

// An exact, case-sensitive match: "lost" is true, while "Lost", "pending" and an empty text are
// false.
bool is_revoked_state(std::string_view state) noexcept {
    for (std::string_view s : kRevokedStates)
        if (s == state) return true;
    return false;
}

VaultResult<std::vector<Revocation>> revocations(database::Connection& db, std::string_view vault_id) {
    auto st = database::Statement::prepare(
        db, "SELECT id, trust_state, revoked_at FROM devices WHERE vault_id=?1 AND is_self=0 AND revoked_at IS NOT NULL");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id);
    std::vector<Revocation> out;
    for (;;) {
        auto row = st->step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) return out;
        // A row may carry a revoked_at yet hold a state outside the three. It is left out because
        // accept_own_revocation would refuse that state on the receiving side.
        if (!is_revoked_state(st->text_view(1))) continue;
        out.push_back({st->text(0), st->text(1), st->text(2)});
    }
}

// Asks for both signs of trust, state "trusted" and no revoked_at, as is_device_trusted does, so
// the two agree on any given row of another device.
VaultResult<std::vector<std::string>> trusted_devices(database::Connection& db, std::string_view vault_id) {
    auto st = database::Statement::prepare(
        db, "SELECT id FROM devices WHERE vault_id=?1 AND is_self=0 AND revoked_at IS NULL AND trust_state=?2 "
            "ORDER BY id");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, vault_id).bind_text(2, kTrusted);
    return st->first_column_texts();
}

// Either sign is enough here, whereas is_device_trusted needs both to be good. A row "trusted"
// with a revoked_at is therefore revoked and not trusted, and a "pending" row without one is
// neither, so one answer is not the negation of the other.
VaultResult<bool> is_device_revoked(database::Connection& db, std::string_view vault_id,
                                    std::string_view device_id) {
    auto st = database::Statement::prepare(db, "SELECT trust_state, revoked_at FROM devices WHERE id=?1 AND vault_id=?2");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, device_id).bind_text(2, vault_id);
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return false;
    return !st->is_null(1) || is_revoked_state(st->text_view(0));
}

VaultResult<void> accept_own_revocation(vault::UnlockedVault& open, std::string_view state,
                                        std::string_view revoked_at) {
    if (!is_revoked_state(state)) return tl::unexpected(VaultError::invalid_input("state must be revoked|lost|compromised"));
    auto tx = database::Transaction::begin(open.conn);
    if (!tx) return tl::unexpected(tx.error());
    // The is_self condition limits this to the own row, the very row revoke_device refuses to
    // touch. The time stored is the one passed in, not this device's clock.
    auto st = database::Statement::prepare(
        open.conn, "UPDATE devices SET trust_state=?3, revoked_at=?4 WHERE id=?1 AND vault_id=?2 AND is_self<>0");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, open.device_id).bind_text(2, open.vault_id).bind_text(3, state).bind_text(4, revoked_at);
    if (auto r = st->run(); !r) return r;
    if (auto r = audit::append(open.audit_log(), {.type = audit::events::device_revoked,
                                                  .summary = "This device was revoked by another device",
                                                  .details = audit::Details(audit_details::DeviceRevoked{std::string(state)})});
        !r)
        return r;
    return tx->commit();
}

VaultResult<bool> is_device_trusted(database::Connection& db, std::string_view vault_id,
                                    std::string_view device_id) {
    auto st = database::Statement::prepare(
        db, "SELECT trust_state FROM devices WHERE id=?1 AND vault_id=?2 AND revoked_at IS NULL");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, device_id).bind_text(2, vault_id);
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return false;
    // The NULL test comes before the text is read, so a row without a state counts as not trusted.
    return !st->is_null(0) && st->text_view(0) == kTrusted;
}

// Does not look at trust: a revoked or pending device's keys are returned as well, so a caller
// that cares must ask is_device_trusted separately.
VaultResult<DevicePublic> device_public(database::Connection& db, std::string_view vault_id,
                                        std::string_view device_id) {
    auto st = database::Statement::prepare(
        db, "SELECT public_signing_key, public_exchange_key FROM devices WHERE id=?1 AND vault_id=?2");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, device_id).bind_text(2, vault_id);
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(device_not_found());
    return DevicePublic{st->blob(0), st->blob(1)};
}

}  // namespace qf::devices
