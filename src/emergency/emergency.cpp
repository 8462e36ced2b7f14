/*
 * Runs emergency grants, which let a chosen recipient open the vault after a waiting time. A grant
 * starts as "pending", becomes "requested" when the delay begins and ends as "completed" when the
 * package is written; it can be cancelled from either of the first two states. Each of these
 * changes commits together with its audit event. The delay is enforced in export_package, which
 * compares the clock with the request time plus the delay before it puts the master key in a file.
 * use_package is the recipient's side: it needs no unlocked vault, only that file, the recipient's
 * identity and a new passphrase.
 */
#include "src/emergency/emergency.hpp"

#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "crypto/device.hpp"
#include "src/audit/audit.hpp"
#include "src/database/database.hpp"
#include "src/emergency/emergency_package.hpp"
#include "src/sharing/sharing.hpp"
#include "src/vault/vault.hpp"

namespace qf::emergency {
namespace detail {
// The details stored with the audit event of a new grant: the delay and the scope, but neither the
// label nor the recipient's key.
struct GrantCreated {
    std::int64_t delaySeconds = 0;
    std::string scope;
};
}  // namespace detail
}  // namespace qf::emergency

namespace qf::contracts {
// Has to be declared before create_grant builds audit details from the struct. It belongs to
// qf::contracts, which is why the emergency namespace is closed and opened again around it.
template <>
inline constexpr auto contract<emergency::detail::GrantCreated> =
    Contract{"GrantCreated", F("delaySeconds", &emergency::detail::GrantCreated::delaySeconds),
             F("scope", &emergency::detail::GrantCreated::scope)};
}  // namespace qf::contracts

namespace qf::emergency {
namespace {

using database::Statement;
using database::Transaction;

// Shown when a grant's label is NULL or does not open, so that the grant can still be listed and
// cancelled.
constexpr std::string_view kFallbackLabel = "Recipient";

// Ties a label to its grant, so one moved to another row does not open. create_grant and
// load_grant_view must build the same bytes.
Bytes label_aad(std::string_view vault_id, std::string_view grant_id) {
    return aad::context({{"vault", vault_id}, {"emergency_label", grant_id}});
}

// The recipient key a grant releases to, sealed under the emergency domain key and bound to the
// vault and the grant, so that a key swapped into the row does not open.
Bytes recipient_aad(std::string_view vault_id, std::string_view grant_id) {
    return aad::context({{"vault", vault_id}, {"emergency_recipient", grant_id}});
}

// The same key must serve create_grant, which seals the recipient, and export_package, which opens
// it. The result is a reference, so the vault has to outlive its use.
const Key32& emergency_key(const vault::UnlockedVault& v) {
    return v.keys.domain(vault::Domain::Emergency);
}

// An RFC 3339 text as a clock reading, its fraction of a second kept; none when it does not parse.
std::optional<clock::Reading> parse_reading(std::string_view text) {
    // The whole seconds come from the vault's parser, which also decides whether the text is
    // valid; the code below only adds the fraction.
    const auto seconds = vault::parse_rfc3339_unix(text);
    if (!seconds) return std::nullopt;
    clock::Reading r{*seconds, 0};
    // "YYYY-MM-DDTHH:MM:SS" is 19 characters; a fraction follows it directly.
    if (text.size() > 20 && text[19] == '.') {
        // The first digit is worth 100,000,000 ns and each later one a tenth of that: ".25" gives
        // 2 x 100,000,000 + 5 x 10,000,000 = 250,000,000. After nine digits the scale reaches 0
        // and the loop stops, so finer digits are cut off, not rounded.
        std::uint32_t scale = 100'000'000;
        for (std::size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9' && scale > 0;
             ++i, scale /= 10)
            r.nanos += static_cast<std::uint32_t>(text[i] - '0') * scale;
    }
    return r;
}

bool earlier(const clock::Reading& a, const clock::Reading& b) {
    // Strictly earlier: equal readings give false, so a package can be released at the exact
    // moment its delay ends.
    return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanos < b.nanos);
}

// The time the package becomes available: the request plus the delay.
std::optional<clock::Reading> available_at(std::string_view activated_at, std::int64_t delay_seconds) {
    auto r = parse_reading(activated_at);
    if (!r) return std::nullopt;
    // Only the seconds move and the fraction is kept: a request at 10:00:00.5 with a delay of 3600
    // becomes available at 11:00:00.5.
    r->seconds += delay_seconds;
    return r;
}

// Runs one UPDATE of the grant `grant_id` with the time `now` as ?3; the rows changed.
VaultResult<std::int64_t> update_grant(vault::UnlockedVault& v, std::string_view sql,
                                       std::string_view grant_id, std::string_view now) {
    // The SQL must use ?1 for the grant, ?2 for the vault and ?3 for the time. No transaction is
    // opened here; the callers hold one so that the audit event joins the same commit.
    auto st = Statement::prepare(v.conn, sql);
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, grant_id).bind_text(2, v.vault_id).bind_text(3, now);
    if (auto r = st->run(); !r) return tl::unexpected(r.error());
    // Read straight after the UPDATE, before another write replaces the count. Zero rows is not an
    // error here, since what it means depends on the caller's WHERE clause.
    return v.conn.changes();
}

}  // namespace

