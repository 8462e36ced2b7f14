/*
 * Checks that a worker pool runs tasks side by side on its own threads, starts delayed tasks on
 * time even when the workers are busy, and stops cleanly. Tasks report through local variables
 * guarded by a mutex or held in atomics, and the test thread waits on a condition variable for the
 * state it expects. Those waits are bounded, so a task that never runs fails the test instead of
 * hanging it.
 */
#include "src/work/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace qf::work {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits (bounded) until `done` holds, re-checking whenever `changed` is notified.
template <class F>
bool wait_for(std::mutex& mutex, std::condition_variable& changed, F done) {
    std::unique_lock lock(mutex);
    // Gives the last value of `done`, so false means the minute ran out. `done` is called with the
    // mutex held and must not lock it again.
    return changed.wait_for(lock, 60s, done);
}

TEST(WorkPool, RunsTasksOnItsOwnThreadsAtOnce) {
    Pool pool(3);
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::thread::id> seen;
    int running = 0, done = 0;
    // Three tasks that wait for each other finish only when they run side by side.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.post([&] {
            std::unique_lock lock(mutex);
            seen.insert(std::this_thread::get_id());
            ++running;
            changed.notify_all();
            // With fewer threads this wait gives up after 10 seconds and the task still counts as
            // done; the size of `seen` is then what fails.
            changed.wait_for(lock, 10s, [&] { return running == 3; });
            ++done;
            changed.notify_all();
        }));
    }
    ASSERT_TRUE(wait_for(mutex, changed, [&] { return done == 3; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

TEST(WorkPool, TimedTaskRunsOnceTheDelayHasPassed) {
    Pool pool(1);
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Clock::duration> after;
    // Taken before the post, so the measured span covers the whole delay and cannot come out
    // short.
    const auto start = Clock::now();
    ASSERT_TRUE(pool.post_after(200ms, [&] {
        std::lock_guard lock(mutex);
        after = Clock::now() - start;
        changed.notify_all();
    }));
    // A waiting timer holds no thread: other work runs meanwhile.
    std::atomic<bool> other = false;
    ASSERT_TRUE(pool.post([&] { other = true; }));
    ASSERT_TRUE(wait_for(mutex, changed, [&] { return after.has_value(); }));
    // On the single worker, a timer that slept there would have kept this task queued until after
    // the timed one.
    EXPECT_TRUE(other.load());
    EXPECT_GE(*after, 200ms);
}

// A clipboard clearing must not wait for workers that all wait for the vault behind a long command.
TEST(WorkPool, TimedTaskRunsWhileEveryWorkerIsBusy) {
    Pool pool(2);
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false, timed_ran = false;
    int busy = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.post([&] {
            std::unique_lock lock(mutex);
            ++busy;
            changed.notify_all();
            changed.wait_for(lock, 10s, [&] { return release; });
        }));
    }
    // Without this wait the timer could be posted while a worker was still free, and the test
    // would prove nothing.
    ASSERT_TRUE(wait_for(mutex, changed, [&] { return busy == 2; }));
    ASSERT_TRUE(pool.post_after(10ms, [&] {
        std::lock_guard lock(mutex);
        timed_ran = true;
        changed.notify_all();
    }));
    EXPECT_TRUE(wait_for(mutex, changed, [&] { return timed_ran; }));
    {
        // Changed under the mutex, so a worker cannot check `release`, miss the notification and
        // then go to sleep.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // The pool is declared before the mutex and flags its tasks use, so its destructor would run
    // after they are gone; the tasks must end here.
    pool.shutdown();
}

TEST(WorkPool, ShutdownDropsPendingTimersAtOnceAndWaitsForRunningTasks) {
    std::atomic<bool> timed_ran = false, running_finished = false;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    Pool pool(2);
    ASSERT_TRUE(pool.post_after(1h, [&] { timed_ran = true; }));
    ASSERT_TRUE(pool.post([&] {
        {
            std::lock_guard lock(mutex);
            started = true;
        }
        changed.notify_all();
        std::this_thread::sleep_for(200ms);
        running_finished = true;
    }));
    // Makes sure shutdown meets a task already running, not one still queued.
    ASSERT_TRUE(wait_for(mutex, changed, [&] { return started; }));

    const auto start = Clock::now();
    pool.shutdown();
    EXPECT_TRUE(running_finished.load()) << "shutdown returned before a running task ended";
    // Far above the 200 ms task and far below the 1 h timer, so a slow machine passes but waiting
    // for the timer does not.
    EXPECT_LT(Clock::now() - start, 10min) << "shutdown waited for a pending timer";
    EXPECT_FALSE(timed_ran.load());

    // Shut down, the pool takes nothing more, and a second shutdown is harmless.
    std::atomic<int> late = 0;
    EXPECT_FALSE(pool.post([&] { ++late; }));
    EXPECT_FALSE(pool.post_after(0ms, [&] { ++late; }));
    pool.shutdown();
    EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace qf::work
