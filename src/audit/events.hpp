// The audit event types the system writes, each with its fixed severity ("info" or "warning").
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qf::audit {

// One kind of audit event as a pair of borrowed texts. append copies both into the event's row and
// its hash input, so they become part of the chain once written. The constants below view string
// literals, which last for the whole run, so an EventType can be copied and kept freely; one built
// over a temporary string would dangle.
struct EventType {
    // Stored in the event_type column. Verification hashes the text read back from the row, so
    // renaming a type here leaves old hashes matching, but find_event_type then returns nothing
    // for the old name.
    std::string_view type;
    // Also hashed as stored in the row: a changed severity applies to events appended from then
    // on, while older rows keep theirs and still verify.
    std::string_view severity;
};

namespace events {
inline constexpr std::string_view info = "info";
inline constexpr std::string_view warning = "warning";

// Vault and keys.
inline constexpr EventType vault_created{"vault_created", info};
inline constexpr EventType unlock_success{"unlock_success", info};
// The one type the chain checks treat specially: walk and ends_at_head compare this text with
// stored rows to accept an event without a tag. If the text changed, untagged rows already stored
// under the old one would be reported as broken when verified with the key.
inline constexpr EventType unlock_failed{"unlock_failed", warning};
inline constexpr EventType vault_locked{"vault_locked", info};
inline constexpr EventType passphrase_changed{"passphrase_changed", info};
inline constexpr EventType kdf_upgraded{"kdf_upgraded", info};
inline constexpr EventType os_unlock_enabled{"os_unlock_enabled", info};
inline constexpr EventType os_unlock_disabled{"os_unlock_disabled", info};
inline constexpr EventType master_key_rotated{"master_key_rotated", warning};
inline constexpr EventType record_keys_rotated{"record_keys_rotated", info};
// Records, attachments, health.
inline constexpr EventType record_created{"record_created", info};
inline constexpr EventType record_updated{"record_updated", info};
inline constexpr EventType record_archived{"record_archived", info};
inline constexpr EventType record_unarchived{"record_unarchived", info};
inline constexpr EventType record_trashed{"record_trashed", info};
inline constexpr EventType record_restored{"record_restored", info};
inline constexpr EventType record_purged{"record_purged", warning};
inline constexpr EventType trash_expired{"trash_expired", info};
inline constexpr EventType field_revealed{"field_revealed", info};
inline constexpr EventType field_copied{"field_copied", info};
inline constexpr EventType attachment_added{"attachment_added", info};
inline constexpr EventType attachment_deleted{"attachment_deleted", info};
inline constexpr EventType attachment_exported{"attachment_exported", warning};
inline constexpr EventType health_check{"health_check", info};
inline constexpr EventType breach_check_local{"breach_check_local", info};
// Backup and data exchange.
inline constexpr EventType backup_created{"backup_created", info};
inline constexpr EventType restore_completed{"restore_completed", info};
inline constexpr EventType restore_merged{"restore_merged", info};
inline constexpr EventType recovery_package_created{"recovery_package_created", info};
inline constexpr EventType recovery_used{"recovery_used", warning};
inline constexpr EventType emergency_grant_created{"emergency_grant_created", warning};
inline constexpr EventType emergency_requested{"emergency_requested", warning};
inline constexpr EventType emergency_completed{"emergency_completed", warning};
inline constexpr EventType emergency_cancelled{"emergency_cancelled", info};
inline constexpr EventType emergency_access_used{"emergency_access_used", warning};
inline constexpr EventType share_package_created{"share_package_created", warning};
inline constexpr EventType import_completed{"import_completed", info};
inline constexpr EventType plaintext_export{"plaintext_export", warning};
// Devices and sync.
inline constexpr EventType pairing_invited{"pairing_invited", info};
inline constexpr EventType device_paired{"device_paired", info};
inline constexpr EventType device_joined{"device_joined", info};
inline constexpr EventType device_revoked{"device_revoked", warning};
inline constexpr EventType sync_enabled{"sync_enabled", info};
inline constexpr EventType sync_disabled{"sync_disabled", info};
inline constexpr EventType conflict_resolved{"conflict_resolved", info};
inline constexpr EventType sync_error{"sync_error", warning};
inline constexpr EventType sync_rejected_device{"sync_rejected_device", warning};
inline constexpr EventType sync_bad_signature{"sync_bad_signature", warning};
inline constexpr EventType sync_object_rejected{"sync_object_rejected", warning};

// Holds copies of the constants above, and is what find_event_type searches: a constant missing
// here can still be appended but is not found by name. The size must match the list: with 50
// entries and a size of 49 it does not compile, while a size of 50 with 49 entries compiles and
// leaves a last element with empty texts, which a lookup of "" would then match.
inline constexpr std::array<EventType, 49> all{
    vault_created, unlock_success, unlock_failed, vault_locked, passphrase_changed, kdf_upgraded,
    os_unlock_enabled, os_unlock_disabled, master_key_rotated, record_keys_rotated,
    record_created, record_updated, record_archived, record_unarchived, record_trashed, record_restored,
    record_purged, trash_expired, field_revealed, field_copied, attachment_added, attachment_deleted,
    attachment_exported, health_check, breach_check_local,
    backup_created, restore_completed, restore_merged, recovery_package_created, recovery_used,
    emergency_grant_created, emergency_requested, emergency_completed, emergency_cancelled, emergency_access_used,
    share_package_created, import_completed, plaintext_export,
    pairing_invited, device_paired, device_joined, device_revoked, sync_enabled, sync_disabled,
    conflict_resolved, sync_error, sync_rejected_device, sync_bad_signature, sync_object_rejected,
};
}  // namespace events

// The known event type of that name, or none.
constexpr std::optional<EventType> find_event_type(std::string_view type) noexcept {
    // A linear scan that returns the first match, so if two entries shared a type text, the later
    // one could not be reached.
    for (const EventType& e : events::all) {
        // The comparison is exact and case-sensitive: "sync_error" yields the entry with severity
        // "warning", "Sync_Error" yields none. The entry is returned by value.
        if (e.type == type) return e;
    }
    return std::nullopt;
}

}  // namespace qf::audit
