// Passphrase change and key-derivation upgrade: the old passphrase opens nothing afterwards.
#include "src/vault/vault.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/b64.hpp"
#include "crypto/envelope.hpp"
#include "src/session/unlock.hpp"
#include "tests/session/lifecycle_fixture.hpp"

namespace qf::vault::test {
namespace {

// Replaces a vault's passphrase or its derivation parameters, then checks the envelope rows, the
// raw database files and later unlocks. Each successful replacement adds a live envelope, retires
// the previous one with its sealed key destroyed, and raises key_derivation_version by one.
// Refused calls leave the version, the rows, the failure count and the events as they were. The
// class's helpers read the state afresh on each call, so a result taken before a change does not
// follow it.
constexpr const char* kNew = "a whole new passphrase";

class PassphraseChange : public LifecycleTest {
  protected:
    // The id column and the id inside the parsed envelope are held separately, so a test can check
    // that they agree. An empty retired_at marks the live row.
    struct Row {
        std::string id;
        KeyEnvelope envelope;
        std::optional<std::string> retired_at;
        std::string created_at;
    };
    std::vector<Row> rows(const char* type) {
        auto db = peek();
        // Timestamps have whole seconds, so rows made without a clock advance tie on created_at.
        // The second key is 0 for a retired row and 1 for a live one, which puts the live row last
        // within a tie.
        auto st = database::Statement::prepare(
            db,
            "SELECT id, envelope_json, retired_at, created_at FROM key_envelopes WHERE envelope_type = ?1 "
            "ORDER BY created_at, retired_at IS NULL");
        st->bind_text(1, type);
        std::vector<Row> out;
        while (st->step().value_or(false)) {
            auto envelope = KeyEnvelope::from_bytes(st->blob(1));
            EXPECT_TRUE(envelope);
            out.push_back({st->text(0), std::move(*envelope), st->opt_text(2), st->text(3)});
        }
        return out;
    }
    // The passphrase opens none of the vault's passphrase envelope rows, live or retired.
    bool opens_any(const std::string& vault_id, const std::string& passphrase) {
        for (const Row& r : rows("passphrase"))
            if (r.envelope.open_with_passphrase(vault_id, as_bytes(passphrase))) return true;
        return false;
    }
    std::string files_on_disk() {
        std::string all;
        // In write-ahead mode a recent page may exist only in the log, so both files are searched.
        // A file that cannot be opened adds nothing to the result.
        for (const char* name : {"vault.db", "vault.db-wal"}) {
            std::ifstream in(vault_dir() / name, std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }
};

TEST_F(PassphraseChange, RetiresTheOldPassphraseForGood) {
    const Key32 kek = Key32::random();
    {
        UnlockedVault v = create();
        ASSERT_TRUE(enable_os_unlock(v, kek));
        const std::string old_sealed = b64::serialize(rows("passphrase").at(0).envelope.sealed.ct);
        // Shows that the sealed key can be found on disk in this encoding; otherwise its absence
        // after the change would prove nothing.
        ASSERT_NE(files_on_disk().find(old_sealed), std::string::npos);

        // Gives the new row a later created_at than the old one, so the order of rows() is fixed:
        // old first, new second.
        clock_.advance(100);
        ASSERT_TRUE(change_passphrase(v, kPassphrase, kNew, floor_params()));
        // A successful change also renews the re-authentication window, counted from the time of
        // the change.
        EXPECT_EQ(v.reauth_until, kStart + 100 + 300);

        const auto after = rows("passphrase");
        ASSERT_EQ(after.size(), 2u);
        // The retired row is kept, with the change's time, which is also the new row's creation time.
        EXPECT_EQ(after[0].retired_at, "2027-01-15T08:01:40Z");
        EXPECT_EQ(after[1].retired_at, std::nullopt);
        EXPECT_EQ(after[1].created_at, "2027-01-15T08:01:40Z");
        EXPECT_EQ(after[1].id, after[1].envelope.id.to_string());
        // Its parameters stay, its sealed key does not: nothing opens it, and its bytes are gone from disk.
        EXPECT_EQ(after[0].envelope.kdf, floor_params());
        EXPECT_EQ(after[0].envelope.sealed, destroyed_seal());
        EXPECT_FALSE(opens_any(v.vault_id, kPassphrase));
        EXPECT_TRUE(opens_any(v.vault_id, kNew));
        // The vault is still open here, so the old bytes must already be gone from the database
        // and the log without help from closing the connection.
        EXPECT_EQ(files_on_disk().find(old_sealed), std::string::npos);

        EXPECT_EQ(number("SELECT key_derivation_version FROM vault_meta"), 2);
        EXPECT_EQ(text("SELECT updated_at FROM vault_meta"), "2027-01-15T08:01:40Z");
        EXPECT_EQ(events().back(), "passphrase_changed");
    }

    auto with_old = session::unlock(vault_dir(), kPassphrase);
    ASSERT_FALSE(with_old);
    EXPECT_EQ(with_old.error().code(), ErrorCode::InvalidPassphrase);
    // The failed attempt just before is only the first, which sets no wait, so the new passphrase
    // is tried at once.
    EXPECT_TRUE(session::unlock(vault_dir(), kNew));
    // OS unlock was not touched.
    EXPECT_TRUE(session::unlock_with_kek(vault_dir(), kek));
}

TEST_F(PassphraseChange, RefusalsWriteNothing) {
    UnlockedVault v = create();
    const auto events_before = events();

    auto too_short = change_passphrase(v, kPassphrase, "ééééééé", floor_params());
    ASSERT_FALSE(too_short);
    EXPECT_EQ(too_short.error().detail(), "passphrase must be at least 8 characters");

    auto wrong = change_passphrase(v, "wrong passphrase", kNew, floor_params());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code(), ErrorCode::InvalidPassphrase);
    // On an open vault a wrong passphrase brings no wait, and the count checked below stays at 0.
    EXPECT_EQ(wrong.error().seconds(), 0u);
    EXPECT_EQ(wrong.error().action(), "Check the passphrase and try again.");
    auto wrong_upgrade = upgrade_kdf(v, "wrong passphrase");
    ASSERT_FALSE(wrong_upgrade);
    EXPECT_EQ(wrong_upgrade.error().code(), ErrorCode::InvalidPassphrase);

    // The current passphrase is right here, so the refusal comes from the new parameters alone,
    // and the old envelope must survive it.
    auto weak = change_passphrase(v, kPassphrase, kNew, KdfParams{"argon2id", 1, 4096, 1, 1});
    ASSERT_FALSE(weak);
    EXPECT_EQ(weak.error().code(), ErrorCode::InvalidInput);

    EXPECT_EQ(number("SELECT failed_unlock_attempts FROM vault_meta"), 0);
    EXPECT_EQ(number("SELECT key_derivation_version FROM vault_meta"), 1);
    EXPECT_EQ(rows("passphrase").size(), 1u);
    EXPECT_EQ(events(), events_before);
}

// The one test of the suite that derives keys at the default cost.
TEST_F(PassphraseChange, KdfUpgradeReachesTheDefaults) {
    UnlockedVault v = create();
    ASSERT_TRUE(change_passphrase(v, kPassphrase, kNew, floor_params()));
    // Changing the passphrase takes the parameters it is given; at the floor the vault still falls
    // short of the defaults.
    EXPECT_FALSE(read_locked_meta(vault_dir()).value().kdf_current);

    // The passphrase stays the same; the upgrade takes no parameters and ends at the default ones.
    ASSERT_TRUE(upgrade_kdf(v, kNew));
    EXPECT_TRUE(read_locked_meta(vault_dir()).value().kdf_current);
    // Creation gives 1, the passphrase change 2 and the upgrade 3.
    EXPECT_EQ(number("SELECT key_derivation_version FROM vault_meta"), 3);
    const auto all = rows("passphrase");
    ASSERT_EQ(all.size(), 3u);
    // All three rows were created in the same second, so the live one is last only through the
    // second sort key of rows().
    EXPECT_EQ(all[2].envelope.kdf, kdf::default_params());
    // The two retired rows tie on both sort keys and may come in either order, so the same checks
    // apply to both.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(all[i].retired_at.has_value());
        EXPECT_EQ(all[i].envelope.sealed, destroyed_seal());
    }
    const auto e = events();
    EXPECT_EQ(std::vector<std::string>(e.end() - 2, e.end()),
              (std::vector<std::string>{"passphrase_changed", "kdf_upgraded"}));
}

}  // namespace
}  // namespace qf::vault::test
