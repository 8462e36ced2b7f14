#include "src/session/autolock.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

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
