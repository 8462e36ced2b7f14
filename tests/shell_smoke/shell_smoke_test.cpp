// The real window on a real (virtual) display: the shell's own code with a small stand-in for the
// command layer. The main thread runs the shell; the tests run on a thread of their own and reach
// the window through the main loop, as the core's worker threads do.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/app/app.hpp"
#include "src/platform/app_context.hpp"
#include "src/platform/assets.hpp"
#include "src/platform/main_thread.hpp"
#include "src/platform/program.hpp"
#include "src/platform/shell.hpp"
#include "tests/shell_smoke/window_driver.hpp"

namespace qf::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// What the window, the setup step and the lock paths hand the tests.
struct World {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    AppState* state = nullptr;
    EventSink emit;

    std::atomic<std::int64_t> lock_timeout{0};
    std::mutex mutex;
    std::condition_variable changed;
    int locks = 0;
    bool lock_done = false;
    std::optional<std::string> clipboard_after_close;
};
World* g_world = nullptr;

// A vault in the slot that the lock paths can take out and "lock" (counted); it is never opened.
Owned<vault::UnlockedVault> stand_in_vault() {
    static char token;
    return Owned<vault::UnlockedVault>(reinterpret_cast<vault::UnlockedVault*>(&token),
                                       Dropper<vault::UnlockedVault>{[](vault::UnlockedVault*) {}});
}

startup::VaultAccess test_vault_access() {
    startup::VaultAccess access;
    access.lock_timeout = [](vault::UnlockedVault&) {
        return std::optional<std::int64_t>(g_world->lock_timeout.load());
    };
    access.lock_on_sleep = [](vault::UnlockedVault&) { return std::optional<bool>(true); };
    access.lock = [](Owned<vault::UnlockedVault>) {
        std::lock_guard guard(g_world->mutex);
        ++g_world->locks;
    };
    return access;
}

void xclip_in(const std::string& text) {
    FILE* pipe = popen("timeout 10 xclip -selection clipboard -i", "w");
    ASSERT_NE(pipe, nullptr);
    std::fwrite(text.data(), 1, text.size(), pipe);
    pclose(pipe);
}

constexpr char kWhere[] =
    "return [location.protocol + '//' + location.host + location.pathname, document.readyState]";
constexpr char kHome[] = R"(["app://localhost/index.html","complete"])";

// Every script and style sheet the embedded page names, loaded again under the page's policy; the
// list of those that fail.
constexpr char kFailedResources[] = R"(
  const scripts = Array.from(document.querySelectorAll('script[src]'));
  const loads = await Promise.all(scripts.map((old) => new Promise((resolve) => {
    const again = document.createElement('script');
    if (old.type) again.type = old.type;
    again.src = old.src;
    again.onload = () => resolve('ok');
    again.onerror = () => resolve('failed ' + old.src);
    document.head.appendChild(again);
  })));
  const sheets = Array.from(document.querySelectorAll('link[rel=stylesheet]'))
    .map((link) => (link.sheet ? 'ok' : 'failed ' + link.href));
  if (scripts.length === 0) return ['no script'];
  return loads.concat(sheets).filter((r) => r !== 'ok');)";

TEST(ShellSmoke, ThePageLoadsAndACommandMakesTheRoundTrip) {
    ASSERT_EQ(page_until(kWhere, kHome), kHome);
    EXPECT_EQ(page("return typeof qf.invoke"), "\"function\"");
    EXPECT_EQ(page(kFailedResources), "[]");
    if (page("return document.getElementById('status') !== null") == "true") {
        // The placeholder page asks for "vault_status" as it loads and shows the answer.
        EXPECT_EQ(page_until("return document.getElementById('status').dataset.state", "\"ok\""), "\"ok\"");
    }
    const json status = json::parse(page("return await qf.invoke('vault_status', {})"));
    EXPECT_EQ(status.value("state", ""), "none");
    // A rejection reaches the page as the dispatcher gave it: an argument decoding text here.
    const std::string refused =
        page("try { await qf.invoke('record_get', {}); return 'resolved'; } catch (e) { return e; }");
    EXPECT_TRUE(refused.starts_with("\"invalid args `recordId` for command `record_get`")) << refused;
}

