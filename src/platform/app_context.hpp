// The fixed configuration the shell starts from: product identity, the one window, the content
// security policy, the shell commands the page may call, the window icon and the embedded files.
// Nothing of it is read from outside the program.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.hpp"
#include "src/platform/assets.hpp"

namespace qf::shell {

inline constexpr std::string_view product_name = "Quillfern Vault";
using qf::product_version;
// Names the per-user data directory (and the credential store's items).
inline constexpr std::string_view application_id = "org.quillfern.vault";
// The origin the page is served from, through the shell's own URI scheme.
inline constexpr std::string_view app_scheme = "app";
inline constexpr std::string_view app_origin = "app://localhost";
// The origin of the page's command calls, the shell's other scheme: a command is a request to it
// (see bridge.hpp).
inline constexpr std::string_view ipc_scheme = "ipc";
inline constexpr std::string_view ipc_origin = "ipc://localhost";

struct WindowConfig {
    std::string label = "main";
    std::string url;  // the embedded "index.html"
    std::string title;
    int width = 1180, height = 780;
    int min_width = 940, min_height = 620;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowConfig window;
    std::string content_security_policy;
    // Shell commands the window may call, sorted; any other "plugin:" command is refused.
    std::vector<std::string> allowed_commands;
    // Patterns a URL must match to be opened by "plugin:opener|open_url" ("https://*" and the like).
    std::vector<std::string> open_url_scope;
    int icon_size = 32;
    std::vector<std::uint8_t> icon_rgba;  // icon_size x icon_size, 8-bit RGBA
    std::span<const assets::EmbeddedAsset> assets;

    bool allows(std::string_view command) const;
    bool url_in_scope(std::string_view url) const;
};

// Builds the context on a start-up thread with an 8 MiB stack and waits for it. A thread that
// cannot be made or joined, or built-in data that does not hold together, ends the process with
// its message on standard error (status 101).
AppContext generated_context();

}  // namespace qf::shell
