// Vault creation, unlock, back-off, lock and the re-authentication window.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "crypto/envelope.hpp"
#include "base/clock.hpp"
#include "crypto/hashes.hpp"
#include "src/records/records.hpp"
#include "src/session/create.hpp"
#include "src/vault/vault.hpp"
#include "src/session/unlock.hpp"
#include "tests/session/lifecycle_fixture.hpp"

namespace qf::vault::test {
namespace {

// Takes a vault through creation, unlock, lock and re-authentication, using real files under the
// fixture's directory and its manual clock. The tests act through the session and vault functions,
// then compare the returned object or error with what a separate connection from peek() reads.
// Time moves only when a test advances clock_, so waits, windows and stored timestamps have exact
// expected values. A wrong passphrase given to session::unlock is counted in vault_meta and delays
// later attempts, while one given to verify_passphrase on an open vault is not counted.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    // lstat describes a symbolic link itself, not its target, so a link in place of a vault file
    // cannot pass on the mode of what it points to.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // The mask drops the file-type bits but keeps setuid, setgid and sticky, so a comparison with
    // 0700 also fails when one of those is set.
    return st.st_mode & 07777;
}

using CreateVault = LifecycleTest;
using Unlock = LifecycleTest;

TEST_F(CreateVault, WritesTheVaultAndReturnsItOpen) {
    UnlockedVault v = create();
    EXPECT_EQ(v.vault_dir, vault_dir());
    // Creation counts as a fresh proof of the passphrase: the re-authentication window is already
    // open for 300 seconds.
    EXPECT_EQ(v.reauth_until, kStart + 300);
    EXPECT_EQ(display_name(v).value(), "Personal");
    EXPECT_TRUE(v.index.empty());

    // text() opens its own connection while v is still open, so these checks see only what
    // creation has committed.
    EXPECT_EQ(text("SELECT id FROM vault_meta"), v.vault_id);
    EXPECT_EQ(text("SELECT last_unlocked_at FROM vault_meta"), text("SELECT created_at FROM vault_meta"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM domain_keys WHERE retired_at IS NULL AND version = 1"), 10);
    // The envelope row's id is the envelope's own.
    auto db = peek();
    auto st = database::Statement::prepare(db, "SELECT id, envelope_type, envelope_json FROM key_envelopes");
    ASSERT_TRUE(st->step().value());
    auto envelope = KeyEnvelope::from_bytes(st->blob(2));
    ASSERT_TRUE(envelope);
    EXPECT_EQ(st->text(0), envelope->id.to_string());
    EXPECT_EQ(st->text(1), "passphrase");
    EXPECT_EQ(envelope->kdf, floor_params());
    // No second row: creation leaves exactly one envelope, the passphrase one.
    EXPECT_FALSE(st->step().value());
    // The own device, and the first event of the chain names it.
    EXPECT_EQ(text("SELECT id FROM devices WHERE is_self = 1 AND trust_state = 'trusted'"), v.device_id);
    EXPECT_EQ(text("SELECT platform FROM devices"), "linux");
    EXPECT_EQ(events(), std::vector<std::string>{"vault_created"});
    EXPECT_EQ(text("SELECT device_id FROM audit_events WHERE seq = 1"), v.device_id);
}

TEST_F(CreateVault, DirectoriesAndFilesAreOwnerOnlyWhateverTheUmask) {
    // With a zero umask the system removes no permission bits, so the modes seen below are the
    // ones create_vault sets itself. The umask belongs to the whole process and is restored before
    // the first ASSERT, which could leave the test early.
    const mode_t saved = ::umask(0);
    // Neither parent exists yet, so the mode check also covers the intermediate directories that
    // creation has to make.
    const std::filesystem::path nested = dir_ / "a" / "b" / "vault";
    auto v = session::create_vault(nested, "", kPassphrase, floor_params());
    ::umask(saved);
    ASSERT_TRUE(v);
    for (const auto& d : {dir_ / "a", dir_ / "a" / "b", nested, nested / "blobs"})
        EXPECT_EQ(mode_of(d), 0700u) << d;
    // The connection is still open, so the write-ahead log and its index exist too.
    for (const char* name : {"vault.db", "vault.db-wal", "vault.db-shm"})
        EXPECT_EQ(mode_of(nested / name), 0600u) << name;
    // An empty name is stored and read back as an empty string, which differs from a vault without
    // a name, where display_name holds no value.
    EXPECT_EQ(display_name(*v).value(), "");
}

TEST_F(CreateVault, RefusalsLeaveNothingThatBlocksANewAttempt) {
    // Seven characters in fourteen bytes are too few; nothing is made.
    auto short_one = session::create_vault(vault_dir(), "x", "ééééééé", floor_params());
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error().detail(), "passphrase must be at least 8 characters");
    EXPECT_FALSE(std::filesystem::exists(vault_dir()));

    // Parameters outside the policy fail inside the transaction: the half-made database goes away.
    auto weak = session::create_vault(vault_dir(), "x", kPassphrase, KdfParams{"argon2id", 1, 4096, 1, 1});
    // The memory cost is in KiB: 4096 is 4 MiB, half of the 8192 that floor_params() uses.
    ASSERT_FALSE(weak);
    EXPECT_EQ(weak.error().code(), ErrorCode::InvalidInput);
    EXPECT_EQ(weak.error().detail(), "argon2 memory cost below safe floor (8 MiB)");
    EXPECT_FALSE(database_exists(vault_dir()));
    // Only the database is removed. The directories stay, so the next creation in this place has
    // to accept a blobs directory that already exists.
    EXPECT_TRUE(std::filesystem::is_directory(vault_dir() / "blobs"));

    // Eight characters are enough whatever their bytes; a second vault in the same place is refused.
    auto made = session::create_vault(vault_dir(), "x", "éééééééé", floor_params());
    ASSERT_TRUE(made);
    auto again = session::create_vault(vault_dir(), "x", kPassphrase, floor_params());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().detail(), "a vault already exists in this location");
}

TEST_F(Unlock, RoundTripAndTheBackOffSchedule) {
    std::string vault_id, device_id;
    {
        // The vault goes out of scope without lock(), which is why no vault_locked event appears
        // in the list at the end.
        UnlockedVault v = create();
        vault_id = v.vault_id;
        device_id = v.device_id;
    }
    // One step of a sequence run against a single vault. The clock and the stored count carry
    // over, so a step's expected result depends on the steps before it. The advance is applied
    // before the attempt; seconds is the wait reported by the error.
    struct Attempt {
        std::int64_t advance;
        const char* passphrase;
        ErrorCode code;  // Internal stands for success here
        std::uint32_t seconds;
        std::int64_t count_after;
    };
    // Traced in seconds from the start: the third failure at 0 sets a wait of 2, so an attempt at
    // 0 has 2 left and one at 1 has 1 left. At 2 the wait is over and the fourth failure sets 4,
    // which ends at 6. The attempt at 5 therefore has 1 left, and the one at 6 succeeds.
    const Attempt attempts[] = {
        {0, "wrong passphrase", ErrorCode::InvalidPassphrase, 0, 1},
        {0, "wrong passphrase", ErrorCode::InvalidPassphrase, 0, 2},
        {0, "wrong passphrase", ErrorCode::InvalidPassphrase, 2, 3},
        // Within the wait: refused before any derivation, and not counted.
        {0, kPassphrase, ErrorCode::UnlockDelayed, 2, 3},
        {1, "wrong passphrase", ErrorCode::UnlockDelayed, 1, 3},
        {1, "wrong passphrase", ErrorCode::InvalidPassphrase, 4, 4},
        {3, kPassphrase, ErrorCode::UnlockDelayed, 1, 4},
        {1, kPassphrase, ErrorCode::Internal, 0, 0},
        // The success reset the count.
        {0, "wrong passphrase", ErrorCode::InvalidPassphrase, 0, 1},
    };
    for (const Attempt& a : attempts) {
        clock_.advance(a.advance);
        auto v = session::unlock(vault_dir(), a.passphrase);
        // The distance from the array's start is the step's index, which names the failing step in
        // the messages.
        const std::string at = std::to_string(&a - attempts);
        if (a.code == ErrorCode::Internal) {
            ASSERT_TRUE(v) << at << " " << v.error().message();
            EXPECT_EQ(v->vault_id, vault_id);
            EXPECT_EQ(v->device_id, device_id);
            EXPECT_EQ(v->reauth_until, clock::now_unix() + 300);
            EXPECT_EQ(display_name(*v).value(), "Personal");
        } else {
            ASSERT_FALSE(v) << at;
            EXPECT_EQ(v.error().code(), a.code) << at;
            EXPECT_EQ(v.error().seconds(), a.seconds) << at;
        }
        // Read through another connection after each step, so a failure must be committed by the
        // time unlock returns its error.
        EXPECT_EQ(number("SELECT failed_unlock_attempts FROM vault_meta"), a.count_after) << at;
    }
    // Nine attempts add six events to the creation event: five failures and one success. The three
    // delayed attempts leave no trace in the chain.
    EXPECT_EQ(events(),
              (std::vector<std::string>{"vault_created", "unlock_failed", "unlock_failed", "unlock_failed",
                                        "unlock_failed", "unlock_success", "unlock_failed"}));
    EXPECT_EQ(text("SELECT summary FROM audit_events WHERE event_type = 'unlock_failed' LIMIT 1"),
              "Unlock attempt failed");
}

TEST_F(Unlock, MissingVaultAndWrongMasterKey) {
    EXPECT_EQ(session::unlock(dir_ / "nothing", kPassphrase).error().code(), ErrorCode::NoVault);
    EXPECT_EQ(session::unlock_with_kek(dir_ / "nothing", Key32::random()).error().code(), ErrorCode::NoVault);
    EXPECT_EQ(session::unlock_with_master(dir_ / "nothing", Key32::random(), session::unlock_method::recovery)
                  .error()
                  .code(),
              ErrorCode::NoVault);
    { UnlockedVault v = create(); }
    // A master key given directly has no envelope to refuse it. The mismatch first shows when a
    // domain key fails to unwrap, so it is reported as corruption and not counted as a failed
    // unlock.
    auto wrong = session::unlock_with_master(vault_dir(), Key32::random(), session::unlock_method::recovery);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code(), ErrorCode::VaultCorrupt);
    EXPECT_EQ(wrong.error().detail(), "domain key unwrap record_content");
    EXPECT_EQ(number("SELECT failed_unlock_attempts FROM vault_meta"), 0);

