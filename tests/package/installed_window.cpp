// Starts the program through a desktop entry, as a desktop's menu does, and checks that its window
// opens: mapped with the entry's window class and name, its page drawn, the data directory made
// owner-only, and the program ending with status 0 when the window is closed.
//
// Usage: qf_installed_window ENTRY.desktop ROOT
// The program must be found on PATH below ROOT (the unpacked package); XDG_DATA_HOME names the
// scratch data folder and DISPLAY the virtual display.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

pid_t g_program = -1;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "installed window: %s\n", why.c_str());
    if (g_program > 0) kill(g_program, SIGKILL);
    std::exit(1);
}

// Polls `done` every 100 ms for up to two minutes, failing with `what` when the program ends first
// or the time runs out: a ceiling against a hang, far above what a loaded machine takes.
void wait_for(const std::string& what, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 1200; ++attempt) {
        if (done()) return;
        int status = 0;
        if (waitpid(g_program, &status, WNOHANG) == g_program) {
            g_program = -1;
            fail("the program ended (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                 ") before " + what);
        }
        std::this_thread::sleep_for(100ms);
    }
    fail("no " + what + " within two minutes");
}

std::optional<std::string> text_property(Display* display, Window window, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, name, False);
    if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success || !data)
        return std::nullopt;
    std::string text(reinterpret_cast<char*>(data), count);
    XFree(data);
    return text;
}

std::optional<long> cardinal_property(Display* display, Window window, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) != Success || !data)
        return std::nullopt;
    const long value = count == 1 ? *reinterpret_cast<long*>(data) : -1;
    XFree(data);
    return value;
}

// The viewable top-level window of process `pid` whose class (both parts) is `wm_class`.
std::optional<Window> find_window(Display* display, pid_t pid, const std::string& wm_class) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        XClassHint hint{};
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        if (cardinal_property(display, children[i], "_NET_WM_PID") != pid) continue;
        if (!XGetClassHint(display, children[i], &hint)) continue;
        if (wm_class == hint.res_name && wm_class == hint.res_class) found = children[i];
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    if (children) XFree(children);
    return found;
}

// How many colours the window shows: one while the page is not drawn, many once its text is.
std::size_t colours_shown(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes)) return 0;
    const int width = std::min(attributes.width, DisplayWidth(display, DefaultScreen(display)) - attributes.x);
    const int height = std::min(attributes.height, DisplayHeight(display, DefaultScreen(display)) - attributes.y);
    if (width <= 0 || height <= 0) return 0;
    XImage* image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return 0;
    std::set<unsigned long> colours;
    for (int y = 0; y < height; y += 2)
        for (int x = 0; x < width; x += 2) colours.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    return colours.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) fail("usage: qf_installed_window ENTRY.desktop ROOT");
    const std::filesystem::path root = std::filesystem::canonical(argv[2]);
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (!data_home) fail("XDG_DATA_HOME is not set");

    // As a menu reads it: an entry whose program is not on PATH gives no application.
    GDesktopAppInfo* entry = g_desktop_app_info_new_from_filename(argv[1]);
    if (!entry) fail(std::string("the entry names no program found on PATH: ") + argv[1]);
    const char* wm_class = g_desktop_app_info_get_startup_wm_class(entry);
    if (!wm_class) fail("the entry has no StartupWMClass");
    const std::string name = g_app_info_get_name(G_APP_INFO(entry));

    Display* display = XOpenDisplay(nullptr);
    if (!display) fail("no display");

    GError* error = nullptr;
    const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
        entry, nullptr, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
        nullptr, [](GDesktopAppInfo*, GPid pid, gpointer) { g_program = pid; }, nullptr, &error);
    if (!launched || g_program <= 0) fail(std::string("the entry did not start: ") + (error ? error->message : "?"));

    // The started program is the one below ROOT, not one from elsewhere on PATH (GIO starts it
    // through a small launcher that replaces itself with the program).
    std::filesystem::path exe;
    wait_for("program in place of the launcher", [&] {
        std::error_code ignored;
        exe = std::filesystem::read_symlink("/proc/" + std::to_string(g_program) + "/exe", ignored);
        return !exe.empty() && exe.filename() != "gio-launch-desktop";
    });
    if (exe.string().rfind(root.string() + "/", 0) != 0) fail("the entry started " + exe.string());

    std::optional<Window> window;
    wait_for("window of class " + std::string(wm_class),
             [&] { return (window = find_window(display, g_program, wm_class)).has_value(); });
    const auto title = text_property(display, *window, "_NET_WM_NAME");
    if (title != name) fail("the window is named \"" + title.value_or("") + "\", the entry \"" + name + "\"");
    wait_for("drawn page", [&] { return colours_shown(display, *window) >= 16; });

    // The entry is named after the application identifier, and so is the data directory.
    const auto data_dir = std::filesystem::path(data_home) / std::filesystem::path(argv[1]).stem();
    struct stat info {};
    if (::stat(data_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & 0777) != 0700)
        fail("no owner-only data directory at " + data_dir.string());

    // Closed as a user closes it: the window manager's delete request.
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = *window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, *window, False, NoEventMask, &close);
    XFlush(display);
    int status = -1;
    for (int attempt = 0; attempt < 1200 && g_program > 0; ++attempt) {
        if (waitpid(g_program, &status, WNOHANG) == g_program) g_program = -1;
        else std::this_thread::sleep_for(100ms);
    }
    if (g_program > 0) fail("the program did not end within two minutes of its window closing");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the program ended with status " + std::to_string(status));
    std::printf("installed window: %s started from %s, window \"%s\" of class %s drawn and closed\n",
                exe.c_str(), argv[1], name.c_str(), wm_class);
    XCloseDisplay(display);
    g_object_unref(entry);
    return 0;
}
