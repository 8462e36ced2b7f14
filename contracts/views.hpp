// The result and view types that commands answer with, each with its JSON field table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contracts/contract.hpp"
#include "contracts/generator_types.hpp"
#include "contracts/record_types.hpp"

namespace qf {

// The optionals start without a value and read as null until the producer fills them. Several
// other members start from a value that already says something, so a status that is only partly
// filled still makes claims about the vault.
struct VaultStatus {
    std::string state;  // "none", "locked" or "unlocked"
    std::optional<std::string> vaultId;
    std::optional<std::string> displayName;
    std::optional<std::string> lastUnlockedAt;
    std::optional<std::string> lastBackupAt;
    std::uint32_t failedUnlockAttempts = 0;
    std::uint32_t unlockDelaySeconds = 0;
    // Starts at 300 seconds, which is 5 minutes, and the clipboard delay below at 30 seconds. A
    // producer that sets neither reports these values, not 0.
    std::uint32_t lockTimeoutSeconds = 300;
    std::uint32_t clipboardClearSeconds = 30;
    bool recoveryEnabled = false;
    bool syncEnabled = false;
    bool osUnlockEnabled = false;
    // Unlike the other flags here this one starts true, so the producer has to clear it to report
    // the opposite.
    bool kdfCurrent = true;
    std::string keyRotationStatus = "idle";
    std::uint32_t deviceCount = 0;
    std::uint32_t unresolvedConflicts = 0;
    // The selected vault's folder, as the registry of known vaults names it; none without a vault.
    std::optional<std::string> vaultPath;
};

// When read through stored_reader, only lastOpenedAt may be absent or null and then becomes
// std::nullopt. A missing vaultId, path or createdAt is refused.
struct KnownVaultView {
    std::string vaultId;
    std::string path;
    std::string createdAt;
    std::optional<std::string> lastOpenedAt;
};

// Shared by RecordView, RevisionContentView and both sides of ConflictView, so a change here or in
// its table reaches all of those answers. Unlike in FieldDraft, the id is not optional and the
// value is.
struct FieldView {
    std::string id;
    std::string fieldType;
    std::string label;
    std::optional<std::string> value;  // withheld (none) for a sensitive value not revealed
    // Read together with value: true with no value means the text was held back, which is not the
    // same as a text that is present but empty.
    bool isSensitive = false;
    // The same signed 64-bit type as FieldDraft::sortOrder, so a position taken from a draft fits
    // unchanged, negative ones included.
    std::int64_t sortOrder = 0;
};

// Describes an attachment without carrying its content: there is no member for the bytes, only
// their number.
struct AttachmentView {
    std::string id;
    std::string recordId;
    std::string displayName;
    std::optional<std::string> mimeType;
    // Signed, while BackupResult::sizeBytes is unsigned. Catalog therefore describes the two as
    // different integer types, although both are 64 bits wide.
    std::int64_t sizeBytes = 0;
    std::string createdAt;
};

// The summary is nested and not merged into the record, so a client finds the title under
// summary.title. It is the same type that a list returns, which gives a listed and an opened
// record the same keys for the same facts.
struct RecordView {
    search::RecordSummary summary;
    std::vector<FieldView> fields;
    std::vector<AttachmentView> attachments;
    std::int64_t revision = 0;
    std::optional<std::string> accessedAt;
};

// A history entry without what the version held; RevisionContentView carries that. The two share
// revisionNumber, while the id exists only here.
struct RevisionView {
    std::string id;
    std::int64_t revisionNumber = 0;
    std::string createdAt;
    std::string changeType;
    std::optional<std::string> deviceId;
};

// What an earlier version of a record held; its fields are named by their position in it.
struct RevisionContentView {
    std::int64_t revisionNumber = 0;
    std::string title;
    std::string recordType;
    std::optional<std::string> folderId;
    bool favourite = false;
    // FieldView is reused for its shape only. Since fields of an earlier version are named by
    // position, their ids must not be matched with the ids in RecordView::fields.
    std::vector<FieldView> fields;
    std::vector<std::string> tagIds;
};

// Folders are sent flat: a folder names its parent by id and holds no list of children, so a
// client has to rebuild the tree itself. A folder without parentFolderId has no parent.
struct FolderView {
    std::string id;
    std::optional<std::string> parentFolderId;
    std::string name;
    std::optional<std::string> icon;
    std::int64_t sortOrder = 0;
    std::uint32_t recordCount = 0;
};

struct TagView {
    std::string id;
    std::string name;
    std::uint32_t recordCount = 0;
};

// One finding can concern several records, hence the list of ids. The list is not optional, so a
// finding that names no record has an empty array there, not null.
struct HealthFinding {
    std::string id;
    std::string findingType;
    std::string severity;
    std::string summary;
    std::vector<std::string> recordIds;
    std::string detectedAt;
    // There is no separate flag for a dismissed finding: whether this has a value is the only
    // mark, so a client tests it for null.
    std::optional<std::string> dismissedAt;
};

// The counts and the findings are independent members. Nothing in this type ties a count to the
// length of the list, so code that drops or adds findings has to adjust the counts itself.
struct HealthReport {
    std::string generatedAt;
    std::uint32_t totalLogins = 0;
    std::uint32_t weak = 0;
    std::uint32_t reused = 0;
    std::uint32_t duplicates = 0;
    std::uint32_t old = 0;
    std::uint32_t breached = 0;
    // The type limits this to 0 to 255 and the table adds no narrower range, so any tighter scale
    // is up to the producer.
    std::uint8_t score = 0;
    std::vector<HealthFinding> findings;
};

struct AuditEventView {
    std::string id;
    // Has the same type as AuditVerification::firstBrokenSeq, so the number reported there can be
    // compared with this one directly.
    std::int64_t seq = 0;
    std::string eventType;
    std::string severity;
    std::string summary;
    std::optional<std::string> detail;
    std::optional<std::string> recordId;
    std::string createdAt;
};

// Starts as a failure: a result that is never filled in has ok false and no events checked, so it
// cannot be mistaken for a passed check.
struct AuditVerification {
    bool ok = false;
    std::int64_t eventsChecked = 0;
    // Optional instead of using a marker such as 0 or -1, so no sequence number has to be reserved
    // to mean that nothing was found broken.
    std::optional<std::int64_t> firstBrokenSeq;
};

struct BackupResult {
    std::string path;
    std::string createdAt;
    std::uint32_t records = 0;
    std::uint32_t attachments = 0;
    // Needs 64 bits because 32 would end at 4,294,967,295 bytes, just under 4 GiB. The counts
    // above stay at 32 bits.
    std::uint64_t sizeBytes = 0;
};

// Sums up the content as counts and has no member for titles or other record data, unlike
// ImportPreview, which carries one entry per row.
struct RestorePreview {
    std::string token;
    std::string vaultId;
    std::string createdAt;
    std::string appVersion;
    std::uint32_t records = 0;
    std::uint32_t folders = 0;
    std::uint32_t tags = 0;
    std::uint32_t attachments = 0;
    std::uint32_t revisions = 0;
    std::uint32_t auditEvents = 0;
};

// Has no member for the password or the one-time-code secret. The two flags only say that the row
// has them, so a preview can be shown without passing them to the client.
struct ImportPreviewRow {
    std::uint32_t index = 0;
    std::string recordType;
    std::string title;
    std::optional<std::string> username;
    std::optional<std::string> url;
    bool hasPassword = false;
    bool hasTotp = false;
    // A value here is what marks the row as a duplicate; no flag repeats it, so a client has to
    // test for null.
    std::optional<std::string> duplicateOf;
};

struct ImportPreview {
    std::string token;
    std::string format;
    std::vector<ImportPreviewRow> rows;
    // Plain texts without a row index, so a message about a single row has to name that row in its
    // own words.
    std::vector<std::string> warnings;
};

// Reports counts but no outcome per row. A client can tell how many rows failed, but only the
// warnings can tell it which ones or why.
struct ImportResult {
    std::uint32_t imported = 0;
    std::uint32_t skipped = 0;
    std::uint32_t replaced = 0;
    std::uint32_t failed = 0;
    std::vector<std::string> warnings;
};

struct EmergencyGrantView {
    std::string id;
    std::string recipientLabel;
    // Whole seconds, so a delay of 7 days is 604800. Keep the unit in step with the key, which is
    // all that tells a client about it.
    std::int64_t delaySeconds = 0;
    std::string scope;
    std::string status;
    std::string createdAt;
    // This and availableAt are separate optionals and nothing here derives one from the other or
    // from delaySeconds. A client has to check each for null.
    std::optional<std::string> activatedAt;
    std::optional<std::string> availableAt;
};

struct DeviceView {
    std::string id;
    std::string displayName;
    std::optional<std::string> platform;
    std::string fingerprint;
    std::string trustState;
    // Starts false, so the producer has to mark the entry for this device itself; an unmarked list
    // shows every device as a foreign one.
    bool isSelf = false;
    std::string createdAt;
    std::optional<std::string> lastSeenAt;
    // When its trust was withdrawn, this device's own included once it learnt of it.
    std::optional<std::string> revokedAt;
};

// All members are strings, so positional initialisation with two of them swapped would still
// compile. Reordering the members could change such code without any error.
struct PairingInvite {
    std::string token;
    std::string sasWords;
    std::string invitePath;
};

struct PairingRequestView {
    std::string token;
    // One text, not a list of words, under the same key as in PairingInvite, so a client can show
    // both in the same way.
    std::string sasWords;
    std::string joinerFingerprint;
    std::string requestHash;
};

struct SyncStatus {
    bool enabled = false;
    std::optional<std::string> adapter;
    std::optional<std::string> target;
    std::optional<std::string> lastSyncedAt;
    std::uint32_t pendingPush = 0;
    // The same key and type as in VaultStatus, but a separate copy. Nothing here keeps the two
    // equal, so answers taken at different moments can differ.
    std::uint32_t unresolvedConflicts = 0;
    std::optional<std::string> lastError;
    // The objects the last run since unlock refused (0 before any run): a run that refused some
    // objects but took in the rest is still a success, and says so only here.
    std::uint32_t lastRunRejected = 0;
};

// Titles and times are optional for each side separately, so a client has to cope with a conflict
// where only one side has them.
struct ConflictView {
    std::string id;
    std::string objectType;
    std::string objectId;
    std::string detectedAt;
    std::optional<std::string> localTitle;
    std::optional<std::string> remoteTitle;
    std::optional<std::string> localUpdatedAt;
    std::optional<std::string> remoteUpdatedAt;
    // Both sides are given as whole lists, not as a difference. They can have different lengths,
    // so a client has to pair the fields itself and not rely on equal positions.
    std::vector<FieldView> localFields;
    std::vector<FieldView> remoteFields;
    // The name this device's registry gives the device that made the other version; null for a
    // conflict recorded before the author was kept with it, or an author no longer listed.
    std::optional<std::string> remoteDeviceName;
};

// Holds the generated text as a SecretString, so its memory is wiped when dropped and Catalog
// reports Kind::Secret, not String. Copying it into a std::string would lose the wiping.
struct GeneratedValue {
    SecretString value;
    double entropyBits = 0;
    std::uint8_t strengthScore = 0;
};

}  // namespace qf

