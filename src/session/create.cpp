/*
 * Makes a new vault on disk and returns it already unlocked. create_vault prepares the folders and
 * an owner-only database file, draws fresh keys in memory, and writes the rows and the first audit
 * event in one transaction. The order matters: ids come before the sealing that binds them, and
 * the device row before the event that names it. A single flag, set right after the commit,
 * decides whether leaving the function deletes the database file or keeps it. Flushing and
 * building the index come after that point, so an error there is returned while the vault stays on
 * disk.
 */
#include "src/session/create.hpp"
#include "base/clock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "crypto/aad.hpp"
#include "crypto/aead.hpp"
#include "crypto/device.hpp"
#include "crypto/envelope.hpp"
#include "crypto/hashes.hpp"
#include "base/json/write.hpp"
#include "base/uuid.hpp"
#include "src/audit/audit.hpp"
#include "src/devices/devices.hpp"
#include "base/files.hpp"
#include "src/vault/vault.hpp"
#include "src/records/records.hpp"

namespace qf::session {

using vault::blobs_dir_name;
using vault::database_exists;
using vault::database_path;
using vault::display_name_aad;
using vault::Domain;
using vault::insert_envelope;
using vault::make_domain_keys;
using vault::reauth_deadline_from_now;
using vault::store_domain_keys;
using vault::UnlockedVault;
using vault::VaultKeys;
namespace meta = vault::meta;

// The test is per byte and leaves out the space and DEL: "build-7" is kept, while "my laptop"
// fails on its space and becomes "This device (linux)" on Linux. Bytes of 0x80 and above fail
// whether char is signed (they are negative) or unsigned (they exceed 0x7e), so a UTF-8 name with
// such bytes also takes the fallback.
std::string device_name_from_host(std::string_view host_name) {
    // A device name holds at most 80 characters.
    const bool usable = !host_name.empty() && host_name.size() <= 80 &&
                        std::all_of(host_name.begin(), host_name.end(), [](char c) { return c > ' ' && c < 0x7f; });
    if (usable) return std::string(host_name);
    return "This device (" + std::string(platform_label) + ")";
}

std::string this_device_name() {
    char host[256] = {};
    // The buffer starts zeroed and the call is given one byte less than its size, so the text ends
    // in a zero even if the system cuts a long name without terminating it. A failed call leaves
    // an empty name, which takes the fallback.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return device_name_from_host(host);
}


namespace {

// Makes the empty database file owner-only before SQLite opens it; SQLite gives its -wal and
// -shm files the same mode.
VaultResult<void> create_private_file(const std::filesystem::path& path) {
    // O_EXCL makes the existence check and the creation one step: a file or symbolic link that
    // appeared after create_vault looked is refused with EEXIST, not reused.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return tl::unexpected(VaultError::invalid_input("a vault already exists in this location"));
        return tl::unexpected(errors::from_errno(errno));
    }
    // The process umask can take bits away from the mode given to open: with umask 0277 the file
    // would come out as 0400. Setting the mode on the descriptor makes it exactly 0600.
    const int rc = ::fchmod(fd, 0600);
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (rc != 0) return tl::unexpected(errors::from_errno(e));
    return {};
}

// Removes the database this call made (with its journal files) after a failure before commit.
void remove_database(const std::filesystem::path& path) noexcept {
    // Errors are dropped here: a journal file that was never made is no failure, and the caller is
    // already returning the error that matters.
    std::error_code ec;
    // The suffixes are appended to the whole file name, so "vault.db" gives "vault.db-wal", then
    // "vault.db-shm", then the database itself.
    for (const char* suffix : {"-wal", "-shm", ""}) std::filesystem::remove(path.string() + suffix, ec);
}

// What create_vault still needs of the device after its row is stored: the id for the audit event,
// and both members for the open vault. The row itself holds the secret only in sealed form.
struct OwnDevice {
    std::string id;
    DeviceIdentity identity;
};

// Steps that write the vault's rows, all inside the creation transaction.
VaultResult<OwnDevice> write_rows(database::Connection& db, std::string_view vault_id, const Key32& master,
                                  const VaultKeys& keys, ByteView sealed_name, std::string_view passphrase,
                                  const KdfParams& params, std::string_view now) {
    if (auto r = meta::insert(db, vault_id, sealed_name, now); !r) return tl::unexpected(r.error());
    if (auto r = store_domain_keys(db, vault_id, master, keys.domains, now); !r)
        return tl::unexpected(r.error());

    // The passphrase protects only the master key, through a key derived with `params`; the master
    // key in turn protects the domain keys stored above. The derivation runs here, inside the open
    // transaction.
    auto envelope = KeyEnvelope::seal_with_passphrase(vault_id, EnvelopeType::Passphrase, master,
                                                      as_bytes(passphrase), params);
    if (!envelope) return tl::unexpected(errors::from_crypto(envelope.error()));
    if (auto r = insert_envelope(db, vault_id, *envelope, now); !r) return tl::unexpected(r.error());

    OwnDevice device{uuid::new_v4_string(), DeviceIdentity::generate()};
    SecretString secret_json;
    {
        // The block ends the lives of the raw secret bytes and of the writer before anything is
        // sealed. The JSON must stay readable as DeviceSecretBytes, because restore_self_device
        // parses it at each unlock.
        DeviceSecretBytes secrets = device.identity.secret_bytes();
        json::Writer w(512);
        contracts::write(w, secrets);
        secret_json = w.take_secret();
    }
    // Sealed under the Device domain key and bound to both the vault id and the device id.
    // restore_self_device opens it with the same key and the same binding, so changing either here
    // makes later unlocks fail with "device secret unwrap".
    auto sealed_secret = aead::seal(keys.domain(Domain::Device), devices::device_secret_aad(vault_id, device.id),
                                    secret_json.bytes());
    if (!sealed_secret) return tl::unexpected(errors::from_crypto(sealed_secret.error()));
    const std::string device_name = this_device_name();
    // The name goes under the RecordMetadata key, as the vault's display name does, not under the
    // Device key that guards the secret.
    auto sealed_device_name = aead::seal_str(keys.domain(Domain::RecordMetadata),
                                             devices::device_name_aad(vault_id, device.id), device_name);
    if (!sealed_device_name) return tl::unexpected(errors::from_crypto(sealed_device_name.error()));

    // A named value because insert_device gets only a view of these bytes; they must live until
    // that call has returned.
    const Bytes secret = aead::sealed_to_bytes(*sealed_secret);
    if (auto r = devices::insert_device(db, {.id = device.id,
                                             .vault_id = vault_id,
                                             .sealed_name = *sealed_device_name,
                                             .platform = platform_label,
                                             .public_keys = device.identity.public_keys(),
                                             .sealed_secret = ByteView(secret),
                                             .now = now});
        !r)
        return tl::unexpected(r.error());
    return device;
}

}  // namespace

