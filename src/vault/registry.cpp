#include "src/vault/registry.hpp"
#include "base/clock.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "crypto/hashes.hpp"
#include "base/json/write.hpp"
#include "base/unicode.hpp"
#include "contracts/stored.hpp"
#include "base/uuid.hpp"
#include "base/files.hpp"

namespace qf::vault::registry {
namespace {

namespace fs = std::filesystem;

// The registry is small; anything beyond this is not a registry of ours.
constexpr std::uint64_t kMaxRegistryBytes = 16 * 1024 * 1024;

}  // namespace

// The file: {"vaults":[entries]}; keys it does not know are skipped.
struct RegistryFile {
    std::vector<KnownVault> vaults;
};
}  // namespace qf::vault::registry

namespace qf::contracts {
template <>
inline constexpr auto contract<vault::registry::RegistryFile> =
    Contract{"RegistryFile", Unknown::Ignore, F("vaults", &vault::registry::RegistryFile::vaults)};
}  // namespace qf::contracts

namespace qf::vault::registry {
namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::array<std::uint32_t, 5> kMin{0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Pretty form: two blanks of indentation, keys in declared order, lastOpenedAt null when absent,
// no newline at the end. Text that is not valid UTF-8 has its bad bytes replaced by U+FFFD.
std::string render(const std::vector<KnownVault>& entries) {
    const auto text = [](const std::string& s) { return unicode::with_replacement_characters(s); };
    RegistryFile file;
    file.vaults.reserve(entries.size());
    for (const KnownVault& e : entries) {
        file.vaults.push_back(KnownVault{text(e.vaultId), text(e.path), text(e.createdAt),
                                         e.lastOpenedAt ? std::optional(text(*e.lastOpenedAt)) : std::nullopt});
    }
    return json::indented(contracts::to_json(file), 2);
}

bool registry_present(const fs::path& file) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(file, ec)) && !ec;
}

// The registry as stored: its text and its entries; none when there is no file.
struct Stored {
    std::string text;
    std::vector<KnownVault> entries;
};
VaultResult<std::optional<Stored>> read_stored(const fs::path& file) {
    if (!registry_present(file)) return std::nullopt;

    auto bytes = files::read_capped(file, kMaxRegistryBytes);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    if (!*bytes) return tl::unexpected(files::larger_than(kMaxRegistryBytes));
    const std::string_view text = as_text(**bytes);
    if (!valid_utf8(text)) return tl::unexpected(VaultError::internal("io: stream did not contain valid UTF-8"));

    auto parsed = contracts::read_document<RegistryFile>(text);
    if (!parsed) return tl::unexpected(VaultError::vault_corrupt("vault registry parse: " + parsed.error()));
    return Stored{std::string(text), std::move(parsed->vaults)};
}

}  // namespace

VaultResult<std::vector<KnownVault>> list(const fs::path& app_data_dir) {
    auto stored = read_stored(app_data_dir / file_name);
    if (!stored) return tl::unexpected(std::move(stored.error()));
    if (!*stored) return std::vector<KnownVault>{};
    return std::move((*stored)->entries);
}

VaultResult<void> upsert(const fs::path& app_data_dir, std::string_view vault_id, const fs::path& vault_dir) {
    if (auto made = files::create_private_dirs(app_data_dir); !made) return made;
    const fs::path file = app_data_dir / file_name;

    auto current = list(app_data_dir);
    std::vector<KnownVault> entries;
    if (current) {
        entries = std::move(*current);
    } else {
        // Keep what could not be read, under a name of its own, rather than write over it.
        const fs::path aside = app_data_dir / (std::string(file_name) + ".damaged-" + uuid::new_v4_string());
        if (::rename(file.c_str(), aside.c_str()) != 0) return tl::unexpected(errors::from_errno(errno));
    }

    const std::string now = clock::now_rfc3339();
    const std::string path_text = vault_dir.string();
    // A vault is known by its id in its folder: a copy restored from a backup shares the id, and
    // recording it must not take the place of the vault it was copied from.
    const std::string stored_path = unicode::with_replacement_characters(path_text);
    auto found = std::find_if(entries.begin(), entries.end(), [&](const KnownVault& e) {
        return e.vaultId == vault_id && e.path == stored_path;
    });
    if (found != entries.end()) {
        found->lastOpenedAt = now;
    } else {
        entries.push_back(KnownVault{std::string(vault_id), path_text, now, now});
    }
    return files::write_whole_text(file, render(entries));
}

VaultResult<void> rewrite(const fs::path& app_data_dir) {
    const fs::path file = app_data_dir / file_name;
    auto stored = read_stored(file);
    if (!stored || !*stored) return {};
    // A registry already in its present form is left as it is: the rewrite runs at every start.
    const std::string fresh = render((*stored)->entries);
    if (fresh == (*stored)->text) return {};
    return files::write_whole_text(file, fresh);
}

}  // namespace qf::vault::registry
