// Plaintext exchange with other password managers: the export of the open vault as JSON, Markdown
// or a CSV of logins, and the import of their files (CSV with a header row, Bitwarden's JSON) in
// two steps, a preview that parses the file and marks the rows that duplicate existing records,
// and a commit that writes the previewed rows.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "contracts/views.hpp"
#include "src/records/records.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::import_export {

// ---- Export ---------------------------------------------------------------------------------

struct DecryptedField {
    std::string fieldType;
    std::string label;
    SecretString value;  // empty when the record view had none
    bool isSensitive = false;
};
// One record as exported, in memory only.
struct DecryptedRecord {
    std::string title;
    std::string recordType;
    std::vector<DecryptedField> fields;  // in the record's field order
    bool favourite = false;
    bool archived = false, trashed = false;
    std::vector<std::string> folder;  // the folder path, outermost first; empty: no folder
    std::vector<std::string> tags;    // tag names, in the record's order
    std::string createdAt, updatedAt;
};

// Field types whose values stay out of an export unless the caller asks for them. "concealed" is
// among them: card codes, PINs and private keys are stored as concealed fields.
inline constexpr std::array<std::string_view, 7> high_risk_field_types{
    "pin", "cvv", "card_cvv", "totp_secret", "private_key", "recovery_phrase", "concealed"};
bool is_high_risk(std::string_view field_type) noexcept;

// Every record of the vault (active, archived and trashed), most recently updated first, with its
// sensitive values; the first record that cannot be loaded stops the collection.
VaultResult<std::vector<DecryptedRecord>> collect_export_records(vault::UnlockedVault& vault);

// The documents themselves; `excluded` counts the high-risk values left out. The JSON carries each
// record's favourite mark, archive and trash state, folder path, tag names and times beside its
// fields (with their sensitivity), so that it imports back whole as "quillfern_json"; attachments
// and earlier revisions are in none of them. Markdown writes a value that
// runs over several lines or begins or ends with white space as a fenced block, which a reader
// shows as it stands.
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

// The label of the concealed field that keeps a one-time-password value which gives no code.
inline constexpr std::string_view unusable_totp_label = "One-time password (not a valid secret)";

// A one-time-password value as it is stored, so that it gives codes: a Base32 secret as it stands;
// of an otpauth link, the secret alone when the link names nothing but 6 digits every 30 seconds
// by SHA-1, otherwise the link (whose digits, period and algorithm the codes then follow). None
// when the value is neither a valid secret nor a valid link.
std::optional<SecretString> stored_one_time_password(std::string_view value);

// A "login" draft: user name, password, web address, one-time-password secret and notes (each
// when present and not empty), then the extra fields, with sort orders 0..n-1. A one-time
// password that gives no code is kept instead as the concealed field `unusable_totp_label`, in
// its place, and `totp_unusable` (when given) is set.
records::RecordDraft login_draft(std::string title, std::optional<std::string_view> username,
                                 std::optional<std::string_view> password, std::optional<std::string_view> url,
                                 std::optional<std::string_view> totp, std::optional<std::string_view> notes,
                                 const std::vector<ExtraField>& extras, bool* totp_unusable = nullptr);

// What a row carries beyond its draft that the record keeps as its own properties.
struct RowProperties {
    std::vector<std::string> folder;       // the folder path, outermost first; empty: no folder
    std::vector<std::string> tags;         // tag names, made where the vault has none of that name
    std::optional<std::string> createdAt;  // RFC 3339 UTC, whole seconds
    std::optional<std::string> updatedAt;
    bool archived = false, trashed = false;  // this program's own export: where the record was
};

struct Parsed {
    std::vector<records::RecordDraft> drafts;
    std::vector<RowProperties> properties;  // one for each draft
    std::vector<std::string> warnings;      // what the preview should tell about the conversion
};

// The preview's note on the rows (numbered from 1) whose one-time password is kept as a concealed
// field; none when there are no such rows.
std::optional<std::string> unusable_totp_note(const std::vector<std::size_t>& rows);
// "Row 3" or "Rows 1, 4 and 7" (the first twenty, then "and {k} more"); `rows` is not empty.
std::string row_list(const std::vector<std::size_t>& rows);

// The parts of a folder path, each trimmed; empty parts are dropped.
std::vector<std::string> path_parts(std::string_view path, char separator = '/');

// A time another program wrote (RFC 3339, any offset) as the record stores its times; none when
// it does not read as one.
std::optional<std::string> imported_time(std::string_view text);

