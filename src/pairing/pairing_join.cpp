#include "src/pairing/pairing_join.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/json/write.hpp"
#include "base/unicode.hpp"
#include "crypto/aead.hpp"
#include "crypto/envelope.hpp"
#include "crypto/error.hpp"
#include "src/audit/audit.hpp"
#include "src/devices/devices.hpp"
#include "src/rows/rows.hpp"
#include "src/pairing/pairing_files.hpp"
#include "src/session/session.hpp"
#include "src/vault/vault.hpp"

namespace qf::pairing {

namespace {

namespace fs = std::filesystem;

VaultError part_does_not_open() { return VaultError(ErrorCode::SyncSignatureInvalid); }

// Makes the empty database file owner-only before SQLite opens it; SQLite gives its -wal and -shm
// files the same mode. A file already there (put in place since the check) is refused.
VaultResult<void> create_private_database(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return tl::unexpected(VaultError::invalid_input("destination already contains a vault"));
        return tl::unexpected(errors::from_errno(errno));
    }
    files::Fd owned(fd);
    if (::fchmod(fd, 0600) != 0) return tl::unexpected(errors::from_errno(errno));
    return {};
}

// The invite of the token as read and checked: its form, and its MAC under the code (an invite
// put there by someone who was not shown the code is as good as damaged).
struct CheckedInvite {
    Bytes bytes;
    InviteFile invite;
};
VaultResult<CheckedInvite> read_checked_invite(const fs::path& transfer_dir, std::string_view token) {
    auto bytes = read_pairing_file(invite_path(transfer_dir, token), kMaxSmallPairingFile);
    if (!bytes) return tl::unexpected(VaultError::not_configured("invite not found"));
    auto invite = read_invite(*bytes);
    if (invite && !invite->commitment && invite->v < kPairingFormat)
        return tl::unexpected(VaultError(ErrorCode::ImportMalformed, "invite file of an older version"));
    if (!invite || !is_authentic(*invite, token) || !is_commitment(invite->commitment.value_or("")))
        return tl::unexpected(VaultError(ErrorCode::ImportMalformed, "invite file"));
    return CheckedInvite{std::move(*bytes), std::move(*invite)};
}

VaultResult<SecretBytes> open_part(const Key32& key, std::string_view token, std::string_view part,
                                   const SealedBlob& sealed) {
    auto plain = aead::open(key, grant_part_aad(token, part), sealed);
    if (!plain) return tl::unexpected(part_does_not_open());
    return std::move(*plain);
}

// What the grant hands over, opened and checked, before anything is written.
struct OpenedGrant {
    std::string vault_id;
    Key32 master;
    ShellTables tables;
};

// None while there is no grant of the bound inviting device: it has not approved yet, or what lies
// under the grant's name is someone else's (it does not parse, or its first part does not open
// under the key only that device and this identity can derive). Once that part opens, the grant
// is the inviting device's, and whatever is wrong with the rest is final.
VaultResult<std::optional<OpenedGrant>> open_grant(const fs::path& transfer_dir, std::string_view token,
                                                   const DeviceIdentity& identity, const InviteFile& invite) {
    auto key = pairing_key(identity, invite.inviter_public.exchange, token);
    if (!key) return tl::unexpected(key.error());
    auto grant_bytes = read_pairing_file(grant_path(transfer_dir, token), kMaxGrantFile);
    if (!grant_bytes) return std::optional<OpenedGrant>{};
    auto grant = read_grant(*grant_bytes);
    if (!grant) return std::optional<OpenedGrant>{};

    OpenedGrant out;
    auto vault_id = open_part(*key, token, kPartVaultId, grant->vault_id_sealed);
    if (!vault_id) return std::optional<OpenedGrant>{};
    const std::string_view id_text(reinterpret_cast<const char*>(vault_id->data()), vault_id->size());
    if (unicode::with_replacement_characters(id_text) != id_text)
        return tl::unexpected(VaultError(ErrorCode::ImportMalformed, "vault id"));
    out.vault_id = std::string(id_text);

    auto envelope_bytes = open_part(*key, token, kPartMasterEnvelope, grant->master_envelope_sealed);
    if (!envelope_bytes) return tl::unexpected(envelope_bytes.error());
    auto envelope = KeyEnvelope::from_bytes(*envelope_bytes);
    if (!envelope) return tl::unexpected(VaultError(ErrorCode::KeyEnvelopeInvalid));
    auto master = envelope->open_with_kek(out.vault_id, *key);
    if (!master) return tl::unexpected(VaultError(ErrorCode::KeyEnvelopeInvalid));
    out.master = std::move(*master);

    auto tables_bytes = open_part(*key, token, kPartTables, grant->tables_sealed);
    if (!tables_bytes) return tl::unexpected(tables_bytes.error());
    auto tables = read_tables(*tables_bytes);
    if (!tables) return tl::unexpected(VaultError(ErrorCode::ImportMalformed, "tables"));
    out.tables = std::move(*tables);
    return std::optional<OpenedGrant>(std::move(out));
}

VaultResult<void> restore(database::Connection& db, std::string_view table,
                          const std::vector<rows::RowObject>& rows) {
    return rows::restore_table(db, table, rows::table_spec(table)->blob_columns, rows);
}

// The own device's sealed secrets: compact JSON of DeviceSecretBytes under the device domain key.
VaultResult<Bytes> sealed_secret(const Key32& device_key, std::string_view vault_id, std::string_view device_id,
                                 const DeviceIdentity& identity) {
    SecretString json;
    {
        DeviceSecretBytes secrets = identity.secret_bytes();
        json::Writer w(512);
        contracts::write(w, secrets);
        json = w.take_secret();
    }
    auto sealed = aead::seal(device_key, devices::device_secret_aad(vault_id, device_id), json.bytes());
    if (!sealed) return tl::unexpected(errors::from_crypto(sealed.error()));
    return aead::sealed_to_bytes(*sealed);
}

// Every row of the joined vault, in one transaction on the new database.
VaultResult<void> fill_vault(database::Connection& db, const OpenedGrant& grant, const DeviceIdentity& identity,
                             std::string_view passphrase, const KdfParams& params) {
    auto tx = database::Transaction::begin(db);
    if (!tx) return tl::unexpected(tx.error());
    const ShellTables& t = grant.tables;
    for (auto [name, rows] : {std::pair{"vault_meta", &t.vault_meta}, std::pair{"domain_keys", &t.domain_keys},
                              std::pair{"devices", &t.devices}, std::pair{"folders", &t.folders},
                              std::pair{"tags", &t.tags}}) {
        if (auto restored = restore(db, name, *rows); !restored) return restored;
    }
    auto envelope = KeyEnvelope::seal_with_passphrase(grant.vault_id, EnvelopeType::Passphrase, grant.master,
                                                      as_bytes(passphrase), params);
    if (!envelope) return tl::unexpected(errors::from_crypto(envelope.error()));
    if (auto inserted = vault::insert_envelope(db, grant.vault_id, *envelope, clock::now_rfc3339()); !inserted)
        return inserted;
    auto domains = vault::load_domain_keys(db, grant.vault_id, grant.master);
    if (!domains) return tl::unexpected(domains.error());
    const Key32* device_key = domains->find(vault::domain_text(vault::Domain::Device));
    if (device_key == nullptr) return tl::unexpected(VaultError::vault_corrupt("device domain key missing"));
    auto secret = sealed_secret(*device_key, grant.vault_id, t.joiner_device_id, identity);
    if (!secret) return tl::unexpected(secret.error());
    // The row the grant gave this device becomes its own, provided it carries this identity's keys.
    if (auto claimed = devices::claim_own_device(db, grant.vault_id, t.joiner_device_id, identity.public_keys(), *secret);
        !claimed)
        return claimed;
    // No recovery envelope and no synchronisation state came with the grant.
    if (auto flags = vault::meta::record_restore(db, grant.vault_id, false); !flags) return flags;
    if (auto logged = audit::append({db, grant.vault_id, domains->find(vault::domain_text(vault::Domain::Audit))},
                                    {audit::events::device_joined, "Joined vault from pairing grant"});
        !logged)
        return logged;
    return tx->commit();
}

}  // namespace

