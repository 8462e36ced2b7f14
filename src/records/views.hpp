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
#include "src/search/search.hpp"
#include "src/vault/key_hierarchy.hpp"

namespace qf::vault {
struct UnlockedVault;
}

namespace qf::records {

// The stored columns one summary is made of, however they were read.
struct SummaryRow {
    std::string record_type;
    std::optional<std::string> folder_id;
    Bytes title_enc;
    bool favourite = false;
    std::string created_at, updated_at;
    bool archived = false, trashed = false;
    std::vector<std::string> tag_ids;  // in tag-id order
    std::uint32_t attachment_count = 0;
    bool has_totp = false;
};

// The summary without subtitle; "RECORD_DECRYPT_FAILED" when the title does not open.
VaultResult<search::RecordSummary> summary_from_row(const vault::VaultKeys& keys, std::string_view vault_id,
                                                    std::string_view record_id, SummaryRow row);

// Reads summaries one record at a time over statements prepared once, for callers that read many
// (the index build). Borrows the connection and keys for its lifetime.
class SummaryReader {
public:
    static VaultResult<SummaryReader> prepare(database::Connection& db, const vault::VaultKeys& keys,
                                              std::string_view vault_id);
    // The summary without subtitle; nothing when the vault has no such record;
    // "RECORD_DECRYPT_FAILED" when the title does not open.
    VaultResult<std::optional<search::RecordSummary>> read(std::string_view record_id);

private:
    SummaryReader(const vault::VaultKeys& keys, std::string_view vault_id, database::Statement record,
                  database::Statement tags, database::Statement attachments, database::Statement totp) noexcept;
    const vault::VaultKeys* keys_;
    std::string vault_id_;
    database::Statement record_, tags_, attachments_, totp_;
};

// One record's summary (no subtitle), or nothing when the vault has no such record.
VaultResult<std::optional<search::RecordSummary>> load_summary(database::Connection& db, const vault::VaultKeys& keys,
                                                               std::string_view vault_id, std::string_view record_id);

// The full view. Without `include_sensitive` the values of sensitive fields are absent and never
// opened. Any title, label or shown value that does not open fails the whole view
// ("RECORD_DECRYPT_FAILED"); an absent record is "RECORD_NOT_FOUND".
VaultResult<RecordView> load_record_view(vault::UnlockedVault& vault, std::string_view record_id,
                                         bool include_sensitive);

// The view without sensitive values, after stamping the access time; its `accessedAt` is the
// previous access.
VaultResult<RecordView> get_record(vault::UnlockedVault& vault, std::string_view record_id);

}  // namespace qf::records
