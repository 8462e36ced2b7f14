// Records read back as plain values: the summary that lists and the search index hold, and the
// full view with or without the values of sensitive fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/views.hpp"
#include "src/database/database.hpp"
#include "base/error.hpp"
#include "src/records/stored_record.hpp"
#include "src/search/search.hpp"
#include "src/vault/vault.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::records {

// The summary without subtitle; "RECORD_DECRYPT_FAILED" when the title does not open.
VaultResult<search::RecordSummary> summary_from_row(const vault::VaultKeys& keys, std::string_view vault_id,
                                                    std::string_view record_id, SummaryRow row);

// The title a record is listed under when its own does not open: it stays in the list, so the
// user sees that something is damaged instead of a record that silently went missing.
inline constexpr std::string_view unreadable_title = "Unreadable record";

// The summary as the list shows it: a title that does not open reads as `unreadable_title`, and
// `damaged` is set.
search::RecordSummary listed_summary(const vault::VaultKeys& keys, std::string_view vault_id,
                                     std::string_view record_id, SummaryRow row, bool& damaged);

// One record's summary (no subtitle), or nothing when the vault has no such record.
VaultResult<std::optional<search::RecordSummary>> load_summary(database::Connection& db, const vault::VaultKeys& keys,
                                                               std::string_view vault_id, std::string_view record_id);

// A view's subtitle: the first non-empty, non-sensitive value of a "username" field, otherwise of a
// "url" field, with the fields in view order.
std::optional<std::string> view_subtitle(const std::vector<FieldView>& fields);
// The subtitle the record written from this draft will have, by the same rule.
std::optional<std::string> draft_subtitle(const RecordDraft& draft);

// A stored record opened: its view, and the content key that opened its fields.
struct OpenedRecord {
    RecordView view;
    Key32 content_key;
};
// Without `include_sensitive` the values of sensitive fields are absent and never opened. Any
// title, label or shown value that does not open fails ("RECORD_DECRYPT_FAILED"); so does a content
// key that does not unwrap ("VAULT_CORRUPT" when it does not parse).
VaultResult<OpenedRecord> open_record(const vault::UnlockedVault& vault, StoredRecord record, bool include_sensitive);

// The full view, read and opened as open_record does; an absent record is "RECORD_NOT_FOUND".
VaultResult<RecordView> load_record_view(vault::UnlockedVault& vault, std::string_view record_id,
                                         bool include_sensitive);

// The view without sensitive values, after stamping the access time; its `accessedAt` is the
// previous access.
VaultResult<RecordView> get_record(vault::UnlockedVault& vault, std::string_view record_id);

}  // namespace qf::records
