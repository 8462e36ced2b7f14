// Locks the open vault without a user command: after the vault's idle timeout, after the computer
// slept (more than a minute suspended between two ticks) and when the window is minimised, each
// of the last two when the vault says so.
//
// A sleep is measured, not guessed from the time between ticks: the boot-time clock counts the
// time the system spent suspended and the monotonic clock does not, so their difference grows by
// exactly the time slept. A tick that merely waited for the vault behind a long command (a
// synchronisation run, a backup, an import) sees that difference unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace qf::autolock {

inline constexpr std::int64_t tick_seconds = 5;
inline constexpr std::int64_t sleep_gap_seconds = 60;       // longer suspended between ticks is a sleep
inline constexpr std::int64_t fallback_lock_timeout = 300;  // when the timeout cannot be read

// What a tick reads of the open vault, while the vault slot is held.
class OpenVault {
  public:
    virtual ~OpenVault() = default;
    // The idle timeout in seconds; none when it cannot be read.
    virtual std::optional<std::int64_t> lock_timeout() = 0;
    // The vault's "lockOnSleep"; none when its settings cannot be read.
    virtual std::optional<bool> lock_on_sleep() = 0;
    // The vault's "lockOnMinimise"; none when its settings cannot be read.
    virtual std::optional<bool> lock_on_minimise() = 0;
    // Called on a tick that leaves the vault open after no user command for a whole tick: time for
    // upkeep that should not delay a command (folding the database log into its file).
    virtual void idle() {}
};

// The state the ticks act on.
class Port {
  public:
    virtual ~Port() = default;
    // Calls `inspect` with the vault slot held; false (without calling) when no vault is open.
    virtual bool inspect_open_vault(const std::function<void(OpenVault&)>& inspect) = 0;
    // The time of the last user command, Unix seconds.
    virtual std::int64_t last_activity() = 0;
    // The lock path: takes the vault out of its slot, takes the remembered copy off the clipboard and
    // locks the vault (its error ignored). False when the slot was already empty.
    virtual bool lock_open_vault() = 0;
    // Tells the interface ("vault:locked", payload null); a failure is ignored.
    virtual void emit_locked() = 0;
};

// One reading of the clocks a tick uses.
struct Reading {
    // A reading of the wall clock alone, with nothing suspended.
    Reading(std::int64_t wall_seconds, std::int64_t suspended_seconds = 0) noexcept  // NOLINT: implicit
        : wall(wall_seconds), suspended(suspended_seconds) {}
    std::int64_t wall;       // Unix seconds, the clock the activity time is stamped with
    std::int64_t suspended;  // seconds the system has spent suspended since it booted
};

// The seconds this system has spent suspended: CLOCK_BOOTTIME minus CLOCK_MONOTONIC.
std::int64_t system_suspended_seconds() noexcept;

// The tick logic over clocks the caller reads.
class Ticker {
  public:
    explicit Ticker(Reading now) : previous_(now) {}
    // One tick at `now` (read before any slot is taken); true when it locked the vault.
    bool tick(Reading now, Port& port);
    std::int64_t previous() const noexcept { return previous_.wall; }

  private:
    Reading previous_;
};

// The window was just minimised: locks the open vault when its "lockOnMinimise" is on, or when its
// settings cannot be read (doubt falls on the safe side, as after a sleep), and tells the
// interface. True when it locked. Runs where the vault slot may be waited for (the work pool).
bool lock_on_minimise(Port& port);

// Starts the ticks on the process's work pool: every 5 seconds after the previous tick ended, with
// `clock`, until the pool shuts down. False when the pool takes no more work.
bool start_autolock(std::shared_ptr<Port> port, std::function<Reading()> clock);

}  // namespace qf::autolock
