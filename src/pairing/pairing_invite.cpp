/*
 * Runs the inviting side of a pairing in three steps, linked by files in the transfer folder and
 * by the map of issued invites held in memory. pair_invite publishes a commitment to a nonce and
 * remembers the nonce with the hash of the invite file. pending_requests checks the request files
 * against those remembered invites, binds an invite to a request before revealing its nonce, and
 * returns the words to compare together with the request's hash. pair_approve needs that hash and
 * that binding, so a listing has to come first; it then registers the device, writes the sealed
 * grant and uses up the invite.
 */
#include "src/pairing/pairing_invite.hpp"

#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "contracts/audit_details.hpp"
#include "crypto/aead.hpp"
#include "crypto/envelope.hpp"
#include "crypto/error.hpp"
#include "src/audit/audit.hpp"
#include "src/rows/rows.hpp"
#include "src/pairing/pairing_files.hpp"
#include "src/devices/devices.hpp"
#include "src/sync/sync.hpp"

namespace qf::pairing {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRequestPrefix = "request-";
constexpr std::string_view kJsonSuffix = ".json";

// Forgets the invites whose time has run out.
void drop_expired(IssuedInvites& invites, std::int64_t now) {
    // The expiry second itself counts as expired: an invite with expires_at 1000 is kept at 999
    // and dropped at 1000. live_invite and live_invites_by_name draw the line at the same point.
    std::erase_if(invites, [now](const auto& entry) { return entry.second.expires_at <= now; });
}

// The live invite of `token`, or the refusal.
VaultResult<const IssuedInvite*> live_invite(vault::UnlockedVault& open, IssuedInvites& invites,
                                             std::string_view token) {
    const std::int64_t now = clock::now_unix();
    auto it = invites.find(std::string(token));
    // An invite issued by another device is treated as not found, so the caller gets the same
    // refusal as for an unknown code.
    if (it != invites.end() && it->second.device_id != open.device_id) it = invites.end();
    // Tested before the sweep below, which would erase this entry and turn the answer into "no
    // pairing invite". The expired entry itself stays in the map until a later sweep.
    if (it != invites.end() && it->second.expires_at <= now)
        return tl::unexpected(VaultError::invalid_input("the pairing invite has expired — start a new one"));
    drop_expired(invites, now);
    if (it == invites.end())
        return tl::unexpected(VaultError::invalid_input("no pairing invite of this device has that code"));
    // Points into the map, so it is good only while the entry stays there; pair_approve erases the
    // entry as its last step. The sweep above cannot have removed it, since its expiry is later
    // than the same `now`.
    return &it->second;
}

// The codes of this device's live invites, by the pairing names their files carry.
std::map<std::string, std::string> live_invites_by_name(const vault::UnlockedVault& open,
                                                          const IssuedInvites& invites) {
    std::map<std::string, std::string> out;
    const std::int64_t now = clock::now_unix();
    // The map is const here, so expired entries are passed over rather than erased. Keying by
    // pairing name lets a listing get from a file name back to the token, which the file name does
    // not hold.
    for (const auto& [token, issued] : invites)
        if (issued.device_id == open.device_id && issued.expires_at > now) out.emplace(pairing_name(token), token);
    return out;
}

// The listing's entry for one request file, or none when it is skipped. The first request that
// passes every check binds its invite, which from then on takes no other; for that request the
// inviting device's value is revealed (again at each listing, should the reveal have gone).
VaultResult<std::optional<PairingRequestView>> listed_request(vault::UnlockedVault& open,
                                                              const IssuedInvites& invites,
                                                              const fs::path& transfer_dir,
                                                              const std::map<std::string, std::string>& live,
                                                              const std::string& name) {
    // An empty optional is a success that leaves this file out; an error returned from here would
    // end the whole listing.
    const std::optional<PairingRequestView> skipped;
    // The length test comes first so that prefix and suffix cannot overlap and the subtraction
    // below cannot wrap. With 8 and 5 characters, "request-ab.json" has 15, which leaves 15 - 8 -
    // 5 = 2 for the name "ab".
    if (name.size() < kRequestPrefix.size() + kJsonSuffix.size() || !name.starts_with(kRequestPrefix) ||
        !name.ends_with(kJsonSuffix))
        return skipped;
    const std::string pairing = name.substr(kRequestPrefix.size(), name.size() - kRequestPrefix.size() - kJsonSuffix.size());
    if (!is_pairing_name(pairing)) return skipped;
    const auto code = live.find(pairing);
    if (code == live.end()) return skipped;
    const std::string& token = code->second;
    const auto issued = invites.find(token);
    // A grant is a file; a folder under its name is someone else's and grants nothing.
    if (issued == invites.end() || !issued->second.secret || holds_file(grant_path(transfer_dir, token)))
        return skipped;
    auto invite_bytes = read_pairing_file(invite_path(transfer_dir, token), kMaxSmallPairingFile);
    // The confirmation words are computed over the invite's bytes, so the file must still be
    // exactly what pair_invite wrote. The hash kept in memory decides that, not anything stored in
    // the folder.
    if (!invite_bytes || !same_digest(request_hash(*invite_bytes), issued->second.invite_hash)) return skipped;
    auto invite = read_invite(*invite_bytes);
    if (!invite || invite->inviter_device_id != open.device_id) return skipped;
    auto request_bytes = read_pairing_file(transfer_dir / kPairingDirName / name, kMaxSmallPairingFile);
    if (!request_bytes) return skipped;
    auto request = read_request(*request_bytes);
    // These checks all come before bind: a request that is malformed, not made with this token or
    // otherwise unacceptable must not use up the invite's single binding.
    if (!request || !is_canonical(*request, *request_bytes) || !is_authentic(*request, token) ||
        !check_request(*request))
        return skipped;
    const std::string hash = request_hash(*request_bytes);
    // One invite, one request: a second one, or this one in other bytes, would have the value
    // revealed for a request made after it was known.
    InviteSecret& secret = *issued->second.secret;
    // Binding has to precede each use of the nonce below. The map is const, but the secret is
    // reached through a shared pointer, so the binding outlasts this call and is what pair_approve
    // later tests. A listing repeated with the same bytes gets through again; different bytes do
    // not.
    if (!secret.bind(hash)) return skipped;
    auto words = confirmation_words(open.identity, request->joiner_public.exchange, token, *invite_bytes,
                                    *request_bytes, secret.nonce());
    if (!words) return skipped;
    // The reveal carries the request's hash, which lets the joining device tell whether the nonce
    // was revealed for its own request or for another one.
    auto reveal = make_reveal(open.identity, request->joiner_public.exchange, token, hash, secret.nonce());
    if (!reveal) return skipped;
    // A folder planted under the reveal's name holds back this pairing only, until it is gone; the
    // listing goes on with the others.
    const fs::path reveal_file = reveal_path(transfer_dir, token);
    if (auto written = write_pairing_file(reveal_file, reveal_to_text(*reveal)); !written) {
        if (held_by_folder(reveal_file)) return skipped;
        return tl::unexpected(written.error());
    }
    // The caller hands this hash back to pair_approve as `given_hash`, tying the approval to the
    // bytes whose words were shown.
    return std::optional<PairingRequestView>(PairingRequestView{
        token, std::move(*words), device::fingerprint(request->joiner_public), hash});
}

// The device rows as a joining device may hold them: no row keeps its sealed secret keys or the
// mark of the device the database belongs to.
VaultResult<std::vector<rows::RowObject>> shareable_devices(database::Connection& db) {
    auto rows = rows::dump_table(db, "devices");
    if (!rows) return tl::unexpected(rows.error());
    for (rows::RowObject& row : *rows) {
        // Only the dumped copy is altered; the rows in this device's database keep their secrets
        // and their mark.
        row["secret_keys_enc"] = rows::Cell::null();
        row["is_self"] = rows::Cell::of_integer(0);
    }
    return rows;
}

// Reads through the connection it is given, so when called from build_grant it sees the joiner's
// row that was inserted a moment earlier in the same open transaction.
VaultResult<ShellTables> shell_tables(database::Connection& db, const std::string& joiner_id) {
    ShellTables tables;
    tables.joiner_device_id = joiner_id;
    for (auto [name, rows] : {std::pair{"vault_meta", &tables.vault_meta}, std::pair{"domain_keys", &tables.domain_keys},
                              std::pair{"folders", &tables.folders}, std::pair{"tags", &tables.tags}}) {
        auto dumped = rows::dump_table(db, name);
        if (!dumped) return tl::unexpected(dumped.error());
        *rows = std::move(*dumped);
    }
    // Devices are kept out of the loop above because their rows must be stripped before they leave
    // this device.
    auto devices = shareable_devices(db);
    if (!devices) return tl::unexpected(devices.error());
    tables.devices = std::move(*devices);
    return tables;
}

VaultResult<SealedBlob> seal_part(const Key32& key, std::string_view token, std::string_view part, ByteView plain) {
    // The token and the part's label go in as associated data, so a sealed part opens only under
    // the same pairing and the same label; swapping two parts of a grant makes both fail to open.
    auto sealed = aead::seal(key, grant_part_aad(token, part), plain);
    if (!sealed) return tl::unexpected(errors::from_crypto(sealed.error()));
    return std::move(*sealed);
}

// The grant's text for a request already checked; the device row is inserted on the way.
VaultResult<std::string> build_grant(vault::UnlockedVault& open, std::string_view token, const RequestFile& request,
                                     std::string_view name, const Key32& key) {
    // The id is made first because the sealed name is tied to it through the associated data, and
    // the grant later tells the joiner which row is its own by the same id.
    const std::string id = uuid::new_v4_string();
    const std::string now = clock::now_rfc3339();
    auto sealed_name = aead::seal_str(open.keys.domain(vault::Domain::RecordMetadata),
                                      devices::device_name_aad(open.vault_id, id), name);
    if (!sealed_name) return tl::unexpected(errors::from_crypto(sealed_name.error()));
    // The row has no sealed secret, since the request brings only public keys; the joining device
    // adds its own when it claims the row. The insert must come before shell_tables, or the
    // granted device list would lack the joiner.
    if (auto inserted = devices::insert_device(open.conn, {.id = id,
                                                           .vault_id = open.vault_id,
                                                           .sealed_name = *sealed_name,
                                                           .platform = request.platform,
                                                           .public_keys = request.joiner_public,
                                                           .sealed_secret = std::nullopt,
                                                           .now = now});
        !inserted)
        return tl::unexpected(inserted.error());

    // The master key is wrapped twice under the pairing key: once in this envelope, bound to the
    // vault id, and again when the envelope's bytes are sealed as a part of the grant.
    auto envelope = KeyEnvelope::seal_with_kek(open.vault_id, EnvelopeType::Device, open.keys.master, key);
    if (!envelope) return tl::unexpected(errors::from_crypto(envelope.error()));
    GrantFile grant;
    // The field holds the pairing name derived from the token, not the token itself, so the code
    // is not written into the file.
    grant.token = pairing_name(token);
    grant.joiner_device_id = id;
    // The joining side opens this part first. If it does not open, the grant counts as not yet
    // issued and can be tried again; once it opens, a fault in a later part is final.
    auto vault_id = seal_part(key, token, kPartVaultId, as_bytes(open.vault_id));
    if (!vault_id) return tl::unexpected(vault_id.error());
    grant.vault_id_sealed = std::move(*vault_id);
    auto master = seal_part(key, token, kPartMasterEnvelope, envelope->to_bytes());
    if (!master) return tl::unexpected(master.error());
    grant.master_envelope_sealed = std::move(*master);
    auto tables = shell_tables(open.conn, id);
    if (!tables) return tl::unexpected(tables.error());
    auto sealed_tables = seal_part(key, token, kPartTables, tables_to_text(*tables).bytes());
    if (!sealed_tables) return tl::unexpected(sealed_tables.error());
    grant.tables_sealed = std::move(*sealed_tables);
    return grant_to_text(grant);
}

}  // namespace

