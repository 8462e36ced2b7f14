#include "src/work/pool.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace qf::work {

struct Pool::State {
    explicit State(std::size_t threads) : threads(threads) {}
    asio::thread_pool threads;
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
    asio::post(state_->threads, std::move(task));
    return true;
}

bool Pool::post_after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
    std::lock_guard guard(state_->mutex);
    if (state_->stopped) return false;
    // The wait lives in the pool's reactor, not on a thread of its own; the handler keeps its timer.
    auto timer = std::make_shared<asio::steady_timer>(state_->threads.get_executor(), delay);
    timer->async_wait([timer, task = std::move(task)](const std::error_code& error) {
        if (!error) task();
    });
    return true;
}

void Pool::shutdown() {
    {
        std::lock_guard guard(state_->mutex);
        if (state_->stopped) return;
        state_->stopped = true;
    }
    state_->threads.stop();
    state_->threads.join();
}

Pool& pool() {
    static Pool process_pool(std::max(8u, std::thread::hardware_concurrency()));
    return process_pool;
}

void shutdown() {
    pool().shutdown();
}

}  // namespace qf::work
