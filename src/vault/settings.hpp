// Per-vault settings: the ten-key VaultSettings document kept in vault_meta.settings_json, its
// lenient reader (anything unreadable gives the defaults) and its compact writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

#include "contracts/contract.hpp"
#include "base/json/document.hpp"
#include "base/json/read.hpp"
#include "contracts/contract.hpp"
#include "src/database/database.hpp"
#include "base/error.hpp"

namespace qf {

// The fields in declared order (also the order of the array form and of the written document).
enum class SettingsField : std::uint8_t {
    ReauthForReveal,
    ReauthForExport,
    AttachmentLimitMb,
    RevisionKeep,
    RevisionDays,
    TrashRetentionDays,
    ConfirmExternalLinks,
    ShowRecent,
    LockOnMinimise,
    LockOnSleep,
};

struct VaultSettings {
    bool reauthForReveal = false;
    bool reauthForExport = true;
    std::uint32_t attachmentLimitMb = 100;
    std::uint32_t revisionKeep = 20;
    std::uint32_t revisionDays = 90;
    std::uint32_t trashRetentionDays = 30;
    bool confirmExternalLinks = true;
    bool showRecent = true;
    bool lockOnMinimise = false;
    bool lockOnSleep = true;

    // Reads the object form or the array form (see the rules in settings.cpp); all or nothing.
    static tl::expected<VaultSettings, json::ReadError> from_json_value(const json::Value& value);
    // The field a key names (exact, case-sensitive), or none: the key is skipped.
    static std::optional<SettingsField> field_of_key(std::string_view key) noexcept;

    // Quantities derived from the settings, in 64 bits so that the largest 32-bit settings cannot
    // wrap around (4294967295 MiB is far beyond 32 bits of bytes).
    std::uint64_t attachment_limit_bytes() const noexcept;
    std::int64_t revision_max_age_seconds() const noexcept;
    std::int64_t trash_retention_seconds() const noexcept;

    bool operator==(const VaultSettings&) const = default;
};

namespace contracts {
// The stored form: all ten keys in declared order, compact. (Read by VaultSettings::from_json_value,
// whose absent keys keep their defaults.)
template <>
inline constexpr auto contract<VaultSettings> =
    Contract{"VaultSettings",
             Unknown::Ignore,
             F("reauthForReveal", &VaultSettings::reauthForReveal),
             F("reauthForExport", &VaultSettings::reauthForExport),
             F("attachmentLimitMb", &VaultSettings::attachmentLimitMb),
             F("revisionKeep", &VaultSettings::revisionKeep),
             F("revisionDays", &VaultSettings::revisionDays),
             F("trashRetentionDays", &VaultSettings::trashRetentionDays),
             F("confirmExternalLinks", &VaultSettings::confirmExternalLinks),
             F("showRecent", &VaultSettings::showRecent),
             F("lockOnMinimise", &VaultSettings::lockOnMinimise),
             F("lockOnSleep", &VaultSettings::lockOnSleep)};
}  // namespace contracts

namespace vault {

// The vault's settings; a stored document that does not read gives the ten defaults (and is left
// as it is until the next save). A missing vault_meta row or a database failure is "INTERNAL".
VaultResult<VaultSettings> load_settings(database::Connection& db, std::string_view vault_id);

// Writes the settings document and vault_meta.updated_at. An unknown vault id changes nothing.
VaultResult<void> save_settings(database::Connection& db, std::string_view vault_id, const VaultSettings& settings);

// The settings document and the idle and clipboard timeouts in one transaction: a failure of
// either leaves the stored settings as they were.
VaultResult<void> save_settings_and_timeouts(database::Connection& db, std::string_view vault_id,
                                             const VaultSettings& settings, std::uint32_t lock_timeout_seconds,
                                             std::uint32_t clipboard_clear_seconds);

}  // namespace vault
}  // namespace qf