TEST(ShellSmoke, UnknownAndForbiddenCommandsAreRefused) {
    const std::string call = "try { await qf.invoke(NAME, {}); return 'resolved'; } catch (e) { return e; }";
    auto refusal = [&](const std::string& name) {
        std::string body = call;
        body.replace(body.find("NAME"), 4, json(name).dump());
        return page(body);
    };
    EXPECT_EQ(refusal("vault_statuz"), "\"Command vault_statuz not found\"");
    EXPECT_EQ(refusal("Vault_status"), "\"Command Vault_status not found\"");
    EXPECT_EQ(refusal("plugin:window|set_size"), "\"Command plugin:window|set_size not allowed\"");
    EXPECT_EQ(refusal("plugin:dialog|ask"), "\"Command plugin:dialog|ask not allowed\"");
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.org/", "HTTP://x"}) {
        const std::string body =
            "try { await qf.openUrl(" + json(url).dump() + "); return 'opened'; } catch (e) { return e; }";
        EXPECT_NE(page(body).find("Not allowed to open this URL"), std::string::npos) << url;
    }
}

// The auto-lock path end to end: the vault leaves its slot, the remembered copy leaves the real
// clipboard, and the page is started afresh, which hears "vault:locked" (null).
TEST(ShellSmoke, AnIdleLockStartsThePageAfreshAndClearsTheClipboard) {
    ASSERT_EQ(page("window.before = true; return 1"), "1");
    AppState& state = *g_world->state;
    state.vault.replace(stand_in_vault());
    ASSERT_TRUE(clipboard::copy_and_remember(SecretString("smoke-secret-0"), 0, state.last_clipboard_copy));
    EXPECT_EQ(xclip_out(), "smoke-secret-0");

    g_world->lock_timeout = 30;
    state.set_last_activity(state.now() - 30);
    autolock::Ticker ticker(state.now());
    ticker.tick(state.now(), *startup::autolock_port(state, test_vault_access(), g_world->emit));
    g_world->lock_timeout = 0;  // the shell's own auto-lock thread may have been first; either locks once

    EXPECT_EQ(page_until("return typeof window.qf === 'object' && window.before === undefined && document.readyState === 'complete'", "true"),
              "true")
        << "the page was started afresh";
    EXPECT_TRUE(state.vault.with([](Owned<vault::UnlockedVault>& v) { return !v; }));
    EXPECT_TRUE(state.last_clipboard_copy.empty());
    EXPECT_EQ(xclip_out(), std::nullopt);
    {
        std::lock_guard guard(g_world->mutex);
        EXPECT_EQ(g_world->locks, 1);
        g_world->locks = 0;
    }
    // The interface's own listener takes the event and says so; the placeholder page has none, and
    // the first listener there hears it.
    if (page("return document.getElementById('status') !== null") == "true") {
        EXPECT_EQ(page_until("if (!window.got) { window.got = []; await qf.listen('vault:locked', (p) => window.got.push(p)); }"
                             "return window.got",
                             "[null]"),
                  "[null]");
    } else {
        EXPECT_EQ(page_until(std::string(kPageControls) + "return shows('Vault locked automatically.')", "true"), "true");
    }
}

// An event sent while nobody listens goes to the first listener for it; one that stopped listening
// hears nothing more.
TEST(ShellSmoke, EventsReachTheirListeners) {
    g_world->emit("smoke:event", "1");
    EXPECT_EQ(page_until("if (!window.heard) { window.heard = []; window.stop = await qf.listen('smoke:event', (p) => "
                         "window.heard.push(p)); } return window.heard",
                         "[1]"),
              "[1]");
    g_world->emit("smoke:event", "2");
    EXPECT_EQ(page_until("return window.heard", "[1,2]"), "[1,2]");
    page("window.stop(); return 0");
    g_world->emit("smoke:event", "3");
    EXPECT_EQ(page("return await new Promise((r) => setTimeout(() => r(window.heard), 100))"), "[1,2]")
        << "an unsubscribed listener hears nothing more";
}

