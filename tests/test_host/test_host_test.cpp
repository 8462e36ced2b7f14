// The test host as other tests use it: a child process on an ephemeral loopback port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

class Host {
  public:
    // `env` is set in the child before the host starts (a session bus of its own, for instance).
    explicit Host(const fs::path& data, const fs::path& ui,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl(QF_TEST_HOST, QF_TEST_HOST, "--data-dir", data.c_str(), "--port", "0", "--ui", ui.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // The first line tells the port; reading it waits until the host listens.
        FILE* f = fdopen(out[0], "r");
        char line[128] = {};
        if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) first_line_ = line;
        if (f != nullptr) std::fclose(f);
        const std::string prefix = "listening on http://127.0.0.1:";
        if (first_line_.rfind(prefix, 0) == 0) port_ = std::stoi(first_line_.substr(prefix.size()));
    }
    ~Host() {
        if (pid_ > 0 && !stopped_) stop();
    }
    // SIGTERM, then the exit status.
    int stop() {
        stopped_ = true;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        return status;
    }
    int port() const { return port_; }
    const std::string& first_line() const { return first_line_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    bool stopped_ = false;
    std::string first_line_;
};

// A private session bus for one host (no service activation), so that two hosts holding the same
// vault id never share a credential-store item. Stopped when dropped.
class PrivateBus {
  public:
    explicit PrivateBus(const fs::path& dir) {
        fs::create_directories(dir);
        const fs::path socket = dir / "bus";
        const fs::path config = dir / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket.string()
                              << "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>";
        address_ = "unix:path=" + socket.string();
        pid_ = fork();
        if (pid_ == 0) {
            const std::string arg = "--config-file=" + config.string();
            if (const int quiet = open("/dev/null", O_WRONLY); quiet >= 0) dup2(quiet, STDERR_FILENO);
            execlp("dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 100 && !fs::exists(socket); ++i) usleep(20'000);
    }
    ~PrivateBus() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

nlohmann::json invoke(httplib::Client& client, const std::string& body) {
    auto res = client.Post("/invoke", body, "application/json");
    if (!res || res->status != 200) return "<http failure>";
    return nlohmann::json::parse(res->body);
}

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
    const fs::path dir = fs::temp_directory_path() / ("qf-test-host-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "ui");
    std::ofstream(dir / "ui" / "index.html") << "<!doctype html><title>t</title>";

    Host host(dir / "data", dir / "ui");
    ASSERT_GT(host.port(), 0) << host.first_line();
    EXPECT_TRUE(fs::is_directory(dir / "data"));

    httplib::Client client("127.0.0.1", host.port());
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
    fs::remove_all(dir);
}

// A lost passphrase through the bridge: a recovery package is written, the vault is opened with it
// and a new passphrase, which then unlocks as usual while the old one no longer does.
TEST(TestHost, RecoveryPackageEndToEnd) {
    const fs::path dir = fs::temp_directory_path() / ("qf-test-host-recovery-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "ui");
    Host host(dir / "data", dir / "ui");
    ASSERT_GT(host.port(), 0) << host.first_line();
    httplib::Client client("127.0.0.1", host.port());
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
    fs::remove_all(dir);
}

// A backup through the bridge, restored as a new vault that then opens with the same passphrase.
TEST(TestHost, BackupRestoreEndToEnd) {
    const fs::path dir = fs::temp_directory_path() / ("qf-test-host-backup-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "ui");
    Host host(dir / "data", dir / "ui");
    ASSERT_GT(host.port(), 0) << host.first_line();
    httplib::Client client("127.0.0.1", host.port());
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
    fs::remove_all(dir);
}

// One user's session through the bridge, with the real derivation parameters (one creation, one
// unlock): create, lock, unlock, three records, search, reveal, copy, trash, restore, purge.
TEST(TestHost, VaultSessionEndToEnd) {
    const fs::path dir = fs::temp_directory_path() / ("qf-test-host-e2e-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "ui");
    Host host(dir / "data", dir / "ui");
    ASSERT_GT(host.port(), 0) << host.first_line();
    httplib::Client client("127.0.0.1", host.port());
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
    fs::remove_all(dir);
}

// Import and export through the bridge: a CSV previewed, committed, previewed again as duplicates,
// and the vault exported and read back.
TEST(TestHost, ImportAndExportEndToEnd) {
    const fs::path dir = fs::temp_directory_path() / ("qf-test-host-exchange-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "ui");
    Host host(dir / "data", dir / "ui");
    ASSERT_GT(host.port(), 0) << host.first_line();
    httplib::Client client("127.0.0.1", host.port());
    client.set_read_timeout(120, 0);  // vault creation derives its key with the real parameters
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
    fs::remove_all(dir);
}

}  // namespace

// What any web page the user visits could send to the host: other names for 127.0.0.1, foreign
// origins, bodies that are not JSON or that nest deep enough to exhaust a recursive parser.
TEST(TestHost, RefusesForeignPagesAndHostileBodies) {
    const fs::path dir = fs::temp_directory_path() / ("qf-test-host-hostile-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "ui");
    std::ofstream(dir / "ui" / "index.html") << "<!doctype html><title>t</title>";
    Host host(dir / "data", dir / "ui");
    ASSERT_GT(host.port(), 0) << host.first_line();
    const std::string port = std::to_string(host.port());
    httplib::Client client("127.0.0.1", host.port());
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
    fs::remove_all(dir);
}

// Emergency access and a share package through the bridge, the waiting period passed by moving the
// host's clock: release needs the delay over and a fresh passphrase confirmation.
TEST(TestHost, EmergencyGrantReleasedAfterTheClockMovesAndSharePackageOpens) {
    const fs::path dir = fs::temp_directory_path() / ("qf-test-host-emergency-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "ui");
    fs::create_directories(dir / "out");
    Host host(dir / "data", dir / "ui");
    ASSERT_GT(host.port(), 0) << host.first_line();
    httplib::Client client("127.0.0.1", host.port());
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
    fs::remove_all(dir);
}

// Two hosts, each with its own data directory and its own session bus, pair through one shared
// transfer folder; the second then holds the vault under a passphrase of its own.
TEST(TestHost, TwoHostsPairThroughASharedFolder) {
    const fs::path dir = fs::temp_directory_path() / ("qf-test-host-pairing-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "ui");
    const std::string transfer = (dir / "transfer").string();
    PrivateBus bus_a(dir / "bus-a"), bus_b(dir / "bus-b");
    Host a(dir / "data-a", dir / "ui", {{"DBUS_SESSION_BUS_ADDRESS", bus_a.address()}});
    Host b(dir / "data-b", dir / "ui", {{"DBUS_SESSION_BUS_ADDRESS", bus_b.address()}});
    ASSERT_GT(a.port(), 0) << a.first_line();
    ASSERT_GT(b.port(), 0) << b.first_line();
    httplib::Client client_a("127.0.0.1", a.port()), client_b("127.0.0.1", b.port());
    auto run = [](httplib::Client& client, const std::string& cmd, const nlohmann::json& args) {
        const nlohmann::json answer = invoke(client, nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
        EXPECT_TRUE(answer.contains("ok")) << cmd << " " << answer.dump();
        return answer.value("ok", nlohmann::json());
    };

    const nlohmann::json created =
        run(client_a, "vault_create", {{"request", {{"displayName", "Home"}, {"passphrase", "inviting passphrase"}}}});
    const std::string token = run(client_a, "pair_invite", {{"transferDir", transfer}}).value("token", "");
    ASSERT_EQ(token.size(), 32u);
    const nlohmann::json words = run(client_b, "join_begin", {{"transferDir", transfer}, {"token", token}});
    const nlohmann::json requests = run(client_a, "pair_requests", {{"transferDir", transfer}});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["sasWords"], words);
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
    fs::remove_all(dir);
}
