// The vault database schema: the embedded migrations, applied in order by database::migrate.
#pragma once

#include <span>
#include <string_view>

namespace qf::database {

struct Migration {
    int version;
    std::string_view name;
    std::string_view sql;
};

// "0001_init" (the 19 tables and their indexes), then "0002_audit_mac" (audit_events.event_mac),
// "0003_audit_head" and "0004_sync_refusals".
std::span<const Migration> migrations() noexcept;

}  // namespace qf::database
