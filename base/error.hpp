// The error of every operation of the native core: 28 kinds with fixed answers (code, message,
// severity, retryable, action), the payload the interface receives, and the one place where each
// foreign error (SQLite, file system, cryptographic core, JSON) becomes a kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/expected.hpp"

#include "base/json/document.hpp"

namespace qf {

// The kinds, in their fixed order: the enumerator's value is the kind's number.
enum class ErrorCode : std::uint8_t {
    VaultLocked,
    NoVault,
    InvalidPassphrase,
    UnlockDelayed,
    VaultCorrupt,
    KeyEnvelopeInvalid,
    RecordNotFound,
    RecordDecryptFailed,
    AttachmentDecryptFailed,
    AttachmentTooLarge,
    ImportFormatUnsupported,
    ImportMalformed,
    ExportFailed,
    BackupIntegrityFailed,
    RestoreConflict,
    SyncUnavailable,
    SyncSignatureInvalid,
    DeviceRevoked,
    DeviceNotFound,
    StorageFull,
    PermissionDenied,
    ClipboardUnavailable,
    MigrationFailed,
    ReauthRequired,
    RotationInProgress,
    InvalidInput,
    NotConfigured,
    Internal,
};
inline constexpr std::size_t error_code_count = 28;

enum class Severity : std::uint8_t { Error, Warning, Critical };
std::string_view as_str(Severity severity) noexcept;

// The stable upper-case code text of a kind ("VAULT_LOCKED" ... "INTERNAL").
std::string_view as_str(ErrorCode code) noexcept;
// The kind with that number (0-27), or none.
std::optional<ErrorCode> error_code_from_index(std::size_t index) noexcept;

// The error object the interface receives for a failed command.
struct ErrorPayload {
    std::string code;
    std::string message;
    bool retryable = false;
    std::string severity;
    std::optional<std::string> action;
    std::optional<std::string> technical;
    std::string correlationId;

    // Written by its table (contracts/error_payload.hpp): members in ascending key order, an absent
    // action or technical text as null.

    bool operator==(const ErrorPayload&) const = default;
};

class VaultError {
public:
    // A kind that carries nothing (or, for the two unlock kinds, 0 seconds).
    explicit VaultError(ErrorCode code) : code_(code) {}
    // A kind that carries a detail text.
    VaultError(ErrorCode code, std::string detail) : code_(code), detail_(std::move(detail)) {}
    // "INVALID_PASSPHRASE" (the delay before the next attempt) or "UNLOCK_DELAYED" (seconds left).
    static VaultError with_seconds(ErrorCode code, std::uint32_t seconds);

    // Shorthands for the detail kinds raised most often.
    static VaultError internal(std::string detail) { return {ErrorCode::Internal, std::move(detail)}; }
    static VaultError invalid_input(std::string detail) { return {ErrorCode::InvalidInput, std::move(detail)}; }
    static VaultError vault_corrupt(std::string detail) { return {ErrorCode::VaultCorrupt, std::move(detail)}; }
    static VaultError not_configured(std::string detail) { return {ErrorCode::NotConfigured, std::move(detail)}; }

    ErrorCode code() const noexcept { return code_; }
    std::string_view code_str() const noexcept { return as_str(code_); }
    std::uint32_t seconds() const noexcept { return seconds_; }
    const std::string& detail() const noexcept { return detail_; }

    // The display text, with the detail filled in where the kind shows it.
    std::string message() const;
    Severity severity() const noexcept;
    bool retryable() const noexcept;
    // What the user should do, or none; the two unlock kinds build it from their seconds.
    std::optional<std::string> action() const;
    // A copy of the detail for the eleven kinds that pass it on, otherwise none.
    std::optional<std::string> technical() const;

    // Builds the payload with a fresh correlation id; the error stays as it is. A failed command
    // returns it as its result.
    ErrorPayload to_payload() const;

    bool operator==(const VaultError&) const = default;

private:
    ErrorCode code_;
    std::uint32_t seconds_ = 0;
    std::string detail_;
};

template <class T>
using VaultResult = tl::expected<T, VaultError>;

// The conversions of foreign errors, one place each (SQLite's in the database module, the
// cryptographic core's in crypto/error.hpp).
namespace errors {

// By the I/O error's kind: no space left -> "STORAGE_FULL"; permission refused ->
// "PERMISSION_DENIED" with the error's text; anything else -> "INTERNAL" with "io: " and the text.
VaultError from_io(std::error_code error);
VaultError from_errno(int error_number);

// "INTERNAL" with the JSON reader's or writer's message, followed by " at line L column C" when
// the error has a position (line not 0).
VaultError from_json_error(std::string_view message, std::uint64_t line = 0, std::uint64_t column = 0);
VaultError from_json_error(const json::ParseError& error);

}  // namespace errors
}  // namespace qf
