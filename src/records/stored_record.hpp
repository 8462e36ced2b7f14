// A record as the store holds it: its row, tag links, fields and live attachments, every secret
// still sealed, and the borrowed shapes its index entry is opened from. Only the types: reading and
// writing these rows is the store's own (store.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "src/records/sealing.hpp"

namespace qf::records {

// The columns of a records row that its summary is made of, with the title still sealed, and what
// its other rows add to the summary.
struct SummaryRow {
    std::string record_type;
    std::optional<std::string> folder_id;
    Bytes title_enc;
    bool favourite = false;
    std::string created_at, updated_at;
    std::optional<std::string> archived_at, trashed_at;
    std::vector<std::string> tag_ids;  // in tag-id order
    std::uint32_t attachment_count = 0;
    bool has_totp = false;
};

// One live attachments row as a record's reader sees it: name and type still sealed.
struct StoredAttachment {
    std::string id;
    Bytes name_enc;
    std::optional<Bytes> mime_enc;
    std::int64_t size_bytes = 0;
    std::string created_at;
};

// A record as stored: its row, tag links, fields and live attachments.
struct StoredRecord {
    std::string id;
    SummaryRow columns;
    std::int64_t revision = 1;
    std::optional<std::string> accessed_at;
    Bytes wrapped_key;
    std::string sync_state = "dirty";
    std::vector<SealedField> fields;                 // by sort order, then in row order
    std::vector<StoredAttachment> attachments;       // in row order
};

// A field row or an attachment's sealed name, borrowed from wherever it was read: the one shape the
// index entry is opened from, whether from a StoredRecord or from the whole-vault scan.
struct SealedFieldRef {
    std::string_view id, type;
    std::optional<ByteView> label;
    ByteView value;
    bool sensitive = false;
};
struct SealedNameRef {
    std::string_view id;
    ByteView name;
};

// The two timestamps a record can be flagged with; nothing else can be named.
enum class TimestampFlag { Archived, Trashed };

}  // namespace qf::records