VaultResult<EmergencyGrantView> create_grant(vault::UnlockedVault& vault, std::string_view recipient_key_text,
                                             std::string_view label, std::int64_t delay_seconds,
                                             std::string_view scope) {
    // Both limits are themselves allowed.
    if (delay_seconds < min_delay_seconds || delay_seconds > max_delay_seconds)
        return tl::unexpected(VaultError::invalid_input("delay must be between 1 hour and 90 days"));
    if (scope != "full") return tl::unexpected(VaultError::invalid_input("v1 supports scope 'full' only"));
    const auto recipient = sharing::decode_recipient_key(recipient_key_text);
    if (!recipient) return tl::unexpected(VaultError::invalid_input("recipient key must be base64"));
    // Decoding accepts other lengths, so the size is settled before the bytes are tested as an
    // exchange key.
    if (recipient->size() != 32)
        return tl::unexpected(VaultError::invalid_input("recipient key must be 32 bytes"));
    // A key that no box can be sealed to (a low-order point) is refused now, not at release time.
    if (!device::usable_exchange_key(*recipient))
        return tl::unexpected(VaultError::invalid_input("recipient key must be a valid X25519 public key"));

    const std::string created_at = clock::now_rfc3339();
    // The id is needed before the row exists, because both the label and the recipient key are
    // sealed with it in their associated data.
    const std::string id = uuid::new_v4_string();
    auto label_enc = aead::seal_str(vault.keys.domain(vault::Domain::RecordMetadata),
                                    label_aad(vault.vault_id, id), unicode::trim(label));
    if (!label_enc) return tl::unexpected(errors::from_crypto(label_enc.error()));
    // This sealed copy is the one export_package releases to. The plain key also goes into the
    // row, but the release does not read that column.
    auto sealed_recipient = aead::seal(emergency_key(vault), recipient_aad(vault.vault_id, id), *recipient);
    if (!sealed_recipient) return tl::unexpected(errors::from_crypto(sealed_recipient.error()));

    // Opened only after the checks and the sealing are done, so a refusal up to this point has no
    // write to undo.
    auto tx = Transaction::begin(vault.conn);
    if (!tx) return tl::unexpected(tx.error());
    // Despite its name, package_enc receives the sealed recipient key, not a package. The package
    // is built only at release, and cancelling or completing the grant empties the column.
    auto insert = Statement::prepare(
        vault.conn,
        "INSERT INTO emergency_grants (id, vault_id, recipient_public_key, recipient_label_enc, "
        "delay_seconds, "
        "scope, package_enc, created_at, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending')");
    if (!insert) return tl::unexpected(insert.error());
    insert->bind_text(1, id)
        .bind_text(2, vault.vault_id)
        .bind_blob(3, *recipient)
        .bind_blob(4, *label_enc)
        .bind_int(5, delay_seconds)
        .bind_text(6, scope)
        .bind_blob(7, aead::sealed_to_bytes(*sealed_recipient))
        .bind_text(8, created_at);
    if (auto r = insert->run(); !r) return tl::unexpected(r.error());
    if (auto r = audit::append(vault.audit_log(),
                               {.type = audit::events::emergency_grant_created,
                                .summary = "Emergency-access grant created",
                                .details = audit::Details(detail::GrantCreated{delay_seconds, std::string(scope)})});
        !r)
        return tl::unexpected(r.error());
    if (auto r = tx->commit(); !r) return tl::unexpected(r.error());
    // Reads the stored row back after the commit, so the caller sees the same view that
    // list_grants gives. An error from this call does not undo the grant.
    return load_grant_view(vault, id);
}

VaultResult<EmergencyGrantView> mark_requested(vault::UnlockedVault& vault, std::string_view grant_id) {
    auto tx = Transaction::begin(vault.conn);
    if (!tx) return tl::unexpected(tx.error());
    // The status test sits inside the UPDATE, so checking and changing are one step. A second
    // request matches no row and therefore cannot move activated_at or restart the delay.
    auto changed = update_grant(vault,
                                "UPDATE emergency_grants SET status = 'requested', activated_at = ?3 "
                                "WHERE id = ?1 AND vault_id = ?2 AND status = 'pending'",
                                grant_id, clock::now_rfc3339());
    if (!changed) return tl::unexpected(changed.error());
    // An unknown id, another vault's grant and a grant that is no longer pending all end here with
    // the same message.
    if (*changed == 0)
        return tl::unexpected(VaultError::invalid_input("grant is not in a requestable state"));
    if (auto r = audit::append(vault.audit_log(),
                               {audit::events::emergency_requested, "Emergency access requested \xe2\x80\x94 delay running"});
        !r)
        return tl::unexpected(r.error());
    if (auto r = tx->commit(); !r) return tl::unexpected(r.error());
    return load_grant_view(vault, grant_id);
}

