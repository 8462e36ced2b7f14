#include "src/records/trash.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "src/audit/audit.hpp"
#include "src/records/store.hpp"
#include "src/records/sync_queue.hpp"

namespace qf::records {
namespace {

// 0000-01-01T00:00:00Z in Unix seconds: the earliest time a stored timestamp can name.
constexpr std::int64_t kYearZero = -62'167'219'200;

}  // namespace

std::string trash_cutoff(std::uint32_t retention_days) {
    const clock::Reading now = clock::process_clock().now();
    // At most 2^32 days back: far outside the calendar, but well inside 64-bit seconds.
    const std::int64_t seconds = now.seconds - static_cast<std::int64_t>(retention_days) * 86'400;
    if (seconds < kYearZero) return {};
    return clock::format_rfc3339({seconds, now.nanos});
}

VaultResult<ExpiredTrash> expired_trash(database::Connection& db, std::string_view vault_id,
                                        std::uint32_t retention_days) {
    return trashed_before(db, vault_id, trash_cutoff(retention_days));
}

VaultResult<std::uint32_t> purge_trash(database::Connection& db, std::string_view vault_id,
                                       const ExpiredTrash& expired, const Key32& audit_key) {
    if (expired.empty()) return 0;
    auto tx = database::Transaction::begin(db);
    if (!tx) return tl::unexpected(tx.error());
    for (const auto& [id, revision] : expired) {
        if (auto r = delete_record_by_id(db, id); !r) return tl::unexpected(r.error());
        if (auto t = write_tombstone(db, vault_id, id, revision); !t) return tl::unexpected(t.error());
    }
    {
        // The event commits with the expiry, but cannot fail it: a failed append rolls back only
        // its own savepoint.
        auto event = database::Transaction::begin(db);
        if (event && audit::append({db, vault_id, &audit_key}, {audit::events::trash_expired, "Expired trash purged"}))
            (void)event->commit();
    }
    if (auto c = tx->commit(); !c) return tl::unexpected(c.error());
    return static_cast<std::uint32_t>(expired.size());
}

VaultResult<std::uint32_t> purge_expired_trash(database::Connection& db, std::string_view vault_id,
                                               std::uint32_t retention_days, const Key32& audit_key) {
    auto expired = expired_trash(db, vault_id, retention_days);
    if (!expired) return tl::unexpected(expired.error());
    return purge_trash(db, vault_id, *expired, audit_key);
}

}  // namespace qf::records
