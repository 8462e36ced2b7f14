// Helpers for the tests of record writes: drafts in one line, results that must succeed, and
// reads of what the index, the audit log and the tables hold.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/audit/audit.hpp"
#include "src/records/draft.hpp"
#include "src/records/storage.hpp"
#include "src/search/search.hpp"
#include "tests/records/test_vault.hpp"

namespace qf::testing {

inline records::FieldDraft field(std::string type, std::string label, std::string value, bool sensitive = false,
                                 std::int64_t sort = 0, std::optional<std::string> id = std::nullopt) {
    return records::FieldDraft{std::move(id), std::move(type), std::move(label), SecretString(value), sensitive, sort};
}

inline records::RecordDraft draft(std::string title, std::vector<records::FieldDraft> fields = {},
                                  std::optional<std::string> folder = std::nullopt, std::vector<std::string> tags = {},
                                  bool favourite = false) {
    return records::RecordDraft{"login", std::move(title), std::move(folder), favourite, std::move(fields),
                                std::move(tags)};
}

// The value of a call the test needs in order to go on; a failure stops the test binary with the reason.
template <class T>
T must(VaultResult<T> r, std::string_view what = "call") {
    require(r, what);
    return std::move(*r);
}
inline void must(VaultResult<void> r, std::string_view what = "call") { require(r, what); }

inline std::string create(TestVault& tv, const records::RecordDraft& d) {
    return must(records::create_record(tv.v(), d), "create").summary.id;
}

// Ids of the records the index finds for `query` in `scope`.
inline std::vector<std::string> found(TestVault& tv, const std::string& query, const std::string& scope = "all") {
    search::ListFilter filter;
    filter.query = query;
    filter.scope = scope;
    std::vector<std::string> ids;
    for (const auto& s : tv.v().index.query(filter)) ids.push_back(s.id);
    return ids;
}

// Audit event types, oldest first.
inline std::vector<std::string> events(TestVault& tv) {
    auto listed = must(audit::list(tv.db(), tv.id(), &tv.key(vault::Domain::Audit), 500, 0), "audit list");
    std::vector<std::string> types;
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) types.push_back(it->eventType);
    return types;
}

inline std::string text_of(TestVault& tv, const std::string& sql, const std::string& id) {
    auto stmt = database::Statement::prepare(tv.db(), sql);
    require(stmt, sql);
    stmt->bind_text(1, id);
    auto row = stmt->step();
    require(row && *row, sql);
    return stmt->is_null(0) ? std::string("NULL") : stmt->text(0);
}

}  // namespace qf::testing
