// What the window tests share: the page reached through the main loop from the tests' own thread,
// the desktop clipboard as another program sees it, and a picture of the window when a test fails.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/app/app.hpp"
#include "src/platform/main_thread.hpp"
#include "src/platform/program.hpp"

namespace qf::shell {

// The window's web view, set by the test program once the window exists.
inline WebKitWebView* g_driven_view = nullptr;

// Finds controls as a user names them: a field by its label's text, a button by its text (or a
// pattern of it), a tab by its name. A page body that starts with these can use them.
inline constexpr char kPageControls[] = R"(
  const byLabel = (text, within = document) => {
    for (const label of within.querySelectorAll('label')) {
      if (label.textContent.trim() !== text) continue;
      const control = label.control ?? (label.htmlFor ? document.getElementById(label.htmlFor) : null);
      if (control) return control;
    }
    return within.querySelector(`[aria-label="${text}"]`);
  };
  const button = (text, within = document) =>
    [...within.querySelectorAll('button')].find((b) => b.textContent.trim() === text && !b.disabled) ?? null;
  const matching = (pattern) =>
    [...document.querySelectorAll('button')].find((b) => pattern.test(b.textContent.trim()) && !b.disabled) ?? null;
  const tab = (text) => [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === text) ?? null;
  const heading = (text) => [...document.querySelectorAll('h1, h2')].some((h) => h.textContent.trim() === text);
  const shows = (text) => document.body.innerText.includes(text);
  // Typing into a controlled field: the value through the element's own setter, then the event.
  const fill = (control, value) => {
    if (!control || control.disabled) return false;
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(control), 'value').set.call(control, value);
    control.dispatchEvent(new Event('input', { bubbles: true }));
    return true;
  };
  const click = (control) => { if (!control) return false; control.click(); return true; };
  const unlocked = () => document.querySelector('.brand')?.textContent.includes('Unlocked') ?? false;
  const listed = (title) =>
    [...document.querySelectorAll('[role=option]')].find((o) => o.textContent.includes(title)) ?? null;
)";

// A text as a JavaScript string literal.
inline std::string js(const std::string& text) { return nlohmann::json(text).dump(); }

// Runs a JavaScript function body (it may await) in the page; its JSON value, or "error: ...".
// A hang guard for CI, not a measurement: ends the program when its run has not ended within
// `seconds`, far above what it takes (each step waits with a ceiling of its own, well below it).
inline void give_up_after(unsigned seconds, const char* program) {
    g_timeout_add_seconds(
        seconds,
        [](gpointer name) -> gboolean {
            std::fprintf(stderr, "%s: no progress, giving up\n", static_cast<const char*>(name));
            std::_Exit(3);
        },
        const_cast<char*>(program));
}

inline std::string page(const std::string& body) {
    auto result = main_thread::await<std::string>([body](std::function<void(std::string)> done) {
        auto* finish = new std::function<void(std::string)>(std::move(done));
        webkit_web_view_call_async_javascript_function(
            g_driven_view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* fn = static_cast<std::function<void(std::string)>*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                                        result, &error);
                std::string text;
                if (!value) {
                    text = std::string("error: ") + (error ? error->message : "?");
                    g_clear_error(&error);
                } else {
                    gchar* json_text = jsc_value_to_json(value, 0);
                    text = json_text ? json_text : "undefined";
                    g_free(json_text);
                    g_object_unref(value);
                }
                (*fn)(text);
                delete fn;
            },
            finish);
    });
    return result.value_or("error: the shell stopped");
}

// Runs the program's real window with the core plugged in, and `drive` on a thread of its own once
// the window exists; the window closes when `drive` returns, and this returns once it is gone. A
// run that makes no progress for `give_up_seconds` ends the process, naming `program`.
inline void run_driven_window(const char* program_name, unsigned give_up_seconds, std::function<void()> drive) {
    static GtkWidget* window_shown = nullptr;
    std::thread driver;
    Program program = core_program(startup::default_vault_access());
    program.on_window = [&](GtkWidget* window, WebKitWebView* view) {
        window_shown = window;
        g_driven_view = view;
        give_up_after(give_up_seconds, program_name);
        driver = std::thread([&drive] {
            drive();
            main_thread::post([] { gtk_widget_destroy(window_shown); });
        });
    };
    run(std::move(program));
    driver.join();
}

// Polls the page until the body gives `expected`, for up to a minute; the last answer.
inline std::string page_until(const std::string& body, const std::string& expected) {
    using namespace std::chrono_literals;
    std::string last;
    for (int attempt = 0; attempt < 1200; ++attempt) {
        last = page(body);
        if (last == expected) break;
        std::this_thread::sleep_for(50ms);
    }
    return last;
}

// Runs `body` (with the page's controls) until it returns true: each step waits for what it acts on.
inline bool until_done(const std::string& body) {
    return page_until(std::string(kPageControls) + body, "true") == "true";
}

