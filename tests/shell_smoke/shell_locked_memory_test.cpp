// After a lock, nothing of the session can be read in any process of the real window program: a
// first run with random markers as the vault's name and passphrase, a new login with markers as its
// title, user name and password, Reveal, a copy and Lock, driven through the page's own controls;
// then the memory of the shell process and of every process it started (the web processes among
// them) is read for the markers in UTF-8 and UTF-16.
//
// The markers are made inside the page and handed to the test in a shifted form (every character
// one above), so that the only copies the shell process ever holds are those the program itself
// made: the scripts the test runs in the page name no marker. The binary has the program's wiping
// heap; under the address sanitizer the sanitizer's allocator replaces it, so the test is skipped.
#include <dirent.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/memory.hpp"
#include "tests/commands/marker_scan.hpp"
#include "tests/shell_smoke/window_driver.hpp"

namespace qf::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A process as /proc shows it: its parent and its name.
struct ProcessEntry {
    pid_t pid;
    pid_t parent;
    std::string name;
    char state;
};

std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
        char state = line[close + 2];
        const pid_t parent = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
        out.push_back({static_cast<pid_t>(std::stoi(name)), parent, line.substr(open + 1, close - open - 1), state});
    }
    ::closedir(proc);
    return out;
}

// Every live process below this one (a sandbox's helpers and the processes they start included).
std::vector<ProcessEntry> descendants() {
    const std::vector<ProcessEntry> all = processes();
    std::set<pid_t> below{::getpid()};
    std::vector<ProcessEntry> out;
    for (bool grew = true; grew;) {
        grew = false;
        for (const ProcessEntry& p : all) {
            if (below.count(p.parent) && !below.count(p.pid)) {
                below.insert(p.pid);
                if (p.state != 'Z') out.push_back(p);
                grew = true;
            }
        }
    }
    return out;
}

std::set<pid_t> web_processes() {
    std::set<pid_t> out;
    for (const ProcessEntry& p : descendants())
        if (p.name.starts_with("WebKitWebProces")) out.insert(p.pid);
    return out;
}