// The field type a value is kept as when its name (a column header, a key) names a secret: a card
// number ("concealed"), a security or verification code or CVV ("cvv"), a PIN ("pin"), a private
// key ("private_key"), a seed ("recovery_phrase"), a password, passphrase, secret, account key,
// recovery code, token or one-time password ("concealed"). None when the name names no secret.
// Every one of them is sensitive and a high-risk value of the exports.
std::optional<std::string_view> secret_field_type(std::string_view name);

// Where a reader hands each row as soon as it is read, in file order, so that no reader holds the
// drafts of a whole file; an error the sink returns stops the reading and is its result.
using RowSink = std::function<VaultResult<void>(records::RecordDraft&&, RowProperties&&)>;
// What a reader says once every row has been handed over.
struct RowsRead {
    std::size_t rows = 0;
    std::vector<std::string> warnings;  // what the preview should tell about the conversion
};
// The file's rows handed to `sink` one at a time, for one format key; writes nothing.
VaultResult<RowsRead> read_rows(std::string_view format, ByteView content, const RowSink& sink);

// The file's rows as drafts, in file order, for one format key; writes nothing.
VaultResult<Parsed> parse_file(std::string_view format, ByteView content);
VaultResult<std::vector<records::RecordDraft>> parse(std::string_view format, ByteView content);

// The column of each role and the extra columns of a CSV header. Group (a KeePass group path,
// whose first part is the root group), Folder (a folder path), Grouping (LastPass's, nested with
// "\") and Category (Dashlane's, one name) give the folder, Favourite the favourite mark, Created
// and Modified the record's times, Kind (1Password's item type) the record type, Tags (1Password's)
// the tags; AltTitle (Dashlane's account name) is the title of a row whose title cell is empty and
// otherwise one of its fields; an Icon column is left out.
struct CsvColumns {
    enum Role : std::size_t {
        Title, Username, Password, Url, Totp, Notes, Group, Folder, Favourite, Created, Modified, Icon,
        Grouping, Category, Kind, Tags, AltTitle, RoleCount
    };
    std::array<std::optional<std::size_t>, RoleCount> roles{};
    // What a value of a column says of the item's kind, in a row that holds no login.
    enum class Hint { None, Card, Identity };
    struct Extra {
        std::size_t pos = 0;
        std::string label;  // the header as written (1Password's numbering and field names left out)
        std::string card_label;  // the label in a row that is a card, when it differs
        std::string fieldType = "text";
        bool sensitive = false;
        Hint hint = Hint::None;
    };
    std::vector<Extra> extras;
    // Whether a row without a user name, password or web address becomes a card, an identity or a
    // secure note rather than an empty login (the files of programs that export those too).
    bool items = false;
    // Columns the program keeps for its own use, left out of every row, by their headers.
    std::vector<std::string> left_out;
};

// The most cells a CSV record may have; a record with more is refused as it is read.
inline constexpr std::size_t max_csv_columns = 1000;
// The role a (trimmed, lower-cased) header text names in every CSV file, if any.
std::optional<CsvColumns::Role> header_role(std::string_view lowered) noexcept;

// A CSV file as the program the format key names writes it.
VaultResult<RowsRead> read_csv_rows(ByteView content, std::string_view format, const RowSink& sink);
VaultResult<RowsRead> read_bitwarden_rows(ByteView content, const RowSink& sink);
// This program's own JSON export (json_export_text), every record as it was written.
VaultResult<RowsRead> read_quillfern_json_rows(ByteView content, const RowSink& sink);

// ---- Preview and commit ---------------------------------------------------------------------

// A previewed import waiting for its commit, kept by the command layer under the preview's token.
// It keeps the file rather than its drafts, which would take many times its size (a draft holds
// each value with its type, label and order), and the commit reads the rows again, a batch at a
// time: what waits for the commit is never much larger than the file.
struct PendingImport {
    std::string format;
    SecretBytes content;  // the file as the preview read it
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
// has gone since) is created as new. Each row goes into the folder its path names (under
// `folder_id` when given), made once and reused when the vault has it already. A row the records
// refuse (its draft breaks their limits) is counted and described and the others go on. The rows,
// their folders and the closing "import_completed" event are one transaction: any other failure
// (of the database, the disk, the audit log) leaves nothing of the import behind.
VaultResult<ImportResult> import_commit(vault::UnlockedVault& vault, PendingImport pending, DedupeAction action,
                                        const std::optional<std::string>& folder_id);

// At most this many import sessions are kept; a new one beyond it drops the oldest.
inline constexpr std::size_t max_import_sessions = 2;

}  // namespace qf::import_export
