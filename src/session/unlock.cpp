#include "src/session/unlock.hpp"

#include "base/files.hpp"
#include "base/clock.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include "crypto/aead.hpp"
#include "crypto/device.hpp"
#include "crypto/hashes.hpp"
#include "src/audit/audit.hpp"
#include "src/devices/devices.hpp"
#include "src/records/records.hpp"
#include "src/vault/vault.hpp"
#include "src/session/create.hpp"

namespace qf::session {


using vault::check_unlock_delay;
using vault::Domain;
using vault::load_domain_keys;
using vault::load_passphrase_envelopes;
using vault::load_settings;
using vault::newest_live_envelope;
using vault::open_existing;
using vault::reauth_deadline_from_now;
using vault::record_failed_unlock;
using vault::remove_leftover_blob_temps;
using vault::unlock_delay_seconds;
using vault::UnlockAttempt;
using vault::UnlockedVault;
using vault::VaultKeys;
namespace meta = vault::meta;

namespace {

struct Opened {
    database::Connection db;
    std::string vault_id;
};

// The first steps of every unlock: the database at the current schema and the vault's id.
// `missing_row` is the error a database without its vault_meta row gives.
VaultResult<Opened> open_vault(const std::filesystem::path& vault_dir, const VaultError& missing_row) {
    auto db = open_existing(vault_dir);
    if (!db) return tl::unexpected(db.error());
    auto id = meta::first_vault_id(*db);
    if (!id) return tl::unexpected(id.error());
    if (!*id) return tl::unexpected(missing_row);
    return Opened{std::move(*db), std::move(**id)};
}

VaultError no_rows() {
    return errors::from_database_text("Query returned no rows");
}

VaultResult<void> refuse_while_delayed(database::Connection& db, std::string_view vault_id) {
    auto wait = check_unlock_delay(db, vault_id);
    if (!wait) return tl::unexpected(wait.error());
    if (*wait > 0) return tl::unexpected(VaultError::with_seconds(ErrorCode::UnlockDelayed, *wait));
    return {};
}

// A failed attempt counted, with its "unlock_failed" event (no key is at hand): both or neither.
VaultResult<std::uint32_t> count_failure(database::Connection& db, std::string_view vault_id,
                                         std::string_view summary) {
    auto tx = database::Transaction::begin(db);
    if (!tx) return tl::unexpected(tx.error());
    auto count = record_failed_unlock(db, vault_id);
    if (!count) return tl::unexpected(count.error());
    if (auto r = audit::append({db, vault_id}, {audit::events::unlock_failed, summary}); !r)
        return tl::unexpected(r.error());
    if (auto r = tx->commit(); !r) return tl::unexpected(r.error());
    return count;
}

struct SelfDevice {
    std::string id;
    DeviceIdentity identity;
};

VaultResult<SelfDevice> restore_self_device(database::Connection& db, std::string_view vault_id,
                                            const Key32& device_key) {
    auto own = devices::self_device(db, vault_id);
    if (!own) return tl::unexpected(own.error());
    std::string device_id = std::move(own->id);
    auto blob = aead::sealed_from_bytes(own->sealed_secret);
    if (!blob) return tl::unexpected(VaultError::vault_corrupt("device secret parse"));
    auto plain = aead::open(device_key, devices::device_secret_aad(vault_id, device_id), *blob);
    if (!plain) return tl::unexpected(VaultError::vault_corrupt("device secret unwrap"));
    auto secrets = contracts::read_document<DeviceSecretBytes>(plain->view());
    if (!secrets) return tl::unexpected(VaultError::vault_corrupt("device secret decode"));
    DeviceIdentity identity = DeviceIdentity::from_secret_bytes(*secrets);
    secrets->drop();
    return SelfDevice{std::move(device_id), std::move(identity)};
}

}  // namespace

VaultResult<UnlockedVault> finish_unlock(database::Connection db, const std::filesystem::path& vault_dir,
                                         std::string vault_id, Key32 master, std::string_view method,
                                         records::PrefetchedRows rows) {
    auto domains = load_domain_keys(db, vault_id, master);
    if (!domains) return tl::unexpected(domains.error());
    VaultKeys keys{std::move(master), std::move(*domains)};

    std::optional<SelfDevice> device;
    {
        // The unlock (its time, the failure count reset) and its event commit together.
        auto tx = database::Transaction::begin(db);
        if (!tx) return tl::unexpected(tx.error());
        if (auto r = meta::record_unlock(db, vault_id, clock::now_rfc3339()); !r) return tl::unexpected(r.error());
        auto restored = restore_self_device(db, vault_id, keys.domain(Domain::Device));
        if (!restored) return tl::unexpected(restored.error());
        device.emplace(std::move(*restored));
        audit::Details details(audit_details::Unlocked{std::string(method)});
        if (auto r = audit::append({db, vault_id, &keys.domain(Domain::Audit), device->id},
                                   {.type = audit::events::unlock_success,
                                    .summary = "Vault unlocked",
                                    .details = std::move(details)});
            !r)
            return tl::unexpected(r.error());
        if (auto r = tx->commit(); !r) return tl::unexpected(r.error());
    }

    // Temporary blobs of attachment writes a crash cut short are nobody's: no row names them.
    (void)remove_leftover_blob_temps(vault_dir);
    // Nor are the folders of backups killed on the way, beside their destinations.
    files::remove_noted_temp_folders(vault_dir);

    auto settings = load_settings(db, vault_id);
    if (!settings) return tl::unexpected(settings.error());
    auto known = records::expired_trash_read_ahead(db, rows.get(), settings->trashRetentionDays);
    if (!known) return tl::unexpected(known.error());
    std::optional<records::ExpiredTrash> expired = std::move(*known);
    if (!expired) {
        auto found = records::expired_trash(db, vault_id, settings->trashRetentionDays);
        if (!found) return tl::unexpected(found.error());
        expired = std::move(*found);
    }
    auto purged = records::purge_trash(db, vault_id, *expired, keys.domain(Domain::Audit));
    if (!purged) return tl::unexpected(purged.error());
    if (*purged > 0) rows.reset();  // they would still hold the records just removed
    auto index = records::build_index(db, keys, std::move(rows));
    if (!index) return tl::unexpected(index.error());

    return UnlockedVault{std::move(db),
                         std::move(vault_id),
                         vault_dir,
                         std::move(keys),
                         std::move(*index),
                         std::move(device->id),
                         std::move(device->identity),
                         reauth_deadline_from_now()};
}

VaultResult<UnlockedVault> unlock(const std::filesystem::path& vault_dir, std::string_view passphrase) {
    // Held until the outcome is recorded: the counted failure or the reset of the count.
    auto attempt = UnlockAttempt::begin(vault_dir);
    if (!attempt) return tl::unexpected(attempt.error());
    auto opened = open_vault(vault_dir, VaultError::vault_corrupt("vault_meta missing"));
    if (!opened) return tl::unexpected(opened.error());
    auto& [db, vault_id] = *opened;
    if (auto r = refuse_while_delayed(db, vault_id); !r) return tl::unexpected(r.error());

    auto envelopes = load_passphrase_envelopes(db, vault_id);
    if (!envelopes) {
        // An envelope that does not parse is damage, not a wrong guess: nothing is counted.
        if (envelopes.error().code() == ErrorCode::KeyEnvelopeInvalid)
            return tl::unexpected(VaultError::vault_corrupt("key envelope parse"));
        return tl::unexpected(envelopes.error());
    }
    std::optional<Key32> master;
    bool refused = false;  // some envelope that could be tried did not open under the passphrase
    std::optional<CryptoError> derivation;  // the derivation itself failed (memory, threads)
    std::optional<VaultResult<records::PrefetchedRows>> rows;
    {
        // The index's rows need no key: they are read on other threads while the key is derived,
        // which is most of an unlock's time. The connection is used by one thread at a time: only
        // the reader until it is joined at the end of this block.
        std::jthread reader;
        try {
            // The bindings are named in the capture: clang 14 cannot capture them implicitly.
            reader = std::jthread([&, &db = db, &vault_id = vault_id] {
                rows = records::read_index_rows(db, vault_id);
                // The trash that expires now, in the same snapshot; a failure leaves it to the tail.
                if (*rows && **rows) {
                    if (auto settings = load_settings(db, vault_id))
                        (void)records::read_ahead_expired_trash(db, ***rows, settings->trashRetentionDays);
                }
            });
        } catch (const std::system_error&) {
            // no thread to be had: the index reads its rows after the derivation
        }
        for (const KeyEnvelope& envelope : *envelopes) {
            // Whatever keeps one envelope from opening (wrong passphrase, damage, parameters outside
            // the policy), the next is tried; a wrong passphrase never surfaces as a decrypt error.
            auto opened = envelope.open_with_passphrase(vault_id, as_bytes(passphrase));
            if (opened) {
                master = std::move(*opened);
                break;
            }
            if (opened.error().kind == CryptoError::Kind::Decrypt) refused = true;
            if (opened.error().kind == CryptoError::Kind::KeyDerivation) derivation = opened.error();
        }
    }
    if (master) {
        // A failed read is simply done again by the index build, which then reports it.
        records::PrefetchedRows read = rows && *rows ? std::move(**rows) : nullptr;
        return finish_unlock(std::move(db), vault_dir, std::move(vault_id), std::move(*master),
                             unlock_method::passphrase, std::move(read));
    }

    // No envelope could even be tried (none there, or each damaged): the passphrase was not what
    // failed, so no attempt is counted against the user.
    if (!refused && derivation) return tl::unexpected(errors::from_crypto(*derivation));
    if (!refused) return tl::unexpected(VaultError::vault_corrupt("no usable key envelope"));

    auto count = count_failure(db, vault_id, "Unlock attempt failed");
    if (!count) return tl::unexpected(count.error());
    return tl::unexpected(
        VaultError::with_seconds(ErrorCode::InvalidPassphrase, unlock_delay_seconds(*count)));
}

VaultResult<UnlockedVault> unlock_with_kek(const std::filesystem::path& vault_dir, const Key32& kek) {
    auto attempt = UnlockAttempt::begin(vault_dir);
    if (!attempt) return tl::unexpected(attempt.error());
    auto opened = open_vault(vault_dir, no_rows());
    if (!opened) return tl::unexpected(opened.error());
    auto& [db, vault_id] = *opened;
    if (auto r = refuse_while_delayed(db, vault_id); !r) return tl::unexpected(r.error());

    auto envelope = newest_live_envelope(db, vault_id, EnvelopeType::OsCredential);
    if (!envelope) return tl::unexpected(envelope.error());
    if (!*envelope) return tl::unexpected(VaultError::not_configured("OS unlock is not enabled"));
    auto master = (*envelope)->open_with_kek(vault_id, kek);
    if (master)
        return finish_unlock(std::move(db), vault_dir, std::move(vault_id), std::move(*master),
                             unlock_method::os_credential);

    if (auto count = count_failure(db, vault_id, "OS unlock attempt failed"); !count)
        return tl::unexpected(count.error());
    return tl::unexpected(VaultError(ErrorCode::KeyEnvelopeInvalid));
}

VaultResult<UnlockedVault> unlock_with_master(const std::filesystem::path& vault_dir, Key32 master,
                                              std::string_view method) {
    auto opened = open_vault(vault_dir, no_rows());
    if (!opened) return tl::unexpected(opened.error());
    return finish_unlock(std::move(opened->db), vault_dir, std::move(opened->vault_id), std::move(master),
                         method);
}

}  // namespace qf::session
