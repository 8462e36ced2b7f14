#include "src/platform/app_context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

extern "C" {
#include "qf_icons_resource.h"  // generated from desktop/icons; declares the resource without C linkage
}
#include "src/platform/fatal.hpp"

namespace qf::shell {
namespace {

constexpr std::size_t kStartupStack = 8 * 1024 * 1024;

// The window icon: the 32-pixel picture of the program's mark, embedded as a resource, as 8-bit
// RGBA rows; empty when the embedded picture does not decode to that.
std::vector<std::uint8_t> embedded_icon(int size) {
    std::vector<std::uint8_t> rgba;
    // Registered once for the process: a second registration would link the resource into GLib's
    // list twice.
    static const bool registered = (qf_icons_register_resource(), true);
    (void)registered;
    GBytes* png = g_resources_lookup_data("/org/quillfern/vault/icons/32x32.png", G_RESOURCE_LOOKUP_FLAGS_NONE,
                                          nullptr);
    if (!png) return rgba;
    GInputStream* stream = g_memory_input_stream_new_from_bytes(png);
    g_bytes_unref(png);
    GdkPixbuf* picture = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    if (!picture) return rgba;
    if (gdk_pixbuf_get_width(picture) == size && gdk_pixbuf_get_height(picture) == size &&
        gdk_pixbuf_get_has_alpha(picture) && gdk_pixbuf_get_n_channels(picture) == 4 &&
        gdk_pixbuf_get_bits_per_sample(picture) == 8) {
        const guint8* pixels = gdk_pixbuf_read_pixels(picture);
        const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(picture));
        const auto row = static_cast<std::size_t>(size) * 4;
        for (int y = 0; y < size; ++y) rgba.insert(rgba.end(), pixels + y * stride, pixels + y * stride + row);
    }
    g_object_unref(picture);
    return rgba;
}

std::optional<AppContext> build_context() {
    AppContext context;
    context.product_name = std::string(product_name);
    context.version = std::string(product_version);
    context.identifier = std::string(application_id);
    context.window.url = std::string(app_origin) + "/index.html";
    context.window.title = std::string(product_name);
    // Page commands are requests to the shell's own IPC scheme, never the network: the page can
    // open no other connection at all, not even to its own origin.
    context.content_security_policy =
        "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
        "connect-src ipc: " + std::string(ipc_origin);
    context.allowed_commands = {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
                                "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"};
    std::sort(context.allowed_commands.begin(), context.allowed_commands.end());
    context.open_url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
    context.icon_rgba = embedded_icon(context.icon_size);
    context.assets = assets::table();

    const bool has_page =
        std::any_of(context.assets.begin(), context.assets.end(),
                    [](const assets::EmbeddedAsset& a) { return std::strcmp(a.path, "/index.html") == 0; });
    if (!has_page || context.icon_rgba.size() != 4096) return std::nullopt;
    return context;
}

struct Job {
    std::optional<AppContext> context;
};

void* build_on_thread(void* arg) {
    static_cast<Job*>(arg)->context = build_context();
    return nullptr;
}

}  // namespace

bool AppContext::allows(std::string_view command) const {
    return std::binary_search(allowed_commands.begin(), allowed_commands.end(), command,
                              [](std::string_view a, std::string_view b) { return a < b; });
}

bool AppContext::url_in_scope(std::string_view url) const {
    return std::any_of(open_url_scope.begin(), open_url_scope.end(), [&](std::string_view pattern) {
        // Every pattern is a literal prefix followed by one "*".
        return url.starts_with(pattern.substr(0, pattern.size() - 1));
    });
}

AppContext generated_context() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStartupStack);
    Job job;
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, build_on_thread, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0)
        fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created));
    pthread_setname_np(thread, "gen-app-context");
    if (const int joined = pthread_join(thread, nullptr); joined != 0) {
        fatal(std::string("failed to join the start-up thread: ") + std::strerror(joined));
    }
    if (!job.context) fatal("the generated application context failed during creation");
    return std::move(*job.context);
}

}  // namespace qf::shell
