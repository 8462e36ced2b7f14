/*
 * Turns an error code plus a carried detail or number of seconds into everything reported about a
 * failure: message, severity, retry flag, suggested action and technical text. The fixed part of
 * each answer sits in one constant table indexed by the code, and the accessors of VaultError look
 * up their row and fill in the carried value. to_payload() gathers the accessors' results into one
 * structure, while the functions in `errors` go the other way and build a VaultError from system
 * and JSON failures.
 */
#include "base/error.hpp"

#include <array>

#include "base/uuid.hpp"

namespace qf {
namespace {

// The fixed answers of every kind. `message` and `action` mark the carried value with "{}".
struct KindInfo {
    ErrorCode code;
    std::string_view text;
    std::string_view message;
    Severity severity;
    // Tells the receiver of the payload whether trying again can make sense; nothing here retries
    // by itself.
    bool retryable;
    std::string_view action;       // empty: none
    std::string_view action_zero;  // the action when the carried seconds are 0, where it differs
    // Independent of "{}" in the message: IMPORT_FORMAT_UNSUPPORTED shows its detail in the
    // message but gives no technical text.
    bool technical;                // the detail is passed on as technical text
};

using S = Severity;
using E = ErrorCode;
constexpr std::string_view kUnlock = "Unlock the vault and try again.";

// Row i must describe the code whose value is i, because the lookup is by position. A new
// ErrorCode needs its row at the same place here.
constexpr std::array<KindInfo, error_code_count> kKinds{{
    {E::VaultLocked, "VAULT_LOCKED", "vault is locked", S::Warning, false, kUnlock, {}, false},
    {E::NoVault, "NO_VAULT", "no vault is open", S::Error, false, kUnlock, {}, false},
    {E::InvalidPassphrase, "INVALID_PASSPHRASE", "incorrect passphrase", S::Warning, true,
     "Check the passphrase and retry in {}s.", "Check the passphrase and try again.", false},
    {E::UnlockDelayed, "UNLOCK_DELAYED", "unlock temporarily delayed", S::Warning, true,
     "Wait {}s before the next attempt.", {}, false},
    {E::VaultCorrupt, "VAULT_CORRUPT", "vault data is corrupt: {}", S::Critical, false, {}, {}, true},
    {E::KeyEnvelopeInvalid, "KEY_ENVELOPE_INVALID", "key envelope invalid", S::Error, false, {}, {}, false},
    {E::RecordNotFound, "RECORD_NOT_FOUND", "record not found", S::Error, false, {}, {}, false},
    {E::RecordDecryptFailed, "RECORD_DECRYPT_FAILED", "record could not be decrypted", S::Error, false, {}, {},
     false},
    {E::AttachmentDecryptFailed, "ATTACHMENT_DECRYPT_FAILED", "attachment could not be decrypted", S::Error,
     false, {}, {}, false},
    {E::AttachmentTooLarge, "ATTACHMENT_TOO_LARGE", "attachment exceeds the configured size limit", S::Error,
     false, {}, {}, false},
    {E::ImportFormatUnsupported, "IMPORT_FORMAT_UNSUPPORTED", "import format not supported: {}", S::Error,
     false, {}, {}, false},
    {E::ImportMalformed, "IMPORT_MALFORMED", "import file is malformed: {}", S::Error, false, {}, {}, true},
    {E::ExportFailed, "EXPORT_FAILED", "export failed: {}", S::Error, false, {}, {}, true},
    {E::BackupIntegrityFailed, "BACKUP_INTEGRITY_FAILED", "backup integrity check failed: {}", S::Critical,
     false, "This backup file is damaged or was modified. Use a different copy.", {}, true},
    {E::RestoreConflict, "RESTORE_CONFLICT", "restore conflict", S::Error, false, {}, {}, false},
    {E::SyncUnavailable, "SYNC_UNAVAILABLE", "sync unavailable: {}", S::Error, true, {}, {}, true},
    {E::SyncSignatureInvalid, "SYNC_SIGNATURE_INVALID", "sync object signature invalid", S::Error, false,
     "A sync object failed verification and was rejected. Review trusted devices.", {}, false},
    {E::DeviceRevoked, "DEVICE_REVOKED", "device is revoked", S::Error, false, {}, {}, false},
    {E::DeviceNotFound, "DEVICE_NOT_FOUND", "device not found", S::Error, false, {}, {}, false},
    {E::StorageFull, "STORAGE_FULL", "not enough storage space", S::Error, true,
     "Free some disk space, then retry.", {}, false},
    {E::PermissionDenied, "PERMISSION_DENIED", "permission denied: {}", S::Error, false, {}, {}, true},
    {E::ClipboardUnavailable, "CLIPBOARD_UNAVAILABLE", "clipboard unavailable: {}", S::Error, true, {}, {},
     true},
    {E::MigrationFailed, "MIGRATION_FAILED", "database migration failed: {}", S::Critical, false, {}, {}, true},
    {E::ReauthRequired, "REAUTH_REQUIRED", "reauthentication required", S::Warning, true,
     "Confirm your passphrase to continue.", {}, false},
    {E::RotationInProgress, "ROTATION_IN_PROGRESS", "a key rotation is already in progress", S::Error, false,
     {}, {}, false},
    {E::InvalidInput, "INVALID_INPUT", "invalid input: {}", S::Warning, false, {}, {}, true},
    {E::NotConfigured, "NOT_CONFIGURED", "feature not configured: {}", S::Warning, false, {}, {}, true},
    {E::Internal, "INTERNAL", "internal error: {}", S::Error, false, {}, {}, true},
}};

// Runs at compile time. It catches swapped rows and also a forgotten one: the array has
// error_code_count elements, so a missing row leaves a zeroed element at the end, whose code 0
// does not match its index.
constexpr bool table_in_kind_order() {
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        if (static_cast<std::size_t>(kKinds[i].code) != i) return false;
    }
    return true;
}
static_assert(table_in_kind_order(), "the kind table must follow the order of ErrorCode");

// The index is not checked, so `code` must be one of the enumerators; numbers from elsewhere go
// through error_code_from_index first.
const KindInfo& info(ErrorCode code) noexcept { return kKinds[static_cast<std::size_t>(code)]; }

// Replaces the first "{}" of a template with `value`.
std::string fill(std::string_view pattern, std::string_view value) {
    // Without a marker the value is dropped and the template is returned as it is. The inserted
    // value is not searched again, so a detail that itself contains "{}" comes out unchanged.
    const auto at = pattern.find("{}");
    if (at == std::string_view::npos) return std::string(pattern);
    std::string out;
    out.reserve(pattern.size() + value.size());
    out.append(pattern.substr(0, at)).append(value).append(pattern.substr(at + 2));
    return out;
}

}  // namespace

