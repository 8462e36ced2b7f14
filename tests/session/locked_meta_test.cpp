// What a locked vault tells without keys, and the display name of an open one.
#include "src/vault/vault.hpp"

#include <gtest/gtest.h>

#include "src/session/unlock.hpp"
#include "tests/session/lifecycle_fixture.hpp"

namespace qf::vault::test {
namespace {

using LockedMetaTest = LifecycleTest;

// Checks the summary that read_locked_meta gives from a vault's directory or from an open
// connection, and with it display_name and the comparison of key-derivation costs with the
// defaults. The tests bring vault_meta into a known state through creation, failed unlocks or
// direct SQL, then compare the fields read back. The directory form needs no key and also works
// beside an open vault. Both forms report a missing vault_meta row with the same detail.
TEST_F(LockedMetaTest, FreshVault) {
    std::string vault_id;
    {
        UnlockedVault v = create();
        vault_id = v.vault_id;
    }
    auto meta = read_locked_meta(vault_dir());
    ASSERT_TRUE(meta);
    // The whole struct is compared, so fields not set here must match LockedMeta's own defaults.
    LockedMeta expected;
    expected.vault_id = vault_id;
    expected.last_unlocked_at = "2027-01-15T08:00:00Z";
    expected.lock_timeout_seconds = 300;
    expected.clipboard_clear_seconds = 30;
    expected.key_rotation_status = "idle";
    expected.kdf_current = false;  // made at the policy floor, below the defaults
    EXPECT_EQ(*meta, expected);
}

TEST_F(LockedMetaTest, UsedVault) {
    {
        UnlockedVault v = create();
        // The key is not kept, since the summary only tells that OS unlock is on and never uses
        // the key.
        ASSERT_TRUE(enable_os_unlock(v, Key32::random()));
    }
    clock_.advance(5);
    // Two failures stay below the third, which starts the back-off, so both are counted in the
    // same second.
    EXPECT_FALSE(session::unlock(vault_dir(), "wrong passphrase"));
    EXPECT_FALSE(session::unlock(vault_dir(), "wrong passphrase"));
    auto db = peek();
    ASSERT_TRUE(database::exec_batch(db,
                                     "UPDATE vault_meta SET recovery_enabled = 2, sync_enabled = 1, "
                                     "last_backup_at = '2027-01-01T00:00:00Z', lock_timeout_seconds = 60, "
                                     "key_rotation_status = 'master_rotated'"));
    auto meta = read_locked_meta(vault_dir());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->failed_unlock_attempts, 2u);
    EXPECT_EQ(meta->last_failed_unlock_at, "2027-01-15T08:00:05Z");
    EXPECT_EQ(meta->last_backup_at, "2027-01-01T00:00:00Z");
    EXPECT_EQ(meta->lock_timeout_seconds, 60u);
    // The column was set to 2: a nonzero value other than 1 also reads as true.
    EXPECT_TRUE(meta->recovery_enabled);
    EXPECT_TRUE(meta->sync_enabled);
    EXPECT_EQ(meta->key_rotation_status, "master_rotated");
    EXPECT_TRUE(meta->os_unlock_enabled);
}

TEST(KdfCurrent, ComparesCostAgainstTheDefaults) {
    // Only the last three numbers count, and each must reach its default: the row with another
    // name and second field passes. The refused rows lower one cost at a time, so a higher value
    // elsewhere is not needed to expose a skipped comparison. Absent parameters never meet the
    // defaults.
    const std::pair<std::optional<KdfParams>, bool> table[] = {
        {KdfParams{"argon2id", 1, 131072, 3, 4}, true},
        {KdfParams{"argon2id", 1, 131072, 3, 8}, true},
        {KdfParams{"other", 7, 262144, 4, 4}, true},
        {KdfParams{"argon2id", 1, 65536, 3, 4}, false},
        {KdfParams{"argon2id", 1, 131072, 2, 4}, false},
        {KdfParams{"argon2id", 1, 131072, 3, 1}, false},
        {std::nullopt, false},
    };
    for (const auto& [params, current] : table) EXPECT_EQ(kdf_meets_defaults(params), current);
}

TEST_F(LockedMetaTest, MissingVaultMissingRowAndUnnamedVault) {
    EXPECT_EQ(read_locked_meta(vault_dir()).error().code(), ErrorCode::NoVault);
    UnlockedVault v = create();
    ASSERT_TRUE(database::exec_batch(v.conn, "UPDATE vault_meta SET display_name_enc = NULL"));
    // A NULL name is a success without a value; bytes that do not decrypt, as set next, are an
    // error.
    EXPECT_EQ(display_name(v).value(), std::nullopt);
    ASSERT_TRUE(database::exec_batch(v.conn, "UPDATE vault_meta SET display_name_enc = x'7b7d'"));
    EXPECT_EQ(display_name(v).error().code(), ErrorCode::RecordDecryptFailed);

    // Without enforcement SQLite lets the row go even if others refer to it. The switch holds for
    // this connection only.
    ASSERT_TRUE(database::exec_batch(v.conn, "PRAGMA foreign_keys = OFF; DELETE FROM vault_meta"));
    auto meta = read_locked_meta(vault_dir());
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().code(), ErrorCode::VaultCorrupt);
    EXPECT_EQ(meta.error().detail(), "vault_meta missing");
}

// The open vault's own connection tells what a connection of its own to the file tells.
TEST_F(LockedMetaTest, OpenConnectionReadsWhatTheFileHolds) {
    UnlockedVault v = create();
    ASSERT_TRUE(enable_os_unlock(v, Key32::random()));
    // The values differ from those of a fresh vault, so a field that one form fails to read shows
    // up as a difference.
    ASSERT_TRUE(database::exec_batch(v.conn,
                                     "UPDATE vault_meta SET failed_unlock_attempts = 4, sync_enabled = 1, "
                                     "last_backup_at = '2027-01-01T00:00:00Z', clipboard_clear_seconds = 9"));
    auto from_file = read_locked_meta(vault_dir());
    auto from_open = read_locked_meta(v.conn);
    ASSERT_TRUE(from_file && from_open);
    EXPECT_EQ(*from_open, *from_file);
    EXPECT_EQ(from_open->failed_unlock_attempts, 4u);
    EXPECT_TRUE(from_open->os_unlock_enabled);

    ASSERT_TRUE(database::exec_batch(v.conn, "PRAGMA foreign_keys = OFF; DELETE FROM vault_meta"));
    EXPECT_EQ(read_locked_meta(v.conn).error().detail(), "vault_meta missing");
}

}  // namespace
}  // namespace qf::vault::test