// The clipboard as another program reads it, every character shifted one up as the page hands the
// markers over: the test never holds a marker outside its private block.
std::optional<std::string> clipboard_shifted() {
    FILE* pipe = popen("timeout 10 xclip -selection clipboard -o 2>/dev/null | tr '\\040-\\175' '\\041-\\176'", "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> clipboard_shifted_until(const std::optional<std::string>& expected) {
    std::optional<std::string> last;
    for (int attempt = 0; attempt < 600; ++attempt) {
        last = clipboard_shifted();
        if (last == expected) break;
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

constexpr const char* kKinds[] = {"vaultn", "passph", "title", "user", "passw"};

// Makes the markers in the page (kept in `window.__m`) and returns them shifted one up.
constexpr char kMakeMarkers[] = R"(
  const make = (kind) => {
    const noise = new Uint8Array(20);
    crypto.getRandomValues(noise);
    return 'Qz' + (kind + 'xxxxxx').slice(0, 6) + Array.from(noise, (b) => String.fromCharCode(97 + (b % 26))).join('');
  };
  const shift = (text) => Array.from(text, (c) => String.fromCharCode(c.charCodeAt(0) + 1)).join('');
  window.__m = {};
  const out = {};
  for (const kind of ['vaultn', 'passph', 'title', 'user', 'passw']) {
    window.__m[kind] = make(kind);
    out[kind] = shift(window.__m[kind]);
  }
  return out;
)";

constexpr char kPasswordRow[] =
    "const row = [...document.querySelectorAll('.records-detail-pane .field-row')]"
    ".find((r) => r.querySelector('.field-row-label')?.textContent === 'Password');";

// Out of line, so that its frames are gone (and scrubbed) before the memory is read.
[[gnu::noinline]] void session(memscan::Markers& markers, std::string& password_shifted) {
    ASSERT_TRUE(until_done("return button('Create a vault') !== null")) << "the first-run screen";
    const json shifted = json::parse(page(kMakeMarkers));
    for (const char* kind : kKinds)
        ASSERT_TRUE(markers.add_hidden(kind, shifted.value(kind, std::string()))) << kind;
    password_shifted = shifted.value("passw", std::string());

    ASSERT_NO_FATAL_FAILURE(create_vault_in_first_run("window.__m.vaultn", "window.__m.passph"));

    ASSERT_NO_FATAL_FAILURE(add_login("window.__m.title", "window.__m.user", "window.__m.passw"));
    ASSERT_TRUE(until_done("return click(listed(window.__m.title))")) << "the new login in the list";

    ASSERT_TRUE(until_done(std::string(kPasswordRow) + "return click(row ? button('Reveal', row) : null)"));
    ASSERT_TRUE(until_done("return document.querySelector('.records-detail-pane')?.textContent.includes(window.__m.passw)"))
        << "the revealed password";
    ASSERT_TRUE(until_done(std::string(kPasswordRow) + "return click(row ? button('Copy', row) : null)"));
    ASSERT_TRUE(until_done("return shows('Copied.')"));
    EXPECT_EQ(clipboard_shifted_until(password_shifted), std::optional<std::string>(password_shifted))
        << "the copy is on the desktop's clipboard";
}

TEST(ShellLockedMemory, NothingOfTheSessionIsReadableInAnyProcessAfterTheLock) {
#if defined(QF_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizer keeps its own allocator, which does not wipe what it takes back";
#endif
    ASSERT_TRUE(until_done("return document.getElementById('status') !== null || button('Create a vault') !== null"));
    if (page("return document.getElementById('status') !== null") == "true")
        GTEST_SKIP() << "the interface is not built: the window shows the placeholder page";

    memscan::Markers markers;
    std::string password_shifted;
    session(markers, password_shifted);
    if (HasFatalFailure()) return;

    const std::set<pid_t> before = web_processes();
    ASSERT_FALSE(before.empty()) << "no web process found below the shell";
    const auto locked_at = std::chrono::steady_clock::now();
    // The lock ends the page that ran the click, so its answer may never come: the unlock screen
    // shown is as good a sign that the click was made.
    ASSERT_TRUE(until_done("return heading('Vault locked') || click([...document.querySelectorAll('header button')]"
                           ".find((b) => b.textContent.startsWith('Lock')))"));
    // A fresh page knows nothing of the markers the old one made.
    const bool fresh = until_done("return heading('Vault locked') && !unlocked() && window.__m === undefined");
    const auto shown_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(fresh) << "the page was not started afresh at the lock";
    ASSERT_TRUE(until_done("return heading('Vault locked') && !unlocked()")) << "the unlock screen";
    if (fresh) {
        std::fprintf(stderr, "from the lock to the fresh page's unlock screen: %lld ms\n",
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(shown_at - locked_at).count()));
    }
    EXPECT_EQ(clipboard_shifted_until(std::nullopt), std::nullopt) << "the lock cleared the clipboard";

    const auto outlived = [&before] {
        std::set<pid_t> still;
        for (pid_t pid : web_processes())
            if (before.count(pid)) still.insert(pid);
        return still;
    };
    for (int attempt = 0; attempt < 600 && !outlived().empty(); ++attempt) std::this_thread::sleep_for(100ms);
    for (pid_t pid : outlived()) ADD_FAILURE() << "the web process " << pid << " outlived the lock";
    const std::set<pid_t> after = web_processes();
    EXPECT_FALSE(after.empty()) << "no web process shows the page after the lock";
    // The shell's own process takes WebKit's memory from the wiping heap; the page's keep WebKit's.
    for (pid_t pid : after) {
        std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::string entry;
        while (std::getline(environ, entry, '\0')) EXPECT_FALSE(entry.starts_with("Malloc=")) << pid;
    }

    // The shell's main thread scrubs its stack after each message; this one stands beside it.
    memory::scrub_stack();
    std::size_t total = 0;
    const auto report = [&](pid_t pid, const std::string& name, const std::vector<std::string>& found) {
        total += found.size();
        if (found.empty()) return;
        std::string listing;
        for (const std::string& f : found) listing += "\n    " + f;
        ADD_FAILURE() << name << " (" << pid << ") holds " << found.size() << " copies:\n"
                      << memscan::count_by_kind(markers, found) << "  where:" << listing;
    };
    report(::getpid(), "the shell process", memscan::find_markers_apart(::getpid(), markers));
    for (const ProcessEntry& p : descendants()) {
        std::vector<std::string> found = memscan::find_markers(p.pid, markers);
        // A helper that ended while it was read holds nothing any more.
        if (::kill(p.pid, 0) != 0 && errno == ESRCH) continue;
        report(p.pid, p.name, found);
    }
    EXPECT_EQ(total, 0u);
}

}  // namespace
}  // namespace qf::shell

int main(int argc, char** argv) {
    using namespace qf::shell;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SnapshotOnFailure(QF_SNAPSHOT_DIR));
    char data_home[] = "/tmp/qf-shell-locked-memory-XXXXXX";
    if (!mkdtemp(data_home)) return 2;
    setenv("XDG_DATA_HOME", data_home, 1);

    int result = 1;
    run_driven_window("shell locked memory test", 480, [&result] { result = RUN_ALL_TESTS(); });
    std::filesystem::remove_all(data_home);
    return result;
}