// Walks the first run from the welcome screen to the unlocked shell. `name` and `passphrase` are
// page expressions (a quoted text from js(), or a value the page holds); the credential store stays
// off. Call it under ASSERT_NO_FATAL_FAILURE.
inline void create_vault_in_first_run(const std::string& name, const std::string& passphrase) {
    ASSERT_TRUE(until_done("return click(button('Create a vault'))"));
    ASSERT_TRUE(until_done("return fill(byLabel('Vault name'), " + name + ")"));
    ASSERT_TRUE(until_done("return click(button('Continue'))"));
    ASSERT_TRUE(until_done("return fill(byLabel('Passphrase'), " + passphrase + ") && fill(byLabel('Confirm passphrase'), " +
                           passphrase + ")"));
    ASSERT_TRUE(until_done(
        "const box = byLabel('I understand that losing this passphrase means losing access to the vault.');"
        "if (box && !box.checked) box.click(); return box?.checked ?? false"));
    ASSERT_TRUE(until_done("return click(button('Continue'))"));
    ASSERT_TRUE(until_done("return click(button('Create vault'))")) << "the unlock-method step";
    ASSERT_TRUE(until_done("return heading('Recovery') && click(button('Continue'))")) << "the vault was created";
    ASSERT_TRUE(until_done("return heading('Privacy defaults') && click(button('Continue'))"));
    ASSERT_TRUE(until_done("return heading('Bring in existing passwords') && click(button('Open the vault'))"));
    ASSERT_TRUE(until_done("return unlocked()")) << "the unlocked shell";
}

// Adds a login with a user name and a password from the unlocked shell and saves it; the arguments
// are page expressions, as above. Call it under ASSERT_NO_FATAL_FAILURE.
inline void add_login(const std::string& title, const std::string& user, const std::string& password) {
    ASSERT_TRUE(until_done("return click(button('Add item'))"));
    ASSERT_TRUE(until_done("return click([...document.querySelectorAll('button.template')]"
                           ".find((b) => b.querySelector('.row-label')?.textContent === 'Login'))"));
    ASSERT_TRUE(until_done(
        "const field = (n) => document.querySelector(`[role=group][aria-label=\"Field ${n}\"] [aria-label=Value]`);"
        "return fill(byLabel('Title'), " + title + ") && fill(field(1), " + user + ") && fill(field(2), " + password + ")"));
    ASSERT_TRUE(until_done("return click(button('Save'))"));
    ASSERT_TRUE(until_done("return shows('Item created.')"));
}

template <class F>
auto on_main(F f) {
    using R = decltype(f());
    return main_thread::await<R>([f](std::function<void(R)> done) { done(f()); });
}

// The CLIPBOARD selection as another program sees it: none when it holds no text.
inline std::optional<std::string> xclip_out(const char* target = nullptr) {
    std::string command = "timeout 10 xclip -selection clipboard -o";
    if (target) command += std::string(" -t ") + target;
    command += " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int status = pclose(pipe);
    if (status != 0) return std::nullopt;
    return out;
}

// Polls the clipboard until it holds `expected`, for up to a minute; the last reading.
inline std::optional<std::string> xclip_until(const std::optional<std::string>& expected) {
    using namespace std::chrono_literals;
    std::optional<std::string> last;
    for (int attempt = 0; attempt < 600; ++attempt) {
        last = xclip_out();
        if (last == expected) break;
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

// Writes what the window shows as a PNG; false when the view gave no picture.
inline bool save_snapshot(const std::filesystem::path& png) {
    struct Job {
        std::string path;
        std::function<void(bool)> done;
    };
    const auto saved = main_thread::await<bool>([path = png.string()](std::function<void(bool)> done) {
        webkit_web_view_get_snapshot(
            g_driven_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* job = static_cast<Job*>(data);
                cairo_surface_t* surface =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
                const bool ok = surface && cairo_surface_write_to_png(surface, job->path.c_str()) ==
                                               CAIRO_STATUS_SUCCESS;
                if (surface) cairo_surface_destroy(surface);
                job->done(ok);
                delete job;
            },
            new Job{path, std::move(done)});
    });
    return saved.value_or(false);
}

// Keeps a picture of the window, named after the test, in `folder` at a test's first failure: what
// the window showed when the test found the fault.
class SnapshotOnFailure : public ::testing::EmptyTestEventListener {
public:
    explicit SnapshotOnFailure(std::filesystem::path folder) : folder_(std::move(folder)) {}
    // The test is kept from its start: asking gtest for it while it reports a failure would wait
    // for the lock that report holds.
    void OnTestStart(const ::testing::TestInfo& test) override {
        test_ = &test;
        taken_ = false;
    }
    void OnTestPartResult(const ::testing::TestPartResult& part) override {
        if (!part.failed() || taken_ || !test_ || !g_driven_view) return;
        taken_ = true;
        std::error_code ignored;
        std::filesystem::create_directories(folder_, ignored);
        const auto png = folder_ / (std::string(test_->test_suite_name()) + "." + test_->name() + ".png");
        if (save_snapshot(png))
            std::fprintf(stderr, "the window at the failure: %s\n", png.c_str());
        else
            std::fprintf(stderr, "the window gave no picture for %s\n", png.c_str());
    }

private:
    std::filesystem::path folder_;
    const ::testing::TestInfo* test_ = nullptr;
    bool taken_ = false;
};

}  // namespace qf::shell