TEST(ShellSmoke, NavigationAwayAndNewWindowsAreRefused) {
    const int before = refused_navigations();
    page("location.href = 'https://example.invalid/'; return 0");
    for (int i = 0; i < 1200 && refused_navigations() == before; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GT(refused_navigations(), before);
    EXPECT_EQ(page(kWhere), kHome);
    EXPECT_EQ(page("return window.open('https://example.invalid/') === null"), "true");
    EXPECT_EQ(page("return typeof qf.invoke"), "\"function\"") << "the page is still there";
}

TEST(ShellSmoke, ThePolicyHeaderAllowsNoConnections) {
    EXPECT_EQ(page("try { await fetch('app://localhost/index.html'); return 'fetched'; } catch (e) { return "
                   "'blocked'; }"),
              "\"blocked\"");
    EXPECT_EQ(page("try { await fetch('https://example.invalid/'); return 'fetched'; } catch (e) { return "
                   "'blocked'; }"),
              "\"blocked\"");
    EXPECT_TRUE(assets::serve("/"));
    EXPECT_EQ(assets::serve("/")->mime_type, "text/html");
    EXPECT_FALSE(assets::serve("/missing.js"));
    EXPECT_FALSE(assets::serve("index.html"));
}

TEST(ShellSmoke, TheWindowKeepsItsSizes) {
    auto size = on_main([] {
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(g_world->window), &w, &h);
        return std::pair{w, h};
    });
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (std::pair{1180, 780}));
    auto title = on_main([] { return std::string(gtk_window_get_title(GTK_WINDOW(g_world->window))); });
    EXPECT_EQ(title, "Quillfern Vault");
    auto minimum = on_main([] {
        GtkRequisition smallest{};
        gtk_widget_get_preferred_size(g_world->window, &smallest, nullptr);
        return std::pair{smallest.width, smallest.height};
    });
    ASSERT_TRUE(minimum);
    EXPECT_GE(minimum->first, 940);
    EXPECT_GE(minimum->second, 620);
}

// The window's icon is the program's mark as the package installs it, pixel for pixel.
TEST(ShellSmoke, TheWindowShowsTheProgramsMark) {
    GdkPixbuf* installed = gdk_pixbuf_new_from_file(QF_SOURCE_DIR "/desktop/icons/32x32.png", nullptr);
    ASSERT_NE(installed, nullptr);
    auto pixels = [](GdkPixbuf* p) {
        std::string rows;
        for (int y = 0; y < gdk_pixbuf_get_height(p); ++y)
            rows.append(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(p)) + y * gdk_pixbuf_get_rowstride(p),
                        static_cast<std::size_t>(gdk_pixbuf_get_width(p) * gdk_pixbuf_get_n_channels(p)));
        return rows;
    };
    const std::string expected = pixels(installed);
    g_object_unref(installed);
    auto shown = on_main([&] {
        GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(g_world->window));
        return icon ? pixels(icon) : std::string();
    });
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->size(), 4096u) << "32 by 32 RGBA";
    EXPECT_TRUE(*shown == expected) << "the window's icon is not desktop/icons/32x32.png";
}

TEST(ShellSmoke, TheDesktopClipboardIsClearedOnlyWhileItHoldsTheSecret) {
    ASSERT_TRUE(clipboard::copy_with_clear(SecretString("smoke-secret-1"), 0));
    EXPECT_EQ(xclip_out(), "smoke-secret-1");
    EXPECT_EQ(xclip_out("x-kde-passwordManagerHint"), "secret");
    clipboard::clear_if_matches("smoke-secret-");
    EXPECT_EQ(xclip_out(), "smoke-secret-1");
    clipboard::clear_if_matches("smoke-secret-1");
    EXPECT_EQ(xclip_out(), std::nullopt);

    // The copy itself is shown above; reading it back here would race the one-second clearing,
    // which a busy machine can let pass before another program reads the clipboard.
    ASSERT_TRUE(clipboard::copy_with_clear(SecretString("smoke-secret-2"), 1));
    EXPECT_EQ(xclip_until(std::nullopt), std::nullopt) << "the timed clearing took it off";

    ASSERT_TRUE(clipboard::copy_with_clear(SecretString("smoke-secret-3"), 1));
    xclip_in("copied by the user");
    EXPECT_EQ(xclip_until("copied by the user"), "copied by the user");
    std::this_thread::sleep_for(1500ms);  // past the copy's delay
    EXPECT_EQ(xclip_out(), "copied by the user") << "another program's text is left alone";
}

