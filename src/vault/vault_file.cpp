/*
 * Maps a vault folder to its database and blob paths, and handles the file work around them.
 * open_existing looks for the database before opening it and hands out the connection only once
 * migrated. Blob names are built and checked by one pattern, which the removal of leftover
 * temporary files also relies on.
 */
#include "src/vault/vault_file.hpp"

#include "base/files.hpp"

#include <algorithm>

#include <system_error>

namespace qf::vault {

std::filesystem::path database_path(const std::filesystem::path& vault_dir) {
    return vault_dir / database_file_name;
}

bool database_exists(const std::filesystem::path& vault_dir) {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as present. A status
    // error counts as absent, which open_existing reports as NoVault.
    const auto status = std::filesystem::symlink_status(database_path(vault_dir), ec);
    return !ec && std::filesystem::exists(status);
}

VaultResult<void> flush_new_vault(const std::filesystem::path& vault_dir) {
    // Flushes the vault folder's own entries first, then the parent's, which hold the entry naming
    // the vault folder.
    if (auto flushed = files::flush_folder(vault_dir); !flushed) return flushed;
    std::error_code ec;
    // A relative "v" has an empty parent path, hence the absolute form. "/data/v/" has no
    // filename, becomes "/data/v" below, and "/data" is flushed.
    std::filesystem::path folder = std::filesystem::absolute(vault_dir, ec).lexically_normal();
    if (ec) return tl::unexpected(errors::from_io(ec));
    if (!folder.has_filename()) folder = folder.parent_path();  // a trailing "/"
    return files::flush_folder(folder.parent_path());
}

VaultResult<database::Connection> open_existing(const std::filesystem::path& vault_dir) {
    if (!database_exists(vault_dir)) return tl::unexpected(VaultError(ErrorCode::NoVault));
    auto db = database::open(database_path(vault_dir));
    if (!db) return tl::unexpected(db.error());
    if (auto migrated = database::migrate(*db); !migrated) return tl::unexpected(migrated.error());
    return std::move(*db);
}

namespace {
constexpr std::string_view kBlobSuffix = ".qfb";
constexpr std::size_t kIdLength = 36;
}  // namespace

std::string blob_ref_for(std::string_view attachment_id) {
    return std::string(attachment_id) + std::string(kBlobSuffix);
}

bool is_valid_blob_ref(std::string_view blob_ref) noexcept {
    // A reference is exactly 40 characters: 36 hex digits or hyphens, then the suffix. Hyphen
    // positions are not checked.
    if (blob_ref.size() != kIdLength + kBlobSuffix.size() || !blob_ref.ends_with(kBlobSuffix)) return false;
    return std::all_of(blob_ref.begin(), blob_ref.begin() + kIdLength, [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Joins without checking. A reference accepted by is_valid_blob_ref has no slash, so it names a
// direct child of the blobs folder.
std::filesystem::path blob_path(const std::filesystem::path& vault_dir, std::string_view blob_ref) {
    return vault_dir / "blobs" / blob_ref;
}

}  // namespace qf::vault

namespace qf::vault {

std::size_t remove_leftover_blob_temps(const std::filesystem::path& vault_dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(vault_dir / blobs_dir_name, ec);
    // A blobs folder that is missing or cannot be listed counts as nothing to remove.
    if (ec) return 0;
    std::size_t removed = 0;
    for (const std::filesystem::directory_iterator end{}; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const std::size_t mark = name.find(".tmp-");
        if (name.size() < 2 || name[0] != '.' || mark == std::string::npos) continue;
        // In ".<ref>.tmp-x" the mark is at 41, so the 40 characters from position 1 are tested.
        // Other names stay untouched.
        if (!is_valid_blob_ref(std::string_view(name).substr(1, mark - 1))) continue;
        // Kept apart from `ec`, so a file that cannot be removed is left uncounted and the loop
        // goes on.
        std::error_code gone;
        if (std::filesystem::remove(it->path(), gone) && !gone) ++removed;
    }
    return removed;
}

}  // namespace qf::vault
