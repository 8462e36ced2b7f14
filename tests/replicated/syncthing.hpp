// Two Syncthing instances on 127.0.0.1 that keep one folder each in step: the kind of folder users
// point the vault's synchronisation at. Each instance has its own home; the options that would
// reach the internet (global discovery, relays, NAT traversal, usage and crash reports, upgrades)
// are switched off in its configuration file, and the peer and the shared folder are added through
// its REST interface. Every wait polls with a bound.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace replicated {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The bound on waiting for an instance to answer, connect or pause: generous, as a busy machine
// starts and connects slowly.
inline constexpr auto kInstanceLimit = std::chrono::seconds(300);

// Polls `done` every 100 ms until it holds or `limit` has passed; answers whether it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// A loopback TCP port nobody listens on right now.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline std::string run_and_read(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

inline std::string set_element(std::string xml, const std::string& name, const std::string& value) {
    return std::regex_replace(xml, std::regex("<" + name + ">[^<]*</" + name + ">"),
                              "<" + name + ">" + value + "</" + name + ">");
}

class Syncthing {
public:
    // Makes the instance's home and configuration; start() runs it.
    Syncthing(fs::path home, std::string name) : home_(std::move(home)), name_(std::move(name)) {
        fs::create_directories(home_);
        run_and_read("syncthing generate --home='" + home_.string() +
                     "' --no-default-folder --skip-port-probing >/dev/null 2>&1");
        id_ = run_and_read("syncthing serve --home='" + home_.string() + "' --device-id 2>/dev/null");
        gui_port_ = free_port();
        listen_port_ = free_port();
        api_key_ = "test-" + name_ + "-" + std::to_string(::getpid());

        std::ifstream in(home_ / "config.xml");
        std::stringstream text;
        text << in.rdbuf();
        std::string xml = text.str();
        xml = std::regex_replace(xml, std::regex("<address>127\\.0\\.0\\.1:[0-9]+</address>"),
                                 "<address>127.0.0.1:" + std::to_string(gui_port_) + "</address>");
        xml = set_element(xml, "apikey", api_key_);
        xml = set_element(xml, "listenAddress", "tcp://127.0.0.1:" + std::to_string(listen_port_));
        for (const char* off : {"globalAnnounceEnabled", "localAnnounceEnabled", "relaysEnabled", "natEnabled",
                                "startBrowser", "crashReportingEnabled", "restartOnWakeup"})
            xml = set_element(xml, off, "false");
        xml = set_element(xml, "urAccepted", "-1");
        xml = set_element(xml, "autoUpgradeIntervalH", "0");
        xml = set_element(xml, "reconnectionIntervalS", "1");
        std::ofstream(home_ / "config.xml", std::ios::trunc) << xml;
    }
    Syncthing(const Syncthing&) = delete;
    Syncthing& operator=(const Syncthing&) = delete;
    ~Syncthing() { stop(); }

    const std::string& id() const { return id_; }
    int listen_port() const { return listen_port_; }