TEST(ShellSmoke, TheDataDirectoryFollowsTheDesktopConvention) {
    const std::string id(application_id);
    EXPECT_EQ(resolve_data_dir("/x/data", "/home/u"), std::filesystem::path("/x/data") / id);
    EXPECT_EQ(resolve_data_dir("relative/data", "/home/u"),
              std::filesystem::path("/home/u/.local/share") / id)
        << "a relative XDG_DATA_HOME is ignored";
    EXPECT_EQ(resolve_data_dir(nullptr, "/home/u"), std::filesystem::path("/home/u/.local/share") / id);
    EXPECT_EQ(resolve_data_dir("", ""), std::nullopt);

    const auto base = g_world->state->data_dir / "dirs";
    EXPECT_TRUE(create_private_dirs(base / "a" / "b"));
    EXPECT_TRUE(create_private_dirs(base / "a" / "b")) << "an existing directory is no error";
    EXPECT_EQ(std::filesystem::status(base / "a").permissions(), std::filesystem::perms::owner_all);
    std::fclose(std::fopen((base / "file").c_str(), "w"));
    EXPECT_FALSE(create_private_dirs(base / "file" / "c"));
}

// Answers the first visible dialog with this title, once it is there, with `choose` selected in it
// when given; false when none appears.
bool answer_dialog(const std::string& title, int response, const std::string& choose = "") {
    for (int attempt = 0; attempt < 1200; ++attempt) {  // up to a minute
        auto answered = on_main([title, response, choose] {
            GList* windows = gtk_window_list_toplevels();
            bool found = false;
            for (GList* item = windows; item && !found; item = item->next) {
                GtkWindow* window = GTK_WINDOW(item->data);
                const char* shown = gtk_window_get_title(window);
                if (GTK_IS_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) && shown &&
                    title == shown) {
                    // The folder loads on its own time: the file is chosen once it shows there.
                    GtkFileChooser* chooser = GTK_IS_FILE_CHOOSER(window) ? GTK_FILE_CHOOSER(window) : nullptr;
                    gchar* chosen = nullptr;
                    if (chooser && !choose.empty()) {
                        gtk_file_chooser_select_filename(chooser, choose.c_str());
                        chosen = gtk_file_chooser_get_filename(chooser);
                    }
                    if (choose.empty() || (chosen && choose == chosen)) {
                        gtk_dialog_response(GTK_DIALOG(window), response);
                        found = true;
                    }
                    g_free(chosen);
                }
            }
            g_list_free(windows);
            return found;
        });
        if (answered.value_or(false)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The desktop's list of recently used files, as another program wrote it: one entry of its own, on
// one line (GTK writes it on many, so a rewrite shows).
const std::string kOtherProgramsRecentFiles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xbel version=\"1.0\" "
    "xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\" "
    "xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\"><bookmark "
    "href=\"file:///home/u/letter.odt\" added=\"2026-12-01T10:00:00Z\" modified=\"2026-12-01T10:00:00Z\" "
    "visited=\"2026-12-01T10:00:00Z\"><info><metadata owner=\"http://freedesktop.org\"><mime:mime-type "
    "type=\"application/vnd.oasis.opendocument.text\"/><bookmark:applications><bookmark:application "
    "name=\"Writer\" exec=\"&apos;writer %u&apos;\" modified=\"2026-12-01T10:00:00Z\" count=\"1\"/>"
    "</bookmark:applications></metadata></info></bookmark></xbel>";

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each entry of a list of recently used files: its address and the programs that recorded it.
std::vector<std::string> recent_entries(const std::filesystem::path& path) {
    std::vector<std::string> entries;
    GBookmarkFile* list = g_bookmark_file_new();
    if (g_bookmark_file_load_from_file(list, path.c_str(), nullptr)) {
        gsize count = 0;
        gchar** uris = g_bookmark_file_get_uris(list, &count);
        for (gsize i = 0; i < count; ++i) {
            std::string entry = uris[i];
            gchar** apps = g_bookmark_file_get_applications(list, uris[i], nullptr, nullptr);
            for (gchar** app = apps; app != nullptr && *app != nullptr; ++app) entry += std::string(" by ") + *app;
            g_strfreev(apps);
            entries.push_back(entry);
        }
        g_strfreev(uris);
    }
    g_bookmark_file_free(list);
    return entries;
}

TEST(ShellSmoke, DialogsAnswerThePageWhenTheyClose) {
    const std::string folder = g_world->state->data_dir.string();
    // GTK's file chooser records each file it returns in the desktop's list of recently used files,
    // which GTK writes when the list has changed: the files chosen here must not be in it.
    const auto recent = std::filesystem::path(g_get_user_data_dir()) / "recently-used.xbel";
    { std::ofstream(recent, std::ios::binary) << kOtherProgramsRecentFiles; }
    const std::string attachment = folder + "/scan.pdf";
    { std::ofstream(attachment) << "%PDF-1.4"; }
    const std::string call =
        "window.answer = undefined; CALL.then((r) => { window.answer = r; }, "
        "(e) => { window.answer = 'rejected ' + e; }); return 0";
    auto start = [&](const std::string& dialog_call) {
        std::string body = call;
        body.replace(body.find("CALL"), 4, dialog_call);
        page(body);
    };
    const std::string answer = "return window.answer === undefined ? 'pending' : window.answer";

    start("qf.dialog.save({title: 'Save the backup', defaultPath: " + json(folder + "/backup.qfb").dump() +
          "})");
    ASSERT_TRUE(answer_dialog("Save the backup", GTK_RESPONSE_ACCEPT));
    EXPECT_EQ(page_until(answer, json(folder + "/backup.qfb").dump()), json(folder + "/backup.qfb").dump());

    start("qf.dialog.open({title: 'Choose a file to attach', multiple: false, directory: false})");
    ASSERT_TRUE(answer_dialog("Choose a file to attach", GTK_RESPONSE_CANCEL));
    EXPECT_EQ(page_until(answer, "null"), "null") << "a cancelled dialog chooses nothing";

    start("qf.dialog.open({title: 'Choose a file to attach', multiple: false, directory: false})");
    ASSERT_TRUE(answer_dialog("Choose a file to attach", GTK_RESPONSE_ACCEPT, attachment));
    EXPECT_EQ(page_until(answer, json(attachment).dump()), json(attachment).dump());

    start("qf.dialog.message('Backup written.', {title: 'A notice', kind: 'warning'})");
    ASSERT_TRUE(answer_dialog("A notice", GTK_RESPONSE_OK));
    EXPECT_EQ(page_until(answer, "null"), "null");

    // The chosen files reach the list in memory and, once it has changed, GTK writes it.
    bool written = false;
    for (int attempt = 0; attempt < 1200 && !written; ++attempt) {  // up to a minute
        written = file_text(recent) != kOtherProgramsRecentFiles;
        if (!written) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(written) << "GTK did not write the list of recently used files";
    EXPECT_EQ(recent_entries(recent), std::vector<std::string>{"file:///home/u/letter.odt by Writer"})
        << file_text(recent);
}

// A page started afresh takes the old page's dialogs with it; the fresh page's commands work.
TEST(ShellSmoke, APageStartedAfreshClosesTheOldPagesDialogs) {
    const auto shown = [](const std::string& title) {
        return on_main([title] {
            GList* windows = gtk_window_list_toplevels();
            bool found = false;
            for (GList* item = windows; item; item = item->next) {
                const char* name = gtk_window_get_title(GTK_WINDOW(item->data));
                found = found || (name && title == name && gtk_widget_get_visible(GTK_WIDGET(item->data)));
            }
            g_list_free(windows);
            return found;
        }).value_or(false);
    };
    page("window.before = true; qf.dialog.message('Still there?', {title: 'Before the lock'}); return 0");
    for (int attempt = 0; attempt < 1200 && !shown("Before the lock"); ++attempt) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(shown("Before the lock"));
    g_world->emit("vault:locked", "null");
    EXPECT_EQ(page_until("return typeof window.qf === 'object' && window.before === undefined && document.readyState === 'complete'", "true"),
              "true");
    EXPECT_FALSE(shown("Before the lock"));
    const std::string status = page("return (await qf.invoke('vault_status', {})).state");
    EXPECT_EQ(status, "\"none\"");
}

// Last: closing the window while a command holds the vault slot and waits for the main thread.
TEST(ShellSmoke, ClosingTheWindowLocksWithoutDeadlockAndClearsTheClipboard) {
    AppState& state = *g_world->state;
    state.vault.with([&](Owned<vault::UnlockedVault>& open) {
        open = stand_in_vault();  // a command is running on the open vault...
        main_thread::post([] { gtk_widget_destroy(g_world->window); });
        // ...and needs the main thread for its copy while the window goes away.
        EXPECT_TRUE(
            clipboard::copy_and_remember(SecretString("smoke-secret-4"), 0, state.last_clipboard_copy));
        EXPECT_EQ(xclip_out(), "smoke-secret-4");
    });

    std::unique_lock lock(g_world->mutex);
    ASSERT_TRUE(g_world->changed.wait_for(lock, 60s, [] { return g_world->lock_done; }));
    EXPECT_EQ(g_world->locks, 1);
    EXPECT_EQ(g_world->clipboard_after_close, std::nullopt) << "the copied secret outlived the window";
}

}  // namespace
}  // namespace qf::shell

int main(int argc, char** argv) {
    using namespace qf::shell;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SnapshotOnFailure(QF_SNAPSHOT_DIR));
    char data_home[] = "/tmp/qf-shell-smoke-XXXXXX";
    if (!mkdtemp(data_home)) return 2;
    setenv("XDG_DATA_HOME", data_home, 1);

    static World world;
    g_world = &world;
    int result = 1;
    std::thread tests;

    Program program = core_program(test_vault_access(), [](qf::AppState& state, EventSink emit) {
        g_world->state = &state;
        g_world->emit = std::move(emit);
    });
    program.lock_on_window_destroyed = [lock = program.lock_on_window_destroyed] {
        lock();
        auto after = xclip_out();  // the main loop still serves the clipboard here
        std::lock_guard guard(g_world->mutex);
        g_world->clipboard_after_close = after;
        g_world->lock_done = true;
        g_world->changed.notify_all();
    };
    program.on_window = [&](GtkWidget* window, WebKitWebView* view) {
        world.window = window;
        world.view = view;
        g_driven_view = view;
        give_up_after(150, "shell smoke test");
        tests = std::thread([&] {
            result = RUN_ALL_TESTS();
            bool closed;
            {
                std::lock_guard guard(world.mutex);
                closed = world.lock_done;
            }
            if (!closed) main_thread::post([] { gtk_widget_destroy(g_world->window); });
        });
    };
    run(std::move(program));
    tests.join();

    const auto expected = std::filesystem::path(data_home) / std::string(application_id);
    const auto permissions = std::filesystem::status(expected).permissions();
    if (world.state->data_dir != expected || !std::filesystem::is_directory(expected) ||
        permissions != std::filesystem::perms::owner_all) {
        std::fprintf(stderr, "the data directory was not made owner-only at %s\n", expected.c_str());
        result = 1;
    }
    std::filesystem::remove_all(data_home);
    return result;
}