namespace qf::contracts {

// Catalog keeps only a span over this array, so it needs static storage, which a namespace-scope
// constant has. The 3 must follow the list: a fourth text does not compile, while removing one and
// leaving the 3 adds an empty text as a choice.
inline constexpr std::array<std::string_view, 3> vault_states{"none", "locked", "unlocked"};

// Catalog and stored_reader walk only the entries listed here, so a member added to the struct
// stays unknown to both until it gets an F line. The third argument of state becomes the choices
// in its TypeInfo; keyRotationStatus has none and is described as a free text.
template <>
inline constexpr auto contract<VaultStatus> =
    Contract{"VaultStatus",
             F("state", &VaultStatus::state, vault_states),
             F("vaultId", &VaultStatus::vaultId),
             F("displayName", &VaultStatus::displayName),
             F("lastUnlockedAt", &VaultStatus::lastUnlockedAt),
             F("lastBackupAt", &VaultStatus::lastBackupAt),
             F("failedUnlockAttempts", &VaultStatus::failedUnlockAttempts),
             F("unlockDelaySeconds", &VaultStatus::unlockDelaySeconds),
             F("lockTimeoutSeconds", &VaultStatus::lockTimeoutSeconds),
             F("clipboardClearSeconds", &VaultStatus::clipboardClearSeconds),
             F("recoveryEnabled", &VaultStatus::recoveryEnabled),
             F("syncEnabled", &VaultStatus::syncEnabled),
             F("osUnlockEnabled", &VaultStatus::osUnlockEnabled),
             F("kdfCurrent", &VaultStatus::kdfCurrent),
             F("keyRotationStatus", &VaultStatus::keyRotationStatus),
             F("deviceCount", &VaultStatus::deviceCount),
             F("unresolvedConflicts", &VaultStatus::unresolvedConflicts),
             F("vaultPath", &VaultStatus::vaultPath)};

// The contract name differs from the struct's, and Catalog reports the contract name.
// Unknown::Ignore makes stored_reader skip keys it does not know, so an entry with an extra key
// still reads.
template <>
inline constexpr auto contract<KnownVaultView> =
    Contract{"KnownVault", Unknown::Ignore, F("vaultId", &KnownVaultView::vaultId), F("path", &KnownVaultView::path),
             F("createdAt", &KnownVaultView::createdAt), F("lastOpenedAt", &KnownVaultView::lastOpenedAt)};

// The struct is declared in record_types.hpp but its table is here. Code that reads, writes or
// describes a RecordSummary has to include this header, because the specialisation must be visible
// before its first use.
template <>
inline constexpr auto contract<search::RecordSummary> =
    Contract{"RecordSummary",
             F("id", &search::RecordSummary::id),
             F("recordType", &search::RecordSummary::recordType),
             F("title", &search::RecordSummary::title),
             F("subtitle", &search::RecordSummary::subtitle),
             F("favourite", &search::RecordSummary::favourite),
             F("folderId", &search::RecordSummary::folderId),
             F("tagIds", &search::RecordSummary::tagIds),
             F("archived", &search::RecordSummary::archived),
             F("trashed", &search::RecordSummary::trashed),
             F("hasTotp", &search::RecordSummary::hasTotp),
             F("attachmentCount", &search::RecordSummary::attachmentCount),
             F("createdAt", &search::RecordSummary::createdAt),
             F("updatedAt", &search::RecordSummary::updatedAt)};

// The items are pointers, and Catalog::type strips the pointer and the const, so the client sees
// an Array of Object "RecordSummary". stored_value_reader has no case for pointers, so this type
// can be written but not read back through stored_reader.
template <>
inline constexpr auto contract<search::RecordWindow> =
    Contract{"RecordWindow",
             F("total", &search::RecordWindow::total),
             F("offset", &search::RecordWindow::offset),
             F("items", &search::RecordWindow::items),
             F("anchorIndex", &search::RecordWindow::anchorIndex)};

template <>
inline constexpr auto contract<FieldView> = Contract{"FieldView",
                                                     F("id", &FieldView::id),
                                                     F("fieldType", &FieldView::fieldType),
                                                     F("label", &FieldView::label),
                                                     F("value", &FieldView::value),
                                                     F("isSensitive", &FieldView::isSensitive),
                                                     F("sortOrder", &FieldView::sortOrder)};

template <>
inline constexpr auto contract<AttachmentView> = Contract{"AttachmentView",
                                                          F("id", &AttachmentView::id),
                                                          F("recordId", &AttachmentView::recordId),
                                                          F("displayName", &AttachmentView::displayName),
                                                          F("mimeType", &AttachmentView::mimeType),
                                                          F("sizeBytes", &AttachmentView::sizeBytes),
                                                          F("createdAt", &AttachmentView::createdAt)};

// A nested object is listed before the one that names it. A fresh Catalog asked for RecordView
// ends up with RecordSummary, FieldView, AttachmentView and then RecordView.
template <>
inline constexpr auto contract<RecordView> = Contract{"RecordView",
                                                      F("summary", &RecordView::summary),
                                                      F("fields", &RecordView::fields),
                                                      F("attachments", &RecordView::attachments),
                                                      F("revision", &RecordView::revision),
                                                      F("accessedAt", &RecordView::accessedAt)};

template <>
inline constexpr auto contract<RevisionView> = Contract{"RevisionView",
                                                        F("id", &RevisionView::id),
                                                        F("revisionNumber", &RevisionView::revisionNumber),
                                                        F("createdAt", &RevisionView::createdAt),
                                                        F("changeType", &RevisionView::changeType),
                                                        F("deviceId", &RevisionView::deviceId)};

// If RecordView was described first, FieldView is already listed. Catalog::object then finds it by
// name and returns only a reference, so this table adds just RevisionContentView.
template <>
inline constexpr auto contract<RevisionContentView> =
    Contract{"RevisionContentView",
             F("revisionNumber", &RevisionContentView::revisionNumber),
             F("title", &RevisionContentView::title),
             F("recordType", &RevisionContentView::recordType),
             F("folderId", &RevisionContentView::folderId),
             F("favourite", &RevisionContentView::favourite),
             F("fields", &RevisionContentView::fields),
             F("tagIds", &RevisionContentView::tagIds)};

// The parent is an id and not a nested FolderView, which also matters to Catalog: it lists an
// object only after walking its fields, so a contract that contained itself would recurse without
// end.
template <>
inline constexpr auto contract<FolderView> = Contract{"FolderView",
                                                      F("id", &FolderView::id),
                                                      F("parentFolderId", &FolderView::parentFolderId),
                                                      F("name", &FolderView::name),
                                                      F("icon", &FolderView::icon),
                                                      F("sortOrder", &FolderView::sortOrder),
                                                      F("recordCount", &FolderView::recordCount)};

// As a worked case, Catalog describes id and name as String and recordCount as an unsigned Integer
// of 32 bits, from a size of 4 bytes times 8.
template <>
inline constexpr auto contract<TagView> = Contract{
    "TagView", F("id", &TagView::id), F("name", &TagView::name), F("recordCount", &TagView::recordCount)};

// Neither findingType nor severity lists choices, so a new value for either leaves the generated
// description unchanged and a client has to expect texts it does not know.
template <>
inline constexpr auto contract<HealthFinding> = Contract{"HealthFinding",
                                                         F("id", &HealthFinding::id),
                                                         F("findingType", &HealthFinding::findingType),
                                                         F("severity", &HealthFinding::severity),
                                                         F("summary", &HealthFinding::summary),
                                                         F("recordIds", &HealthFinding::recordIds),
                                                         F("detectedAt", &HealthFinding::detectedAt),
                                                         F("dismissedAt", &HealthFinding::dismissedAt)};

template <>
inline constexpr auto contract<HealthReport> = Contract{"HealthReport",
                                                        F("generatedAt", &HealthReport::generatedAt),
                                                        F("totalLogins", &HealthReport::totalLogins),
                                                        F("weak", &HealthReport::weak),
                                                        F("reused", &HealthReport::reused),
                                                        F("duplicates", &HealthReport::duplicates),
                                                        F("old", &HealthReport::old),
                                                        F("breached", &HealthReport::breached),
                                                        F("score", &HealthReport::score),
                                                        F("findings", &HealthReport::findings)};

template <>
inline constexpr auto contract<AuditEventView> = Contract{"AuditEventView",
                                                          F("id", &AuditEventView::id),
                                                          F("seq", &AuditEventView::seq),
                                                          F("eventType", &AuditEventView::eventType),
                                                          F("severity", &AuditEventView::severity),
                                                          F("summary", &AuditEventView::summary),
                                                          F("detail", &AuditEventView::detail),
                                                          F("recordId", &AuditEventView::recordId),
                                                          F("createdAt", &AuditEventView::createdAt)};

// Catalog describes firstBrokenSeq as Optional, with a signed Integer of 64 bits as its items[0].
template <>
inline constexpr auto contract<AuditVerification> =
    Contract{"AuditVerification", F("ok", &AuditVerification::ok),
             F("eventsChecked", &AuditVerification::eventsChecked),
             F("firstBrokenSeq", &AuditVerification::firstBrokenSeq)};

template <>
inline constexpr auto contract<BackupResult> = Contract{"BackupResult",
                                                        F("path", &BackupResult::path),
                                                        F("createdAt", &BackupResult::createdAt),
                                                        F("records", &BackupResult::records),
                                                        F("attachments", &BackupResult::attachments),
                                                        F("sizeBytes", &BackupResult::sizeBytes)};

template <>
inline constexpr auto contract<RestorePreview> = Contract{"RestorePreview",
                                                          F("token", &RestorePreview::token),
                                                          F("vaultId", &RestorePreview::vaultId),
                                                          F("createdAt", &RestorePreview::createdAt),
                                                          F("appVersion", &RestorePreview::appVersion),
                                                          F("records", &RestorePreview::records),
                                                          F("folders", &RestorePreview::folders),
                                                          F("tags", &RestorePreview::tags),
                                                          F("attachments", &RestorePreview::attachments),
                                                          F("revisions", &RestorePreview::revisions),
                                                          F("auditEvents", &RestorePreview::auditEvents)};

template <>
inline constexpr auto contract<ImportPreviewRow> = Contract{"ImportPreviewRow",
                                                            F("index", &ImportPreviewRow::index),
                                                            F("recordType", &ImportPreviewRow::recordType),
                                                            F("title", &ImportPreviewRow::title),
                                                            F("username", &ImportPreviewRow::username),
                                                            F("url", &ImportPreviewRow::url),
                                                            F("hasPassword", &ImportPreviewRow::hasPassword),
                                                            F("hasTotp", &ImportPreviewRow::hasTotp),
                                                            F("duplicateOf", &ImportPreviewRow::duplicateOf)};

// Describing this contract also lists ImportPreviewRow, ahead of it, through the element type of
// rows.
template <>
inline constexpr auto contract<ImportPreview> =
    Contract{"ImportPreview", F("token", &ImportPreview::token), F("format", &ImportPreview::format),
             F("rows", &ImportPreview::rows), F("warnings", &ImportPreview::warnings)};

template <>
inline constexpr auto contract<ImportResult> = Contract{"ImportResult",
                                                        F("imported", &ImportResult::imported),
                                                        F("skipped", &ImportResult::skipped),
                                                        F("replaced", &ImportResult::replaced),
                                                        F("failed", &ImportResult::failed),
                                                        F("warnings", &ImportResult::warnings)};

template <>
inline constexpr auto contract<EmergencyGrantView> =
    Contract{"EmergencyGrantView",
             F("id", &EmergencyGrantView::id),
             F("recipientLabel", &EmergencyGrantView::recipientLabel),
             F("delaySeconds", &EmergencyGrantView::delaySeconds),
             F("scope", &EmergencyGrantView::scope),
             F("status", &EmergencyGrantView::status),
             F("createdAt", &EmergencyGrantView::createdAt),
             F("activatedAt", &EmergencyGrantView::activatedAt),
             F("availableAt", &EmergencyGrantView::availableAt)};

template <>
inline constexpr auto contract<DeviceView> = Contract{"DeviceView",
                                                      F("id", &DeviceView::id),
                                                      F("displayName", &DeviceView::displayName),
                                                      F("platform", &DeviceView::platform),
                                                      F("fingerprint", &DeviceView::fingerprint),
                                                      F("trustState", &DeviceView::trustState),
                                                      F("isSelf", &DeviceView::isSelf),
                                                      F("createdAt", &DeviceView::createdAt),
                                                      F("lastSeenAt", &DeviceView::lastSeenAt),
                                                      F("revokedAt", &DeviceView::revokedAt)};

template <>
inline constexpr auto contract<PairingInvite> =
    Contract{"PairingInvite", F("token", &PairingInvite::token), F("sasWords", &PairingInvite::sasWords),
             F("invitePath", &PairingInvite::invitePath)};

// Contract names must be unique across all tables. Catalog::object takes an equal name for the
// same object, so a second type called "PairingRequestView" would never be listed and would be
// described by these fields.
template <>
inline constexpr auto contract<PairingRequestView> =
    Contract{"PairingRequestView", F("token", &PairingRequestView::token),
             F("sasWords", &PairingRequestView::sasWords),
             F("joinerFingerprint", &PairingRequestView::joinerFingerprint),
             F("requestHash", &PairingRequestView::requestHash)};

template <>
inline constexpr auto contract<SyncStatus> =
    Contract{"SyncStatus",
             F("enabled", &SyncStatus::enabled),
             F("adapter", &SyncStatus::adapter),
             F("target", &SyncStatus::target),
             F("lastSyncedAt", &SyncStatus::lastSyncedAt),
             F("pendingPush", &SyncStatus::pendingPush),
             F("unresolvedConflicts", &SyncStatus::unresolvedConflicts),
             F("lastError", &SyncStatus::lastError),
             F("lastRunRejected", &SyncStatus::lastRunRejected)};

// FieldView is reached twice, through localFields and remoteFields. The first visit lists it, the
// second finds the name and adds nothing.
template <>
inline constexpr auto contract<ConflictView> = Contract{"ConflictView",
                                                        F("id", &ConflictView::id),
                                                        F("objectType", &ConflictView::objectType),
                                                        F("objectId", &ConflictView::objectId),
                                                        F("detectedAt", &ConflictView::detectedAt),
                                                        F("localTitle", &ConflictView::localTitle),
                                                        F("remoteTitle", &ConflictView::remoteTitle),
                                                        F("localUpdatedAt", &ConflictView::localUpdatedAt),
                                                        F("remoteUpdatedAt", &ConflictView::remoteUpdatedAt),
                                                        F("localFields", &ConflictView::localFields),
                                                        F("remoteFields", &ConflictView::remoteFields),
                                                        F("remoteDeviceName", &ConflictView::remoteDeviceName)};

// stored_value_reader has no case for double, so entropyBits keeps this type from being read
// through stored_reader; it can only be described and written.
template <>
inline constexpr auto contract<GeneratedValue> = Contract{
    "GeneratedValue", F("value", &GeneratedValue::value), F("entropyBits", &GeneratedValue::entropyBits),
    F("strengthScore", &GeneratedValue::strengthScore)};

// The keys are camel case while the struct's members use underscores. The key text is what a
// client sees, so renaming a member only means changing the pointer beside it.
template <>
inline constexpr auto contract<strength::StrengthReport> =
    Contract{"StrengthReport",
             F("score", &strength::StrengthReport::score),
             F("guessesLog10", &strength::StrengthReport::guesses_log10),
             F("crackTimeDisplay", &strength::StrengthReport::crack_time_display),
             F("warning", &strength::StrengthReport::warning),
             F("suggestions", &strength::StrengthReport::suggestions)};

// The code travels as a string so that leading zeros survive: as a number, 012345 would arrive as
// 12345 and lose a digit.
template <>
inline constexpr auto contract<TotpCode> =
    Contract{"TotpCode", F("code", &TotpCode::code), F("period", &TotpCode::period),
             F("secondsRemaining", &TotpCode::seconds_remaining)};

}  // namespace qf::contracts