    bool start() {
        pid_ = ::fork();
        if (pid_ == 0) {
            // Its log stays in its home, out of the test's output.
            const int out = ::open((home_ / "stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::setenv("STNOUPGRADE", "1", 1);
            ::setenv("STNORESTART", "1", 1);
            const std::string log = (home_ / "syncthing.log").string();
            const std::string home_arg = "--home=" + home_.string();
            const std::string log_arg = "--logfile=" + log;
            ::execlp("syncthing", "syncthing", "serve", home_arg.c_str(), "--no-browser", "--no-restart",
                     "--no-upgrade", log_arg.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return wait_until([&] { return get("/rest/system/ping").has_value(); }, kInstanceLimit);
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(20))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    // Knows `peer` at its static loopback address.
    bool add_peer(const Syncthing& peer) {
        const nlohmann::json device = {
            {"deviceID", peer.id()},
            {"name", peer.name_},
            {"addresses", {"tcp://127.0.0.1:" + std::to_string(peer.listen_port())}},
            {"autoAcceptFolders", false},
        };
        return post("/rest/config/devices", device.dump());
    }

    // Shares the folder `id` at `path` with `peer`: watched, rescanned every two seconds.
    bool share_folder(const std::string& id, const fs::path& path, const Syncthing& peer) {
        fs::create_directories(path);
        const nlohmann::json folder = {
            {"id", id},
            {"label", id},
            {"path", path.string()},
            {"type", "sendreceive"},
            {"devices", {{{"deviceID", id_}}, {{"deviceID", peer.id()}}}},
            {"rescanIntervalS", 2},
            {"fsWatcherEnabled", true},
            {"fsWatcherDelayS", 1},
            // A pull that failed (a file changed while being read) is tried again after a second.
            {"pullerPauseS", 1},
        };
        return post("/rest/config/folders", folder.dump());
    }

    // Whether the peer is connected to this instance.
    bool connected_to(const Syncthing& peer) { return connection(peer).value("connected", false); }
    // Whether this instance has the peer paused and no connection to it: an answer that did not
    // come is neither.
    bool paused(const Syncthing& peer) {
        const nlohmann::json c = connection(peer);
        return c.value("paused", false) && !c.value("connected", true);
    }

    // Stops exchanging with the peer, and starts again: meanwhile what either folder gets stays in it.
    bool pause(const Syncthing& peer) { return post("/rest/system/pause?device=" + peer.id(), ""); }
    bool resume(const Syncthing& peer) { return post("/rest/system/resume?device=" + peer.id(), ""); }

private:
    httplib::Headers headers() const { return {{"X-API-Key", api_key_}}; }

    // What the instance says of its connection to the peer; empty when it did not answer.
    nlohmann::json connection(const Syncthing& peer) {
        auto body = get("/rest/system/connections");
        if (!body) return nlohmann::json::object();
        auto json = nlohmann::json::parse(*body, nullptr, false);
        if (!json.is_object() || !json["connections"][peer.id()].is_object()) return nlohmann::json::object();
        return json["connections"][peer.id()];
    }

    std::optional<std::string> get(const std::string& path) {
        httplib::Client client("127.0.0.1", gui_port_);
        client.set_connection_timeout(2);
        auto res = client.Get(path, headers());
        if (!res || res->status != 200) return std::nullopt;
        return res->body;
    }

    bool post(const std::string& path, const std::string& body) {
        httplib::Client client("127.0.0.1", gui_port_);
        // A busy machine answers late; the library's own default gives up after five seconds.
        client.set_connection_timeout(60, 0);
        client.set_read_timeout(300, 0);
        auto res = client.Post(path, headers(), body, "application/json");
        return res && res->status == 200;
    }

    fs::path home_;
    std::string name_;
    std::string id_;
    std::string api_key_;
    int gui_port_ = 0;
    int listen_port_ = 0;
    pid_t pid_ = -1;
};

// Two instances that know each other and share `folder_id` between `a_path` and `b_path`.
struct Pair {
    Syncthing a;
    Syncthing b;
    Pair(const fs::path& root, const fs::path& a_path, const fs::path& b_path, const std::string& folder_id = "vault")
        : a(root / "home-a", "a"), b(root / "home-b", "b") {
        ok = a.start() && b.start() && a.add_peer(b) && b.add_peer(a) && a.share_folder(folder_id, a_path, b) &&
             b.share_folder(folder_id, b_path, a) &&
             wait_until([&] { return a.connected_to(b) && b.connected_to(a); }, kInstanceLimit);
    }
    bool ok = false;

    // Replication held off both ways until resume(): what each side writes meanwhile stays in its
    // own folder, as a pair that is out of reach of each other would have it.
    bool pause() {
        return a.pause(b) && b.pause(a) &&
               wait_until([&] { return a.paused(b) && b.paused(a); }, kInstanceLimit);
    }
    bool resume() {
        return a.resume(b) && b.resume(a) &&
               wait_until([&] { return a.connected_to(b) && b.connected_to(a); }, kInstanceLimit);
    }
};

}  // namespace replicated
