#include "src/platform/shell.hpp"

#include <errno.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/memory.hpp"
#include "contracts/json_text.hpp"
#include "src/app/app.hpp"
#include "src/platform/app_context.hpp"
#include "src/platform/bridge.hpp"
#include "src/platform/credential_store.hpp"
#include "src/platform/fatal.hpp"
#include "src/platform/main_thread.hpp"
#include "src/platform/pasteboard.hpp"
#include "src/platform/plugins.hpp"
#include "src/platform/recent_files.hpp"
#include "src/work/work.hpp"

namespace qf::shell {
namespace {

// Everything below runs on the main thread.
struct Shell {
    AppContext context;
    Program program;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool closing = false;
    // The event a page started afresh hears once it has loaded; empty: none.
    std::string after_load;
};
Shell* g_shell = nullptr;
std::atomic<int> g_refused{0};

bool is_app_uri(std::string_view uri) {
    const std::string origin(app_origin);
    return uri == origin || uri.starts_with(origin + "/");
}

// --- commands from the page -----------------------------------------------------------------

// Finishes a page request with a body of bytes and the window's headers; `bytes` is taken.
void finish_request(WebKitURISchemeRequest* request, GBytes* bytes, int status, const char* reason,
                    const std::string& mime_type) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The type goes into the headers as well: with "nosniff" a script or style sheet needs it there.
    soup_message_headers_append(headers, "Content-Type", mime_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                g_shell->context.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The page calls the IPC origin from its own; nothing else may read the answers.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(app_origin).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void deliver(WebKitURISchemeRequest* request, Reply reply) {
    if (g_shell && !g_shell->closing) {
        // Made in one allocation of its final size, and the reply's own text is let go before the
        // page's copy is made: a long list is not held three times over. The response reads the
        // envelope's own bytes, which are wiped when the web view lets go of them.
        auto* envelope = new SecretString;
        envelope->reserve(reply.json.size() + 8);
        envelope->append(reply.ok ? "{\"ok\":" : "{\"err\":");
        envelope->append(reply.json);
        envelope->push_back('}');
        secure_wipe(reply.json.data(), reply.json.size());  // results may hold revealed secrets
        std::string().swap(reply.json);
        GBytes* bytes =
            g_bytes_new_with_free_func(envelope->data(), envelope->size(), delete_secret_string, envelope);
        finish_request(request, bytes, 200, "OK", "application/json");
    }
    secure_wipe(reply.json.data(), reply.json.size());
    g_object_unref(request);
    memory::scrub_stack();
}

// The page's answer channel: once, from any thread, always delivered on the main thread.
ReplyFn reply_channel(WebKitURISchemeRequest* request) {
    auto* pending = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    auto once = std::make_shared<std::atomic<bool>>(false);
    return [pending, once](Reply answer) {
        if (once->exchange(true)) return;
        main_thread::post(
            [pending, answer = std::move(answer)]() mutable { deliver(pending, std::move(answer)); });
    };
}

Reply plain_text(std::string text) {
    return {false, contracts::quote(text)};
}

// The request's body, whole; none when it has none or it cannot be read. What the web view held of
// it goes when the stream does.
std::optional<std::string> request_body(WebKitURISchemeRequest* request) {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) return std::nullopt;
    std::optional<std::string> text(std::in_place);
    char chunk[4096];
    for (;;) {
        const gssize got = g_input_stream_read(body, chunk, sizeof chunk, nullptr, nullptr);
        if (got < 0) {
            text.reset();
            break;
        }
        if (got == 0) break;
        text->append(chunk, static_cast<std::size_t>(got));
    }
    secure_wipe(chunk, sizeof chunk);
    g_object_unref(body);
    return text;
}

// Commands come only from this program's page in its own view: the request names its sender
// (the view, and the Origin the web view sets on every cross-origin request), and anything else,
// such as a frame of another origin, is refused before it runs.
bool from_own_page(WebKitURISchemeRequest* request) {
    if (webkit_uri_scheme_request_get_web_view(request) != g_shell->view) return false;
    const char* page = webkit_web_view_get_uri(g_shell->view);
    if (page == nullptr || !is_app_uri(page)) return false;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    return origin != nullptr && std::string_view(origin) == app_origin;
}

// Out of line: its frame is below the caller's, where the scrub after it reaches.
[[gnu::noinline]] void take_command(WebKitURISchemeRequest* request, std::string_view name) {
    ReplyFn answer = reply_channel(request);
    if (!g_shell || g_shell->closing) return;
    if (!from_own_page(request)) {
        answer(plain_text("the message is not from this program's page"));
        return;
    }
    const std::optional<std::string> command = name.empty() ? std::nullopt : std::optional<std::string>(name);
    auto args = g_strcmp0(webkit_uri_scheme_request_get_http_method(request), "POST") == 0
                    ? request_body(request)
                    : std::nullopt;
    if (!command || !args) {
        answer(plain_text("the message is not a command"));
        return;
    }
    if (command->starts_with("plugin:")) {
        if (!g_shell->context.allows(*command)) {
            answer(plain_text("Command " + *command + " not allowed"));
            return;
        }
        plugins::run(g_shell->context, GTK_WINDOW(g_shell->window), *command, *args, answer);
        return;
    }
    const bool taken =
        g_shell->program.dispatch && g_shell->program.dispatch(*command, std::move(*args), answer);
    if (!taken) answer(plain_text("Command " + *command + " not found"));
}

// --- the embedded files and the commands --------------------------------------------------

// The host and the path of a request to one of the shell's schemes.
std::optional<std::string> local_path(WebKitURISchemeRequest* request) {
    std::optional<std::string> path;
    if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
        if (g_strcmp0(g_uri_get_host(uri), "localhost") == 0) path = g_uri_get_path(uri);
        g_uri_unref(uri);
    }
    return path;
}

void serve_app_request(WebKitURISchemeRequest* request, gpointer) {
    const auto path = local_path(request);
    const auto served = path ? assets::serve(*path) : std::nullopt;
    static constexpr char kNotFound[] = "Not Found";
    GBytes* bytes = served ? g_bytes_new(served->body.data(), served->body.size())
                           : g_bytes_new_static(kNotFound, sizeof kNotFound - 1);
    finish_request(request, bytes, served ? 200 : 404, served ? "OK" : kNotFound,
                   served ? std::string(served->mime_type) : "text/plain");
}

void serve_ipc_request(WebKitURISchemeRequest* request, gpointer) {
    const auto path = local_path(request);
    take_command(request, path && path->starts_with('/') ? std::string_view(*path).substr(1) : std::string_view());
    // The request's frames (its argument text among them) are gone; what they left is not.
    memory::scrub_stack();
}

// --- events to the page ---------------------------------------------------------------------

void run_in_page(const std::string& script) {
    webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

void emit_event(std::string_view event, std::string payload_json) {
    main_thread::post([script = bridge::emit_script(event, payload_json)] {
        if (!g_shell || g_shell->closing || !g_shell->view) return;
        run_in_page(script);
    });
}

// --- a fresh page -----------------------------------------------------------------------------

void restart_page_on_main(std::string event_script) {
    if (!g_shell || g_shell->closing || !g_shell->view) return;
    // The old page's dialogs go with it, answered with nothing.
    plugins::cancel_dialogs();
    // The process ends at once; loading the page again starts a new one.
    webkit_web_view_terminate_web_process(g_shell->view);
    g_shell->after_load = std::move(event_script);
    webkit_web_view_load_uri(g_shell->view, g_shell->context.window.url.c_str());
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED || !g_shell || g_shell->after_load.empty()) return;
    run_in_page(std::exchange(g_shell->after_load, std::string()));
}

// --- the window's boundaries -------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(target)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    ++g_refused;
    // A link the user opens in a new window goes to the system's handler, within the opener's scope.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
        webkit_navigation_action_is_user_gesture(action) && g_shell->context.url_in_scope(target)) {
        gtk_show_uri_on_window(GTK_WINDOW(g_shell->window), uri, GDK_CURRENT_TIME, nullptr);
    }
    return TRUE;
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
    if (just_minimised(event->changed_mask, event->new_window_state) && g_shell->program.on_minimised)
        g_shell->program.on_minimised();
    return FALSE;
}

