// Chunks of an attachment are sealed and opened independently of each other, so a few are worked on
// at once on their own threads while the calling thread reads and writes the file in order.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace qf::attachments {

// Jobs started in order, at most `window()` pending at a time; their results are taken back in the
// order the jobs were started. Each job must own what it works on (or borrow only what outlives
// this object): pending jobs are waited for when it is destroyed.
template <class Result>
class OrderedWork {
public:
    // A few chunks in flight keep the cores busy without holding more than a few MiB.
    explicit OrderedWork(std::size_t at_most = 4) noexcept
        : window_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(at_most, 1))) {}
    std::size_t window() const noexcept { return window_; }

    template <class Job>
    void start(Job&& job) {
        // The task is shared with its thread, so that it is still here to run on this thread when
        // no thread can be had.
        auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Job>(job));
        Pending& p = pending_.emplace_back(Pending{task->get_future(), {}});
        try {
            p.thread = std::jthread([task] { (*task)(); });
        } catch (const std::system_error&) {
            (*task)();
        }
    }
    bool full() const noexcept { return pending_.size() >= window_; }
    bool empty() const noexcept { return pending_.empty(); }
    // The oldest job's result, once it is done.
    Result take() {
        Result r = pending_.front().result.get();
        pending_.pop_front();
        return r;
    }

private:
    struct Pending {
        std::future<Result> result;
        std::jthread thread;  // joined before the result goes
    };
    std::size_t window_;
    std::deque<Pending> pending_;
};

// Tasks run one after another in the order they were posted, on one thread of its own (a running
// hash over a stream of chunks). Tasks must own what they work on, or borrow only what outlives
// this object: it finishes every posted task before it goes.
class SerialWork {
public:
    SerialWork();
    ~SerialWork();
    SerialWork(const SerialWork&) = delete;
    SerialWork& operator=(const SerialWork&) = delete;

    void post(std::function<void()> task);
    // Waits until at most `count` tasks are queued or running, which bounds what they hold.
    void wait_until_at_most(std::size_t count);

private:
    void run();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    std::size_t busy_ = 0;  // tasks queued or running
    bool stopping_ = false;
    std::jthread thread_;  // last: started once everything above exists, joined first
};

}  // namespace qf::attachments
