// The test host as other tests use it: a child process on an ephemeral loopback port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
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

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

class Host {
  public:
    explicit Host(const fs::path& data, const fs::path& ui) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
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

}  // namespace