void quit_main_loop() {
    // GTK writes the list of recently used files once more as its loop ends.
    recent_files::withdraw_choices();
    gtk_main_quit();
}

void on_window_destroyed(GtkWidget*, gpointer) {
    g_shell->closing = true;
    g_shell->view = nullptr;
    plugins::cancel_dialogs();
    // The lock may wait for a command that holds the vault and waits for the main thread (the
    // clipboard, a dialog): it runs off the main thread, and the loop keeps turning until it is done.
    auto lock = g_shell->program.lock_on_window_destroyed;
    const bool started = work::pool().post([lock] {
        if (lock) lock();
        main_thread::post(quit_main_loop);
    });
    if (!started) quit_main_loop();
}

// WebKit's allocator keeps what it frees as it was, and the bridge's texts pass through WebKit's
// buffers in this process (the requests and their answers): this process has WebKit take its
// memory from the C library's heap instead, where the program's wiping free reaches it. WebKit reads
// the setting while its libraries load, before main, so the process starts itself again, once,
// with the setting in place; it is taken back as soon as the web context exists, so that the page's
// own processes, started later, keep WebKit's allocator and its hardening (their memory goes back
// to the system whole when a lock ends them). Under the address sanitizer, whose heap wipes
// nothing, the setting is not asked for.
constexpr char kWebKitHeapSetting[] = "Malloc";

