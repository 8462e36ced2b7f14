// Pairing through the dispatcher: the fixture's state holds the inviting vault, a second
// application state with a data directory of its own is the joining device, and the two share
// only a transfer folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "src/vault/vault.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qf::commands::test {
namespace {

using nlohmann::json;

class PairingCommands : public CommandTest {
protected:
    Answer joiner_call(std::string_view name, const json& args = json::object()) {
        return invoke_on(joiner_dispatcher, name, args.dump());
    }
    std::string transfer() const { return (data.path() / "transfer").string(); }

    testing::TempDir joiner_data;
    AppState joiner{joiner_data.path()};
    Dispatcher joiner_dispatcher{joiner};
};

TEST_F(PairingCommands, InviteJoinApproveAndCompleteThroughTheDispatcher) {
    open_cheap_vault();
    const std::string vault_id = ok("vault_status").at("vaultId");
    const json invite = ok("pair_invite", {{"transferDir", transfer()}});
    const std::string token = invite.at("token");
    EXPECT_EQ(invite.at("sasWords"), "");

    Answer none = joiner_call("join_complete", {{"transferDir", transfer()}, {"newPassphrase", "joiner passphrase"}});
    EXPECT_EQ(none.code(), "INVALID_INPUT");
    EXPECT_EQ(none.technical(), "no pairing in progress");
    for (const std::string& bad : {std::string(32, 'A'), token.substr(1), token + "0", "../" + token.substr(3)}) {
        EXPECT_EQ(joiner_call("join_begin", {{"transferDir", transfer()}, {"token", bad}}).code(), "INVALID_INPUT");
        EXPECT_EQ(call("pair_approve", {{"transferDir", transfer()}, {"token", bad}, {"deviceName", "Laptop"},
                                        {"requestHash", std::string(64, '0')}})
                      .code(),
                  "INVALID_INPUT");
    }

    EXPECT_EQ(joiner_call("join_words", {{"transferDir", transfer()}}).technical(), "no pairing in progress");
    const Answer begun = joiner_call("join_begin", {{"transferDir", transfer()}, {"token", token}});
    ASSERT_TRUE(begun.ok()) << begun.reply.json;
    EXPECT_EQ(begun.value(), "");  // the words wait for the other device
    // A begin that fails leaves the pending pairing as it was.
    EXPECT_EQ(joiner_call("join_begin", {{"transferDir", transfer()}, {"token", std::string(32, 'c')}}).technical(),
              "invite not found");
    const auto shown_words = [&] {
        const Answer answer = joiner_call("join_words", {{"transferDir", transfer()}});
        EXPECT_TRUE(answer.ok()) << answer.reply.json;
        return answer.ok() ? answer.value().get<std::string>() : std::string("<refused>");
    };
    // Until the other device has seen the request there are no words, and nothing can be joined;
    // then, until the approval, there is no grant. Either way the pending pairing stays.
    const auto early_completion = [&] {
        return joiner_call("join_complete", {{"transferDir", transfer()}, {"newPassphrase", "joiner passphrase"}});
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(shown_words(), "");
        const Answer early = early_completion();
        EXPECT_EQ(early.code(), "NOT_CONFIGURED");
        EXPECT_EQ(early.technical(), "the other device has not seen the request yet");
    }

    const json requests = ok("pair_requests", {{"transferDir", transfer()}});
    ASSERT_EQ(requests.size(), 1u);
    const std::string words = shown_words();
    EXPECT_EQ(requests[0].at("sasWords"), words);
    EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 3);
    // Once shown, the words stay what they were, whatever becomes of the reveal.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(transfer()) / "pairing"))
        if (entry.path().filename().string().starts_with("reveal-")) std::ofstream(entry.path()) << "junk";
    EXPECT_EQ(shown_words(), words);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Answer early = early_completion();
        EXPECT_EQ(early.code(), "NOT_CONFIGURED");
        EXPECT_EQ(early.technical(), "grant not yet issued");
    }

    // A grant planted by someone else is skipped: the pending pairing waits for the real one.
    const auto grants = std::filesystem::path(transfer()) / "pairing";
    for (const auto& entry : std::filesystem::directory_iterator(grants))
        if (entry.path().filename().string().starts_with("invite-")) {
            std::string name = entry.path().filename().string();
            name.replace(0, 6, "grant");
            std::ofstream(grants / name) << "{\"v\":1}";
        }
    const Answer planted =
        joiner_call("join_complete", {{"transferDir", transfer()}, {"newPassphrase", "joiner passphrase"}});
    EXPECT_EQ(planted.technical(), "grant not yet issued");
    EXPECT_TRUE(ok("pair_approve", {{"transferDir", transfer()}, {"token", token}, {"deviceName", "Laptop"},
                                    {"requestHash", requests[0].at("requestHash")}})
                    .is_null());

    const Answer too_short = joiner_call("join_complete", {{"transferDir", transfer()}, {"newPassphrase", "short"}});
    EXPECT_EQ(too_short.technical(), "passphrase must be at least 8 characters");
    const Answer joined =
        joiner_call("join_complete", {{"transferDir", transfer()}, {"newPassphrase", "joiner passphrase"}});
    ASSERT_TRUE(joined.ok()) << joined.reply.json;
    EXPECT_EQ(joined.value().at("state"), "unlocked");
    EXPECT_EQ(joined.value().at("vaultId"), vault_id);
    EXPECT_EQ(joiner_call("join_complete", {{"transferDir", transfer()}, {"newPassphrase", "joiner passphrase"}})
                  .technical(),
              "no pairing in progress");

    const auto dir = joiner.selected_vault_dir.with([](std::optional<std::filesystem::path>& d) { return *d; });
    EXPECT_EQ(dir.parent_path(), joiner_data.path() / "vaults");
    EXPECT_TRUE(std::regex_match(dir.filename().string(), std::regex("joined-[0-9a-f]{8}")));
    auto known = vault::registry::list(joiner_data.path());
    ASSERT_TRUE(known);
    ASSERT_EQ(known->size(), 1u);
    EXPECT_EQ((*known)[0].vaultId, vault_id);

    const Answer devices = joiner_call("devices_list");
    ASSERT_TRUE(devices.ok());
    ASSERT_EQ(devices.value().size(), 2u);
    for (const json& d : devices.value())
        if (d.at("isSelf")) {
            EXPECT_EQ(d.at("displayName"), "Laptop");
        }
    EXPECT_EQ(ok("devices_list").size(), 2u);

    // The joined vault opens again with the passphrase the joining device chose.
    EXPECT_TRUE(joiner_call("vault_lock").ok());
    const Answer unlocked = joiner_call("vault_unlock", {{"request", {{"passphrase", "joiner passphrase"}}}});
    ASSERT_TRUE(unlocked.ok()) << unlocked.reply.json;
    EXPECT_EQ(unlocked.value().at("state"), "unlocked");
}

}  // namespace
}  // namespace qf::commands::test