VaultResult<PairingInvite> pair_invite(vault::UnlockedVault& open, IssuedInvites& invites, const fs::path& transfer_dir) {
    if (auto made = files::create_private_dirs(pairing_dir(transfer_dir)); !made) return tl::unexpected(made.error());
    const std::string token = new_token();
    auto secret = std::make_shared<InviteSecret>();
    InviteFile invite;
    invite.vault_pseudonym = sync::vault_pseudonym(open);
    invite.inviter_device_id = open.device_id;
    invite.inviter_public = open.identity.public_keys();
    invite.created_at = clock::now_rfc3339();
    // Only the commitment goes into the file. The nonce stays in memory until a request is bound,
    // so a request has to be fixed before its maker can learn the value.
    invite.commitment = commitment_of(secret->nonce());
    // Comes after the fields are filled in, because the MAC covers the invite's content; a field
    // changed later would make the joining device reject the file.
    authenticate(invite, token);
    const std::string text = invite_to_text(invite);
    const fs::path path = invite_path(transfer_dir, token);
    // Written before the invite is remembered, so a failed write leaves no entry for a file that
    // does not exist.
    if (auto written = write_pairing_file(path, text); !written) return tl::unexpected(written.error());
    const std::int64_t now = clock::now_unix();
    drop_expired(invites, now);
    // The hash is taken from the very text that was written, which is what listed_request compares
    // the file with. The secret moves into the map here, so `secret` must not be used below.
    invites[token] =
        IssuedInvite{open.device_id, now + kInviteLifetimeSeconds, request_hash(as_bytes(text)), std::move(secret)};
    if (auto logged = audit::append(open.audit_log(), {audit::events::pairing_invited, "Device pairing invite created"});
        !logged)
        return tl::unexpected(logged.error());
    return PairingInvite{token, "", unicode::with_replacement_characters(path.native())};
}

