// Pairing through the dispatcher: the fixture's state holds the inviting vault, a second
// application state with a data directory of its own is the joining device, and the two share
// only a transfer folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/clock.hpp"
#include "src/vault/vault.hpp"
#include "tests/commands/command_fixture.hpp"

namespace qf::commands::test {
namespace {

using nlohmann::json;

class PairingCommands : public CommandTest {
protected:
    static Answer call_on(Dispatcher& device, std::string_view name, const json& args) {
        return invoke_on(device, name, args.dump());
    }
    Answer joiner_call(std::string_view name, const json& args = json::object()) {
        return call_on(joiner_dispatcher, name, args);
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

// A wait that cannot end well ends, with why and that a new invite is needed: someone who saw the
// invite code asks to join with it too and the inviting device takes their request first (before
// or after the real joiner's own request), or the invite runs out before it is approved (before or
// after the words were shown). Afterwards nothing of that pairing is pending.
TEST_F(PairingCommands, AJoinWhoseInviteIsTakenOrExpiredStopsWaitingAndSaysSo) {
    clock::ManualClock fake({1'900'000'000, 0});
    clock::ScopedClock use(fake);
    open_cheap_vault();
    testing::TempDir other_data;
    AppState other{other_data.path()};
    Dispatcher other_dispatcher{other};
    const json folder = {{"transferDir", transfer()}};
    const json finish = {{"transferDir", transfer()}, {"newPassphrase", "joiner passphrase"}};
    const auto begin_on = [&](Dispatcher& d, const std::string& token) {
        const Answer begun = call_on(d, "join_begin", {{"transferDir", transfer()}, {"token", token}});
        EXPECT_TRUE(begun.ok()) << begun.reply.json;
    };
    // How many requests of that invite the inviting device lists.
    const auto listed = [&](const std::string& token) {
        const json requests = ok("pair_requests", folder);
        return std::count_if(requests.begin(), requests.end(), [&](const json& r) { return r.at("token") == token; });
    };
    // The joiner's wait ends with `ended`: the words are refused with it, so is the completion, and
    // then no pairing is in progress.
    const auto refusal = [](const Answer& answer) {
        return answer.ok() ? "<answered " + answer.reply.json + ">" : answer.code() + " " + answer.technical();
    };
    const auto wait_ends = [&](const std::string& ended) {
        EXPECT_EQ(refusal(joiner_call("join_words", folder)), "INVALID_INPUT " + ended);
        EXPECT_EQ(refusal(joiner_call("join_complete", finish)), "INVALID_INPUT " + ended);
        EXPECT_EQ(refusal(joiner_call("join_words", folder)), "INVALID_INPUT no pairing in progress");
    };
    const char* taken = "the invite was taken by another request — a new invite is needed";
    const char* expired = "the invite expired before it was approved — a new invite is needed";
    {
        SCOPED_TRACE("the other request comes after the joiner's and is taken");
        const std::string token = ok("pair_invite", folder).at("token");
        begin_on(joiner_dispatcher, token);
        begin_on(other_dispatcher, token);
        EXPECT_EQ(listed(token), 1);
        EXPECT_NE(call_on(other_dispatcher, "join_words", folder).value(), "");
        wait_ends(taken);
    }
    {
        SCOPED_TRACE("the other request is taken before the joiner asks");
        const std::string token = ok("pair_invite", folder).at("token");
        begin_on(other_dispatcher, token);
        EXPECT_EQ(listed(token), 1);
        // The joiner is told at once, writes nothing, and nothing is pending.
        EXPECT_EQ(refusal(joiner_call("join_begin", {{"transferDir", transfer()}, {"token", token}})),
                  std::string("INVALID_INPUT ") + taken);
        EXPECT_EQ(refusal(joiner_call("join_words", folder)), "INVALID_INPUT no pairing in progress");
        EXPECT_EQ(listed(token), 1);
    }
    {
        SCOPED_TRACE("the invite runs out before the other device sees the request");
        const std::string token = ok("pair_invite", folder).at("token");
        begin_on(joiner_dispatcher, token);
        fake.advance(29 * 60);
        EXPECT_EQ(joiner_call("join_words", folder).value(), "");
        fake.advance(60);
        wait_ends(expired);
    }
    {
        SCOPED_TRACE("the invite runs out after the words were shown");
        const std::string token = ok("pair_invite", folder).at("token");
        begin_on(joiner_dispatcher, token);
        EXPECT_EQ(listed(token), 1);
        EXPECT_NE(joiner_call("join_words", folder).value(), "");
        EXPECT_EQ(refusal(joiner_call("join_complete", finish)), "NOT_CONFIGURED grant not yet issued");
        fake.advance(30 * 60);
        EXPECT_EQ(refusal(joiner_call("join_complete", finish)), std::string("INVALID_INPUT ") + expired);
        EXPECT_EQ(refusal(joiner_call("join_complete", finish)), "INVALID_INPUT no pairing in progress");
    }
}

}  // namespace
}  // namespace qf::commands::test
