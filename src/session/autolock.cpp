#include "src/session/autolock.hpp"

#include <chrono>
#include <utility>

#include "src/work/pool.hpp"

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
        if (!lock && now - port.last_activity() >= tick_seconds) vault.idle();
    });
    previous_ = now;
    if (!open || !lock) return false;
    if (!port.lock_open_vault()) return false;  // someone else locked it in between
    port.emit_locked();
    return true;
}

namespace {

struct Ticking {
    std::shared_ptr<Port> port;
    std::function<std::int64_t()> clock;
    Ticker ticker;
};

// One tick at a time: the next is timed only once this one has ended, as a sleeping loop would.
bool schedule_tick(std::shared_ptr<Ticking> ticking) {
    return work::pool().post_after(std::chrono::seconds(tick_seconds), [ticking]() mutable {
        ticking->ticker.tick(ticking->clock(), *ticking->port);
        schedule_tick(std::move(ticking));
    });
}

}  // namespace

bool start_autolock(std::shared_ptr<Port> port, std::function<std::int64_t()> clock) {
    const std::int64_t now = clock();
    return schedule_tick(std::make_shared<Ticking>(Ticking{std::move(port), std::move(clock), Ticker(now)}));
}

}  // namespace qf::autolock
