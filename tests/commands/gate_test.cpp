// The re-authentication gate of the frame, over a real open vault in the vault slot.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/vault/vault.hpp"
#include "tests/records/test_vault.hpp"

namespace qf::commands {
namespace {

constexpr std::int64_t kUntil = 1'900'000'000;

std::string answer_of(Dispatcher& d, const char* command, const char* args) {
    std::promise<Reply> done;
    d.dispatch(command, args, [&](Reply r) { done.set_value(std::move(r)); });
    const Reply r = done.get_future().get();
    if (r.kind != Reply::Kind::Error) return r.json;
    const auto e = nlohmann::json::parse(r.json);
    // A gate that passed leads on to the body, which finds no such record.
    if (e.at("code") == "RECORD_NOT_FOUND") return "passed";
    return e.at("code").get<std::string>();
}

TEST(Gate, ReauthWindowAndTheExportSetting) {
    testing::TestVault tv;
    clock::ManualClock fake({kUntil, 0});
    clock::ScopedClock use(fake);
    AppState state(tv.dir());
    state.vault.replace(own(std::move(tv.v())));
    state.vault.with([](Owned<vault::UnlockedVault>& v) { v->reauth_until = kUntil; });
    Dispatcher d(state);

    const char* purge = R"({"recordId":"r"})";
    // A key that decodes, so that a body reached finds no such record.
    const char* share =
        R"({"recordId":"r","recipientPublicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","destPath":"/x"})";
    const char* release = R"({"grantId":"g","destPath":"/x"})";
    const char* attachment = R"({"attachmentId":"a","destPath":"/x"})";

    // At the end of the window every gate passes; one second later each one refuses.
    EXPECT_EQ(answer_of(d, "record_purge", purge), "passed");
    EXPECT_EQ(answer_of(d, "share_export_package", share), "passed");
    EXPECT_EQ(answer_of(d, "emergency_export", release), "passed");
    fake.set({kUntil + 1, 0});
    EXPECT_EQ(answer_of(d, "record_purge", purge), "REAUTH_REQUIRED");
    EXPECT_EQ(answer_of(d, "attachment_export", attachment), "REAUTH_REQUIRED");
    EXPECT_EQ(answer_of(d, "share_export_package", share), "REAUTH_REQUIRED");
    EXPECT_EQ(answer_of(d, "emergency_export", release), "REAUTH_REQUIRED");
    // Commands without a gate run with the window closed.
    EXPECT_EQ(answer_of(d, "record_get", purge), "passed");

    // With reauthForExport off, only the two packages still ask.
    VaultSettings settings;
    settings.reauthForExport = false;
    state.vault.with([&](Owned<vault::UnlockedVault>& v) {
        ASSERT_TRUE(vault::save_settings(v->conn, v->vault_id, settings));
    });
    EXPECT_EQ(answer_of(d, "record_purge", purge), "passed");
    EXPECT_EQ(answer_of(d, "attachment_export", attachment), "passed");
    EXPECT_EQ(answer_of(d, "share_export_package", share), "REAUTH_REQUIRED");
    EXPECT_EQ(answer_of(d, "emergency_export", release), "REAUTH_REQUIRED");
    state.vault.take();
}

}  // namespace
}  // namespace qf::commands
