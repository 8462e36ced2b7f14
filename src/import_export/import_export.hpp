// Plaintext exchange with other password managers: the export of the open vault as JSON, Markdown
// or a CSV of logins, and the import of their files (CSV with a header row, Bitwarden's JSON) in
// two steps, a preview that parses the file and marks the rows that duplicate existing records,
// and a commit that writes the previewed rows.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/records/draft.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::import_export {

// ---- Export ---------------------------------------------------------------------------------

struct DecryptedField {
    std::string fieldType;
    std::string label;
    SecretString value;  // empty when the record view had none
};
// One record as exported, in memory only.
struct DecryptedRecord {
    std::string title;
    std::string recordType;
    std::vector<DecryptedField> fields;  // in the record's field order
};

// Field types whose values stay out of an export unless the caller asks for them. "concealed" is
// among them: card codes, PINs and private keys are stored as concealed fields.
inline constexpr std::array<std::string_view, 7> high_risk_field_types{
    "pin", "cvv", "card_cvv", "totp_secret", "private_key", "recovery_phrase", "concealed"};
bool is_high_risk(std::string_view field_type) noexcept;

// Every record of the vault (active, archived and trashed), most recently updated first, with its
// sensitive values; the first record that cannot be loaded stops the collection.
VaultResult<std::vector<DecryptedRecord>> collect_export_records(vault::UnlockedVault& vault);

// The documents themselves; `excluded` counts the high-risk values left out.
SecretString json_export_text(const std::vector<DecryptedRecord>& records, bool include_high_risk,
                              std::uint32_t& excluded);
SecretString markdown_export_text(const std::vector<DecryptedRecord>& records, bool include_high_risk,
                                  std::uint32_t& excluded);
// The CSV of the "login" records; `rows` counts them.
SecretString csv_export_text(const std::vector<DecryptedRecord>& records, bool include_high_risk,
                             std::uint32_t& excluded, std::uint32_t& rows);

// Each writes its export to `path` whole (a temporary file beside it, 0600, then renamed over it,
// so a symbolic link at the path is replaced, never written through), appends the
// "plaintext_export" event and returns the records written (login rows for the CSV).
VaultResult<std::uint32_t> export_json(vault::UnlockedVault& vault, const std::string& path, bool include_high_risk);
VaultResult<std::uint32_t> export_markdown(vault::UnlockedVault& vault, const std::string& path,
                                           bool include_high_risk);
VaultResult<std::uint32_t> export_csv_logins(vault::UnlockedVault& vault, const std::string& path,
                                             bool include_high_risk);

// Appends "plaintext_export" (warning) with the format, counts and flag as details.
VaultResult<void> audit_export(vault::UnlockedVault& vault, std::string_view format, std::uint32_t records,
                               bool include_high_risk, std::uint32_t excluded);

// ---- Parsing --------------------------------------------------------------------------------

// One field beyond the five login values, with the type and sensitivity it is stored with.
struct ExtraField {
    std::string fieldType = "text";
    std::string label;
    SecretString value;
    bool isSensitive = false;
};

// Appends a field with the next sort order; an empty value adds none.
void push_field(records::RecordDraft& draft, std::string_view field_type, std::string_view label,
                std::string_view value, bool sensitive);

// A "login" draft: user name, password, web address, one-time-password secret and notes (each
// when present and not empty), then the extra fields, with sort orders 0..n-1.
records::RecordDraft login_draft(std::string title, std::optional<std::string_view> username,
                                 std::optional<std::string_view> password, std::optional<std::string_view> url,
                                 std::optional<std::string_view> totp, std::optional<std::string_view> notes,
                                 const std::vector<ExtraField>& extras);

struct Parsed {
    std::vector<records::RecordDraft> drafts;
    std::vector<std::string> warnings;  // what the preview should tell about the conversion
};

// The file's rows as drafts, in file order, for one format key; writes nothing.
VaultResult<Parsed> parse_file(std::string_view format, ByteView content);
VaultResult<std::vector<records::RecordDraft>> parse(std::string_view format, ByteView content);

// The column of each role and the extra columns of a CSV header.
struct CsvColumns {
    enum Role : std::size_t { Title, Username, Password, Url, Totp, Notes, RoleCount };
    std::array<std::optional<std::size_t>, RoleCount> roles{};
    std::vector<std::pair<std::size_t, std::string>> extras;
};
// The role a (trimmed, lower-cased) header text names, if any.
std::optional<CsvColumns::Role> header_role(std::string_view lowered) noexcept;

VaultResult<Parsed> parse_csv(ByteView content);
VaultResult<Parsed> parse_bitwarden(ByteView content);

// ---- Preview and commit ---------------------------------------------------------------------

// A parsed import waiting for its commit, kept by the command layer under the preview's token.
struct PendingImport {
    std::string format;
    std::vector<records::RecordDraft> drafts;
    std::map<std::uint32_t, std::string> duplicates;  // row index -> id of the record it duplicates
    std::vector<std::string> warnings;
    std::int64_t createdAt = 0;  // Unix seconds
    std::uint64_t sequence = 0;  // order of creation among the previews of this process
};

enum class DedupeAction { Skip, Import, Replace };
// Exactly "skip", "import" or "replace"; anything else is INVALID_INPUT "unknown dedupe action: {}".
VaultResult<DedupeAction> parse_dedupe_action(std::string_view text);

// "{title}|{second}", each trimmed of Unicode white space and lower-cased.
std::string duplicate_key(std::string_view title, std::optional<std::string_view> second);

// The largest import file read.
inline constexpr std::uint64_t max_import_bytes = 52'428'800;

// Reads the file (regular files only, no symbolic link followed, at most 50 MiB), parses it and
// marks the rows that duplicate existing records; writes nothing.
VaultResult<std::pair<ImportPreview, PendingImport>> preview(vault::UnlockedVault& vault, std::string_view format,
                                                             const std::string& path);

// Writes the rows into the open vault: rows without a duplicate are created; a duplicate row is
// skipped, created or written over the record it duplicates as `action` says. A row whose
// duplicate the open vault does not hold (it was previewed against another vault, or the record
// has gone since) is created as new. Rows are written in batches, one transaction each; a failing
// row is counted and described and the others go on. Appends "import_completed" at the end.
VaultResult<ImportResult> commit(vault::UnlockedVault& vault, PendingImport pending, DedupeAction action,
                                 const std::optional<std::string>& folder_id);

// At most this many import sessions are kept; a new one beyond it drops the oldest.
inline constexpr std::size_t max_import_sessions = 2;

}  // namespace qf::import_export
