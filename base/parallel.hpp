// Splitting work that a caller waits for over a few threads of its own, joined before it returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qf::parallel {

// How many parts `items` items make when no part should have fewer than `per_part_at_least` of
// them: at most the machine's cores and `most`, at least one.
inline std::size_t parts_for(std::size_t items, std::size_t per_part_at_least, std::size_t most) {
    const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    return std::clamp<std::size_t>(std::min(cores, items / std::max<std::size_t>(per_part_at_least, 1)), 1,
                                   std::max<std::size_t>(most, 1));
}

// Runs part(t) for t in [0, parts): the first on this thread, the others on threads of their own
// (on this one when no thread is to be had); returns when all are done.
template <class Part>
void run_parts(std::size_t parts, const Part& part) {
    std::vector<std::jthread> helpers;
    helpers.reserve(parts > 0 ? parts - 1 : 0);
    for (std::size_t t = 1; t < parts; ++t) {
        try {
            helpers.emplace_back(part, t);
        } catch (const std::system_error&) {
            part(t);
        }
    }
    if (parts > 0) part(0);
}  // joins the helpers

// Runs job(0) ... job(count - 1) on a few threads (the calling one among them) and returns when
// all are done. Where no thread can be started, the calling thread runs them all.
template <class Job>
void in_parallel(std::size_t count, const Job& job) {
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++) job(i);
    };
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < std::min(threads, count); ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
}

// Runs `job` for 0..count-1 on a few threads of its own (at most `most_threads`), `block` indexes
// at a time in index order, while the caller takes the results in that order (wait_for). The
// threads keep at most `blocks_ahead` blocks ahead of the caller, so that what the jobs make is
// taken and freed while they go on (and its memory used again) rather than all of it held at once.
// A single block, or threads that cannot be started, leaves the jobs to wait_for on the caller's
// thread. Jobs not yet begun are dropped when the crew is dropped; it waits for the running ones.
class AheadCrew {
public:
    AheadCrew(std::size_t count, std::size_t block, std::size_t blocks_ahead, std::size_t most_threads,
              std::function<void(std::size_t)> job)
        : count_(count),
          block_(std::max<std::size_t>(block, 1)),
          ahead_(std::max<std::size_t>(blocks_ahead, 1)),
          blocks_((count + block_ - 1) / block_),
          job_(std::move(job)),
          done_(blocks_, 0) {
        if (blocks_ < 2) return;
        const std::size_t threads = parts_for(blocks_, 1, most_threads);
        for (std::size_t t = 0; t < threads; ++t) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer threads, or none: wait_for does the rest
            }
        }
    }
    AheadCrew(const AheadCrew&) = delete;
    AheadCrew& operator=(const AheadCrew&) = delete;
    ~AheadCrew() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;  // no block is begun from now on
        }
        moved_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // Returns once job(k) has run; the caller is done with the results before k's block.
    void wait_for(std::size_t k) {
        const std::size_t b = k / block_;
        if (threads_.empty()) {
            if (k % block_ == 0) run_block(b);
            return;
        }
        std::unique_lock lock(mutex_);
        if (b > taken_) {
            taken_ = b;
            moved_.notify_all();
        }
        ready_.wait(lock, [&] { return done_[b] != 0; });
    }

private:
    void work() {
        for (;;) {
            const std::size_t b = next_.fetch_add(1);
            if (b >= blocks_) return;
            {
                std::unique_lock lock(mutex_);
                moved_.wait(lock, [&] { return stopping_ || b < taken_ + ahead_; });
                if (stopping_) return;
            }
            run_block(b);
            {
                std::lock_guard lock(mutex_);
                done_[b] = 1;
            }
            ready_.notify_all();
        }
    }
    void run_block(std::size_t b) {
        for (std::size_t k = b * block_; k < std::min(count_, (b + 1) * block_); ++k) job_(k);
    }

    std::size_t count_, block_, ahead_, blocks_;
    std::function<void(std::size_t)> job_;
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    std::vector<char> done_;  // these three guarded by mutex_
    std::size_t taken_ = 0;   // the block the caller waits for or works on
    bool stopping_ = false;
    std::condition_variable ready_, moved_;
    std::vector<std::thread> threads_;
};

}  // namespace qf::parallel