namespace {

// The reveal under the pairing's name, when one reads.
std::optional<RevealFile> reveal_in_folder(const fs::path& transfer_dir, std::string_view token) {
    auto bytes = read_pairing_file(reveal_path(transfer_dir, token), kMaxSmallPairingFile);
    if (!bytes) return std::nullopt;
    auto reveal = read_reveal(*bytes);
    if (!reveal) return std::nullopt;
    return std::move(*reveal);
}

VaultError invite_taken() { return VaultError::invalid_input(std::string(kInviteTaken)); }

}  // namespace

VaultResult<JoinStart> join_request(const fs::path& transfer_dir, std::string_view token, std::string_view platform) {
    if (auto checked = check_token(token); !checked) return tl::unexpected(checked.error());
    auto invite = read_checked_invite(transfer_dir, token);
    if (!invite) return tl::unexpected(invite.error());
    // The inviting device has revealed its value already, so it took a request made before this one.
    if (auto reveal = reveal_in_folder(transfer_dir, token);
        reveal && reveals_committed_value(*reveal, token, invite->invite.commitment.value_or("")))
        return tl::unexpected(invite_taken());
    JoinStart out{std::string(token), DeviceIdentity::generate(), std::move(invite->invite), std::move(invite->bytes),
                  {}, clock::now_unix() + kInviteLifetimeSeconds};
    // An invite whose exchange key no device of this program has is as good as damaged.
    if (!pairing_key(out.identity, out.invite.inviter_public.exchange, token))
        return tl::unexpected(VaultError(ErrorCode::ImportMalformed, "invite file"));
    RequestFile request;
    request.joiner_public = out.identity.public_keys();
    request.platform = std::string(platform);
    request.created_at = clock::now_rfc3339();
    request.nonce = Bytes(32);
    random::fill(request.nonce);
    authenticate(request, token);
    out.request = request_to_text(request);
    if (auto written = write_pairing_file(request_path(transfer_dir, token), out.request); !written)
        return tl::unexpected(written.error());
    return out;
}

