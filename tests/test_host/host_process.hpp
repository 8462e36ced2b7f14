// The test host as a child process, for tests that drive one or several of them over HTTP: each on
// an ephemeral loopback port, optionally with a session bus of its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace test_host {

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
    pid_t pid() const { return pid_; }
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
        // A ceiling, not a speed: a busy machine starts the daemon late.
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!fs::exists(socket) && std::chrono::steady_clock::now() < until) usleep(20'000);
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

// A client of a test host that waits as long as a loaded machine may need: a command that derives
// a key with the real parameters takes seconds, far more under sanitizers on a busy machine, and
// the library's own default gives up after five.
inline httplib::Client client(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(60, 0);
    c.set_read_timeout(300, 0);
    c.set_write_timeout(300, 0);
    return c;
}

inline nlohmann::json invoke(httplib::Client& client, const std::string& body) {
    auto res = client.Post("/invoke", body, "application/json");
    if (!res || res->status != 200) return "<http failure>";
    return nlohmann::json::parse(res->body);
}

}  // namespace test_host
