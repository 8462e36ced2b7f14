// Two devices, each a test host with its own data directory and session bus, whose sync folders are
// two different directories that two Syncthing instances keep in step: they pair through the
// replicated folder and then synchronise through it. Every wait for replication polls with a bound.
#include <gtest/gtest.h>

#include <string>

#include "tests/database/fs_fixtures.hpp"
#include "tests/replicated/syncthing.hpp"
#include "tests/test_host/host_process.hpp"

namespace qf::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using replicated::wait_until;

constexpr auto kReplication = std::chrono::seconds(120);

class Device {
public:
    Device(const fs::path& dir, fs::path sync_root)
        : sync_root_(std::move(sync_root)),
          bus_(dir / "bus"),
          host_(dir / "data", ui_dir(dir), {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}}),
          client_("127.0.0.1", host_.port()) {
        client_.set_read_timeout(300);
    }
    bool started() const { return host_.port() > 0; }
    const std::string& folder() const { return sync_root_.native(); }

    // The answer of a command, whole: {"ok": ...} or {"err": ...}.
    json call(const std::string& cmd, const json& args = json::object()) {
        return test_host::invoke(client_, json{{"cmd", cmd}, {"args", args}}.dump());
    }
    // The result of a command that must succeed.
    json run(const std::string& cmd, const json& args = json::object()) {
        const json answer = call(cmd, args);
        EXPECT_TRUE(answer.contains("ok")) << cmd << " " << answer.dump();
        return answer.value("ok", json());
    }

private:
    static fs::path ui_dir(const fs::path& dir) {
        fs::create_directories(dir / "ui");
        std::ofstream(dir / "ui" / "index.html") << "<!doctype html><title>t</title>";
        return dir / "ui";
    }
    fs::path sync_root_;
    test_host::PrivateBus bus_;
    test_host::Host host_;
    httplib::Client client_;
};

json note(const std::string& title, const std::string& text) {
    return {{"recordType", "secure_note"},
            {"title", title},
            {"folderId", nullptr},
            {"favourite", false},
            {"fields", json::array({{{"fieldType", "text"}, {"label", "Note"}, {"value", text},
                                     {"isSensitive", false}, {"sortOrder", 0}}})},
            {"tagIds", json::array()}};
}

// Whether an error answer carries this detail.
bool says(const json& answer, const std::string& detail) {
    return answer.contains("err") && answer["err"].dump().find(detail) != std::string::npos;
}

TEST(TwoDevices, PairThroughAReplicatedFolder) {
    TempDir tmp;
    const fs::path a_root = tmp.path() / "a" / "sync";
    const fs::path b_root = tmp.path() / "b" / "sync";
    replicated::Pair syncthing(tmp.path(), a_root, b_root);
    ASSERT_TRUE(syncthing.ok) << "the two Syncthing instances did not connect";
    Device a(tmp.path() / "a", a_root);
    Device b(tmp.path() / "b", b_root);
    ASSERT_TRUE(a.started() && b.started());

    const json created =
        a.run("vault_create", {{"request", {{"displayName", "Home"}, {"passphrase", "inviting passphrase"}}}});
    a.run("record_create", {{"draft", note("Bank", "account 1")}});

    const std::string token = a.run("pair_invite", {{"transferDir", a.folder()}}).value("token", "");
    ASSERT_EQ(token.size(), 32u);
    // The invite reaches the other folder in its own time; until then it is not found there.
    json words;
    ASSERT_TRUE(wait_until(
        [&] {
            const json answer = b.call("join_begin", {{"transferDir", b.folder()}, {"token", token}});
            if (answer.contains("ok")) words = answer["ok"];
            return answer.contains("ok") || !says(answer, "invite not found");
        },
        kReplication));
    ASSERT_TRUE(words.is_string()) << words.dump();

    json requests;
    ASSERT_TRUE(wait_until(
        [&] {
            requests = a.run("pair_requests", {{"transferDir", a.folder()}});
            return requests.is_array() && requests.size() == 1;
        },
        kReplication));
    EXPECT_EQ(requests[0]["sasWords"], words);
    a.run("pair_approve", {{"transferDir", a.folder()},
                           {"token", token},
                           {"deviceName", "Laptop"},
                           {"requestHash", requests[0]["requestHash"]}});

    // Until the grant has arrived the joining device is told so and keeps its pending pairing.
    json joined;
    ASSERT_TRUE(wait_until(
        [&] {
            const json answer = b.call("join_complete", {{"transferDir", b.folder()}, {"newPassphrase", "joining passphrase"}});
            if (answer.contains("ok")) joined = answer["ok"];
            return answer.contains("ok") || !says(answer, "grant not yet issued");
        },
        kReplication));
    ASSERT_EQ(joined.value("state", ""), "unlocked") << joined.dump();
    EXPECT_EQ(joined["vaultId"], created["vaultId"]);
    EXPECT_EQ(a.run("devices_list").size(), 2u);
    EXPECT_EQ(b.run("devices_list").size(), 2u);
}

}  // namespace
}  // namespace qf::testing
