// The way from any thread onto the main thread, the only one that touches GTK and WebKit.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qf::shell::main_thread {

// Marks the calling thread as the main thread; called once before the event loop starts.
void adopt();
bool is_current() noexcept;

// Runs `task` on the main loop (at once when called there). Dropped once the shell has stopped.
void post(std::function<void()> task);

// Ends the hand-over when the event loop has ended: every caller still waiting in `await` is
// released with no value, and later posts are dropped.
void stop();

namespace detail {
struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    virtual ~Waiter() = default;
    virtual void abandon() = 0;
};
void enlist(const std::shared_ptr<Waiter>& waiter);  // a stopped shell abandons it at once
void discharge(const std::shared_ptr<Waiter>& waiter);
}  // namespace detail

// From a worker thread: starts `start` on the main loop and waits until it calls the completion it
// is given (exactly once, from the main thread). None when the shell stops first, or when called on
// the main thread itself, which must never wait for itself.
template <class T>
std::optional<T> await(std::function<void(std::function<void(T)>)> start) {
    if (is_current()) return std::nullopt;
    struct Slot : detail::Waiter {
        std::optional<T> value;
        void abandon() override {
            std::lock_guard guard(mutex);
            finished = true;
            done.notify_all();
        }
    };
    auto slot = std::make_shared<Slot>();
    detail::enlist(slot);
    post([slot, start = std::move(start)] {
        start([slot](T value) {
            {
                std::lock_guard guard(slot->mutex);
                if (slot->finished) return;
                slot->value = std::move(value);
                slot->finished = true;
            }
            slot->done.notify_all();
        });
    });
    std::unique_lock lock(slot->mutex);
    slot->done.wait(lock, [&] { return slot->finished; });
    std::optional<T> value = std::move(slot->value);
    lock.unlock();
    detail::discharge(slot);
    return value;
}

}  // namespace qf::shell::main_thread