namespace {

// Whether the inviting device took another request made after this one: its value, which only it
// knew, is revealed for another request, and this request is no longer in the folder (the other
// one was written over it). A reveal of this request's value whose request was changed by someone
// who cannot make one is only skipped, since the request is still here: the next listing writes
// the reveal again.
bool taken_by_later_request(const fs::path& transfer_dir, const RevealFile& reveal, const JoinStart& start,
                            std::string_view own_hash) {
    if (!reveals_committed_value(reveal, start.token, start.invite.commitment.value_or("")) ||
        same_digest(reveal.request_hash, own_hash))
        return false;
    auto in_folder = read_pairing_file(request_path(transfer_dir, start.token), kMaxSmallPairingFile);
    return !in_folder || !same_digest(request_hash(*in_folder), own_hash);
}

}  // namespace

VaultResult<std::optional<std::string>> revealed_words(const fs::path& transfer_dir, const JoinStart& start) {
    const std::string own_hash = request_hash(as_bytes(start.request));
    if (auto reveal = reveal_in_folder(transfer_dir, start.token)) {
        const ByteView inviter = start.invite.inviter_public.exchange;
        if (is_revealed(*reveal, start.identity, inviter, start.token, own_hash, start.invite.commitment.value_or(""))) {
            auto words = confirmation_words(start.identity, inviter, start.token, start.invite_bytes,
                                            as_bytes(start.request), reveal->nonce);
            if (words) return std::optional<std::string>(std::move(*words));
        } else if (taken_by_later_request(transfer_dir, *reveal, start, own_hash)) {
            return tl::unexpected(invite_taken());
        }
    }
    if (clock::now_unix() >= start.answer_by) return tl::unexpected(VaultError::invalid_input(std::string(kInviteExpired)));
    return std::optional<std::string>();
}

namespace {

// The vault built from the opened grant in `vault_dir`, and opened.
VaultResult<vault::UnlockedVault> build_joined_vault(OpenedGrant& grant, const DeviceIdentity& identity,
                                                     const fs::path& vault_dir, std::string_view new_passphrase,
                                                     const KdfParams& params) {
    std::error_code ec;
    const bool existed = fs::exists(vault_dir, ec);
    if (auto made = files::create_private_dirs(vault_dir); !made) return tl::unexpected(made.error());
    if (vault::database_exists(vault_dir))
        return tl::unexpected(VaultError::invalid_input("destination already contains a vault"));
    // Until the rows are committed, a failure takes away what this call made.
    auto undo = [&](VaultError error) -> VaultResult<vault::UnlockedVault> {
        if (!existed) {
            fs::remove_all(vault_dir, ec);
        } else {
            for (const char* suffix : {"", "-wal", "-shm", "-journal"})
                fs::remove(vault::database_path(vault_dir).string() + suffix, ec);
        }
        return tl::unexpected(std::move(error));
    };
    if (auto made = files::create_private_dirs(vault_dir / vault::blobs_dir_name); !made) return undo(made.error());
    if (auto made = create_private_database(vault::database_path(vault_dir)); !made) return undo(made.error());
    {
        auto db = database::open(vault::database_path(vault_dir));
        if (!db) return undo(db.error());
        if (auto migrated = database::migrate(*db); !migrated) return undo(migrated.error());
        if (auto filled = fill_vault(*db, grant, identity, new_passphrase, params); !filled)
            return undo(filled.error());
        // Its rows go into the database file itself, which stands whole without its log.
        if (auto folded = database::fold_log_and_flush(*db); !folded) return tl::unexpected(folded.error());
    }
    if (auto flushed = vault::flush_new_vault(vault_dir); !flushed) return tl::unexpected(flushed.error());
    return session::unlock_with_master(vault_dir, std::move(grant.master), session::unlock_method::pairing);
}

}  // namespace

JoinResult join_complete(const fs::path& transfer_dir, std::string_view token, const DeviceIdentity& identity,
                         const InviteFile& invite, std::int64_t answer_by, const fs::path& vault_dir,
                         std::string_view new_passphrase, const KdfParams& params) {
    const auto fail = [](VaultError error, bool can_retry = false) {
        return tl::unexpected(JoinFailure{std::move(error), can_retry});
    };
    if (auto rule = vault::check_passphrase_length(new_passphrase); !rule) return fail(rule.error(), true);
    if (auto checked = check_token(token); !checked) return fail(checked.error());
    auto grant = open_grant(transfer_dir, token, identity, invite);
    if (!grant) return fail(grant.error());
    if (!*grant) {
        // No approval can come any more once the invite has run out.
        if (clock::now_unix() >= answer_by) return fail(VaultError::invalid_input(std::string(kInviteExpired)));
        return fail(VaultError::not_configured("grant not yet issued"), true);
    }
    auto joined = build_joined_vault(**grant, identity, vault_dir, new_passphrase, params);
    if (!joined) return fail(joined.error());
    return std::move(*joined);
}

}  // namespace qf::pairing
