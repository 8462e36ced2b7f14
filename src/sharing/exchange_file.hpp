// Files handed to and received from people outside the vault (recipient identities, share and
// emergency packages): written whole and owner-only, read with a size cap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace qf::sharing {

// The sealed-box context of emergency packages (19 bytes), used for nothing else; a share package
// is sealed under share_label, so neither kind opens as the other.
inline constexpr std::string_view emergency_label = "qfvault/emergency/1";

// The largest package file that is read (4 MiB).
inline constexpr std::uint64_t max_package_bytes = 4u * 1024 * 1024;

// Replaces (or creates) `path` with `contents`: a temporary file in the same folder, mode 0600,
// renamed into place, so a symbolic link at `path` is replaced and never written through.
// "INVALID_INPUT" ("destination is a directory"); file-system failures as converted.
VaultResult<void> write_exchange_file(const std::filesystem::path& path, ByteView contents);

// A package file: a regular file (a symbolic link is not followed) of at most max_package_bytes.
// Larger: "IMPORT_MALFORMED" ("package too large"); other failures as the file reader gives them.
VaultResult<Bytes> read_package_file(const std::filesystem::path& path);

}  // namespace qf::sharing
