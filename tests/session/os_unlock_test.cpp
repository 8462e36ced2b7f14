// OS unlock, the vault's side: one live envelope under the key given last.
#include "src/vault/vault.hpp"

#include <gtest/gtest.h>

#include "crypto/envelope.hpp"
#include "src/session/unlock.hpp"
#include "tests/session/lifecycle_fixture.hpp"

namespace qf::vault::test {
namespace {

using OsUnlock = LifecycleTest;

TEST_F(OsUnlock, EnableTwiceDisableAndTheKeysThatStillOpen) {
    const Key32 first = Key32::random(), second = Key32::random();
    std::string vault_id;
    {
        UnlockedVault v = create();
        vault_id = v.vault_id;
        ASSERT_TRUE(enable_os_unlock(v, first));
        ASSERT_TRUE(enable_os_unlock(v, second));
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM key_envelopes WHERE envelope_type = 'os_credential' AND "
                     "retired_at IS NULL"),
              1);
    EXPECT_EQ(
        number(
            "SELECT COUNT(*) FROM key_envelopes WHERE envelope_type = 'passphrase' AND retired_at IS NULL"),
        1);

    // The replaced key opens nothing: the live envelope refuses it (a counted failure), and the
    // retired row no longer holds a sealed key at all.
    auto stale = session::unlock_with_kek(vault_dir(), first);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code(), ErrorCode::KeyEnvelopeInvalid);
    EXPECT_EQ(number("SELECT failed_unlock_attempts FROM vault_meta"), 1);
    for (const std::string& json :
         column("SELECT envelope_json FROM key_envelopes WHERE envelope_type = 'os_credential'")) {
        auto envelope = KeyEnvelope::from_bytes(as_bytes(json));
        ASSERT_TRUE(envelope);
        EXPECT_FALSE(envelope->open_with_kek(vault_id, first));
        EXPECT_EQ(envelope->kdf, std::nullopt);
        EXPECT_TRUE(envelope->salt.empty());
    }

    auto opened = session::unlock_with_kek(vault_dir(), second);
    ASSERT_TRUE(opened);
    EXPECT_EQ(number("SELECT failed_unlock_attempts FROM vault_meta"), 0);
    EXPECT_EQ(events().back(), "unlock_success");

    ASSERT_TRUE(disable_os_unlock(*opened));
    EXPECT_FALSE(read_locked_meta(vault_dir()).value().os_unlock_enabled);
    EXPECT_EQ(number("SELECT COUNT(*) FROM key_envelopes WHERE envelope_type = 'os_credential' AND "
                     "retired_at IS NOT NULL"),
              2);
    auto off = session::unlock_with_kek(vault_dir(), second);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().code(), ErrorCode::NotConfigured);

    // Disabling when already off still succeeds and is recorded.
    ASSERT_TRUE(disable_os_unlock(*opened));
    const auto e = events();
    EXPECT_EQ(std::vector<std::string>(e.end() - 2, e.end()),
              (std::vector<std::string>{"os_unlock_disabled", "os_unlock_disabled"}));
    EXPECT_TRUE(session::unlock(vault_dir(), kPassphrase));
}

}  // namespace
}  // namespace qf::vault::test
