// The Secret Service store: a real round trip through a keyring, the OS-unlock commands over it,
// and the answers where no Secret Service is reachable.
#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "src/platform/credential_store.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qf::commands::test {
namespace {

// The random UUID gives each test its own entry, so a keyring that still holds items from an
// earlier run doesn't affect the result.
CredentialItem fresh_item() {
    return {"org.quillfern.vault.test", uuid::new_v4_string()};
}

// Needs a reachable, unlocked Secret Service. Two items are kept side by side throughout, so that
// replacing or removing one can be seen to leave the other alone.
TEST(SecretService, StoresReplacesReadsAndDeletes) {
    auto store = platform::make_secret_service_store();
    const CredentialItem item = fresh_item();
    // Shares the service name and differs in the second member alone, so a lookup that matched on
    // service would return the wrong secret.
    const CredentialItem other{item.service, uuid::new_v4_string()};

    // For a missing item get gives no value, while holds succeeds with the answer false. Comparing
    // holds with false therefore also rules out a failed call, which EXPECT_FALSE on the result
    // itself would not.
    EXPECT_FALSE(store->get(item));
    EXPECT_EQ(store->holds(item), false);
    ASSERT_TRUE(store->set(item, "first secret")) << store->set(item, "first secret").error();
    EXPECT_EQ(store->holds(item), true);
    ASSERT_TRUE(store->set(other, "other secret"));
    ASSERT_TRUE(store->set(item, "second secret"));  // replaces, never adds a second item
    auto read = store->get(item);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->view(), "second secret");
    EXPECT_EQ(store->get(other)->view(), "other secret");

    ASSERT_TRUE(store->remove(item));
    EXPECT_FALSE(store->get(item));
    EXPECT_EQ(store->holds(item), false);
    EXPECT_EQ(store->holds(other), true);
    EXPECT_TRUE(store->remove(item));  // already gone
    EXPECT_EQ(store->get(other)->view(), "other secret");
    // Leaves the keyring without either of the items made here.
    ASSERT_TRUE(store->remove(other));
}

// The store is installed in the constructor, before a test body runs, so the commands called there
// go through the Secret Service.
class SecretServiceCommands : public CommandTest {
  protected:
    SecretServiceCommands() { install_credential_store(platform::make_secret_service_store()); }
};

// Follows the stored secret through its life: enabling writes it, locking leaves it, trying uses
// it to unlock, and disabling deletes it. The second lock is needed so that the last attempt
// starts from a locked vault.
TEST_F(SecretServiceCommands, EnableTryDisable) {
    open_cheap_vault();
    // The commands file their item under credential_service and the vault's id, so the test needs
    // that id to look into the keyring directly.
    const std::string vault_id = ok("vault_status")["vaultId"];
    auto real = credential_store();
    const CredentialItem item{std::string(credential_service), vault_id};

    ASSERT_TRUE(ok("os_unlock_enable", {{"passphrase", kPassphrase}}).is_null());
    auto kept = real->get(item);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 44u);
    ASSERT_TRUE(ok("vault_lock").is_object());
    EXPECT_TRUE(ok("vault_status")["osUnlockEnabled"]);
    EXPECT_EQ(ok("os_unlock_try")["state"], "unlocked");

    ASSERT_TRUE(ok("os_unlock_disable").is_null());
    EXPECT_FALSE(real->get(item));
    ASSERT_TRUE(ok("vault_lock").is_object());
    EXPECT_EQ(call("os_unlock_try").technical(), "OS unlock is not enabled");
}

// Needs a session where no Secret Service answers, the opposite of the round trip above. There
// holds reports false for a missing item; here it must fail with a description, which keeps "not
// stored" apart from "could not ask".
TEST(NoSecretService, EveryOperationFailsWithADescription) {
    auto store = platform::make_secret_service_store();
    const CredentialItem item = fresh_item();
    auto set = store->set(item, "secret");
    ASSERT_FALSE(set);
    EXPECT_FALSE(set.error().empty());
    EXPECT_FALSE(store->get(item));
    EXPECT_FALSE(store->remove(item));
    auto held = store->holds(item);
    ASSERT_FALSE(held);
    EXPECT_FALSE(held.error().empty());
}

// Adds nothing to its base but a suite name of its own, by which a test filter can pick these
// tests for a session without a keyring.
class NoSecretServiceCommands : public SecretServiceCommands {};

TEST_F(NoSecretServiceCommands, OsUnlockCommandsAnswerNotConfigured) {
    open_cheap_vault();
    const Answer enable = call("os_unlock_enable", {{"passphrase", kPassphrase}});
    EXPECT_EQ(enable.code(), "NOT_CONFIGURED");
    // Finding the prefix at position 0 makes this a starts-with check; the next line then requires
    // some description after it, whose wording is left open.
    EXPECT_EQ(enable.technical().rfind("credential store: ", 0), 0u) << enable.technical();
    EXPECT_GT(enable.technical().size(), std::string("credential store: ").size());
    // A failed enable must not leave the vault marked as enabled.
    EXPECT_FALSE(ok("vault_status")["osUnlockEnabled"]);
    // Turning it off still works: it only retires the vault's envelope.
    EXPECT_TRUE(ok("os_unlock_disable").is_null());
    ASSERT_TRUE(ok("vault_lock").is_object());
    // With nothing enabled the attempt gets the same technical text as after a disable, not the
    // credential store's own error.
    const Answer attempt = call("os_unlock_try");
    EXPECT_EQ(attempt.code(), "NOT_CONFIGURED");
    EXPECT_EQ(attempt.technical(), "OS unlock is not enabled");
}

}  // namespace
}  // namespace qf::commands::test
