// Chunks of an attachment are sealed and opened independently of each other, so a few are worked on
// at once by a small set of workers while the calling thread reads and writes the file in order.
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
#include <vector>

namespace qf::attachments {

// Jobs started in order, at most `window()` pending at a time; their results are taken back in the
// order the jobs were started. The jobs run on at most `window()` workers of this object, each
// started when a job finds no idle one, all joined when it is destroyed. Each job must own what it
// works on (or borrow only what outlives this object): jobs not yet begun are dropped when it is
// destroyed, and those running are waited for.
template <class Result>
class OrderedWork {
public:
    // A few chunks in flight keep the cores busy without holding more than a few MiB.
    explicit OrderedWork(std::size_t at_most = 4) noexcept : window_(window_for(at_most)) {}
    // The window an OrderedWork made with `at_most` has: no more than the cores.
    static std::size_t window_for(std::size_t at_most = 4) noexcept {
        return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(at_most, 1));
    }
    ~OrderedWork() {
        std::deque<std::packaged_task<Result()>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(queue_);
        }
        changed_.notify_all();
        for (std::jthread& worker : workers_) worker.join();
    }
    OrderedWork(const OrderedWork&) = delete;
    OrderedWork& operator=(const OrderedWork&) = delete;

    std::size_t window() const noexcept { return window_; }

    template <class Job>
    void start(Job&& job) {
        std::packaged_task<Result()> task(std::forward<Job>(job));
        results_.push_back(task.get_future());
        bool another;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
            another = queue_.size() > idle_ && workers_.size() < window_;
        }
        if (another) {
            try {
                workers_.emplace_back([this] { run(); });
            } catch (const std::system_error&) {
                // No thread to be had: with no worker at all, the job runs here.
                if (workers_.empty()) run_here();
            }
        }
        changed_.notify_one();
    }
    bool full() const noexcept { return results_.size() >= window_; }
    bool empty() const noexcept { return results_.empty(); }
    // The oldest job's result, once it is done.
    Result take() {
        Result r = results_.front().get();
        results_.pop_front();
        return r;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (stopping_) return;
            std::packaged_task<Result()> task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            task = {};  // what the job held goes before the next is taken
            lock.lock();
        }
    }
    void run_here() {
        std::packaged_task<Result()> task;
        {
            std::lock_guard lock(mutex_);
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }

    std::size_t window_;
    std::deque<std::future<Result>> results_;  // of the caller's thread only
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::packaged_task<Result()>> queue_;  // jobs not yet begun
    std::size_t idle_ = 0;                            // workers waiting for a job
    bool stopping_ = false;
    std::vector<std::jthread> workers_;  // of the caller's thread only; joined by the destructor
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
