/*
 * Decides when the open vault must lock without a command, and runs that decision on the work
 * pool. Each tick reads the clocks, inspects the vault through Port and only afterwards locks it,
 * since the inspection holds the vault slot. The interface is told only when this code did the
 * locking.
 */
#include "src/app/autolock.hpp"

#include <time.h>

#include <chrono>
#include <utility>

#include "src/work/work.hpp"

namespace qf::autolock {

std::int64_t system_suspended_seconds() noexcept {
    timespec boot{}, mono{};
    if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_MONOTONIC, &mono) != 0) return 0;
    // Nanoseconds are combined before dividing: 10.1 s against 7.9 s is 3 s minus 0.8 s, so 2
    // whole seconds.
    const std::int64_t nanos = (static_cast<std::int64_t>(boot.tv_sec) - mono.tv_sec) * 1'000'000'000 +
                               (static_cast<std::int64_t>(boot.tv_nsec) - mono.tv_nsec);
    return nanos / 1'000'000'000;
}

bool Ticker::tick(Reading now, Port& port) {
    bool lock = false;
    const bool open = port.inspect_open_vault([&](OpenVault& vault) {
        const std::int64_t timeout = vault.lock_timeout().value_or(fallback_lock_timeout);
        // A timeout of 0 or less turns idle locking off.
        const bool due = timeout > 0 && now.wall - port.last_activity() >= timeout;
        if (now.suspended - previous_.suspended > sleep_gap_seconds) {
            // Unreadable settings lock as well: after a sleep, doubt falls on the safe side.
            const std::optional<bool> on_sleep = vault.lock_on_sleep();
            if (!on_sleep || *on_sleep) {
                lock = true;
                return;
            }
        }
        // Also reached after a sleep that the vault does not lock on, so the idle timeout still
        // applies.
        lock = due;
        if (!lock && now.wall - port.last_activity() >= tick_seconds) vault.idle();
    });
    // Updated even with no vault open, so an earlier sleep is not held against a vault opened
    // later.
    previous_ = now;
    if (!open || !lock) return false;
    if (!port.lock_open_vault()) return false;  // someone else locked it in between
    port.emit_locked();
    return true;
}

bool lock_on_minimise(Port& port) {
    bool lock = false;
    port.inspect_open_vault([&](OpenVault& vault) { lock = vault.lock_on_minimise().value_or(true); });
    if (!lock || !port.lock_open_vault()) return false;
    port.emit_locked();
    return true;
}

namespace {

struct Ticking {
    std::shared_ptr<Port> port;
    std::function<Reading()> clock;
    Ticker ticker;
};

// One tick at a time: the next is timed only once this one has ended, as a sleeping loop would.
bool schedule_tick(std::shared_ptr<Ticking> ticking) {
    return work::pool().post_after(std::chrono::seconds(tick_seconds), [ticking]() mutable {
        // The clock is read before tick can wait for the vault slot.
        ticking->ticker.tick(ticking->clock(), *ticking->port);
        schedule_tick(std::move(ticking));
    });
}

}  // namespace

bool start_autolock(std::shared_ptr<Port> port, std::function<Reading()> clock) {
    // The baseline is read before clock is moved away; suspension before the start does not count.
    const Reading now = clock();
    return schedule_tick(std::make_shared<Ticking>(Ticking{std::move(port), std::move(clock), Ticker(now)}));
}

}  // namespace qf::autolock