#if !defined(QF_ADDRESS_SANITIZER)
[[gnu::constructor]] void start_with_webkit_on_the_c_heap() {
    if (std::getenv(kWebKitHeapSetting) != nullptr) return;
    std::string line;
    {
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        line.assign(std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>());
    }
    std::vector<char*> argv;
    for (std::size_t at = 0; at < line.size();) {
        argv.push_back(line.data() + at);
        const std::size_t end = line.find('\0', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (argv.empty() || setenv(kWebKitHeapSetting, "1", 1) != 0) return;
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    // Not started again: WebKit keeps its own allocator in this process, and all else is as before.
    unsetenv(kWebKitHeapSetting);
}
#endif

WebKitWebView* make_view() {
    WebKitWebContext* web = webkit_web_context_new_ephemeral();
    unsetenv(kWebKitHeapSetting);
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web, std::string(app_scheme).c_str(), serve_app_request, nullptr,
                                           nullptr);
    webkit_web_context_register_uri_scheme(web, std::string(ipc_scheme).c_str(), serve_ipc_request, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(ipc_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(ipc_scheme).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string own_pages = std::string(app_origin) + "/*";
    const gchar* allowed[] = {own_pages.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        bridge::page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                     content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(deny_permission), nullptr);
    return view;
}

void make_window(Shell& shell) {
    const WindowConfig& config = shell.context.window;
    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(shell.window);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_role(window, config.label.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(shell.context.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               shell.context.icon_size, shell.context.icon_size,
                                               shell.context.icon_size * 4, nullptr, nullptr);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);

    shell.view = make_view();
    gtk_widget_set_size_request(GTK_WIDGET(shell.view), config.min_width, config.min_height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
    gtk_widget_show_all(shell.window);
    gtk_window_present(window);
    webkit_web_view_load_uri(shell.view, config.url.c_str());
}

void setup_app(Shell& shell) {
    const char* home = g_get_home_dir();
    const auto data_dir = resolve_data_dir(g_getenv("XDG_DATA_HOME"), home);
    if (!data_dir) fatal("app data dir must resolve");
    constexpr std::string_view kPrefix = "Failed to setup app: error encountered during setup hook: ";
    if (auto made = create_private_dirs(*data_dir); !made) fatal(std::string(kPrefix) + made.error());
    if (shell.program.setup) {
        if (auto done = shell.program.setup(*data_dir, emit_event); !done)
            fatal(std::string(kPrefix) + done.error());
    }
}

}  // namespace

bool just_minimised(unsigned changed_mask, unsigned new_state) noexcept {
    return (changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0 && (new_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::optional<std::filesystem::path> resolve_data_dir(const char* xdg_data_home, const char* home) {
    if (xdg_data_home && g_path_is_absolute(xdg_data_home)) {
        return std::filesystem::path(xdg_data_home) / std::string(application_id);
    }
    if (home && g_path_is_absolute(home)) {
        return std::filesystem::path(home) / ".local" / "share" / std::string(application_id);
    }
    return std::nullopt;
}

tl::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
    // The program's own rule, which also flushes each folder it makes into its parent.
    if (auto made = files::create_private_dirs(dir); !made) return tl::unexpected(made.error().message() + ": " + dir.string());
    return {};
}

void restart_page(std::string_view event, std::string payload_json) {
    std::string script = event.empty() ? std::string() : bridge::emit_script(event, payload_json);
    main_thread::post([script = std::move(script)]() mutable { restart_page_on_main(std::move(script)); });
}

int refused_navigations() noexcept {
    return g_refused.load();
}

int run(Program program) {
    g_set_prgname(std::string(application_id).c_str());
    g_set_application_name(std::string(product_name).c_str());
    if (!gtk_init_check(nullptr, nullptr))
        fatal("error while running Quillfern Vault: no display to open the window on");
    // The window's class (both its parts) is the identifier, as the desktop entry's StartupWMClass
    // says, so that a desktop ties the open window to the entry and its icon. Set after GTK starts,
    // which sets its own class from the program name.
    gdk_set_program_class(std::string(application_id).c_str());
    main_thread::adopt();

    // Lives for the process: the main thread's hand-over may still reach it while the program ends.
    auto& shell = *new Shell{generated_context(), std::move(program), nullptr, nullptr, false, {}};
    g_shell = &shell;
    clipboard::install(make_gtk_pasteboard());
    static_assert(commands::credential_service == application_id, "OS-unlock items live under the app's id");
    commands::install_credential_store(platform::make_secret_service_store());

    make_window(shell);
    setup_app(shell);
    if (shell.program.on_window) shell.program.on_window(shell.window, shell.view);

    gtk_main();
    // Tasks that wait for the main thread are released first, so that the pool's join ends.
    main_thread::stop();
    work::shutdown();
    return 0;
}

}  // namespace qf::shell