    // The vault has no os_credential envelope to try the key on, so the answer is about the
    // setting, not about the key.
    auto kek = session::unlock_with_kek(vault_dir(), Key32::random());
    ASSERT_FALSE(kek);
    EXPECT_EQ(kek.error().code(), ErrorCode::NotConfigured);
    EXPECT_EQ(kek.error().detail(), "OS unlock is not enabled");
}

TEST_F(Unlock, LockRecordsReleasesAndTheVaultOpensAgain) {
    UnlockedVault v = create();
    clock_.advance(10);
    // The checks below read v although it was moved from; they rely on lock() emptying the
    // caller's object.
    ASSERT_TRUE(lock(std::move(v)));
    // Everything the caller held is gone: no connection, no key bytes.
    EXPECT_FALSE(v.conn);
    EXPECT_TRUE(v.keys.master.ct_eq(Key32{}));
    EXPECT_EQ(v.keys.domains.size(), 0u);
    EXPECT_EQ(text("SELECT last_locked_at FROM vault_meta"), "2027-01-15T08:00:10Z");
    EXPECT_EQ(events().back(), "vault_locked");

    auto again = session::unlock(vault_dir(), kPassphrase);
    ASSERT_TRUE(again);
    EXPECT_EQ(events().back(), "unlock_success");
}

