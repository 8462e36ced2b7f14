// The one process-wide state of the native core: independent slots, each behind a mutex of its
// own, and the time of the last user activity.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "src/app/clipboard.hpp"
#include "src/pairing/pairing.hpp"
#include "src/sync/sync.hpp"

namespace qf {

namespace vault {
struct UnlockedVault;
}
namespace import_export {
struct PendingImport;
}
namespace backup {
struct OpenedBackup;
}
namespace pairing {
struct PendingJoin;
}

// Sole ownership of a value whose type this header only names; the value's own clean-up (wiping
// keys, closing a database) runs when the owner drops it. Make one with `own`.
template <class T>
struct Dropper {
    void (*drop)(T*) = nullptr;
    void operator()(T* p) const noexcept {
        if (drop != nullptr) drop(p);
    }
};
template <class T>
using Owned = std::unique_ptr<T, Dropper<T>>;
template <class T>
Owned<T> own(T&& value) {
    return Owned<T>(new T(std::move(value)), Dropper<T>{[](T* p) { delete p; }});
}

namespace state_detail {
// Set while this thread holds a slot mutex: no code path may hold two at once.
void enter_slot();
void leave_slot() noexcept;
}  // namespace state_detail

// One slot: a value behind its own plain mutex. Every access runs under the mutex and a thread
// never holds two slots at once (taking a second one stops the program: that is a programming
// error, not a condition to handle).
template <class T>
class Slot {
  public:
    // Runs `f(value)` with the mutex held and returns its result.
    template <class F>
    decltype(auto) with(F&& f) {
        Hold hold(mutex_);
        return std::forward<F>(f)(value_);
    }
    // Moves the value out, leaving the slot empty.
    T take() {
        return with([](T& v) { return std::exchange(v, T{}); });
    }
    // Puts a value in; the previous one is returned, to be dropped after the mutex is released.
    T replace(T value) {
        return with([&](T& v) { return std::exchange(v, std::move(value)); });
    }

  private:
    struct Hold {
        explicit Hold(std::mutex& m) : lock((state_detail::enter_slot(), m)) {}
        ~Hold() { state_detail::leave_slot(); }
        std::unique_lock<std::mutex> lock;
    };
    std::mutex mutex_;
    T value_{};
};

class AppState {
  public:
    // Every slot empty; `last_activity` = now.
    explicit AppState(std::filesystem::path data_dir);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::filesystem::path data_dir;

    Slot<Owned<vault::UnlockedVault>> vault;
    Slot<std::optional<std::filesystem::path>> selected_vault_dir;
    Slot<std::map<std::string, Owned<import_export::PendingImport>>> import_sessions;
    Slot<std::map<std::string, Owned<backup::OpenedBackup>>> restore_sessions;
    Slot<Owned<pairing::PendingJoin>> pending_join;
    // State the features keep beside the open vault, each slot its own: the pairing invites it has
    // issued and what its last synchronisation run refused. Locking forgets both.
    Slot<pairing::IssuedInvites> pairing_invites;
    Slot<sync::LastRun> last_sync_run;
    // The value of the latest successful field_copy; it has its own mutex.
    clipboard::LastCopy last_clipboard_copy;

    // What the lock of the vault forgets beside the vault itself: the remembered clipboard copy,
    // the issued pairing invites, the last run's outcome, and the import and restore previews
    // with what they opened. Called once the vault is out of its slot.
    void forget_open_vault_state();

    // Stores the current time in `last_activity`.
    void touch() noexcept { last_activity_.store(now(), std::memory_order_relaxed); }
    std::int64_t last_activity() const noexcept { return last_activity_.load(std::memory_order_relaxed); }
    void set_last_activity(std::int64_t t) noexcept { last_activity_.store(t, std::memory_order_relaxed); }
    // The current time in whole Unix seconds, from the process clock.
    static std::int64_t now();

  private:
    std::atomic<std::int64_t> last_activity_;
};

}  // namespace qf