VaultResult<void> cancel_grant(vault::UnlockedVault& vault, std::string_view grant_id) {
    auto tx = Transaction::begin(vault.conn);
    if (!tx) return tl::unexpected(tx.error());
    // Emptying package_enc removes the sealed recipient key, so the grant has nothing left to
    // release to. A completed or cancelled grant does not match and is reported as not found.
    auto changed = update_grant(vault,
                                "UPDATE emergency_grants SET status = 'cancelled', cancelled_at = ?3, "
                                "package_enc = X'' "
                                "WHERE id = ?1 AND vault_id = ?2 AND status IN ('pending', 'requested')",
                                grant_id, clock::now_rfc3339());
    if (!changed) return tl::unexpected(changed.error());
    if (*changed == 0) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    if (auto r = audit::append(vault.audit_log(), {audit::events::emergency_cancelled, "Emergency-access grant cancelled"});
        !r)
        return r;
    return tx->commit();
}

// The order matters: state, then delay, then the recipient key, then the file, and the row last.
// The master key is copied only after the first three have passed.
VaultResult<void> export_package(vault::UnlockedVault& vault, std::string_view grant_id,
                                 const std::filesystem::path& dest_path) {
    auto st = Statement::prepare(vault.conn,
                                 "SELECT status, activated_at, delay_seconds, package_enc, scope, created_at "
                                 "FROM emergency_grants WHERE id = ?1 AND vault_id = ?2");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, grant_id).bind_text(2, vault.vault_id);
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));
    if (st->text(0) != "requested")
        return tl::unexpected(VaultError(ErrorCode::PermissionDenied, "grant is not in the requested state"));
    const auto activated_at = st->opt_text(1);
    // A missing activation time and one that does not parse both leave this empty, so a grant with
    // an unreadable time is refused and not treated as ready.
    const auto available = activated_at ? available_at(*activated_at, st->int64(2)) : std::nullopt;
    if (!available) return tl::unexpected(VaultError::internal("grant missing activation time"));
    const clock::Reading now = clock::process_clock().now();
    // The clock was read once, so the test and the message agree. With availability at 100.2 s and
    // now at 90.7 s, the subtraction gives 100 - 90 - 1 = 9, the whole part of 9.5. In the last
    // second the message says 0 s and the release is still refused.
    if (earlier(now, *available)) {
        // Whole seconds left, cut toward zero.
        const std::int64_t left = available->seconds - now.seconds - (available->nanos < now.nanos ? 1 : 0);
        return tl::unexpected(VaultError(ErrorCode::PermissionDenied,
                                         "delay still running (" + std::to_string(left) + "s remaining)"));
    }

    // Column 3 is package_enc, which at this stage holds the recipient key that create_grant
    // sealed.
    auto sealed = aead::sealed_from_bytes(st->blob_view(3));
    if (!sealed) return tl::unexpected(VaultError::vault_corrupt("emergency grant recipient"));
    // Opens only with this vault's emergency key and this grant's id, so a blob taken from another
    // grant ends as a corrupt vault and not as a release to someone else.
    auto recipient = aead::open(emergency_key(vault), recipient_aad(vault.vault_id, grant_id), *sealed);
    if (!recipient) return tl::unexpected(VaultError::vault_corrupt("emergency grant recipient"));
    // The master key is cloned because the open vault goes on using its own. created_at is the
    // time of the grant, not of the release.
    EmergencyPackage package;
    package.vault_id = vault.vault_id;
    package.scope = st->text(4);
    package.master = vault.keys.master.clone();
    package.created_at = st->text(5);
    // The last column has been read by now. Resetting ends the read before the file is written and
    // the write transaction begins, and views into the row must not be used after it.
    st->reset();
    auto file = seal_emergency_package(*recipient, package);
    if (!file) return tl::unexpected(file.error());
    // Written before the row changes: if this fails, the grant stays "requested" with its
    // recipient key intact and the export can be tried again. The file lies outside the
    // transaction, so a database failure further down does not take it back.
    if (auto written = sharing::write_exchange_file(dest_path, *file); !written) return written;

    auto tx = Transaction::begin(vault.conn);
    if (!tx) return tl::unexpected(tx.error());
    // Clears the sealed recipient key along with the state change. A later export of this grant
    // stops at the state check, so the same grant does not release twice.
    auto changed = update_grant(vault,
                                "UPDATE emergency_grants SET status = 'completed', completed_at = ?3, "
                                "package_enc = X'' WHERE id = ?1 AND vault_id = ?2",
                                grant_id, clock::now_rfc3339());
    if (!changed) return tl::unexpected(changed.error());
    if (auto r = audit::append(vault.audit_log(), {audit::events::emergency_completed, "Emergency-access package released"});
        !r)
        return r;
    return tx->commit();
}