std::string_view as_str(Severity severity) noexcept {
    switch (severity) {
        case Severity::Warning: return "warning";
        case Severity::Critical: return "critical";
        // Error leaves the switch and shares the final return, which also answers for a value
        // outside the enumeration.
        case Severity::Error: break;
    }
    return "error";
}

std::string_view as_str(ErrorCode code) noexcept { return info(code).text; }

// The checked way from a number to a code. The cast is valid because the codes run from 0 to
// error_code_count - 1 without gaps, which the table check above enforces.
std::optional<ErrorCode> error_code_from_index(std::size_t index) noexcept {
    if (index >= error_code_count) return std::nullopt;
    return static_cast<ErrorCode>(index);
}

// The seconds appear only in action(); message() and technical() use the detail instead.
VaultError VaultError::with_seconds(ErrorCode code, std::uint32_t seconds) {
    VaultError error(code);
    error.seconds_ = seconds;
    return error;
}

std::string VaultError::message() const { return fill(info(code_).message, detail_); }

Severity VaultError::severity() const noexcept { return info(code_).severity; }

bool VaultError::retryable() const noexcept { return info(code_).retryable; }

// The carried seconds choose and fill the wording. INVALID_PASSPHRASE with 30 gives "Check the
// passphrase and retry in 30s.", and with 0 "Check the passphrase and try again." UNLOCK_DELAYED
// has no separate wording for zero, so 0 gives "Wait 0s before the next attempt."
std::optional<std::string> VaultError::action() const {
    const KindInfo& k = info(code_);
    if (k.action.empty()) return std::nullopt;
    if (seconds_ == 0 && !k.action_zero.empty()) return std::string(k.action_zero);
    return fill(k.action, std::to_string(seconds_));
}

std::optional<std::string> VaultError::technical() const {
    // Kinds not marked technical withhold the detail even when one is carried. For marked kinds
    // the detail is returned even if it is empty.
    if (!info(code_).technical) return std::nullopt;
    return detail_;
}

ErrorPayload VaultError::to_payload() const {
    ErrorPayload p;
    p.technical = technical();
    p.code = std::string(code_str());
    p.message = message();
    p.severity = std::string(as_str(severity()));
    p.action = action();
    // A new identifier is drawn on every call, so two payloads made from the same error do not
    // share one. Convert once and reuse the payload where the identifiers have to match.
    p.correlationId = uuid::new_v4_string();
    p.retryable = retryable();
    return p;
}

namespace errors {

VaultError from_io(std::error_code error) {
    if (error == std::errc::no_space_on_device) return VaultError(ErrorCode::StorageFull);
    // Comparing with std::errc goes by portable condition, so codes of the system category match
    // as well as generic ones. EACCES and EPERM both end up here.
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
        return {ErrorCode::PermissionDenied, error.message()};
    }
    return VaultError::internal("io: " + error.message());
}

// errno values are the numbers of the generic category, so the comparisons in from_io apply to
// them directly.
VaultError from_errno(int error_number) { return from_io(std::error_code(error_number, std::generic_category())); }

VaultError from_json_error(const json::ParseError& error) {
    return from_json_error(error.message, error.position.line, error.position.column);
}

VaultError from_json_error(std::string_view message, std::uint64_t line, std::uint64_t column) {
    std::string detail(message);
    if (line != 0) {
        detail += " at line " + std::to_string(line) + " column " + std::to_string(column);
    }
    return VaultError::internal(std::move(detail));
}

}  // namespace errors
}  // namespace qf