// Runs in three stages: checks and folders, then a file that is removed on failure, then a
// committed vault that is kept. Folders made on the way are not removed by a failure; only the
// database and its journal files are.
VaultResult<UnlockedVault> create_vault(const std::filesystem::path& vault_dir, std::string_view display_name,
                                        std::string_view passphrase, const KdfParams& params) {
    // Checked before anything touches the disk, so a passphrase that is refused leaves no folder
    // behind.
    if (auto rule = vault::check_passphrase_length(passphrase); !rule) return tl::unexpected(rule.error());
    if (auto r = files::create_private_dirs(vault_dir); !r) return tl::unexpected(r.error());
    // An early answer, before the blobs folder is made. create_private_file decides the same
    // question again, this time without a gap between looking and creating.
    if (database_exists(vault_dir))
        return tl::unexpected(VaultError::invalid_input("a vault already exists in this location"));
    if (auto r = files::create_private_dirs(vault_dir / blobs_dir_name); !r) return tl::unexpected(r.error());

    const std::filesystem::path db_path = database_path(vault_dir);
    if (auto r = create_private_file(db_path); !r) return tl::unexpected(r.error());
    // Until the rows are committed a failure takes the new file away again.
    bool committed = false;
    // Declared before the connection, so it runs after the connection has been closed.
    struct Cleanup {
        const std::filesystem::path& path;
        // A reference, so the destructor sees the flag as it is on leaving the function, not the
        // false it had when the guard was made. The guard itself exists only once
        // create_private_file has succeeded, so it cannot delete a database that was there before
        // this call.
        const bool& committed;
        ~Cleanup() {
            if (!committed) remove_database(path);
        }
    } cleanup{db_path, committed};

    auto db = database::open(db_path);
    if (!db) return tl::unexpected(db.error());
    // The file is still empty at this point; the migrations give it the tables that write_rows
    // fills.
    if (auto r = database::migrate(*db); !r) return tl::unexpected(r.error());

    // Drawn before any sealing, because the display name, the envelope and the device's secret and
    // name are all bound to this id.
    const std::string vault_id = uuid::new_v4_string();
    const std::string now = clock::now_rfc3339();
    // The domain keys are made without the master key as input; it only wraps them. That is what
    // lets rotate_master replace it without sealing the vault's data again.
    VaultKeys keys{Key32::random(), make_domain_keys()};

    auto sealed_name =
        aead::seal_str(keys.domain(Domain::RecordMetadata), display_name_aad(vault_id), display_name);
    if (!sealed_name) return tl::unexpected(errors::from_crypto(sealed_name.error()));

    auto tx = database::Transaction::begin(*db);
    if (!tx) return tl::unexpected(tx.error());
    auto device = write_rows(*db, vault_id, keys.master, keys, *sealed_name, passphrase, params, now);
    if (!device) return tl::unexpected(device.error());
    audit::Details details(audit_details::VaultCreated{std::string(platform_label)});
    // Appended after write_rows because it needs the new device's id, and before the commit, so
    // the vault cannot exist without its first event.
    if (auto r = audit::append({*db, vault_id, &keys.domain(Domain::Audit), device->id},
                               {.type = audit::events::vault_created, .summary = "Vault created",
                                .details = std::move(details)});
        !r)
        return tl::unexpected(r.error());
    if (auto r = tx->commit(); !r) return tl::unexpected(r.error());
    // From here the guard keeps the file. If a step below fails, the caller gets an error, yet the
    // vault exists and another create_vault in the same folder is refused.
    committed = true;
    // The new vault's rows go into its database file itself, which stands whole without its log.
    if (auto r = database::fold_log_and_flush(*db); !r) return tl::unexpected(r.error());
    if (auto r = vault::flush_new_vault(vault_dir); !r) return tl::unexpected(r.error());

    auto index = records::build_index(*db, keys);
    if (!index) return tl::unexpected(index.error());

    // The connection and the keys are moved out here, so whatever uses them, such as building the
    // index, has to come before.
    return UnlockedVault{std::move(*db),
                         vault_id,
                         vault_dir,
                         std::move(keys),
                         std::move(*index),
                         std::move(device->id),
                         std::move(device->identity),
                         reauth_deadline_from_now()};
}

}  // namespace qf::session
