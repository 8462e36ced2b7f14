// The synchronisation and conflict commands through the dispatcher: the status after each change,
// a run over a folder, their errors, and the activity time stamped when a long command ends.
#include <gtest/gtest.h>

#include "src/commands/frame.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qf::commands::test {
namespace {

using nlohmann::json;

class SyncCommands : public CommandTest {};

TEST_F(SyncCommands, ConfigureRunDisableAndTheirStatus) {
    for (const char* name : {"sync_status", "sync_now", "sync_disable", "conflicts_list"})
        EXPECT_EQ(call(name).code(), "VAULT_LOCKED") << name;
    EXPECT_EQ(call("sync_configure_local", {{"target", "/tmp/x"}}).code(), "VAULT_LOCKED");
    EXPECT_EQ(call("conflict_resolve", {{"conflictId", "c"}, {"resolution", "keep_local"}}).code(), "VAULT_LOCKED");
    EXPECT_EQ(call("conflict_reveal", {{"conflictId", "c"}, {"side", "local"}, {"fieldId", "f"}}).code(), "VAULT_LOCKED");
    EXPECT_EQ(call("sync_configure_local").reply.kind, Reply::Kind::Text) << "a missing key is the plain-text error";

    open_cheap_vault();
    ok("record_create", {{"draft", {{"recordType", "login"}, {"title", "Bank"}, {"favourite", false},
                                    {"fields", json::array()}, {"tagIds", json::array()}}}});
    json s = ok("sync_status");
    EXPECT_EQ(s, (json{{"enabled", false}, {"adapter", nullptr}, {"target", nullptr}, {"lastSyncedAt", nullptr},
                       {"pendingPush", 1}, {"unresolvedConflicts", 0}, {"lastError", nullptr}, {"lastRunRejected", 0}}));
    const Answer unconfigured = call("sync_now");
    EXPECT_EQ(unconfigured.code(), "NOT_CONFIGURED");
    EXPECT_EQ(unconfigured.technical(), "sync is not enabled");
    EXPECT_EQ(ok("sync_disable").at("enabled"), false);

    const std::string folder = (data.path() / "shared" / "vaults").string();
    s = ok("sync_configure_local", {{"target", folder}});
    EXPECT_EQ(s.at("enabled"), true);
    EXPECT_EQ(s.at("adapter"), "local_folder");
    EXPECT_EQ(s.at("target"), folder);
    s = ok("sync_now");
    EXPECT_EQ(s.at("pendingPush"), 0);
    EXPECT_TRUE(s.at("lastSyncedAt").is_string());
    EXPECT_TRUE(s.at("lastError").is_null());
    EXPECT_EQ(ok("conflicts_list"), json::array());

    const Answer unknown = call("conflict_resolve", {{"conflictId", "nope"}, {"resolution", "merge"}});
    EXPECT_EQ(unknown.code(), "RECORD_NOT_FOUND");
    EXPECT_EQ(call("conflict_reveal", {{"conflictId", "nope"}, {"side", "local"}, {"fieldId", "f"}}).code(),
              "RECORD_NOT_FOUND");
    s = ok("sync_disable");
    EXPECT_EQ(s.at("enabled"), false);
    EXPECT_TRUE(s.at("target").is_null());
}

// A command that outlasts the idle timeout must not hand the auto-lock an idle time measured from
// its start.
TEST_F(SyncCommands, ALongCommandStampsTheActivityWhenItEnds) {
    open_cheap_vault();
    auto r = with_open_vault(state, [&](vault::UnlockedVault&) -> VaultResult<int> {
        state.set_last_activity(AppState::now() - 3600);  // as if stamped an hour ago, at its start
        return 1;
    });
    ASSERT_TRUE(r);
    EXPECT_GE(state.last_activity(), AppState::now() - 1);
}

}  // namespace
}  // namespace qf::commands::test