// The one place that turns a row into a view, shared by create_grant, mark_requested and
// list_grants.
VaultResult<EmergencyGrantView> load_grant_view(vault::UnlockedVault& vault, std::string_view grant_id) {
    auto st = Statement::prepare(vault.conn,
                                 "SELECT id, recipient_label_enc, delay_seconds, scope, status, created_at, "
                                 "activated_at FROM emergency_grants WHERE id = ?1 AND vault_id = ?2");
    if (!st) return tl::unexpected(st.error());
    st->bind_text(1, grant_id).bind_text(2, vault.vault_id);
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(VaultError(ErrorCode::RecordNotFound));

    EmergencyGrantView view;
    view.id = st->text(0);
    view.recipientLabel = std::string(kFallbackLabel);
    if (!st->is_null(1)) {
        // The label is under the record metadata key, not the emergency key. A failure to open it
        // keeps the fallback text and does not fail the view.
        auto label = aead::open_str(vault.keys.domain(vault::Domain::RecordMetadata),
                                    label_aad(vault.vault_id, view.id), st->blob_view(1));
        if (label) view.recipientLabel = std::string(label->view());
    }
    view.delaySeconds = st->int64(2);
    view.scope = st->text(3);
    view.status = st->text(4);
    view.createdAt = st->text(5);
    view.activatedAt = st->opt_text(6);
    // A grant that was never requested has no availableAt. Cancelling or completing leaves
    // activated_at in place, so those grants go on showing the time if they had been requested.
    if (view.activatedAt) {
        if (auto at = available_at(*view.activatedAt, view.delaySeconds))
            view.availableAt = clock::format_rfc3339(*at);
    }
    return view;
}

VaultResult<std::vector<EmergencyGrantView>> list_grants(vault::UnlockedVault& vault) {
    // The ids are collected first and the inner block ends that query before load_grant_view runs
    // its own for each id. The newest-first order of the ids carries over to the views.
    std::vector<std::string> ids;
    {
        auto st = Statement::prepare(
            vault.conn, "SELECT id FROM emergency_grants WHERE vault_id = ?1 ORDER BY created_at DESC");
        if (!st) return tl::unexpected(st.error());
        st->bind_text(1, vault.vault_id);
        for (;;) {
            auto row = st->step();
            if (!row) return tl::unexpected(row.error());
            if (!*row) break;
            ids.push_back(st->text(0));
        }
    }
    std::vector<EmergencyGrantView> views;
    views.reserve(ids.size());
    for (const std::string& id : ids) {
        auto view = load_grant_view(vault, id);
        // One grant that cannot be loaded fails the whole list, whereas a label that does not open
        // only falls back to its default.
        if (!view) return tl::unexpected(view.error());
        views.push_back(std::move(*view));
    }
    return views;
}

VaultResult<vault::UnlockedVault> use_package(const std::filesystem::path& vault_dir,
                                              const std::filesystem::path& package_path,
                                              std::string_view identity_text, std::string_view new_passphrase,
                                              const KdfParams& params, const recovery::MasterUnlock& unlock) {
    // Checked first, as a recovery does: a refusal after the unlock would leave its effects behind.
    if (auto rule = vault::check_passphrase_length(new_passphrase); !rule) return tl::unexpected(rule.error());
    // The file, the identity and the package are dealt with in turn, and each failure returns
    // before regain_access is called, so a wrong identity or a damaged file does not start the
    // recovery.
    auto bytes = sharing::read_package_file(package_path);
    if (!bytes) return tl::unexpected(bytes.error());
    auto identity = sharing::read_recipient_identity(identity_text);
    if (!identity) return tl::unexpected(identity.error());
    auto package = open_emergency_package(*bytes, *identity);
    if (!package) return tl::unexpected(package.error());
    // The master key is moved, not copied, so the package no longer holds it after this call. The
    // vault id comes from the opened package, not from the caller.
    return recovery::regain_access(vault_dir, package->vault_id, std::move(package->master), "emergency",
                                   new_passphrase, params, unlock, audit::events::emergency_access_used,
                                   "Vault opened with an emergency package; passphrase reset");
}

}  // namespace qf::emergency
