/*
 * Turns stored JSON into VaultSettings and back, driven by the contract table that lists the
 * fields. read_settings accepts an object or an array and hands each value to read_slot, which
 * picks the member by its table index. from_json_value reports a read error to its caller, while
 * load_settings answers the same error with defaults. Saving writes the document through the
 * vault's meta row, alone or in one transaction with the timeouts.
 */
#include "src/vault/settings.hpp"
#include "base/clock.hpp"

#include <array>
#include <vector>

#include "contracts/stored.hpp"
#include "crypto/hashes.hpp"
#include "src/vault/meta.hpp"

namespace qf {
namespace {

// Table position, SettingsField value and array index are one and the same number here, so a new
// field must take the same place in the enum and in the contract.
constexpr auto& kTable = contracts::contract<VaultSettings>;
constexpr std::size_t kFields = std::remove_cvref_t<decltype(kTable)>::size;

// A flag must be a JSON boolean; a number a JSON integer in 0..4294967295 (no fraction, exponent
// or sign).
json::Status read_slot(std::size_t idx, const json::Value& v, VaultSettings& out) {
    json::Status st;
    // The field's type is known only inside the callback, so the reader is chosen there and its
    // status is carried out through `st`.
    contracts::with_field<VaultSettings>(idx, [&](const auto& field) {
        using M = std::remove_cvref_t<decltype(out.*(field.member))>;
        st = contracts::stored_value_reader<M>()(v, out.*(field.member));
    });
    return st;
}

json::Status read_settings(const json::Value& v, VaultSettings& out) {
    // Starting from defaults is what gives absent keys their values. After a failure `out` may
    // hold the fields read so far, so callers must discard it.
    out = VaultSettings{};
    if (v.is_object()) {
        std::array<bool, kFields> seen{};
        const auto& members = v.members();
        for (std::size_t k = 0; k < members.size(); ++k) {
            const auto field = VaultSettings::field_of_key(members[k].key.view());
            if (!field) continue;
            const auto idx = static_cast<std::size_t>(*field);
            // Only known keys reach this check. Repeating one fails the whole document, even with
            // equal values, while a repeated unknown key is skipped.
            if (seen[idx]) return tl::unexpected(json::detail::duplicate_field(members[k]));
            seen[idx] = true;
            auto st = read_slot(idx, members[k].value, out);
            if (!st) {
                // The slot reader sees only the value, so the error's place within the enclosing
                // object is added here.
                json::detail::place_in_object(st.error(), v, k);
                return st;
            }
        }
        return {};
    }
    if (v.is_array()) {
        const auto& items = v.items();
        // With ten fields, an eleven-element array is refused and the error points at its last
        // element, the first one too many.
        if (items.size() > kFields) {
            return tl::unexpected(json::ReadError{
                "invalid length " + std::to_string(items.size()) + ", expected fewer elements in array",
                items[kFields].begin() + 1});
        }
        // Elements missing at the end keep their defaults.
        for (std::size_t idx = 0; idx < items.size(); ++idx) {
            auto st = read_slot(idx, items[idx], out);
            if (!st) {
                json::detail::place_in_array(st.error(), v, idx);
                return st;
            }
        }
        return {};
    }
    return tl::unexpected(json::invalid_type(v, "struct VaultSettings"));
}

}  // namespace

tl::expected<VaultSettings, json::ReadError> VaultSettings::from_json_value(const json::Value& value) {
    VaultSettings out;
    auto st = read_settings(value, out);
    if (!st) return tl::unexpected(std::move(st.error()));
    return out;
}

std::optional<SettingsField> VaultSettings::field_of_key(std::string_view key) noexcept {
    std::optional<SettingsField> found;
    std::size_t i = 0;
    // The fold visits the fields in table order and `i` advances on each, found or not.
    // "revisionKeep" matches at 3, which casts to SettingsField::RevisionKeep.
    std::apply(
        [&](const auto&... field) {
            ((!found && field.key == key ? void(found = static_cast<SettingsField>(i)) : void(), ++i), ...);
        },
        kTable.fields);
    return found;
}

std::uint64_t VaultSettings::attachment_limit_bytes() const noexcept {
    // Widening comes before the multiplication: in 32 bits, 4096 MiB would already wrap to 0. The
    // default 100 gives 104857600.
    return static_cast<std::uint64_t>(attachmentLimitMb) * 1'048'576u;
}

std::int64_t VaultSettings::revision_max_age_seconds() const noexcept {
    // 90 days give 7776000 seconds; a 32-bit product would wrap from 49711 days on.
    return static_cast<std::int64_t>(revisionDays) * 86'400;
}

std::int64_t VaultSettings::trash_retention_seconds() const noexcept {
    return static_cast<std::int64_t>(trashRetentionDays) * 86'400;
}

namespace vault {

VaultResult<VaultSettings> load_settings(database::Connection& db, std::string_view vault_id) {
    auto text = meta::settings_json(db, vault_id);
    if (!text) return tl::unexpected(std::move(text.error()));
    auto doc = json::parse(*text);
    if (!doc) return VaultSettings{};
    VaultSettings out;
    // Returns fresh defaults rather than `out`, which may be half filled.
    if (!read_settings(doc->root(), out)) return VaultSettings{};
    return out;
}

VaultResult<void> save_settings(database::Connection& db, std::string_view vault_id, const VaultSettings& settings) {
    return meta::set_settings_json(db, vault_id, contracts::to_json(settings), clock::now_rfc3339());
}

VaultResult<void> save_settings_and_timeouts(database::Connection& db, std::string_view vault_id,
                                             const VaultSettings& settings, std::uint32_t lock_timeout_seconds,
                                             std::uint32_t clipboard_clear_seconds) {
    auto tx = database::Transaction::begin(db);
    if (!tx) return tl::unexpected(tx.error());
    // Uses the same connection as `tx`, so this write becomes lasting only with the commit below.
    if (auto saved = save_settings(db, vault_id, settings); !saved) return saved;
    if (auto r = meta::set_timeouts(db, vault_id, lock_timeout_seconds, clipboard_clear_seconds); !r) return r;
    return tx->commit();
}

}  // namespace vault
}  // namespace qf
