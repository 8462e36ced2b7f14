// What the modules above read of a vault's records without opening them: how many there are,
// their ids, the version each is at and its sealed fields; and raising a record's revision. Runs
// inside the caller's transaction where one is open.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "src/database/database.hpp"
#include "src/records/sealing.hpp"

namespace qf::records {

VaultResult<bool> record_exists(database::Connection& db, std::string_view vault_id, std::string_view record_id);
VaultResult<std::int64_t> count_records(database::Connection& db, std::string_view vault_id);
// Up to `limit` record ids after `after`, in id order.
VaultResult<std::vector<std::string>> record_ids_after(database::Connection& db, std::string_view vault_id,
                                                       std::string_view after, std::int64_t limit);
// The ids of the records of these types that are not in the trash (a trash time stored as the empty
// text counts as none), in database order.
VaultResult<std::vector<std::string>> untrashed_record_ids_of_types(database::Connection& db,
                                                                    std::string_view vault_id,
                                                                    std::span<const std::string_view> types);

// The record's `revision`; "RECORD_NOT_FOUND" when the vault has no such record.
VaultResult<std::int64_t> read_revision(database::Connection& db, std::string_view vault_id,
                                        std::string_view record_id);
// The record's `revision` and `updated_at`, which together name the version it is at: every write
// that changes the record raises one or sets the other anew, and a row copied whole keeps both. Nothing when the vault has no such record.
struct RecordVersion {
    std::int64_t revision = 0;
    std::string updated_at;
};
VaultResult<std::optional<RecordVersion>> read_version(database::Connection& db, std::string_view vault_id,
                                                      std::string_view record_id);

// Raises the revision by one and marks the row changed here; the new revision, or nothing
// without the record.
VaultResult<std::optional<std::int64_t>> raise_revision(database::Connection& db, std::string_view vault_id,
                                                        std::string_view record_id);

// A record's field rows, by sort order, then in row order, over a statement prepared once, for
// callers that read many records' fields (no record check).
class FieldReader {
public:
    static VaultResult<FieldReader> prepare(database::Connection& db);
    VaultResult<std::vector<SealedField>> read(std::string_view record_id);

private:
    explicit FieldReader(database::Statement fields) noexcept : fields_(std::move(fields)) {}
    database::Statement fields_;
};

}  // namespace qf::records
