/*
 * Checks how an error becomes the payload a caller sees, and how system I/O failures become
 * errors. A table holds the expected payload for each error code, and one test walks the code
 * indexes, builds an error for each, serialises its payload and compares the parsed JSON with the
 * table row. The remaining tests cover what one fixed row can't show: correlation ids that change
 * between payloads, action texts that depend on the seconds, and the mapping from errno values and
 * std::error_code. The tests share only constant data, so they can run in any order.
 */
#include "base/error.hpp"
#include "contracts/error_payload.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <regex>
#include <set>

namespace qf {
namespace {

// Every kind against the payload it must give, typed from the error model. Detail kinds are built
// with the detail "d"; seconds kinds with 7 seconds.
struct Expected {
    const char* code;
    const char* message;
    const char* severity;
    bool retryable;
    const char* action;     // nullptr: null
    const char* technical;  // nullptr: null
};

// Row i is compared with the code that error_code_from_index(i) returns, so rows must stay in
// index order and a new code needs its row at the same position. The rows also fix where the
// detail "d" may appear: VAULT_CORRUPT shows it in message and technical,
// IMPORT_FORMAT_UNSUPPORTED in the message only, and KEY_ENVELOPE_INVALID in neither, although it
// is built with one.
constexpr Expected kExpected[] = {
    {"VAULT_LOCKED", "vault is locked", "warning", false, "Unlock the vault and try again.", nullptr},
    {"NO_VAULT", "no vault is open", "error", false, "Unlock the vault and try again.", nullptr},
    {"INVALID_PASSPHRASE", "incorrect passphrase", "warning", true, "Check the passphrase and retry in 7s.",
     nullptr},
    {"UNLOCK_DELAYED", "unlock temporarily delayed", "warning", true, "Wait 7s before the next attempt.", nullptr},
    {"VAULT_CORRUPT", "vault data is corrupt: d", "critical", false, nullptr, "d"},
    {"KEY_ENVELOPE_INVALID", "key envelope invalid", "error", false, nullptr, nullptr},
    {"RECORD_NOT_FOUND", "record not found", "error", false, nullptr, nullptr},
    {"RECORD_DECRYPT_FAILED", "record could not be decrypted", "error", false, nullptr, nullptr},
    {"ATTACHMENT_DECRYPT_FAILED", "attachment could not be decrypted", "error", false, nullptr, nullptr},
    {"ATTACHMENT_TOO_LARGE", "attachment exceeds the configured size limit", "error", false, nullptr, nullptr},
    {"IMPORT_FORMAT_UNSUPPORTED", "import format not supported: d", "error", false, nullptr, nullptr},
    {"IMPORT_MALFORMED", "import file is malformed: d", "error", false, nullptr, "d"},
    {"EXPORT_FAILED", "export failed: d", "error", false, nullptr, "d"},
    {"BACKUP_INTEGRITY_FAILED", "backup integrity check failed: d", "critical", false,
     "This backup file is damaged or was modified. Use a different copy.", "d"},
    {"RESTORE_CONFLICT", "restore conflict", "error", false, nullptr, nullptr},
    {"SYNC_UNAVAILABLE", "sync unavailable: d", "error", true, nullptr, "d"},
    {"SYNC_SIGNATURE_INVALID", "sync object signature invalid", "error", false,
     "A sync object failed verification and was rejected. Review trusted devices.", nullptr},
    {"DEVICE_REVOKED", "device is revoked", "error", false, nullptr, nullptr},
    {"DEVICE_NOT_FOUND", "device not found", "error", false, nullptr, nullptr},
    {"STORAGE_FULL", "not enough storage space", "error", true, "Free some disk space, then retry.", nullptr},
    {"PERMISSION_DENIED", "permission denied: d", "error", false, nullptr, "d"},
    {"CLIPBOARD_UNAVAILABLE", "clipboard unavailable: d", "error", true, nullptr, "d"},
    {"MIGRATION_FAILED", "database migration failed: d", "critical", false, nullptr, "d"},
    {"REAUTH_REQUIRED", "reauthentication required", "warning", true, "Confirm your passphrase to continue.",
     nullptr},
    {"ROTATION_IN_PROGRESS", "a key rotation is already in progress", "error", false, nullptr, nullptr},
    {"INVALID_INPUT", "invalid input: d", "warning", false, nullptr, "d"},
    {"NOT_CONFIGURED", "feature not configured: d", "warning", false, nullptr, "d"},
    {"INTERNAL", "internal error: d", "error", false, nullptr, "d"},
};
// Stops the build when a code is added or removed without its row, which also keeps kExpected[i]
// in bounds in the loop below.
static_assert(std::size(kExpected) == error_code_count);

// These two kinds take a number of seconds in place of a detail text, so build() has to construct
// them differently.
bool carries_seconds(ErrorCode c) { return c == ErrorCode::InvalidPassphrase || c == ErrorCode::UnlockDelayed; }

VaultError build(ErrorCode c) {
    if (carries_seconds(c)) return VaultError::with_seconds(c, 7);
    return VaultError(c, "d");
}

// A null char pointer needs its own branch, because the JSON string has to be built from a real C
// string.
nlohmann::json text_or_null(const char* s) {
    return s != nullptr ? nlohmann::json(s) : nlohmann::json(nullptr);
}

TEST(VaultError, EveryKindGivesItsPayload) {
    // The third group must start with 4 (the UUID version) and the fourth with 8, 9, a or b (the
    // variant); upper-case hex digits fail.
    const std::regex uuid_v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (std::size_t i = 0; i < error_code_count; ++i) {
        const Expected& want = kExpected[i];
        SCOPED_TRACE(want.code);
        // The optional is dereferenced unchecked, which relies on each index below
        // error_code_count having a code.
        const ErrorCode code = *error_code_from_index(i);
        EXPECT_EQ(as_str(code), want.code);
        // Going through text and back tests the serialised form, not just the fields of the
        // payload struct.
        const nlohmann::json json = nlohmann::json::parse(contracts::to_json(build(code).to_payload()));

        std::vector<std::string> keys;
        for (const auto& item : json.items()) keys.push_back(item.key());
        EXPECT_EQ(json.dump().substr(0, 10), R"({"action":)");  // ascending key order on the wire
        // Comparing the whole list makes an extra key fail as well as a missing one; null values
        // must still be present as keys.
        EXPECT_EQ(keys, (std::vector<std::string>{"action", "code", "correlationId", "message", "retryable",
                                                  "severity", "technical"}));
        EXPECT_EQ(json["code"], want.code);
        EXPECT_EQ(json["message"], want.message);
        EXPECT_EQ(json["severity"], want.severity);
        EXPECT_EQ(json["retryable"], want.retryable);
        EXPECT_EQ(json["action"], text_or_null(want.action));
        EXPECT_EQ(json["technical"], text_or_null(want.technical));
        EXPECT_TRUE(std::regex_match(json["correlationId"].get<std::string>(), uuid_v4));
    }
    // The first index past the end gives an empty optional.
    EXPECT_FALSE(error_code_from_index(error_code_count).has_value());
}

// The correlation id is made by each to_payload() call and isn't stored in the error, so two
// payloads of one error can be told apart.
TEST(VaultError, PayloadsOfOneErrorDifferOnlyInCorrelationId) {
    const VaultError error = VaultError::internal("boom");
    ErrorPayload a = error.to_payload();
    ErrorPayload b = error.to_payload();
    EXPECT_NE(a.correlationId, b.correlationId);
    // Levelling the ids first lets the whole-struct comparison cover all the other fields.
    a.correlationId = b.correlationId;
    EXPECT_EQ(a, b);
}

TEST(VaultError, UnlockActionsCarryTheirSeconds) {
    struct Case {
        ErrorCode code;
        std::uint32_t seconds;
        const char* action;
    };
    // Zero seconds changes the wording only for InvalidPassphrase, where no wait is named: 0 gives
    // "try again", 4 gives "retry in 4s". UnlockDelayed keeps its number even at 0.
    for (const Case& c : {Case{ErrorCode::InvalidPassphrase, 0, "Check the passphrase and try again."},
                          Case{ErrorCode::InvalidPassphrase, 4, "Check the passphrase and retry in 4s."},
                          Case{ErrorCode::UnlockDelayed, 59, "Wait 59s before the next attempt."},
                          Case{ErrorCode::UnlockDelayed, 0, "Wait 0s before the next attempt."}}) {
        const VaultError e = VaultError::with_seconds(c.code, c.seconds);
        EXPECT_EQ(e.action(), c.action);
        // The number never shows in the message.
        EXPECT_EQ(e.message().find_first_of("0123456789"), std::string::npos);
    }
}

TEST(VaultErrorConversions, IoErrorsByKind) {
    const VaultError full = errors::from_errno(ENOSPC);
    EXPECT_EQ(full.code(), ErrorCode::StorageFull);
    EXPECT_TRUE(full.retryable());
    EXPECT_EQ(full.action(), "Free some disk space, then retry.");

    const VaultError denied = errors::from_io(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(denied.code(), ErrorCode::PermissionDenied);
    // The technical text is the system's own message, which varies by platform, so the expected
    // value is taken from the same error code.
    EXPECT_EQ(denied.technical(), std::make_error_code(std::errc::permission_denied).message());

    // Other errno values fall back to Internal. EDQUOT, an exceeded disk quota, is among them and
    // isn't treated as StorageFull.
    for (int other : {ENOENT, EEXIST, EDQUOT}) {
        const VaultError e = errors::from_errno(other);
        EXPECT_EQ(e.code(), ErrorCode::Internal);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(e.detail().rfind("io: ", 0), 0u) << e.detail();
    }
}

}  // namespace
}  // namespace qf
