// The clock seam, and what events and timers do without a second thread.
#include <gtest/gtest.h>

#include <ctime>

#include "thread/Clock.h"
#include "thread/Event.h"
#include "thread/Timer.h"
#include "thread/TimerMgr.h"

namespace {

TEST(Clock, ManualTimeStandsUntilMoved) {
    Clock::ManualScope manual(5000500);
    EXPECT_TRUE(Clock::isManual());
    EXPECT_EQ(Clock::nowMillis(), 5000500);
    EXPECT_EQ(Clock::now(), 5000);
    Clock::advance(499);
    EXPECT_EQ(Clock::now(), 5000);
    Clock::advance(1);
    EXPECT_EQ(Clock::now(), 5001);
    Clock::setMillis(-1);  // seconds are floored, also before the epoch
    EXPECT_EQ(Clock::now(), -1);
    Clock::setMillis(4102444800000LL);  // past 2038: 64-bit seconds
    EXPECT_EQ(Clock::now(), 4102444800LL);
}

TEST(Clock, RealTimeAfterTestMode) {
    { Clock::ManualScope manual(1000); }
    EXPECT_FALSE(Clock::isManual());
    int64_t sys = static_cast<int64_t>(time(nullptr));
    EXPECT_LE(std::llabs(Clock::now() - sys), 2);
}

TEST(Clock, ElapsedDeadlineDoesNotWait) {
    Clock::ManualScope manual(1000);
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    int before = Clock::waiters();
    EXPECT_FALSE(Clock::waitUntil(lk, cv, 1000, [] { return false; }));
    EXPECT_TRUE(Clock::waitUntil(lk, cv, Clock::FOREVER, [] { return true; }));
    EXPECT_TRUE(lk.owns_lock());
    Clock::sleepFor(0);
    Clock::sleepUntil(999);
    EXPECT_EQ(Clock::waiters(), before);
}

TEST(Event, PostedFlagAndCodes) {
    Event e;
    EXPECT_EQ(e.posted(), 0);
    e.do_post(1);
    EXPECT_EQ(e.posted(), 1);
    EXPECT_EQ(e.wait(), 1);  // a standing post answers at once
    EXPECT_EQ(e.wait(), 1);  // and stays until cleared
    // A time-out style post does not replace a standing request.
    e.post_ready();
    EXPECT_EQ(e.code(), 1);
    // Consume: post 0 when not posted, then clear, all under the event's lock.
    e.synch().p();
    if (!e.posted()) e.do_post(0);
    e.clear_posted();
    e.synch().v();
    EXPECT_EQ(e.posted(), 0);
    e.post_ready();
    EXPECT_EQ(e.posted(), 1);
    EXPECT_EQ(e.code(), 0);
}

TEST(Timer, RefusesTimesThatAreNotPositive) {
    Clock::ManualScope manual(1000);
    Event e;
    Timer t;
    struct Case {
        int64_t ms;
        Event* event;
        int rc;
    } cases[] = {{0, &e, -1}, {-5, &e, -1}, {-5, nullptr, -1}, {10, nullptr, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(t.enable(c.ms, c.event), c.rc) << c.ms;
        EXPECT_FALSE(t.is_running());
        EXPECT_EQ(t.remaining_ms(), 0);
    }
    t.cancel();  // cancelling a timer that does not run is harmless
    EXPECT_EQ(e.posted(), 0);
}

// The timer manager's select time follows its window time only when it gets
// ready, and its time of day only when it reads it again.
TEST(TimerMgr, ReadyTakesTheWindowAndRefetchReadsTheClock) {
    Clock::ManualScope clock(5000);
    TimerMgr m;
    m.window_time = 250;
    m.init();
    m.lock();
    m.unlock();
    m.cancelPost();
    EXPECT_EQ(m.select_timer, 0);
    m.ready();
    EXPECT_EQ(m.select_timer, 250);
    m.window_time = 400;
    EXPECT_EQ(m.select_timer, 250);
    m.refetchTod();
    EXPECT_EQ(m.tod, 5000);
    Clock::advance(1500);
    EXPECT_EQ(m.tod, 5000);
    m.refetchTod();
    EXPECT_EQ(m.tod, 6500);
}

}  // namespace
