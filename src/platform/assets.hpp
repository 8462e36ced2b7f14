// The interface files embedded in the program, stored brotli-compressed and decompressed only when
// the window asks for one.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.hpp"

namespace qf::shell::assets {

struct EmbeddedAsset {
    const char* path;  // absolute: "/index.html", "/assets/..."
    const unsigned char* stored;
    std::size_t stored_size;
    std::size_t file_size;
};

// The table the build generates, sorted by path.
std::span<const EmbeddedAsset> table() noexcept;

struct Served {
    std::string_view mime_type;
    Bytes body;
};

// The file for a request path ("/" is the page itself); none for a path that names no file.
std::optional<Served> serve(std::string_view path);

// The MIME type sent for a file name, by its extension.
std::string_view mime_type_for(std::string_view path) noexcept;

}  // namespace qf::shell::assets
