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
#include "src/vault/locked_meta.hpp"

namespace qf::vault::registry {
namespace {

namespace fs = std::filesystem;

// The registry is small; anything beyond this is not a registry of ours.
constexpr std::uint64_t kMaxRegistryBytes = 16 * 1024 * 1024;

}  // namespace

// An entry as earlier versions wrote it, without the vault's name.
struct EarlierEntry {
    std::string vaultId;
    std::string path;
    std::string createdAt;
    std::optional<std::string> lastOpenedAt;
};

// An entry as stored: the name is the one the vault had when it was last recorded open, none for an
// entry recorded without one.
struct Entry {
    std::string vaultId;
    std::string path;
    std::string createdAt;
    std::optional<std::string> lastOpenedAt;
    std::optional<std::string> displayName;
};

// The file: {"vaults":[entries]}; keys it does not know are skipped.
struct RegistryFile {
    std::vector<Entry> vaults;
};
struct EarlierRegistryFile {
    std::vector<EarlierEntry> vaults;
};
}  // namespace qf::vault::registry

namespace qf::contracts {
template <>
inline constexpr auto contract<vault::registry::EarlierEntry> =
    Contract{"KnownVault", Unknown::Ignore, F("vaultId", &vault::registry::EarlierEntry::vaultId),
             F("path", &vault::registry::EarlierEntry::path), F("createdAt", &vault::registry::EarlierEntry::createdAt),
             F("lastOpenedAt", &vault::registry::EarlierEntry::lastOpenedAt)};
template <>
inline constexpr auto contract<vault::registry::Entry> =
    Contract{"KnownVault", Unknown::Ignore, F("vaultId", &vault::registry::Entry::vaultId),
             F("path", &vault::registry::Entry::path), F("createdAt", &vault::registry::Entry::createdAt),
             F("lastOpenedAt", &vault::registry::Entry::lastOpenedAt),
             F("displayName", &vault::registry::Entry::displayName)};
template <>
inline constexpr auto contract<vault::registry::RegistryFile> =
    Contract{"RegistryFile", Unknown::Ignore, F("vaults", &vault::registry::RegistryFile::vaults)};
template <>
inline constexpr auto contract<vault::registry::EarlierRegistryFile> =
    Contract{"RegistryFile", Unknown::Ignore, F("vaults", &vault::registry::EarlierRegistryFile::vaults)};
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

// Pretty form: two blanks of indentation, keys in declared order, lastOpenedAt and displayName null
// when absent, no newline at the end. Text that is not valid UTF-8 has its bad bytes replaced by
// U+FFFD.
std::string render(const std::vector<Entry>& entries) {
    const auto text = [](const std::string& s) { return unicode::with_replacement_characters(s); };
    const auto maybe = [&](const std::optional<std::string>& s) { return s ? std::optional(text(*s)) : std::nullopt; };
    RegistryFile file;
    file.vaults.reserve(entries.size());
    for (const Entry& e : entries) {
        file.vaults.push_back(
            Entry{text(e.vaultId), text(e.path), text(e.createdAt), maybe(e.lastOpenedAt), maybe(e.displayName)});
    }
    return json::indented(contracts::to_json(file), 2);
}

// The entries as stored. A registry in array form from before names were kept has entries of four
// elements, which the present entry does not read: such a file is read as the earlier one.
VaultResult<std::vector<Entry>> read_entries(const fs::path& app_data_dir) {
    const fs::path file = app_data_dir / file_name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec)) || ec) return std::vector<Entry>{};

    auto bytes = files::read_capped(file, kMaxRegistryBytes);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    if (!*bytes) return tl::unexpected(files::larger_than(kMaxRegistryBytes));
    const std::string_view text = as_text(**bytes);
    if (!valid_utf8(text)) return tl::unexpected(VaultError::internal("io: stream did not contain valid UTF-8"));

    auto parsed = contracts::read_document<RegistryFile>(text);
    if (parsed) return std::move(parsed->vaults);
    auto earlier = contracts::read_document<EarlierRegistryFile>(text);
    if (!earlier) return tl::unexpected(VaultError::vault_corrupt("vault registry parse: " + parsed.error()));
    std::vector<Entry> entries;
    entries.reserve(earlier->vaults.size());
    for (EarlierEntry& e : earlier->vaults)
        entries.push_back(Entry{std::move(e.vaultId), std::move(e.path), std::move(e.createdAt),
                                std::move(e.lastOpenedAt), std::nullopt});
    return entries;
}

// The folder's own name stands in for a name never recorded (or recorded empty): it is what tells
// such vaults apart.
std::string folder_name(const std::string& path) {
    const fs::path p(path);
    const std::string last = p.filename().string();
    if (!last.empty()) return last;
    const std::string parent = p.parent_path().filename().string();  // a path ending in "/"
    return parent.empty() ? path : parent;
}

}  // namespace

VaultResult<std::vector<KnownVault>> list(const fs::path& app_data_dir) {
    auto entries = read_entries(app_data_dir);
    if (!entries) return tl::unexpected(std::move(entries.error()));
    std::vector<KnownVault> out;
    out.reserve(entries->size());
    for (Entry& e : *entries) {
        std::string name = e.displayName && !e.displayName->empty() ? std::move(*e.displayName) : folder_name(e.path);
        out.push_back(KnownVault{std::move(e.vaultId), std::move(e.path), std::move(e.createdAt),
                                 std::move(e.lastOpenedAt), std::move(name)});
    }
    return out;
}

VaultResult<void> upsert(const fs::path& app_data_dir, std::string_view vault_id, const fs::path& vault_dir,
                         std::optional<std::string_view> display_name) {
    if (auto made = files::create_private_dirs(app_data_dir); !made) return made;
    const fs::path file = app_data_dir / file_name;

    auto current = read_entries(app_data_dir);
    std::vector<Entry> entries;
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
    auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
        return e.vaultId == vault_id && e.path == stored_path;
    });
    std::optional<std::string> name;
    if (display_name) name = std::string(*display_name);
    if (found != entries.end()) {
        found->lastOpenedAt = now;
        if (name) found->displayName = std::move(name);
    } else {
        entries.push_back(Entry{std::string(vault_id), path_text, now, now, std::move(name)});
    }
    return files::write_whole_text(file, render(entries));
}

VaultResult<void> upsert_open(const fs::path& app_data_dir, UnlockedVault& open, const fs::path& vault_dir) {
    auto name = readable_display_name(open);
    if (!name) return tl::unexpected(name.error());
    return upsert(app_data_dir, open.vault_id, vault_dir, *name);
}

}  // namespace qf::vault::registry