TEST_F(Unlock, TheIndexHoldsWhatIsLeftAfterTrashExpiry) {
    UnlockedVault v = create();
    std::vector<std::string> ids;
    // The order of the titles fixes the positions in ids used below: 0 is kept, 1 is long expired,
    // 2 was trashed today.
    for (const char* title : {"Kept", "Trashed long ago", "Trashed today"}) {
        auto record = records::create_record(v, {.recordType = "secure_note", .title = title});
        ASSERT_TRUE(record);
        ids.push_back(record->summary.id);
    }
    ASSERT_TRUE(lock(std::move(v)));
    {
        auto db = peek();
        auto trash = database::Statement::prepare(db, "UPDATE records SET trashed_at = ?1 WHERE id = ?2");
        ASSERT_TRUE(trash);
        // The second date equals kStart, the driven clock's present, so that record has spent no
        // time in the trash.
        for (const auto& [at, id] : {std::pair{"2000-01-01T00:00:00Z", ids[1]}, std::pair{"2027-01-15T08:00:00Z", ids[2]}}) {
            // SQLite refuses new bindings on a statement that has been stepped until it is reset,
            // so the second pass needs this before binding.
            trash->reset();
            trash->bind_text(1, at).bind_text(2, id);
            ASSERT_TRUE(trash->run());
        }
    }

    // The rows read for the index while the key was derived still hold the expired record.
    auto again = session::unlock(vault_dir(), kPassphrase);
    ASSERT_TRUE(again);
    // The expired record's row is deleted by the unlock itself, not merely left out of the index.
    EXPECT_EQ(number("SELECT count(*) FROM records"), 2);
    EXPECT_EQ(again->index.size(), 2u);
    EXPECT_TRUE(again->index.find(ids[0]));
    EXPECT_FALSE(again->index.find(ids[1]));
    ASSERT_TRUE(again->index.find(ids[2]));
    // A record still within its time in the trash stays in the index and carries the flag.
    EXPECT_TRUE(again->index.find(ids[2])->summary.trashed);
}

TEST_F(Unlock, ReauthenticationWindowAtItsBoundary) {
    UnlockedVault v = create();
    clock_.advance(300);
    // The end of the window is inclusive: second 300 is still accepted, second 301 is not.
    EXPECT_TRUE(require_recent_reauth(v));
    clock_.advance(1);
    ASSERT_FALSE(require_recent_reauth(v));
    EXPECT_EQ(require_recent_reauth(v).error().code(), ErrorCode::ReauthRequired);

    // A wrong passphrase changes nothing: no window, no count, no event.
    EXPECT_FALSE(verify_passphrase(v, "wrong passphrase").value());
    EXPECT_EQ(v.reauth_until, kStart + 300);
    EXPECT_EQ(number("SELECT failed_unlock_attempts FROM vault_meta"), 0);
    EXPECT_EQ(events().size(), 1u);

    EXPECT_TRUE(verify_passphrase(v, kPassphrase).value());
    // The new window runs from the moment of the check, 301, and not from the end of the old one:
    // 301 + 300 = 601 seconds after the start.
    EXPECT_EQ(v.reauth_until, kStart + 301 + 300);
    EXPECT_TRUE(require_recent_reauth(v));
}

}  // namespace
}  // namespace qf::vault::test