VaultResult<std::vector<PairingRequestView>> pending_requests(vault::UnlockedVault& open, const IssuedInvites& invites,
                                                              const fs::path& transfer_dir) {
    std::vector<PairingRequestView> out;
    const fs::path dir = pairing_dir(transfer_dir);
    std::error_code ec;
    // symlink_status does not follow links, so a link named like the pairing folder gives an empty
    // list, as a missing folder does.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return out;
    const auto live = live_invites_by_name(open, invites);
    fs::directory_iterator it(dir, ec);
    if (ec) return tl::unexpected(errors::from_io(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return tl::unexpected(errors::from_io(ec));
        const std::string name = unicode::with_replacement_characters(it->path().filename().native());
        auto view = listed_request(open, invites, transfer_dir, live, name);
        if (!view) return tl::unexpected(view.error());
        if (*view) out.push_back(std::move(**view));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // reaching its own check. Without this test a listing cut short would pass for a complete one.
    if (ec) return tl::unexpected(errors::from_io(ec));
    return out;
}

VaultResult<void> pair_approve(vault::UnlockedVault& open, IssuedInvites& invites, const fs::path& transfer_dir,
                               std::string_view token,
                               std::string_view device_name, std::string_view given_hash) {
    if (auto checked = check_token(token); !checked) return checked;
    // Besides finding the invite, this may sweep expired ones out of `invites`, even when the
    // approval is refused afterwards.
    auto issued = live_invite(open, invites, token);
    if (!issued) return tl::unexpected(issued.error());
    const auto name = devices::device_label(device_name);
    if (!name) return tl::unexpected(name.error());

    auto bytes = read_pairing_file(request_path(transfer_dir, token), kMaxSmallPairingFile);
    if (!bytes) return tl::unexpected(VaultError::not_configured("join request not found"));
    // Compared before parsing, so a file replaced since the listing is reported as changed even if
    // its new content is malformed.
    if (!same_digest(request_hash(*bytes), given_hash))
        return tl::unexpected(
            VaultError::invalid_input("the join request changed after you verified it — approval refused"));
    auto request = read_request(*bytes);
    // Only the one encoding a joining device writes: any other is someone trying encodings.
    if (!request || !is_canonical(*request, *bytes))
        return tl::unexpected(VaultError(ErrorCode::ImportMalformed, "request file"));
    if (!is_authentic(*request, token))
        return tl::unexpected(VaultError::invalid_input("join request refused: not made with this invite's code"));
    if (auto sound = check_request(*request); !sound) return sound;
    // Only the request the listing bound the invite to, whose words the user compared.
    if (!(*issued)->secret || !(*issued)->secret->is_bound_to(given_hash))
        return tl::unexpected(
            VaultError::invalid_input("the join request changed after you verified it — approval refused"));
    // Derived from this device's identity, the joiner's exchange key and the token; the joining
    // device reaches the same key from its own identity and the inviter's exchange key.
    auto key = pairing_key(open.identity, request->joiner_public.exchange, token);
    if (!key) return tl::unexpected(key.error());
    const fs::path path = grant_path(transfer_dir, token);
    if (held_by_folder(path))
        return tl::unexpected(VaultError::invalid_input(
            "the grant cannot be written: a folder is in its place in the pairing folder (" +
            path.filename().string() + ") — remove it, then approve again"));

    // The row, the grant and the event stand or fall together: the grant is written before the
    // commit and taken away again when the commit fails.
    auto tx = database::Transaction::begin(open.conn);
    if (!tx) return tl::unexpected(tx.error());
    // Inserts the device row through the connection whose transaction was just begun, so a return
    // before the commit leaves that row uncommitted.
    auto grant = build_grant(open, token, *request, *name, *key);
    if (!grant) return tl::unexpected(grant.error());
    if (auto logged = audit::append(open.audit_log(),
                                    {.type = audit::events::device_paired,
                                     .summary = "New device approved",
                                     .details = audit::Details(audit_details::DevicePaired{request->platform})});
        !logged)
        return logged;
    if (auto written = write_pairing_file(path, *grant); !written) return written;
    if (auto committed = tx->commit(); !committed) {
        // A separate error code keeps a failed removal from hiding the commit's error, which is
        // the one returned.
        std::error_code ec;
        fs::remove(path, ec);
        return committed;
    }
    // Done only after the commit, so an approval that failed can be tried again while the invite
    // lives. From here on, listings skip this pairing's request because its name is no longer
    // among the live ones.
    invites.erase(std::string(token));
    return {};
}

}  // namespace qf::pairing
