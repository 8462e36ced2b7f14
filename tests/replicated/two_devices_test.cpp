// Two devices, each a test host with its own data directory and session bus, whose sync folders are
// two different directories that two Syncthing instances keep in step: they pair through the
// replicated folder and then synchronise through it. Every wait for replication polls with a bound.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/base/fs_fixtures.hpp"
#include "tests/replicated/syncthing.hpp"
#include "tests/test_host/host_process.hpp"

namespace qf::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using replicated::wait_until;

constexpr auto kReplication = std::chrono::seconds(300);  // a ceiling: a busy machine replicates slowly

class Device {
public:
    Device(const fs::path& dir, fs::path sync_root)
        : sync_root_(std::move(sync_root)),
          bus_(dir / "bus"),
          host_(dir / "data", ui_dir(dir), {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}}),
          client_(test_host::client(host_.port())) {}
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

// id -> title and fields, as the device shows them.
std::map<std::string, std::string> contents(Device& d) {
    std::map<std::string, std::string> out;
    const json list = d.run("records_list", {{"filter", {{"query", ""}, {"favouritesOnly", false}, {"scope", "all"}}}});
    for (const json& s : list) {
        const json record = d.run("record_get", {{"recordId", s["id"]}});
        std::string text = record["summary"]["title"];
        for (const json& f : record["fields"]) text += "|" + f["label"].get<std::string>() + "=" + f["value"].dump();
        out[s["id"]] = text;
    }
    return out;
}

std::string title(Device& d, const std::string& id) {
    return d.run("record_get", {{"recordId", id}})["summary"]["title"].get<std::string>();
}

// Runs both devices in turn, while the folders replicate, until they hold the same records with
// nothing left to push; false when that does not happen within the bound.
bool converge(Device& a, Device& b) {
    return wait_until(
        [&] {
            const json sa = a.run("sync_now");
            const json sb = b.run("sync_now");
            return sa.value("pendingPush", -1) == 0 && sb.value("pendingPush", -1) == 0 && contents(a) == contents(b);
        },
        kReplication);
}

// Whether an error answer carries this detail.
bool says(const json& answer, const std::string& detail) {
    return answer.contains("err") && answer["err"].dump().find(detail) != std::string::npos;
}

TEST(TwoDevices, PairAndSynchroniseThroughReplicatedFolders) {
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
    json begun;
    ASSERT_TRUE(wait_until(
        [&] {
            const json answer = b.call("join_begin", {{"transferDir", b.folder()}, {"token", token}});
            if (answer.contains("ok")) begun = answer["ok"];
            return answer.contains("ok") || !says(answer, "invite not found");
        },
        kReplication));
    ASSERT_EQ(begun, "") << begun.dump();

    json requests;
    ASSERT_TRUE(wait_until(
        [&] {
            requests = a.run("pair_requests", {{"transferDir", a.folder()}});
            return requests.is_array() && requests.size() == 1;
        },
        kReplication));
    // The words show on the joining device once the inviting device's reveal has reached it.
    json words;
    ASSERT_TRUE(wait_until(
        [&] {
            words = b.run("join_words", {{"transferDir", b.folder()}});
            return words.is_string() && words != "";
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

    // Each device synchronises through its own replica of the folder.
    EXPECT_EQ(a.run("sync_configure_local", {{"target", a.folder()}})["enabled"], true);
    EXPECT_EQ(b.run("sync_configure_local", {{"target", b.folder()}})["enabled"], true);
    const std::string mail = a.run("record_create", {{"draft", note("Mail", "a")}})["summary"]["id"];
    const std::string notes = b.run("record_create", {{"draft", note("Notes", "b")}})["summary"]["id"];
    ASSERT_TRUE(converge(a, b));
    EXPECT_EQ(contents(a).size(), 3u);

    // Edits on both sides.
    a.run("record_update", {{"recordId", mail}, {"draft", note("Mail (a)", "a")}});
    b.run("record_update", {{"recordId", notes}, {"draft", note("Notes (b)", "b")}});
    ASSERT_TRUE(converge(a, b));
    EXPECT_EQ(title(b, mail), "Mail (a)");
    EXPECT_EQ(title(a, notes), "Notes (b)");

    // Both edit one record and push while the folders are out of reach of each other, so that
    // neither folder has the other's object: once they are back in step the replicating tool keeps
    // one and copies the other aside, and whichever device lost its push meets the conflict.
    // Resolved there, both devices end with the same record.
    ASSERT_TRUE(syncthing.pause());
    a.run("record_update", {{"recordId", mail}, {"draft", note("Mail from a", "a")}});
    b.run("record_update", {{"recordId", mail}, {"draft", note("Mail from b", "b")}});
    EXPECT_EQ(a.run("sync_now").value("pendingPush", -1), 0);
    EXPECT_EQ(b.run("sync_now").value("pendingPush", -1), 0);
    ASSERT_TRUE(syncthing.resume());
    Device* holder = nullptr;
    ASSERT_TRUE(wait_until(
        [&] {
            for (Device* d : {&a, &b}) {
                if (d->run("sync_now").value("unresolvedConflicts", 0) > 0) holder = d;
            }
            return holder != nullptr;
        },
        kReplication))
        << "no device met the conflict";
    const json conflicts = holder->run("conflicts_list");
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0]["objectId"], mail);
    const std::string kept = conflicts[0]["localTitle"];
    holder->run("conflict_resolve", {{"conflictId", conflicts[0]["id"]}, {"resolution", "keep_local"}});
    ASSERT_TRUE(converge(a, b));
    EXPECT_EQ(title(a, mail), kept);
    EXPECT_EQ(title(b, mail), kept);

    // A deletion travels too.
    b.run("reauth", {{"passphrase", "joining passphrase"}});
    b.run("record_purge", {{"recordId", notes}});
    ASSERT_TRUE(converge(a, b));
    EXPECT_EQ(contents(a).count(notes), 0u);

    EXPECT_TRUE(a.run("conflicts_list").empty());
    EXPECT_TRUE(b.run("conflicts_list").empty());
    EXPECT_EQ(a.run("audit_verify")["ok"], true);
    EXPECT_EQ(b.run("audit_verify")["ok"], true);
}

}  // namespace
}  // namespace qf::testing
