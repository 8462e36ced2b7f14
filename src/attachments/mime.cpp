/*
 * Guesses a MIME type from a file name alone, by looking its lower-cased extension up in a fixed
 * table; the content is not looked at.
 */
#include <array>
#include <utility>

#include "src/attachments/operations.hpp"

namespace qf::attachments {
namespace {

// Must cover the longest key in the table: a longer key added without raising it would never
// match.
constexpr std::size_t kLongestExtension = 4;

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/plain"},
    {"json", "application/json"},
    {"pem", "application/x-pem-file"},
    {"crt", "application/x-pem-file"},
    {"cer", "application/x-pem-file"},
    {"key", "application/x-pem-file"},
}};

}  // namespace

std::optional<std::string_view> guess_mime(std::string_view file_name) noexcept {
    const std::size_t dot = file_name.rfind('.');
    // "scan.tar.PDF" gives "PDF", a bare "key" gives "key", and "notes." gives an empty extension,
    // which has no type.
    const std::string_view extension = dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
    if (extension.empty() || extension.size() > kLongestExtension) return std::nullopt;
    // The length check above keeps the writes below inside these four characters.
    std::array<char, kLongestExtension> lower{};
    for (std::size_t i = 0; i < extension.size(); ++i) {
        const char c = extension[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view key(lower.data(), extension.size());
    for (const auto& [ext, type] : kTypes) {
        if (ext == key) return type;
    }
    return std::nullopt;
}

}  // namespace qf::attachments
