/*
 * Answers a request path by finding its entry in the embedded table, decompressing it into a fresh
 * buffer on each call, and pairing the bytes with a MIME type taken from the path's ending.
 */
#include "src/platform/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace qf::shell::assets {

std::string_view mime_type_for(std::string_view path) noexcept {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    }};
    // The dot is part of the match, so the order of entries does not matter: "/a.mjs" does not end
    // with ".js". Case counts: "/A.PNG" gets the default.
    for (const auto& [extension, type] : kTypes) {
        if (path.ends_with(extension)) return type;
    }
    return "application/octet-stream";
}

std::optional<Served> serve(std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    const auto files = table();
    const auto found = std::find_if(files.begin(), files.end(),
                                    [&](const EmbeddedAsset& asset) { return path == asset.path; });
    if (found == files.end()) return std::nullopt;

    Bytes body(found->file_size);
    // Goes in as the buffer's capacity and comes back as the bytes written: a stream longer than
    // `file_size` fails to decode, a shorter one fails the comparison.
    std::size_t decoded = body.size();
    if (BrotliDecoderDecompress(found->stored_size, found->stored, &decoded, body.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != found->file_size) {
        return std::nullopt;  // a damaged table entry serves as a missing file
    }
    return Served{mime_type_for(path), std::move(body)};
}

}  // namespace qf::shell::assets
