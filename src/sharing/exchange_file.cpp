/*
 * Writes packages for people outside the vault and reads theirs back under a size cap, turning
 * file results into vault errors.
 */
#include "src/sharing/exchange_file.hpp"

#include <optional>
#include <system_error>

#include "base/files.hpp"

namespace qf::sharing {

VaultResult<void> write_exchange_file(const std::filesystem::path& path, ByteView contents) {
    std::error_code ec;
    // A failed check also reads as "no directory", so the writer meets and reports that fault
    // itself.
    if (std::filesystem::is_directory(path, ec))
        return tl::unexpected(VaultError::invalid_input("destination is a directory"));
    return files::write_whole(path, contents);
}

VaultResult<Bytes> read_package_file(const std::filesystem::path& path) {
    auto bytes = files::read_capped(path, max_package_bytes);
    if (!bytes) return tl::unexpected(bytes.error());
    // Two layers: the outer result carries read errors, the inner one is empty when the file
    // exceeds the cap.
    if (!*bytes) return tl::unexpected(VaultError(ErrorCode::ImportMalformed, "package too large"));
    return std::move(**bytes);
}

}  // namespace qf::sharing
