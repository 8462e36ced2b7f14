#include "src/vault/registry.hpp"
#include "base/clock.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "crypto/hashes.hpp"
#include "base/json/read.hpp"
#include "base/uuid.hpp"
#include "base/files.hpp"

namespace qf::vault::registry {
namespace {

namespace fs = std::filesystem;

// The registry is small; anything beyond this is not a registry of ours.
constexpr std::uint64_t kMaxRegistryBytes = 16 * 1024 * 1024;

struct RegistryFile {
    std::vector<KnownVault> vaults;
};

const json::Struct<KnownVault>& known_vault_reader() {
    static const json::Struct<KnownVault> reader{
        "KnownVault",
        {json::field("vaultId", &KnownVault::vaultId, json::ReadFn<std::string>(json::read_string)),
         json::field("path", &KnownVault::path, json::ReadFn<std::string>(json::read_string)),
         json::field("createdAt", &KnownVault::createdAt, json::ReadFn<std::string>(json::read_string)),
         json::optional_field("lastOpenedAt", &KnownVault::lastOpenedAt,
                              json::ReadFn<std::string>(json::read_string))}};
    return reader;
}

json::Status read_entries(const json::Value& v, std::vector<KnownVault>& out) {
    if (!v.is_array()) return tl::unexpected(json::invalid_type(v, "a sequence"));
    out.clear();
    const auto& items = v.items();
    for (std::size_t k = 0; k < items.size(); ++k) {
        KnownVault entry;
        auto st = known_vault_reader()(items[k], entry);
        if (!st) {
            json::detail::place_in_array(st.error(), v, k);
            return st;
        }
        out.push_back(std::move(entry));
    }
    return {};
}

const json::Struct<RegistryFile>& registry_reader() {
    static const json::Struct<RegistryFile> reader{
        "RegistryFile", {json::field("vaults", &RegistryFile::vaults, json::ReadFn<std::vector<KnownVault>>(read_entries))}};
    return reader;
}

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
// no newline at the end. Paths that are not valid UTF-8 have their bad bytes replaced by U+FFFD.
std::string render(const std::vector<KnownVault>& entries) {
    nlohmann::ordered_json vaults = nlohmann::ordered_json::array();
    for (const KnownVault& e : entries) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["vaultId"] = e.vaultId;
        item["path"] = e.path;
        item["createdAt"] = e.createdAt;
        item["lastOpenedAt"] = e.lastOpenedAt ? nlohmann::ordered_json(*e.lastOpenedAt) : nullptr;
        vaults.push_back(std::move(item));
    }
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["vaults"] = std::move(vaults);
    return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

VaultResult<std::vector<KnownVault>> list(const fs::path& app_data_dir) {
    const fs::path file = app_data_dir / file_name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec)) || ec) return std::vector<KnownVault>{};

    auto bytes = files::read_capped(file, kMaxRegistryBytes);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    const std::string_view text = as_text(*bytes);
    if (!valid_utf8(text)) return tl::unexpected(VaultError::internal("io: stream did not contain valid UTF-8"));

    auto parsed = registry_reader().read_document(text);
    if (!parsed) return tl::unexpected(VaultError::vault_corrupt("vault registry parse: " + parsed.error()));
    return std::move(parsed->vaults);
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
    auto found = std::find_if(entries.begin(), entries.end(), [&](const KnownVault& e) { return e.vaultId == vault_id; });
    if (found != entries.end()) {
        found->path = path_text;
        found->lastOpenedAt = now;
    } else {
        entries.push_back(KnownVault{std::string(vault_id), path_text, now, now});
    }
    return files::write_whole_text(file, render(entries));
}

}  // namespace qf::vault::registry
