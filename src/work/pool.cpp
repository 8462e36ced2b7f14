#include "src/work/pool.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "base/memory.hpp"

namespace qf::work {

struct Pool::State {
    explicit State(std::size_t count)
        : threads(std::make_unique<asio::thread_pool>(count)), timers(std::make_unique<asio::thread_pool>(2)) {}
    std::unique_ptr<asio::thread_pool> threads;
    // Timed work runs on threads of its own: the workers can all be waiting for the vault slot
    // behind a long command, and a clipboard clearing must not wait for them. Two, because the
    // auto-lock's tick (one at a time) may itself wait for the slot.
    std::unique_ptr<asio::thread_pool> timers;
    std::mutex mutex;
    bool stopped = false;  // under `mutex`: no task is taken any more
};

Pool::Pool(std::size_t threads) : state_(std::make_unique<State>(std::max<std::size_t>(threads, 1))) {}

Pool::~Pool() {
    shutdown();
}

bool Pool::post(std::function<void()> task) {
    std::lock_guard guard(state_->mutex);
    if (state_->stopped) return false;
    asio::post(*state_->threads, [task = std::move(task)]() mutable {
        task();
        task = nullptr;
        memory::scrub_stack();
    });
    return true;
}

bool Pool::post_after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
    std::lock_guard guard(state_->mutex);
    if (state_->stopped) return false;
    // The wait lives in the timers' reactor, not on a sleeping thread; the handler keeps its timer.
    auto timer = std::make_shared<asio::steady_timer>(state_->timers->get_executor(), delay);
    timer->async_wait([timer, task = std::move(task)](const std::error_code& error) {
        if (!error) task();
        memory::scrub_stack();
    });
    return true;
}

void Pool::shutdown() {
    {
        std::lock_guard guard(state_->mutex);
        if (state_->stopped) return;
        state_->stopped = true;
    }
    for (auto* threads : {state_->timers.get(), state_->threads.get()}) {
        threads->stop();
        threads->join();
    }
    // Destroying the contexts destroys the tasks and timers dropped unrun now, while what they
    // hold is still alive, not at the process's exit.
    state_->timers.reset();
    state_->threads.reset();
}

Pool& pool() {
    static Pool process_pool(std::max(8u, std::thread::hardware_concurrency()));
    return process_pool;
}

void shutdown() {
    pool().shutdown();
}

}  // namespace qf::work
