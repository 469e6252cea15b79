// Events woken across threads, and one-shot timers driven by a moved clock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "thread/Clock.h"
#include "thread/Event.h"
#include "thread/Thread.h"
#include "thread/Timer.h"
#include "thread/support/ThreadTestSupport.h"

namespace {

// Blocks real threads in Event::wait() and checks which code each gets back, then arms timers
// under a manual clock that stands still until a test advances it. What another thread delivers is
// polled for or joined on before it is checked, because that thread runs at a time of its own.
// Polls on waiters() also fix the order of steps: a post must not come before the threads it is
// meant to wake.
TEST(EventThreads, WaitAnswersTheCodeOfTheWakingPost) {
    for (int code : {1, 0, 7}) {
        Event e;
        // No case posts -100, so a result that was never stored cannot pass for a posted 0.
        std::atomic<int> got{-100};
        std::thread waiter([&] { got = e.wait(); });
        // Without this poll the post could come first, and wait() would answer from the standing
        // post without having been woken.
        ASSERT_TRUE(pollUntil([&] { return e.waiters() == 1; }));
        e.do_post(code);
        waiter.join();
        EXPECT_EQ(got.load(), code);
    }
}

TEST(EventThreads, PostWakesEveryWaiterWithItsCode) {
    Event e;
    std::atomic<int> woken{0};
    std::atomic<int> ones{0};
    std::vector<std::thread> ws;
    for (int i = 0; i < 3; ++i)
        ws.emplace_back([&] {
            if (e.wait() == 1) ones.fetch_add(1);
            woken.fetch_add(1);
        });
    ASSERT_TRUE(pollUntil([&] { return e.waiters() == 3; }));
    e.do_post(1);
    e.do_post(5);  // comes before they run, but it is not what woke them
    for (auto& t : ws) t.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(ones.load(), 3);
    EXPECT_EQ(e.wait(), 5);  // the standing post is the latest
}

TEST(EventThreads, DestructionWakesWaitersWithMinusOne) {
    auto e = std::make_unique<Event>();
    Event* ev = e.get();
    std::vector<int> codes(2, -100);
    std::vector<std::thread> ws;
    // Each thread writes its own element of a vector that no longer grows, so no lock is needed.
    // The raw pointer is copied because e itself is reset while the threads wait.
    for (int i = 0; i < 2; ++i) ws.emplace_back([&codes, ev, i] { codes[i] = ev->wait(); });
    ASSERT_TRUE(pollUntil([&] { return e->waiters() == 2; }));
    e.reset();  // returns once both have left wait()
    for (auto& t : ws) t.join();
    EXPECT_EQ(codes[0], -1);
    EXPECT_EQ(codes[1], -1);
}

class TimerThreads : public ::testing::Test {
  protected:
    Clock::ManualScope manual{1000000};
};

TEST_F(TimerThreads, PostsZeroWhenTheClockReachesIt) {
    Event e;
    Timer t;
    EXPECT_EQ(t.enable(5000, &e), 1);
    EXPECT_TRUE(t.is_running());
    EXPECT_EQ(t.remaining_ms(), 5000);
    EXPECT_EQ(t.remaining_seconds(), 5);
    Clock::advance(4999);
    EXPECT_EQ(t.remaining_ms(), 1);
    // The remaining seconds are rounded up: 1 ms left still counts as 1.
    EXPECT_EQ(t.remaining_seconds(), 1);
    EXPECT_EQ(e.posted(), 0);
    std::atomic<int> code{-100};
    // The thread may reach wait() before or after the clock moves; a standing post answers at
    // once, so both orders give 0.
    std::thread waiter([&] { code = e.wait(); });
    Clock::advance(1);
    waiter.join();
    EXPECT_EQ(code.load(), 0);
    EXPECT_TRUE(pollUntil([&] { return !t.is_running(); }));
    EXPECT_EQ(t.remaining_ms(), 0);
}

TEST_F(TimerThreads, DoesNotReplaceAStandingRequest) {
    Event e;
    Timer t;
    e.do_post(1);
    t.enable(10, &e);
    Clock::advance(10);
    ASSERT_TRUE(pollUntil([&] { return !t.is_running(); }));
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.wait(), 1);
}

TEST_F(TimerThreads, CancelAndReEnable) {
    Event e;
    Timer t;
    t.enable(1000, &e);
    t.cancel();
    EXPECT_FALSE(t.is_running());
    Clock::advance(2000);
    // Armed again, counted from now; the earlier arming is gone.
    t.enable(3000, &e);
    t.enable(500, &e);
    EXPECT_EQ(t.remaining_ms(), 500);
    // Only the arming for 500 ms is due here; the one for 3000 ms would leave the event unposted.
    Clock::advance(500);
    ASSERT_TRUE(pollUntil([&] { return e.posted() == 1; }));
    EXPECT_EQ(e.code(), 0);
    // A refused arming leaves a running timer alone.
    e.clear_posted();
    t.enable(100, &e);
    EXPECT_EQ(t.enable(0, &e), -1);
    EXPECT_TRUE(t.is_running());
    t.cancel();
}

TEST_F(TimerThreads, ManyTimersFireInDueOrder) {
    std::vector<std::unique_ptr<Event>> events;
    std::vector<std::unique_ptr<Timer>> timers;
    for (int i = 0; i < 5; ++i) {
        events.push_back(std::make_unique<Event>());
        timers.push_back(std::make_unique<Timer>());
        // Timers 0 to 4 are due after 500, 400, 300, 200 and 100 ms, the reverse of the order in
        // which they are armed.
        timers[i]->enable((5 - i) * 100, events[i].get());
    }
    Clock::advance(250);  // timers 3 and 4 (200 and 100 ms)
    ASSERT_TRUE(pollUntil([&] { return events[3]->posted() && events[4]->posted(); }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(events[i]->posted(), 0) << i;
    EXPECT_TRUE(timers[0]->is_running());
    Clock::advance(250);
    ASSERT_TRUE(pollUntil([&] {
        for (auto& e : events)
            if (!e->posted()) return false;
        return true;
    }));
}

TEST_F(TimerThreads, DestroyedEventIsNotPostedLater) {
    Timer t;
    {
        Event e;
        t.enable(100, &e);
    }
    EXPECT_FALSE(t.is_running());  // the event took its timers with it
    Clock::advance(1000);
    Event probe;  // the timer thread is still healthy
    Timer t2;
    t2.enable(1, &probe);
    Clock::advance(1);
    EXPECT_EQ(probe.wait(), 0);
}

TEST_F(TimerThreads, SleepEndsWhenTheClockMoves) {
    std::atomic<bool> woke{false};
    int64_t deadline = Clock::nowMillis() + 60000;
    std::thread sleeper([&] {
        Clock::sleepUntil(deadline);
        woke = true;
    });
    Clock::advance(59999);
    EXPECT_FALSE(woke.load());
    // Even if the sleeper has not yet begun to sleep, it finds its deadline reached and returns,
    // so the join ends.
    Clock::advance(1);
    sleeper.join();
    EXPECT_TRUE(woke.load());
}

}  // namespace
