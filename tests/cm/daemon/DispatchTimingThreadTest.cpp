// The dispatch thread's timing rule, counted in cycles under the manual
// clock: with I = 0 one cycle per request; with I > 0 a cycle at least every
// I seconds from the start of the last, an early request handled at once and
// the next cycle D seconds after the end of the last unless immediate steps
// or a fast-path step start it at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cm/support/CmTestSupport.h"
#include "thread/Clock.h"

namespace {

using cmtest::LogCapture;

// A scheduler whose pass only counts and lets the clock run for as long as
// the test says a cycle takes.
class CountingScheduler : public Scheduler {
  public:
    CountingScheduler() : Scheduler(HOLD_AND_DEFER) {}
    void do_dispatching() override {
        std::lock_guard<std::mutex> g(m_);
        starts_.push_back(Clock::now());
        if (takes_ > 0) Clock::advance(takes_ * 1000);
    }
    void setCycleSeconds(int64_t s) {
        std::lock_guard<std::mutex> g(m_);
        takes_ = s;
    }
    std::vector<int64_t> starts() const {
        std::lock_guard<std::mutex> g(m_);
        return starts_;
    }

  private:
    mutable std::mutex m_;
    std::vector<int64_t> starts_;
    int64_t takes_ = 0;
};

bool pollFor(const std::function<bool()>& done, int64_t ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A daemon object whose dispatch thread runs on a thread of the test.
class DispatchLoop {
  public:
    DispatchLoop(int interval, int delay, int64_t cycleSeconds = 0)
        : log_(0x100000), sched_(new CountingScheduler) {
        d_.dispatch_interval = interval;
        d_.min_cycle_delay = delay;
        d_.scheduler = sched_;
        sched_->setCycleSeconds(cycleSeconds);
        start_ = Clock::now();
        thread_ = std::thread([this] { d_.startNegotiations(); });
    }
    ~DispatchLoop() { stop(); }

    void stop() {
        if (!thread_.joinable()) return;
        // The thread ends when it waits and the event is posted with -1.
        waiting();
        d_.dispatch_event.do_post(-1);
        thread_.join();
    }
    // Waits until the thread waits on the dispatch event.
    bool waiting() {
        return pollFor([&] { return d_.dispatch_event.waiters() > 0; });
    }
    // Waits until the thread waits with its timer armed for that many seconds.
    bool armedFor(int64_t seconds) {
        return pollFor([&] {
            return d_.dispatch_event.waiters() > 0 && d_.dispatch_timer.is_running() &&
                   d_.dispatch_timer.remaining_seconds() == seconds;
        });
    }
    bool cycles(size_t n) {
        return pollFor([&] { return sched_->starts().size() >= n; });
    }
    size_t count() const { return sched_->starts().size(); }
    // When each cycle started, in seconds from the start of the loop.
    std::vector<int64_t> startsFromBeginning() const {
        std::vector<int64_t> out;
        for (int64_t t : sched_->starts()) out.push_back(t - start_);
        return out;
    }
    cm& daemon() { return d_; }
    LogCapture& log() { return log_; }
    CountingScheduler& sched() { return *sched_; }

  private:
    LogCapture log_;
    cm d_;
    CountingScheduler* sched_;  // the daemon deletes it
    int64_t start_ = 0;
    std::thread thread_;
};

TEST(DispatchTiming, WithoutAnIntervalOneCycleRunsPerRequest) {
    Clock::ManualScope clock;
    DispatchLoop loop(0, 5);
    // The first cycle waits for the first request.
    ASSERT_TRUE(loop.waiting());
    EXPECT_EQ(loop.count(), 0u);

    loop.daemon().requestCycle("test");
    ASSERT_TRUE(loop.cycles(1));
    ASSERT_TRUE(loop.waiting());

    // Requests made before the thread takes the post give one cycle: the
    // thread cannot take it while the event's lock is held.
    Event& e = loop.daemon().dispatch_event;
    e.synch().p();
    for (int request = 0; request < 3; ++request)
        if (!e.posted()) e.do_post(1);
    e.synch().v();
    ASSERT_TRUE(loop.cycles(2));
    ASSERT_TRUE(loop.waiting());
    EXPECT_EQ(loop.count(), 2u);

    // Time alone starts nothing.
    Clock::advance(3600 * 1000);
    ASSERT_TRUE(loop.waiting());
    EXPECT_EQ(loop.count(), 2u);
    EXPECT_EQ(loop.log().count("test requests NEGOTIATOR CYCLE"), 1);
    EXPECT_EQ(loop.log().count("Dispatching."), 2);
}

TEST(DispatchTiming, WithoutAnIntervalQueuedWorkIsAppliedByTheThreadThatQueuedIt) {
    Clock::ManualScope clock;
    DispatchLoop loop(0, 5);
    ASSERT_TRUE(loop.waiting());
    loop.daemon().pending_work = 1;
    loop.daemon().tapNegotiatorThread();
    EXPECT_EQ(loop.daemon().pending_work.load(), 0);
    EXPECT_EQ(loop.log().count("cm::tapNegotiatorThread requests NEGOTIATOR CYCLE"), 1);
    // No cycle: the event was not posted.
    ASSERT_TRUE(loop.waiting());
    EXPECT_EQ(loop.count(), 0u);
    EXPECT_EQ(loop.daemon().dispatch_event.posted(), 0);
    // Nothing pending: the tap does nothing at all.
    loop.daemon().tapNegotiatorThread();
    EXPECT_EQ(loop.log().count("cm::tapNegotiatorThread requests NEGOTIATOR CYCLE"), 1);
}

TEST(DispatchTiming, WithAnIntervalAWaitThatTimesOutStartsTheNextCycleIAfterTheLast) {
    Clock::ManualScope clock;
    DispatchLoop loop(60, 10, 5);  // cycles of 5 seconds
    ASSERT_TRUE(loop.cycles(1));   // the first cycle starts at once
    ASSERT_TRUE(loop.armedFor(55));
    EXPECT_EQ(loop.log().count("Enabling dispatching timer for 55 seconds."), 1);
    Clock::advance(55 * 1000);
    ASSERT_TRUE(loop.cycles(2));
    ASSERT_TRUE(loop.armedFor(55));
    EXPECT_EQ(loop.startsFromBeginning(), (std::vector<int64_t>{0, 60}));
    EXPECT_EQ(loop.log().count("Dispatching event wait timed out."), 1);
}

TEST(DispatchTiming, AnEarlyRequestIsHandledAtOnceAndTheNextCycleKeepsTheMinimumDelay) {
    struct Case {
        const char* name;
        int64_t requestAfterEnd;  // seconds after the end of the first cycle
        int64_t gapArmed;         // the timer armed after the request; 0: none
        int64_t secondStart;      // when the second cycle starts
    };
    const Case cases[] = {
        // 20 s already exceed D: the timer refuses the time, the cycle starts.
        {"a request 20 s after the end", 20, 0, 5 + 20},
        // D is counted from the end of the cycle: 7 more seconds.
        {"a request 3 s after the end", 3, 7, 5 + 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clock::ManualScope clock;
        DispatchLoop loop(60, 10, 5);
        ASSERT_TRUE(loop.cycles(1));
        ASSERT_TRUE(loop.armedFor(55));
        Clock::advance(c.requestAfterEnd * 1000);
        // A report queued meanwhile, of a number nothing applies: its line
        // shows when the pending work was taken.
        auto* reported = new cmStep;
        reported->get_ref("test");  // the pending entry's reference
        loop.daemon().pendingStatusUpdate(reported, AllCommands::JobNew);
        loop.daemon().tapNegotiatorThread();
        const std::string applied = "This function does not process command 7";
        if (c.gapArmed > 0) {
            ASSERT_TRUE(loop.armedFor(c.gapArmed));
            EXPECT_EQ(loop.count(), 1u);
            // Applied at the early wake-up, before the next cycle.
            EXPECT_EQ(loop.log().count(applied), 1);
            Clock::advance(c.gapArmed * 1000);
        }
        ASSERT_TRUE(loop.cycles(2));
        EXPECT_EQ(loop.log().count(applied), 1);
        EXPECT_EQ(loop.startsFromBeginning(), (std::vector<int64_t>{0, c.secondStart}));
        EXPECT_EQ(loop.log().count("Dispatching event wait was interrupted."), 1);
    }
}

TEST(DispatchTiming, ACycleThatUsesUpTheIntervalIsFollowedByTheMinimumDelayWithoutAWait) {
    Clock::ManualScope clock;
    DispatchLoop loop(60, 10, 55);
    ASSERT_TRUE(loop.cycles(1));
    // Only 5 s of I are left, not more than D: no wait for them; the pending
    // work is applied and the thread waits D from the end of the cycle.
    ASSERT_TRUE(loop.armedFor(10));
    EXPECT_EQ(loop.log().count("Enabling dispatching timer for 5 seconds."), 0);
    Clock::advance(10 * 1000);
    ASSERT_TRUE(loop.cycles(2));
    EXPECT_EQ(loop.startsFromBeginning(), (std::vector<int64_t>{0, 65}));
}

TEST(DispatchTiming, ImmediateStepsOrAFastPathArrivalStartTheNextCycleAtOnce) {
    for (bool fastPath : {true, false}) {
        SCOPED_TRACE(fastPath ? "a fast-path step arrived" : "an immediate step waits");
        Clock::ManualScope clock;
        DispatchLoop loop(60, 10, 5);
        auto* waiting = new cmStep;
        waiting->get_ref("test");
        ASSERT_TRUE(loop.cycles(1));
        ASSERT_TRUE(loop.armedFor(55));
        Clock::advance(2 * 1000);
        if (fastPath) {
            loop.daemon().fastpath_step_arrived = 1;
        } else {
            loop.daemon().lockQueues("test");
            loop.daemon().immediate_steps_list.insert(waiting);
            loop.daemon().unlockQueues("test");
        }
        loop.daemon().requestCycle("test");
        ASSERT_TRUE(loop.cycles(2));
        EXPECT_EQ(loop.startsFromBeginning(), (std::vector<int64_t>{0, 7}));
        // The next wait is the whole interval again; the fast-path mark is used up.
        ASSERT_TRUE(loop.armedFor(55));
        EXPECT_EQ(loop.daemon().fastpath_step_arrived.load(), 0);
        loop.stop();
        loop.daemon().immediate_steps_list.clear();
        waiting->rel_ref("test");
    }
}

TEST(DispatchTiming, ARequestDuringTheMinimumDelayIsHandledAndTheDelayKept) {
    Clock::ManualScope clock;
    DispatchLoop loop(60, 10, 5);
    ASSERT_TRUE(loop.cycles(1));
    ASSERT_TRUE(loop.armedFor(55));
    Clock::advance(3 * 1000);
    loop.daemon().requestCycle("test");
    ASSERT_TRUE(loop.armedFor(7));
    // Another request in the D wait: handled, and the rest of D still kept.
    Clock::advance(2 * 1000);
    loop.daemon().requestCycle("test");
    ASSERT_TRUE(loop.armedFor(5));
    EXPECT_EQ(loop.count(), 1u);
    Clock::advance(5 * 1000);
    ASSERT_TRUE(loop.cycles(2));
    EXPECT_EQ(loop.startsFromBeginning(), (std::vector<int64_t>{0, 15}));
    EXPECT_EQ(loop.log().count("Dispatching event wait was interrupted."), 2);
}

}  // namespace
