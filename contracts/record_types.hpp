// The record types that the core and the interface share: a draft to write, a summary to list and the
// list query. Declared once here, so that the field tables and the modules that work with them see
// the same declaration. Members are named as their JSON keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace qf::records {

// One field of a draft. Members are named as their JSON keys.
struct FieldDraft {
    std::optional<std::string> id{};  // absent: the field gets a new id when written
    std::string fieldType{};
    std::string label{};  // stored as supplied, not trimmed
    SecretString value{};  // may be a secret, so wiped when dropped; a field with an empty value is not stored
    bool isSensitive = false;
    std::int64_t sortOrder = 0;

    bool operator==(const FieldDraft&) const = default;
};

// The wanted content of one record, for creating it or replacing its whole content. Members are
// named as their JSON keys.
struct RecordDraft {
    std::string recordType{};
    std::string title{};  // stored trimmed
    std::optional<std::string> folderId{};
    bool favourite = false;
    std::vector<FieldDraft> fields{};
    std::vector<std::string> tagIds{};

    bool operator==(const RecordDraft&) const = default;
};

}  // namespace qf::records

namespace qf::search {

// One record as listed. Members are named as their JSON keys.
struct RecordSummary {
    std::string id{};
    std::string recordType{};
    std::string title{};
    std::optional<std::string> subtitle{};  // a user name or URL; absent in a bare summary
    bool favourite = false;
    std::optional<std::string> folderId{};
    std::vector<std::string> tagIds{};
    bool archived = false;
    bool trashed = false;
    bool hasTotp = false;
    std::uint32_t attachmentCount = 0;
    std::string createdAt{};
    std::string updatedAt{};

    bool operator==(const RecordSummary&) const = default;
};

// The record-list query. Members are named as their JSON keys.
struct ListFilter {
    std::optional<std::string> query{};  // absent counts as empty
    std::optional<std::string> recordType{};
    std::optional<std::string> folderId{};  // exactly this folder, not its sub-folders
    std::optional<std::string> tagId{};
    bool favouritesOnly = false;
    std::string scope = "active";  // "active", "archived", "trashed" or "all"; anything else is "active"
};

// A part of the ranked list: `count` summaries from position `offset` on (0 is the first), so that
// a long list is read a screenful at a time. Members are named as their JSON keys.
struct ListWindow {
    std::uint32_t offset = 0;
    std::uint32_t count = 0;
    std::optional<std::string> anchorId{};  // a record whose position in the whole list is wanted
};

// The answer to a windowed list: the number of all matches, the window's summaries (borrowed from
// the index, written while the vault is held) and the anchor's position when it matched.
struct RecordWindow {
    std::uint32_t total = 0;
    std::uint32_t offset = 0;
    std::vector<const RecordSummary*> items{};
    std::optional<std::uint32_t> anchorIndex{};
};

}  // namespace qf::search
