// The thread-control lock across threads: one holder at a time, and every
// hand-over reaches a waiter (a lost wake-up hangs the test).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "thread/ThreadControl.h"

namespace {

TEST(ThreadControlThreads, OneHolderAtATimeAndEveryWaiterServed) {
    // Each case runs threads times rounds through the lock, so the first expects 2 * 5000 = 10000
    // passes. The last uses fewer rounds but 16 threads, so more of them queue at once.
    struct Case {
        int threads;
        int rounds;
        bool yieldInside;  // a holder that lingers lets waiters pile up
    } cases[] = {{2, 5000, false}, {8, 2000, false}, {16, 300, true}};
    for (const Case& c : cases) {
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::atomic<long> served{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < c.threads; ++t) {
            workers.emplace_back([&] {
                for (int r = 0; r < c.rounds; ++r) {
                    ThreadControl::gain();
                    // fetch_add answers the value before the add, so anything but 0 means another
                    // worker is still between gain and lose. The matching fetch_sub must come
                    // before lose, or the next holder would be counted as an overlap.
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    if (c.yieldInside) std::this_thread::yield();
                    inside.fetch_sub(1);
                    served.fetch_add(1);
                    ThreadControl::lose();
                }
            });
        }
        for (std::thread& w : workers) w.join();
        EXPECT_EQ(overlaps.load(), 0) << c.threads << " threads";
        EXPECT_EQ(served.load(), static_cast<long>(c.threads) * c.rounds) << c.threads << " threads";
        EXPECT_FALSE(ThreadControl::held());
    }
}

TEST(ThreadControlThreads, AWaiterGetsControlWhenTheHolderGivesItUp) {
    ThreadControl::gain();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        ThreadControl::gain();
        got.store(true);
        ThreadControl::lose();
    });
    // Gives the waiter time to block in gain. A slow start cannot break the check below, because
    // got is set only after this thread calls lose.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load());
    ThreadControl::lose();
    waiter.join();
    EXPECT_TRUE(got.load());
}

}  // namespace
