#include "src/session/autolock.hpp"

#include <sqlite3.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "src/database/database.hpp"

namespace qf::autolock {

bool Ticker::tick(std::int64_t now, Port& port) {
    bool lock = false;
    const bool open = port.inspect_open_vault([&](OpenVault& vault) {
        const std::int64_t timeout = vault.lock_timeout().value_or(fallback_lock_timeout);
        const bool due = timeout > 0 && now - port.last_activity() >= timeout;
        if (now - previous_ > sleep_gap_seconds) {
            // Unreadable settings lock as well: after a sleep, doubt falls on the safe side.
            const std::optional<bool> on_sleep = vault.lock_on_sleep();
            if (!on_sleep || *on_sleep) {
                lock = true;
                return;
            }
        }
        lock = due;
    });
    previous_ = now;
    if (!open || !lock) return false;
    if (!port.lock_open_vault()) return false;  // someone else locked it in between
    port.emit_locked();
    return true;
}

std::optional<std::int64_t> read_lock_timeout(database::Connection& db, std::string_view vault_id) {
    // Raw SQLite here: a stored text or real must count as unreadable, not be converted.
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.handle(), "SELECT lock_timeout_seconds FROM vault_meta WHERE id=?1", -1,
                           &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return std::nullopt;
    }
    std::optional<std::int64_t> timeout;
    if (sqlite3_bind_text(statement, 1, vault_id.data(), static_cast<int>(vault_id.size()),
                          SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) == SQLITE_INTEGER) {
        timeout = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return timeout;
}

bool spawn_autolock(std::shared_ptr<Port> port, std::function<std::int64_t()> clock) {
    try {
        std::thread([port = std::move(port), clock = std::move(clock)] {
            Ticker ticker(clock());
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(tick_seconds));
                ticker.tick(clock(), *port);
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace qf::autolock
