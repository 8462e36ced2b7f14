// The details of audit events: what varies from one occurrence of an event to the next. They are
// stored sealed, written compact by these tables, and shown to the interface as that text.
#pragma once

#include <cstdint>
#include <string>

#include "contracts/contract.hpp"

namespace qf::audit_details {

struct RecordCreated {
    std::string recordType;
};
// Also for a copied value.
struct FieldRevealed {
    std::string fieldType;
};
struct AttachmentAdded {
    std::uint64_t sizeBytes = 0;
};
struct BreachCheck {
    std::uint32_t matches = 0;
};
struct VaultCreated {
    std::string platform;
};
struct Unlocked {
    std::string method;
};
struct RecordKeysRotated {
    std::int64_t records = 0;
};
// The platform label of a device approved by pairing.
struct DevicePaired {
    std::string platform;
};
// The state a device was moved to ("revoked", "lost" or "compromised").
struct DeviceRevoked {
    std::string state;
};
// Attachments whose blob file could not be read when the backup was made are counted, not hidden.
struct BackupCreated {
    std::uint32_t missingBlobs = 0;
    std::uint32_t records = 0;
    std::uint64_t sizeBytes = 0;
};

// Diverged: records changed on both sides, kept as this vault has them with the backup's version
// in their history.
struct RestoreMerged {
    std::uint32_t applied = 0;
    std::uint32_t skipped = 0;
    std::uint32_t diverged = 0;
};

// A failed synchronisation run: the error's code text.
struct SyncError {
    std::string code;
};
// The resolution chosen for a conflict: "keep_local", "keep_remote" or "keep_both".
struct ConflictResolved {
    std::string resolution;
};
// A remote object skipped by a run: the record it names and why it was refused.
struct SyncObjectRejected {
    std::string object_id;
    std::string reason;
};
// An import's outcome: the format and how many rows went which way.
struct Imported {
    std::uint32_t failed = 0;
    std::string format;
    std::uint32_t imported = 0;
    std::uint32_t replaced = 0;
    std::uint32_t skipped = 0;
};
// A plaintext export: the format, how many records it holds, and its high-risk fields.
struct Exported {
    std::string format;
    std::uint32_t high_risk_fields_excluded = 0;
    bool high_risk_included = false;
    std::uint32_t records = 0;
};

}  // namespace qf::audit_details

namespace qf::contracts {

template <>
inline constexpr auto contract<audit_details::RecordCreated> =
    Contract{"RecordCreated", F("recordType", &audit_details::RecordCreated::recordType)};
template <>
inline constexpr auto contract<audit_details::FieldRevealed> =
    Contract{"FieldRevealed", F("fieldType", &audit_details::FieldRevealed::fieldType)};
template <>
inline constexpr auto contract<audit_details::AttachmentAdded> =
    Contract{"AttachmentAdded", F("sizeBytes", &audit_details::AttachmentAdded::sizeBytes)};
template <>
inline constexpr auto contract<audit_details::BreachCheck> =
    Contract{"BreachCheck", F("matches", &audit_details::BreachCheck::matches)};
template <>
inline constexpr auto contract<audit_details::VaultCreated> =
    Contract{"VaultCreated", F("platform", &audit_details::VaultCreated::platform)};
template <>
inline constexpr auto contract<audit_details::DevicePaired> =
    Contract{"DevicePaired", F("platform", &audit_details::DevicePaired::platform)};
template <>
inline constexpr auto contract<audit_details::Unlocked> =
    Contract{"Unlocked", F("method", &audit_details::Unlocked::method)};
template <>
inline constexpr auto contract<audit_details::RecordKeysRotated> =
    Contract{"RecordKeysRotated", F("records", &audit_details::RecordKeysRotated::records)};
template <>
inline constexpr auto contract<audit_details::DeviceRevoked> =
    Contract{"DeviceRevoked", F("state", &audit_details::DeviceRevoked::state)};
template <>
inline constexpr auto contract<audit_details::BackupCreated> =
    Contract{"BackupCreated", F("missingBlobs", &audit_details::BackupCreated::missingBlobs),
             F("records", &audit_details::BackupCreated::records),
             F("sizeBytes", &audit_details::BackupCreated::sizeBytes)};
template <>
inline constexpr auto contract<audit_details::RestoreMerged> =
    Contract{"RestoreMerged", F("applied", &audit_details::RestoreMerged::applied),
             F("skipped", &audit_details::RestoreMerged::skipped),
             F("diverged", &audit_details::RestoreMerged::diverged)};

template <>
inline constexpr auto contract<audit_details::SyncError> =
    Contract{"SyncError", F("code", &audit_details::SyncError::code)};
template <>
inline constexpr auto contract<audit_details::ConflictResolved> =
    Contract{"ConflictResolved", F("resolution", &audit_details::ConflictResolved::resolution)};
template <>
inline constexpr auto contract<audit_details::SyncObjectRejected> =
    Contract{"SyncObjectRejected", F("object_id", &audit_details::SyncObjectRejected::object_id),
             F("reason", &audit_details::SyncObjectRejected::reason)};

// Keys in ascending order, as every object assembled key by key is written.
template <>
inline constexpr auto contract<audit_details::Imported> =
    Contract{"Imported",
             F("failed", &audit_details::Imported::failed),
             F("format", &audit_details::Imported::format),
             F("imported", &audit_details::Imported::imported),
             F("replaced", &audit_details::Imported::replaced),
             F("skipped", &audit_details::Imported::skipped)};
template <>
inline constexpr auto contract<audit_details::Exported> =
    Contract{"Exported", F("format", &audit_details::Exported::format),
             F("high_risk_fields_excluded", &audit_details::Exported::high_risk_fields_excluded),
             F("high_risk_included", &audit_details::Exported::high_risk_included),
             F("records", &audit_details::Exported::records)};
}  // namespace qf::contracts
