#include "src/attachments/ordered_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qf::attachments {
namespace {

using namespace std::chrono_literals;

// Every thread that runs a job counts itself once, even where the system hands a finished
// thread's id to a new one.
std::atomic<int> g_threads{0};
void count_this_thread() {
    thread_local const int counted = ++g_threads;
    (void)counted;
}

TEST(OrderedWork, ResultsComeBackInStartOrderOnAFewWorkers) {
    g_threads = 0;
    std::vector<int> taken;
    {
        OrderedWork<int> work(4);
        const std::size_t window = work.window();
        ASSERT_GE(window, 1u);
        ASSERT_LE(window, 4u);
        std::atomic<std::size_t> running{0}, most{0};
        const auto job = [&](int k) {
            return [&, k] {
                count_this_thread();
                const std::size_t now = ++running;
                for (std::size_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                // Earlier jobs take longer, so that later ones finish first.
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (3 - k % 4)));
                --running;
                return k;
            };
        };
        for (int k = 0; k < 64; ++k) {
            work.start(job(k));
            if (work.full()) taken.push_back(work.take());
        }
        while (!work.empty()) taken.push_back(work.take());
        EXPECT_LE(most.load(), window) << "more jobs ran at once than the window holds";
    }
    std::vector<int> expected(64);
    for (int k = 0; k < 64; ++k) expected[k] = k;
    EXPECT_EQ(taken, expected);
    EXPECT_LE(g_threads.load(), 4) << "a thread was started for each job";
}

TEST(OrderedWork, DestroyedWithJobsPendingItWaitsForThoseRunning) {
    std::atomic<int> finished{0}, begun{0};
    {
        OrderedWork<int> work(4);
        for (int k = 0; k < 4; ++k) {
            work.start([&] {
                ++begun;
                std::this_thread::sleep_for(50ms);
                ++finished;
                return 0;
            });
        }
        while (begun.load() == 0) std::this_thread::yield();
    }
    // Whatever had begun has ended: nothing runs on after its owner is gone.
    EXPECT_EQ(finished.load(), begun.load());
}

}  // namespace
}  // namespace qf::attachments
