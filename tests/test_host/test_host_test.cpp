// The test host as other tests use it: a child process on an ephemeral loopback port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/test_host/host_process.hpp"

namespace {

namespace fs = std::filesystem;

using test_host::Host;
using test_host::invoke;
using test_host::PrivateBus;

// One test's folder for its hosts' data and pages ("ui", with a page in it), made empty at the
// start and removed once the test and its hosts are done, whichever way the test ended.
struct HostDir {
    explicit HostDir(const std::string& name)
        : path(fs::temp_directory_path() / ("qf-test-host-" + name + "-" + std::to_string(getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path / "ui");
        std::ofstream(path / "ui" / "index.html") << "<!doctype html><title>t</title>";
    }
    ~HostDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    HostDir(const HostDir&) = delete;
    HostDir& operator=(const HostDir&) = delete;
    const fs::path path;
};

// An IPv4 address of this machine other than loopback, if it has one.
std::optional<std::string> other_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        found = text;
    }
    freeifaddrs(list);
    return found;
}

bool can_connect(const std::string& address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    return ok;
}

TEST(TestHost, AnswersCommandsOnLoopbackOnlyAndStopsOnSigterm) {
    const HostDir scratch("bridge");
    const fs::path& dir = scratch.path;
    std::string script;
    for (int i = 0; i < 2000; ++i) script += "console.log('row " + std::to_string(i) + "');\n";
    std::ofstream(dir / "ui" / "app.js") << script;
    std::ofstream(dir / "ui" / "app.css") << std::string(20000, ' ') << "body { color: black; }";

    Host host(dir / "data", dir / "ui");
    ASSERT_GT(host.port(), 0) << host.first_line();
    EXPECT_TRUE(fs::is_directory(dir / "data"));

    httplib::Client client = test_host::client(host.port());
    EXPECT_EQ(invoke(client, R"({"cmd":"vault_status","args":{}})")["ok"]["state"], "none");
    EXPECT_EQ(invoke(client, R"({"cmd":"vault_Status","args":{}})"),
              nlohmann::json::parse(R"({"err":"Command vault_Status not found"})"));
    EXPECT_EQ(
        invoke(client, R"({"cmd":"record_get","args":{}})")["err"],
        "invalid args `recordId` for command `record_get`: command record_get missing required key recordId");
    const auto locked = invoke(client, R"({"cmd":"record_get","args":{"recordId":"r"}})");
    EXPECT_EQ(locked["err"]["code"], "VAULT_LOCKED");
    EXPECT_EQ(locked["err"]["action"], "Unlock the vault and try again.");
    // Floats and integers keep their kind on the way through the bridge.
    EXPECT_EQ(
        invoke(client, R"({"cmd":"generate_pin","args":{"length":6.0}})")["err"],
        "invalid args `length` for command `generate_pin`: invalid type: floating point `6.0`, expected u32");

    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "<!doctype html><title>t</title>");
    // Nothing is compressed, however the browser asks: on loopback that only costs time.
    for (const char* file : {"/", "/app.js", "/app.css"}) {
        auto res = client.Get(file, {{"Accept-Encoding", "br, gzip, deflate"}});
        ASSERT_TRUE(res) << file;
        EXPECT_EQ(res->status, 200) << file;
        EXPECT_FALSE(res->has_header("Content-Encoding")) << file << ": " << res->get_header_value("Content-Encoding");
    }
    EXPECT_EQ(client.Get("/app.js", {{"Accept-Encoding", "br"}})->body, script);
    auto listed = client.Post("/invoke", R"({"cmd":"vault_status","args":{}})", "application/json");
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->has_header("Content-Encoding"));

    // Scripted clipboard and dialog answers.
    ASSERT_TRUE(client.Put("/test/clipboard", R"({"text":"copied elsewhere"})", "application/json"));
    EXPECT_EQ(client.Get("/test/clipboard")->body, R"({"text":"copied elsewhere"})");
    ASSERT_TRUE(client.Post("/test/dialog", R"({"answer":"/tmp/file.csv"})", "application/json"));
    EXPECT_TRUE(invoke(client, R"({"cmd":"plugin:dialog|message","args":{"message":"m"}})")["ok"].is_null());
    EXPECT_EQ(invoke(client, R"({"cmd":"plugin:dialog|open","args":{}})")["ok"], "/tmp/file.csv");
    EXPECT_TRUE(invoke(client, R"({"cmd":"plugin:dialog|open","args":{}})")["ok"].is_null());
    EXPECT_TRUE(
        invoke(client, R"({"cmd":"plugin:opener|open_url","args":{"url":"https://example.org"}})")["ok"]
            .is_null());
    EXPECT_EQ(
        nlohmann::json::parse(client.Get("/test/opener")->body),
        nlohmann::json::parse(R"([{"cmd":"plugin:opener|open_url","args":{"url":"https://example.org"}}])"));

    EXPECT_TRUE(can_connect("127.0.0.1", host.port()));
    if (auto other = other_address()) {
        EXPECT_FALSE(can_connect(*other, host.port())) << *other;
    }

    const int status = host.stop();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A lost passphrase through the bridge: a recovery package is written, the vault is opened with it
// and a new passphrase, which then unlocks as usual while the old one no longer does.
TEST(TestHost, RecoveryPackageEndToEnd) {
    const HostDir scratch("recovery");
    const fs::path& dir = scratch.path;
    Host host(dir / "data", dir / "ui");
    ASSERT_GT(host.port(), 0) << host.first_line();
    httplib::Client client = test_host::client(host.port());
    auto send = [&](const std::string& cmd, const nlohmann::json& args) {
        return invoke(client, nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
    };
    auto run = [&](const std::string& cmd, const nlohmann::json& args) {
        const nlohmann::json answer = send(cmd, args);
        EXPECT_TRUE(answer.contains("ok")) << cmd << " " << answer.dump();
        return answer.value("ok", nlohmann::json());
    };
    const char* old_pass = "the passphrase I forgot";
    const char* new_pass = "the passphrase I chose";
    const std::string package = (dir / "quillfern-recovery.qfrecovery").string();

    run("vault_create", {{"request", {{"displayName", "Home"}, {"passphrase", old_pass}}}});
    const nlohmann::json draft = {{"recordType", "secure_note"}, {"title", "Kept"}, {"folderId", nullptr},
                                  {"favourite", false}, {"fields", nlohmann::json::array()},
                                  {"tagIds", nlohmann::json::array()}};
    run("record_create", {{"draft", draft}});
    const char* words = "recovery words apart";
    EXPECT_TRUE(run("recovery_create", {{"destPath", package}, {"recoveryPassphrase", words}}).is_null());
    EXPECT_TRUE(fs::is_regular_file(package));
    EXPECT_EQ(run("vault_lock", nlohmann::json::object())["state"], "locked");

    const nlohmann::json status =
        run("recovery_unlock",
            {{"packagePath", package}, {"recoveryPassphrase", words}, {"newPassphrase", new_pass}});
    EXPECT_EQ(status["state"], "unlocked");
    EXPECT_EQ(status["recoveryEnabled"], true);
    const nlohmann::json all = {{"query", ""}, {"favouritesOnly", false}, {"scope", "all"}};
    const auto listed = run("records_list", {{"filter", all}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["title"], "Kept");

    run("vault_lock", nlohmann::json::object());
    EXPECT_EQ(send("vault_unlock", {{"request", {{"passphrase", old_pass}}}})["err"]["code"],
              "INVALID_PASSPHRASE");
    EXPECT_EQ(run("vault_unlock", {{"request", {{"passphrase", new_pass}}}})["state"], "unlocked");
    host.stop();
}

// A backup through the bridge, restored as a new vault that then opens with the same passphrase.
TEST(TestHost, BackupRestoreEndToEnd) {
    const HostDir scratch("backup");
    const fs::path& dir = scratch.path;
    Host host(dir / "data", dir / "ui");
    ASSERT_GT(host.port(), 0) << host.first_line();
    httplib::Client client = test_host::client(host.port());
    auto run = [&](const std::string& cmd, const nlohmann::json& args) {
        const nlohmann::json answer = invoke(client, nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
        EXPECT_TRUE(answer.contains("ok")) << cmd << " " << answer.dump();
        return answer.value("ok", nlohmann::json());
    };
    const char* pass = "a passphrase of mine";
    const std::string archive = (dir / "home.qfbackup").string();
    run("vault_create", {{"request", {{"displayName", "Home"}, {"passphrase", pass}}}});
    const nlohmann::json draft = {{"recordType", "secure_note"}, {"title", "Kept safe"}, {"folderId", nullptr},
                                  {"favourite", false}, {"fields", nlohmann::json::array()},
                                  {"tagIds", nlohmann::json::array()}};
    run("record_create", {{"draft", draft}});
    EXPECT_EQ(run("backup_create", {{"destPath", archive}, {"backupPassphrase", "backup words"}})["records"], 1);
    const nlohmann::json preview = run("restore_preview", {{"path", archive}, {"backupPassphrase", "backup words"}});
    EXPECT_EQ(preview["records"], 1);
    EXPECT_EQ(run("restore_to_new", {{"token", preview["token"]}})["state"], "locked");
    EXPECT_EQ(run("vault_unlock", {{"request", {{"passphrase", pass}}}})["state"], "unlocked");
    const auto listed = run("records_list", {{"filter", {{"query", ""}, {"favouritesOnly", false}, {"scope", "all"}}}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["title"], "Kept safe");
    host.stop();
}

// One user's session through the bridge, with the real derivation parameters (one creation, one
// unlock): create, lock, unlock, three records, search, reveal, copy, trash, restore, purge.
TEST(TestHost, VaultSessionEndToEnd) {
    const HostDir scratch("e2e");
    const fs::path& dir = scratch.path;
    Host host(dir / "data", dir / "ui");
    ASSERT_GT(host.port(), 0) << host.first_line();
    httplib::Client client = test_host::client(host.port());
    auto run = [&](const std::string& cmd, const nlohmann::json& args) {
        const nlohmann::json answer = invoke(client, nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
        EXPECT_TRUE(answer.contains("ok")) << cmd << " " << answer.dump();
        return answer.value("ok", nlohmann::json());
    };
    const char* pass = "a long enough passphrase";

    EXPECT_EQ(run("vault_create", {{"request", {{"displayName", "Home"}, {"passphrase", pass}}}})["state"], "unlocked");
    EXPECT_EQ(run("vault_lock", nlohmann::json::object())["state"], "locked");
    EXPECT_EQ(run("vault_unlock", {{"request", {{"passphrase", pass}}}})["displayName"], "Home");

    std::vector<std::string> ids;
    for (const char* title : {"Bank", "Mail", "Bakery"}) {
        const nlohmann::json draft = {
            {"recordType", "login"}, {"title", title}, {"folderId", nullptr}, {"favourite", false},
            {"fields", {{{"fieldType", "password"}, {"label", "Password"}, {"value", std::string(title) + "-pw"},
                         {"isSensitive", true}, {"sortOrder", 0}}}},
            {"tagIds", nlohmann::json::array()}};
        ids.push_back(run("record_create", {{"draft", draft}})["summary"]["id"]);
    }
    auto list = [&](const std::string& query, const std::string& scope) {
        std::vector<std::string> titles;
        for (const auto& s : run("records_list", {{"filter", {{"query", query}, {"favouritesOnly", false}, {"scope", scope}}}}))
            titles.push_back(s["title"]);
        return titles;
    };
    EXPECT_EQ(list("ba", "active"), (std::vector<std::string>{"Bakery", "Bank"}));  // newer first at equal score

    const std::string field = run("record_get", {{"recordId", ids[0]}})["fields"][0]["id"];
    EXPECT_EQ(run("field_reveal", {{"recordId", ids[0]}, {"fieldId", field}}), "Bank-pw");
    EXPECT_EQ(run("field_copy", {{"recordId", ids[0]}, {"fieldId", field}}), 30);
    EXPECT_EQ(client.Get("/test/clipboard")->body, R"({"text":"Bank-pw"})");

    EXPECT_TRUE(run("record_trash", {{"recordId", ids[1]}, {"trashed", true}}).is_null());
    EXPECT_EQ(list("", "trashed"), std::vector<std::string>{"Mail"});
    EXPECT_TRUE(run("record_trash", {{"recordId", ids[1]}, {"trashed", false}}).is_null());
    EXPECT_TRUE(list("", "trashed").empty());
    EXPECT_TRUE(run("record_purge", {{"recordId", ids[1]}}).is_null());  // the unlock's window is open
    EXPECT_EQ(list("", "all").size(), 2u);

    EXPECT_EQ(run("vault_lock", nlohmann::json::object())["state"], "locked");
    EXPECT_EQ(client.Get("/test/clipboard")->body, R"({"text":null})");  // the lock took the copy off
    host.stop();
}

// Import and export through the bridge: a CSV previewed, committed, previewed again as duplicates,
// and the vault exported and read back.
TEST(TestHost, ImportAndExportEndToEnd) {
    const HostDir scratch("exchange");
    const fs::path& dir = scratch.path;
    Host host(dir / "data", dir / "ui");
    ASSERT_GT(host.port(), 0) << host.first_line();
    httplib::Client client = test_host::client(host.port());
    auto answer = [&](const std::string& cmd, const nlohmann::json& args) {
        return invoke(client, nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
    };
    auto run = [&](const std::string& cmd, const nlohmann::json& args) {
        const nlohmann::json a = answer(cmd, args);
        EXPECT_TRUE(a.contains("ok")) << cmd << " " << a.dump();
        return a.value("ok", nlohmann::json());
    };
    EXPECT_EQ(run("vault_create", {{"request", {{"displayName", "Home"}, {"passphrase", "a long enough passphrase"}}}})["state"],
              "unlocked");

    const fs::path in = dir / "in.csv";
    std::ofstream(in, std::ios::binary) << "name,url,username,password\n"
                                           "Bank,https://bank.example, carol ,\"  spaced pw  \"\n"
                                           "Mail,,dave,\"a,b\"\n";
    const nlohmann::json preview = run("import_preview", {{"format", "chrome_csv"}, {"path", in.string()}});
    ASSERT_EQ(preview["rows"].size(), 2u);
    EXPECT_EQ(preview["rows"][0]["username"], "carol");
    EXPECT_TRUE(preview["rows"][0]["duplicateOf"].is_null());
    EXPECT_EQ(run("import_commit", {{"token", preview["token"]}, {"dedupeAction", "skip"}})["imported"], 2);
    EXPECT_EQ(answer("import_commit", {{"token", preview["token"]}, {"dedupeAction", "skip"}})["err"]["code"],
              "INVALID_INPUT");

    const nlohmann::json again = run("import_preview", {{"format", "generic_csv"}, {"path", in.string()}});
    EXPECT_TRUE(again["rows"][0]["duplicateOf"].is_string());
    EXPECT_EQ(run("import_commit", {{"token", again["token"]}, {"dedupeAction", "replace"}, {"folderId", nullptr}})["replaced"],
              2);

    const fs::path out = dir / "out.csv";
    EXPECT_EQ(run("export_plaintext", {{"format", "csv"}, {"destPath", out.string()}}), 2);
    std::ifstream back(out, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Bank,https://bank.example,carol,\"  spaced pw  \",,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Mail,,dave,\"a,b\",,\n"), std::string::npos) << text;
    EXPECT_EQ(answer("export_plaintext", {{"format", "xml"}, {"destPath", out.string()}})["err"]["technical"],
              "unknown export format xml");
    host.stop();
}

}  // namespace

// What any web page the user visits could send to the host: other names for 127.0.0.1, foreign
// origins, bodies that are not JSON or that nest deep enough to exhaust a recursive parser.
TEST(TestHost, RefusesForeignPagesAndHostileBodies) {
    const HostDir scratch("hostile");
    const fs::path& dir = scratch.path;
    Host host(dir / "data", dir / "ui");
    ASSERT_GT(host.port(), 0) << host.first_line();
    const std::string port = std::to_string(host.port());
    httplib::Client client = test_host::client(host.port());
    const std::string status_call = R"({"cmd":"vault_status","args":{}})";

    struct Case {
        const char* what;
        httplib::Headers headers;
        const char* type;
        int status;
    };
    const std::vector<Case> cases = {
        {"a name of another site", {{"Host", "attacker.example:" + port}}, "application/json", 403},
        {"the host's name without its port", {{"Host", "localhost"}}, "application/json", 403},
        {"a foreign page", {{"Origin", "http://attacker.example"}}, "application/json", 403},
        {"a page on another port", {{"Origin", "http://127.0.0.1:1"}}, "application/json", 403},
        {"a form post", {}, "text/plain", 415},
        {"the host's own page", {{"Origin", "http://127.0.0.1:" + port}}, "application/json", 200},
        {"by the name localhost", {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}},
         "application/json; charset=utf-8", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = client.Post("/invoke", c.headers, status_call, c.type);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
    }
    auto foreign_page = client.Get("/", {{"Origin", "http://attacker.example"}});
    ASSERT_TRUE(foreign_page);
    EXPECT_EQ(foreign_page->status, 403);

    // Nested 70,000 deep: refused, and the host is still there.
    const std::string deep = R"({"cmd":"vault_status","args":)" + std::string(70'000, '[') + std::string(70'000, ']') + "}";
    auto res = client.Post("/invoke", deep, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(invoke(client, status_call)["ok"]["state"], "none");

    // An error echoes only a short prefix of what the caller sent.
    const std::string long_name(10'000, 'x');
    const auto unknown = invoke(client, R"({"cmd":")" + long_name + R"(","args":{}})");
    ASSERT_TRUE(unknown["err"].is_string());
    EXPECT_LT(unknown["err"].get<std::string>().size(), 100u);
    const auto wrong_type = invoke(client, R"({"cmd":"generate_pin","args":{"length":")" + long_name + R"("}})");
    ASSERT_TRUE(wrong_type["err"].is_string());
    EXPECT_LT(wrong_type["err"].get<std::string>().size(), 200u);

    EXPECT_EQ(WEXITSTATUS(host.stop()), 0);
}

// The most memory the process has held (its peak resident set), from the kernel's count.
std::size_t peak_resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // in kB
    return 0;
}

// Ten million zeros in a 20 MB body: far too many values for any call, refused before a document
// of them is built, so the host's memory stays bounded (a peak under 256 MiB, counted by the kernel).
TEST(TestHost, RefusesAValueHeavyBodyWithinBoundedMemory) {
    const HostDir scratch("heavy");
    const fs::path& dir = scratch.path;
    Host host(dir / "data", dir / "ui");
    ASSERT_GT(host.port(), 0) << host.first_line();
    httplib::Client client("127.0.0.1", host.port());
    client.set_read_timeout(std::chrono::minutes(5));

    std::string body = R"({"cmd":"record_get","args":{"recordId":"r","pad":[0)";
    body.reserve(body.size() + 20'000'000 + 8);
    for (int k = 1; k < 10'000'000; ++k) body += ",0";
    body += "]}}";
    auto res = client.Post("/invoke", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    const std::size_t peak = peak_resident_bytes(host.pid());
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, std::size_t{256} << 20);
    EXPECT_EQ(invoke(client, R"({"cmd":"vault_status","args":{}})")["ok"]["state"], "none");
    EXPECT_EQ(WEXITSTATUS(host.stop()), 0);
}

// Emergency access and a share package through the bridge, the waiting period passed by moving the
// host's clock: release needs the delay over and a fresh passphrase confirmation.
TEST(TestHost, EmergencyGrantReleasedAfterTheClockMovesAndSharePackageOpens) {
    const HostDir scratch("emergency");
    const fs::path& dir = scratch.path;
    fs::create_directories(dir / "out");
    Host host(dir / "data", dir / "ui");
    ASSERT_GT(host.port(), 0) << host.first_line();
    httplib::Client client = test_host::client(host.port());
    auto answer = [&](const std::string& cmd, const nlohmann::json& args) {
        return invoke(client, nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
    };
    auto run = [&](const std::string& cmd, const nlohmann::json& args) {
        const nlohmann::json a = answer(cmd, args);
        EXPECT_TRUE(a.contains("ok")) << cmd << " " << a.dump();
        return a.value("ok", nlohmann::json());
    };
    const char* pass = "a long enough passphrase";
    const std::string identity = (dir / "out" / "sam.json").string();
    const std::string release = (dir / "out" / "release.pkg").string();

    // The recipient's tool needs no vault.
    const std::string key = run("emergency_generate_recipient", {{"destPath", identity}});
    EXPECT_EQ(key.size(), 44u);
    run("vault_create", {{"request", {{"displayName", "Home"}, {"passphrase", pass}}}});
    // No idle lock and no lock for a "sleep" while the clock jumps.
    run("settings_set", {{"settings", {{"lockOnSleep", false}}}, {"lockTimeoutSeconds", 0}, {"clipboardClearSeconds", 30}});
    const std::string grant = run("emergency_create", {{"recipientPublicB64", key}, {"label", "Sam"}, {"delaySeconds", 3600}})["id"];
    EXPECT_EQ(run("emergency_request", {{"grantId", grant}})["status"], "requested");
    const nlohmann::json export_args = {{"grantId", grant}, {"destPath", release}};
    EXPECT_EQ(answer("emergency_export", export_args)["err"]["code"], "PERMISSION_DENIED");

    EXPECT_EQ(client.Post("/test/clock", R"({"advanceSeconds":-1})", "application/json")->status, 400);
    EXPECT_EQ(client.Post("/test/clock", R"({"advanceSeconds":1.5})", "application/json")->status, 400);
    const auto moved = client.Post("/test/clock", R"({"advanceSeconds":3600})", "application/json");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 200);
    EXPECT_TRUE(nlohmann::json::parse(moved->body)["now"].is_string()) << moved->body;

    EXPECT_EQ(answer("emergency_export", export_args)["err"]["code"], "REAUTH_REQUIRED");
    EXPECT_EQ(run("reauth", {{"passphrase", pass}}), true);
    EXPECT_TRUE(run("emergency_export", export_args).is_null());
    EXPECT_TRUE(fs::is_regular_file(release));
    EXPECT_EQ(run("emergency_list", nlohmann::json::object())[0]["status"], "completed");

    const nlohmann::json draft = {
        {"recordType", "login"}, {"title", "Bank"}, {"folderId", nullptr}, {"favourite", false},
        {"fields", {{{"fieldType", "password"}, {"label", "Password"}, {"value", "pw-1"}, {"isSensitive", true}, {"sortOrder", 0}}}},
        {"tagIds", nlohmann::json::array()}};
    const std::string record = run("record_create", {{"draft", draft}})["summary"]["id"];
    const std::string package = (dir / "out" / "bank.share").string();
    EXPECT_TRUE(run("share_export_package", {{"recordId", record}, {"recipientPublicKey", key}, {"destPath", package}}).is_null());
    std::ifstream in(identity);
    const std::string identity_text((std::istreambuf_iterator<char>(in)), {});
    const nlohmann::json body = nlohmann::json::parse(
        run("share_open_package", {{"packagePath", package}, {"recipientIdentityJson", identity_text}}).get<std::string>());
    EXPECT_EQ(body["title"], "Bank");
    EXPECT_EQ(body["fields"][0]["value"], "pw-1");
    host.stop();
}

// Two hosts, each with its own data directory and its own session bus, pair through one shared
// transfer folder; the second then holds the vault under a passphrase of its own.
TEST(TestHost, TwoHostsPairThroughASharedFolder) {
    const HostDir scratch("pairing");
    const fs::path& dir = scratch.path;
    const std::string transfer = (dir / "transfer").string();
    PrivateBus bus_a(dir / "bus-a"), bus_b(dir / "bus-b");
    Host a(dir / "data-a", dir / "ui", {{"DBUS_SESSION_BUS_ADDRESS", bus_a.address()}});
    Host b(dir / "data-b", dir / "ui", {{"DBUS_SESSION_BUS_ADDRESS", bus_b.address()}});
    ASSERT_GT(a.port(), 0) << a.first_line();
    ASSERT_GT(b.port(), 0) << b.first_line();
    httplib::Client client_a = test_host::client(a.port()), client_b = test_host::client(b.port());
    auto run = [](httplib::Client& client, const std::string& cmd, const nlohmann::json& args) {
        const nlohmann::json answer = invoke(client, nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
        EXPECT_TRUE(answer.contains("ok")) << cmd << " " << answer.dump();
        return answer.value("ok", nlohmann::json());
    };

    const nlohmann::json created =
        run(client_a, "vault_create", {{"request", {{"displayName", "Home"}, {"passphrase", "inviting passphrase"}}}});
    const std::string token = run(client_a, "pair_invite", {{"transferDir", transfer}}).value("token", "");
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(run(client_b, "join_begin", {{"transferDir", transfer}, {"token", token}}), "");
    const nlohmann::json requests = run(client_a, "pair_requests", {{"transferDir", transfer}});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["sasWords"], run(client_b, "join_words", {{"transferDir", transfer}}));
    run(client_a, "pair_approve",
        {{"transferDir", transfer}, {"token", token}, {"deviceName", "Second"}, {"requestHash", requests[0]["requestHash"]}});
    const nlohmann::json joined =
        run(client_b, "join_complete", {{"transferDir", transfer}, {"newPassphrase", "joining passphrase"}});
    EXPECT_EQ(joined["state"], "unlocked");
    EXPECT_EQ(joined["vaultId"], created["vaultId"]);
    EXPECT_EQ(run(client_b, "devices_list", nlohmann::json::object()).size(), 2u);
    EXPECT_EQ(run(client_a, "devices_list", nlohmann::json::object()).size(), 2u);

    run(client_b, "vault_lock", nlohmann::json::object());
    EXPECT_EQ(run(client_b, "vault_unlock", {{"request", {{"passphrase", "joining passphrase"}}}})["state"], "unlocked");
    a.stop();
    b.stop();
}

// Two hosts, each with its own data directory and session bus, paired, synchronise through one
// shared folder: both ways, edits on both sides, a conflict resolved each of the three ways, a
// purge, a tampered object and a zero-byte file planted in the folder, a revoked device whose new
// objects are refused. At the end both hold the same records and both audit chains verify.
TEST(TestHost, TwoHostsSynchroniseThroughOneFolder) {
    const HostDir scratch("sync");
    const fs::path& dir = scratch.path;
    const std::string transfer = (dir / "transfer").string();
    const fs::path folder = dir / "shared";
    PrivateBus bus_a(dir / "bus-a"), bus_b(dir / "bus-b");
    Host a(dir / "data-a", dir / "ui", {{"DBUS_SESSION_BUS_ADDRESS", bus_a.address()}});
    Host b(dir / "data-b", dir / "ui", {{"DBUS_SESSION_BUS_ADDRESS", bus_b.address()}});
    ASSERT_GT(a.port(), 0) << a.first_line();
    ASSERT_GT(b.port(), 0) << b.first_line();
    httplib::Client client_a = test_host::client(a.port()), client_b = test_host::client(b.port());
    using nlohmann::json;
    auto run = [](httplib::Client& client, const std::string& cmd, const json& args = json::object()) {
        const json answer = invoke(client, json{{"cmd", cmd}, {"args", args}}.dump());
        EXPECT_TRUE(answer.contains("ok")) << cmd << " " << answer.dump();
        return answer.value("ok", json());
    };
    auto draft = [](const std::string& title) {
        return json{{"recordType", "login"}, {"title", title}, {"favourite", false},
                    {"fields", json::array({{{"fieldType", "text"}, {"label", "note"}, {"value", title},
                                             {"isSensitive", false}, {"sortOrder", 0}}})},
                    {"tagIds", json::array()}};
    };
    auto create = [&](httplib::Client& c, const std::string& title) {
        return run(c, "record_create", {{"draft", draft(title)}})["summary"]["id"].get<std::string>();
    };
    auto edit = [&](httplib::Client& c, const std::string& id, const std::string& title) {
        run(c, "record_update", {{"recordId", id}, {"draft", draft(title)}});
    };
    auto sync = [&](httplib::Client& c) { return run(c, "sync_now"); };
    auto settle = [&] {
        for (int i = 0; i < 3; ++i) {
            sync(client_a);
            sync(client_b);
        }
    };
    // id -> title and fields, as each host shows them.
    auto contents = [&](httplib::Client& c) {
        std::map<std::string, std::string> out;
        for (const json& s : run(c, "records_list", {{"filter", {{"query", ""}, {"favouritesOnly", false}, {"scope", "all"}}}})) {
            const json record = run(c, "record_get", {{"recordId", s["id"]}});
            std::string text = record["summary"]["title"];
            for (const json& f : record["fields"]) text += "|" + f["label"].get<std::string>() + "=" + f["value"].dump();
            out[s["id"]] = text;
        }
        return out;
    };
    auto title = [&](httplib::Client& c, const std::string& id) {
        return run(c, "record_get", {{"recordId", id}})["summary"]["title"].get<std::string>();
    };
    auto events = [&](httplib::Client& c) {
        std::vector<std::string> types;
        for (const json& e : run(c, "audit_list", {{"limit", 500}, {"offset", 0}})) types.push_back(e["eventType"]);
        return types;
    };

    // Pairing.
    run(client_a, "vault_create", {{"request", {{"displayName", "Home"}, {"passphrase", "inviting passphrase"}}}});
    const std::string token = run(client_a, "pair_invite", {{"transferDir", transfer}}).value("token", "");
    run(client_b, "join_begin", {{"transferDir", transfer}, {"token", token}});
    const json requests = run(client_a, "pair_requests", {{"transferDir", transfer}});
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0]["sasWords"], run(client_b, "join_words", {{"transferDir", transfer}}));
    run(client_a, "pair_approve",
        {{"transferDir", transfer}, {"token", token}, {"deviceName", "Second"}, {"requestHash", requests[0]["requestHash"]}});
    ASSERT_EQ(run(client_b, "join_complete", {{"transferDir", transfer}, {"newPassphrase", "joining passphrase"}})["state"],
              "unlocked");

    // Both ways.
    EXPECT_EQ(run(client_a, "sync_configure_local", {{"target", folder.string()}})["enabled"], true);
    EXPECT_EQ(run(client_b, "sync_configure_local", {{"target", folder.string()}})["enabled"], true);
    const std::string bank = create(client_a, "Bank"), mail = create(client_a, "Mail"), shop = create(client_a, "Shop");
    const std::string notes = create(client_b, "Notes");
    settle();
    ASSERT_EQ(contents(client_a).size(), 4u);
    EXPECT_EQ(contents(client_a), contents(client_b));

    // Edits on both sides.
    edit(client_a, mail, "Mail (a)");
    edit(client_b, notes, "Notes (b)");
    settle();
    EXPECT_EQ(title(client_b, mail), "Mail (a)");
    EXPECT_EQ(title(client_a, notes), "Notes (b)");

    // A conflict resolved each of the three ways, on b.
    const std::map<std::string, std::string> resolution = {
        {bank, "keep_local"}, {mail, "keep_remote"}, {shop, "keep_both"}};
    for (const auto& [id, how] : resolution) {
        edit(client_a, id, "from a");
        edit(client_b, id, "from b");
    }
    sync(client_a);
    EXPECT_EQ(sync(client_b)["unresolvedConflicts"], 3);
    sync(client_a);
    const json conflicts = run(client_b, "conflicts_list");
    ASSERT_EQ(conflicts.size(), 3u);
    for (const json& c : conflicts) {
        EXPECT_EQ(c["localTitle"], "from b");
        EXPECT_EQ(c["remoteTitle"], "from a");
        EXPECT_TRUE(run(client_b, "conflict_resolve", {{"conflictId", c["id"]}, {"resolution", resolution.at(c["objectId"])}})
                        .is_null());
    }
    settle();
    EXPECT_EQ(title(client_a, bank), "from b");
    EXPECT_EQ(title(client_a, mail), "from a");
    EXPECT_EQ(title(client_a, shop), "from b");
    EXPECT_EQ(contents(client_a).size(), 5u) << "keep_both made a copy";
    EXPECT_EQ(contents(client_a), contents(client_b));

    // A purge.
    run(client_b, "reauth", {{"passphrase", "joining passphrase"}});
    run(client_b, "record_purge", {{"recordId", notes}});
    settle();
    EXPECT_EQ(contents(client_a).count(notes), 0u);

    // A tampered object and a zero-byte file planted in the folder: each run completes and
    // reports them.
    fs::path objects;
    for (const auto& entry : fs::directory_iterator(folder)) objects = entry.path() / "objects";
    fs::path newest;
    for (const auto& entry : fs::directory_iterator(objects / bank)) {
        if (newest.empty() || std::stoll(entry.path().stem()) > std::stoll(newest.stem())) newest = entry.path();
    }
    std::ifstream in(newest);
    json object = json::parse(in);
    const std::int64_t next = std::stoll(newest.stem()) + 1;
    object["revision"] = next;
    object["created_at"] = "2030-01-01T00:00:00Z";  // no longer what was signed
    std::ofstream(objects / bank / (std::to_string(next) + ".json")) << object.dump();
    std::ofstream(objects / mail / "99.json").flush();
    // With a hint naming them in each device's name, as whoever can write to the folder can leave
    // one (a hint of a device the vault does not trust is never read); without it they are found at
    // the next whole listing of the folder.
    for (const auto& device : fs::directory_iterator(objects.parent_path() / "hints")) {
        std::int64_t seq = 1;
        for (const auto& hint : fs::directory_iterator(device.path()))
            seq = std::max<std::int64_t>(seq, std::stoll(hint.path().stem()) + 1);
        const std::string id = device.path().filename().string();
        std::ofstream(device.path() / (std::to_string(seq) + ".json"))
            << json{{"v", 1}, {"vault", objects.parent_path().filename().string()}, {"device_id", id}, {"seq", seq},
                    {"objects", json::array({json{{"id", bank}, {"rev", next}}, json{{"id", mail}, {"rev", 99}}})}}
                   .dump();
    }
    for (httplib::Client* c : {&client_a, &client_b}) {
        const json status = sync(*c);
        EXPECT_TRUE(status["lastError"].is_null()) << status.dump();
    }
    for (httplib::Client* c : {&client_a, &client_b}) {
        const auto types = events(*c);
        EXPECT_NE(std::find(types.begin(), types.end(), "sync_object_rejected"), types.end());
    }

    // b revoked on a: b's new objects are refused there.
    std::string b_id;
    for (const json& d : run(client_b, "devices_list")) {
        if (d["isSelf"]) b_id = d["id"];
    }
    run(client_a, "device_revoke", {{"deviceId", b_id}, {"newState", "revoked"}});
    const std::string late = create(client_b, "Late from b");
    sync(client_b);
    sync(client_a);
    EXPECT_EQ(contents(client_a).count(late), 0u);
    const auto types = events(client_a);
    EXPECT_NE(std::find(types.begin(), types.end(), "sync_rejected_device"), types.end());
    // b learns at its next run that it was revoked: the run says so, b lists itself as revoked,
    // and nothing more of b's reaches the folder.
    run(client_b, "reauth", {{"passphrase", "joining passphrase"}});
    run(client_b, "record_purge", {{"recordId", late}});
    const json refused = invoke(client_b, R"({"cmd":"sync_now","args":{}})");
    EXPECT_EQ(refused["err"]["code"], "DEVICE_REVOKED") << refused.dump();
    EXPECT_EQ(run(client_b, "sync_status")["lastError"], "DEVICE_REVOKED");
    for (const json& d : run(client_b, "devices_list")) {
        if (d["isSelf"]) {
            EXPECT_EQ(d["trustState"], "revoked");
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(objects / late), fs::directory_iterator()), 1)
        << "b's deletion of its refused record is not pushed";
    sync(client_a);

    EXPECT_EQ(contents(client_a), contents(client_b));
    EXPECT_TRUE(run(client_a, "conflicts_list").empty());
    EXPECT_TRUE(run(client_b, "conflicts_list").empty());
    EXPECT_EQ(run(client_a, "audit_verify")["ok"], true);
    EXPECT_EQ(run(client_b, "audit_verify")["ok"], true);
    a.stop();
    b.stop();
}

namespace {

// A connection to the host that the test drives byte by byte; -1 when none could be made.
int raw_connection(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The sockets a process has open.
std::size_t open_sockets(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(e.path(), link_ec).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// Whether the host has closed its end of the connection (what it sent before is read and dropped).
bool closed_by_host(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

}  // namespace

// Slow requests that trickle in a byte at a time and hundreds of idle connections: a call still
// gets its answer, the host holds a bounded number of connections, and it ends the slow requests.
TEST(TestHost, AnswersBesideSlowAndIdleConnectionsAndBoundsThem) {
    const HostDir scratch("crowd");
    const fs::path& dir = scratch.path;
    Host host(dir / "data", dir / "ui");
    ASSERT_GT(host.port(), 0) << host.first_line();
    const std::string head = "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
                             "\r\nContent-Type: application/json\r\nX-Pad: ";
    std::vector<int> slow, idle;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(raw_connection(host.port()));
        ASSERT_GE(slow.back(), 0);
        ASSERT_EQ(send(slow.back(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    }
    for (int i = 0; i < 400; ++i) {
        idle.push_back(raw_connection(host.port()));
        ASSERT_GE(idle.back(), 0);
    }
    // The slow requests go on growing, a byte each per half second, until the test ends.
    std::mutex m;
    std::condition_variable wake;
    bool done = false;
    std::size_t most_sockets = 0;
    std::thread trickle([&] {
        std::unique_lock g(m);
        while (!wake.wait_for(g, std::chrono::milliseconds(500), [&] { return done; })) {
            for (int fd : slow) (void)send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            most_sockets = std::max(most_sockets, open_sockets(host.pid()));
        }
    });

    // A call gets its answer, taken again when the host turned the connection away.
    bool answered = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         !answered && std::chrono::steady_clock::now() < until;) {
        httplib::Client c("127.0.0.1", host.port());
        c.set_read_timeout(std::chrono::seconds(5));
        auto res = c.Post("/invoke", R"({"cmd":"vault_status","args":{}})", "application/json");
        answered = res && res->status == 200;
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(answered);
    // The slow requests are ended, however long they keep trickling.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         std::chrono::steady_clock::now() < until &&
         !std::all_of(slow.begin(), slow.end(), [](int fd) { return closed_by_host(fd); });)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(std::all_of(slow.begin(), slow.end(), [](int fd) { return closed_by_host(fd); }));
    {
        std::lock_guard g(m);
        done = true;
    }
    wake.notify_all();
    trickle.join();
    // Connections served and waiting, the listener and a few of its own: never the whole crowd.
    EXPECT_LE(most_sockets, 64u + 64u + 8u);
    for (int fd : slow) close(fd);
    for (int fd : idle) close(fd);
    EXPECT_EQ(WEXITSTATUS(host.stop()), 0);
}

// Large bodies sent all at once are read a few at a time: the host's peak stays near what two of
// them take (about 170 MiB here), far below what eight take (about 500 MiB). The sanitizer's
// quarantine, which keeps freed blocks, would blur the two; it is turned off for the host.
TEST(TestHost, HoldsOnlyAFewLargeBodiesAtOnce) {
    const HostDir scratch("bodies");
    const fs::path& dir = scratch.path;
    const char* asan = std::getenv("ASAN_OPTIONS");
    Host host(dir / "data", dir / "ui",
              {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + (asan != nullptr && *asan ? ":" : "") +
                                    "quarantine_size_mb=0"}});
    ASSERT_GT(host.port(), 0) << host.first_line();
    const std::string body = R"({"cmd":"vault_status","args":{},"pad":")" + std::string(40u << 20, 'x') + "\"}";
    std::vector<std::thread> senders;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i) {
        senders.emplace_back([&] {
            httplib::Client c = test_host::client(host.port());
            auto res = c.Post("/invoke", body, "application/json");
            if (res && res->status == 200) ++answered;
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(answered.load(), 8);
    const std::size_t peak = peak_resident_bytes(host.pid());
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, std::size_t{400} << 20);
    EXPECT_EQ(WEXITSTATUS(host.stop()), 0);
}
