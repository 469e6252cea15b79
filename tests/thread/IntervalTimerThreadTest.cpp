// Interval timers and delay queues driven by a moved clock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "thread/Clock.h"
#include "thread/IntervalTimer.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "thread/TimeDelayQueue.h"
#include "thread/support/ThreadTestSupport.h"

namespace {

// Runs interval timers and delay queues on a manual clock and checks when their callbacks run and
// which locks are held meanwhile. The subclasses record what they see in atomics or under a mutex,
// so the test thread can poll it while a callback is running. A Gate inside a callback holds it
// still, which lets a test look at the timer or queue in the middle of an action. Subclasses call
// stop() in their destructors, before the members their callbacks use are destroyed. Queue entries
// are Rec objects on a test's stack, so each must be processed or dequeued before the test
// returns.
class CountingTimer : public IntervalTimer {
  public:
    explicit CountingTimer(int needLock = 0) : needLock_(needLock) {}
    ~CountingTimer() override { stop(); }
    int lock_needed() override { return needLock_; }
    void IntervalAction() override {
        // The three samples are taken before runs is raised, so a test that has seen the count may
        // read them.
        inControl = Thread::hasControl();
        configShared = SemaphoreConfig::process().heldShared();
        synchHeld = synch().is_locked();
        // Counts actions begun, while ended counts actions finished; an action held at the gate
        // shows as runs one ahead of ended.
        runs.fetch_add(1);
        if (gate) gate->wait();
        ended.fetch_add(1);
        // The flag lives outside the timer, so it can still be read after the timer is deleted.
        if (endedFlag) *endedFlag = true;
    }
    std::atomic<int> runs{0};
    std::atomic<int> ended{0};
    std::atomic<bool> inControl{false};
    std::atomic<bool> configShared{false};
    std::atomic<bool> synchHeld{false};
    Gate* gate = nullptr;
    std::atomic<bool>* endedFlag = nullptr;

  private:
    int needLock_;
};

class IntervalTimerThreads : public ::testing::Test {
  protected:
    Clock::ManualScope manual{2000000};
};

TEST_F(IntervalTimerThreads, RunsEachIntervalAndStopsAtZero) {
    CountingTimer t;
    t.update_interval(1000);
    Clock::advance(999);
    EXPECT_EQ(t.runs.load(), 0);
    Clock::advance(1);
    // Waiting for the timer to be inactive as well lets the next interval begin at the 1000 ms
    // mark, before the clock is moved on to 2000.
    ASSERT_TRUE(pollUntil([&] { return t.runs.load() == 1 && !t.is_active(); }));
    Clock::advance(1000);
    ASSERT_TRUE(pollUntil([&] { return t.runs.load() == 2 && !t.is_active(); }));
    t.update_interval(0);
    EXPECT_EQ(t.interval(), 0);
    Clock::advance(5000);  // had the timer kept running, this would add a run
    t.wakeup();            // a wake-up runs the action even on a stopped timer
    // Two runs came from the intervals and the third from wakeup(); the 5000 ms that passed while
    // the interval was 0 added none.
    ASSERT_TRUE(pollUntil([&] { return t.ended.load() == 3; }));
    EXPECT_EQ(t.runs.load(), 3);
}

TEST_F(IntervalTimerThreads, ActionRunsUnderSynchAndConfigurationHold) {
    CountingTimer plain;
    plain.wakeup();
    ASSERT_TRUE(pollUntil([&] { return plain.ended.load() == 1; }));
    EXPECT_FALSE(plain.inControl.load());
    EXPECT_TRUE(plain.configShared.load());
    EXPECT_TRUE(plain.synchHeld.load());
    // With 1, lock_needed() asks for thread control around the action; the plain timer above
    // answers 0 and runs without it.
    CountingTimer controlled(1);
    controlled.wakeup();
    ASSERT_TRUE(pollUntil([&] { return controlled.ended.load() == 1; }));
    EXPECT_TRUE(controlled.inControl.load());
    // The hold and the lock are given back after the action.
    ASSERT_TRUE(pollUntil([&] { return !controlled.synch().is_locked(); }));
    EXPECT_STREQ(SemaphoreConfig::process().state().text, "Unlocked");
}

TEST_F(IntervalTimerThreads, IntervalChangedByTheActionCountsFromThen) {
    struct SelfTiming : IntervalTimer {
        ~SelfTiming() override { stop(); }
        void IntervalAction() override {
            runs.fetch_add(1);
            // The new interval replaces the old one from inside the action: the first run is at
            // 100 ms and the next at 5100, not at 200.
            update_interval(5000);
        }
        std::atomic<int> runs{0};
    } t;
    t.update_interval(100);
    Clock::advance(100);
    ASSERT_TRUE(pollUntil([&] { return t.runs.load() == 1 && !t.is_active(); }));
    EXPECT_EQ(t.interval(), 5000);
    Clock::advance(4999);
    EXPECT_EQ(t.runs.load(), 1);
    Clock::advance(1);
    ASSERT_TRUE(pollUntil([&] { return t.runs.load() == 2; }));
}

// The subclass stops the timer first in its destructor (as every subclass whose
// action uses its own members must): the destruction then waits for the action.
TEST_F(IntervalTimerThreads, DestructionWaitsForARunningAction) {
    Gate gate;
    std::atomic<bool> ended{false};
    auto* t = new CountingTimer;
    t->gate = &gate;
    t->endedFlag = &ended;
    // The interval must differ from 0 here, because the poll below takes a value of 0 as the sign
    // that the destructor has called stop().
    t->update_interval(1000);
    t->wakeup();
    // The action must be standing at the gate before the delete begins, or there would be nothing
    // for the destructor to wait for.
    ASSERT_TRUE(pollUntil([&] { return t->runs.load() == 1; }));
    std::atomic<bool> destroyed{false};
    std::atomic<bool> endedFirst{false};
    std::thread destroyer([&] {
        delete t;
        endedFirst = ended.load();
        destroyed = true;
    });
    // The destructor has stopped the timer and waits for the action.
    ASSERT_TRUE(pollUntil([&] { return t->interval() == 0; }));
    EXPECT_FALSE(destroyed.load());
    gate.open();
    destroyer.join();
    EXPECT_TRUE(endedFirst.load());
}

TEST_F(IntervalTimerThreads, WaitTillInactiveGivesControlUp) {
    Gate gate;
    CountingTimer t(1);  // its action needs control
    t.gate = &gate;
    // With control held here the action cannot start, so wait_till_inactive() would wait for ever
    // if it kept control.
    Thread::gainControl();
    t.wakeup();
    std::thread opener([&] {
        // The action can only start once the waiter below has let control go.
        ASSERT_TRUE(pollUntil([&] { return t.runs.load() == 1; }));
        gate.open();
    });
    // The wake-up must have taken effect first; on a timer still at rest, wait_till_inactive()
    // would have nothing to wait for.
    ASSERT_TRUE(pollUntil([&] { return t.is_active() || t.runs.load() == 1; }));
    t.wait_till_inactive();
    // Control is held again on return, so the caller goes on as if it had never let go.
    EXPECT_TRUE(Thread::hasControl());
    EXPECT_EQ(t.ended.load(), 1);
    Thread::loseControl();
    opener.join();
}

TEST_F(IntervalTimerThreads, PostReadyReleasesSynchWithTrace) {
    LogCapture cap(dbg::LOCKING);
    struct LetsGo : IntervalTimer {
        ~LetsGo() override { stop(); }
        void IntervalAction() override {
            post_ready();
            // True only if post_ready() freed synch while the action was still running.
            released = !synch().is_locked();
        }
        std::atomic<bool> released{false};
    } t;
    t.wakeup();
    ASSERT_TRUE(pollUntil([&] { return t.released.load(); }));
    // The timer must be through with the action before the traces are counted, or a second release
    // could still be written after the count.
    ASSERT_TRUE(pollUntil([&] { return !t.is_active(); }));
    EXPECT_EQ(cap.matching("LOCK: (virtual void IntervalTimer::post_ready()) Releasing lock on "
                           "interval timer synch.  state = Locked Exclusive, 0 shared locks")
                  .size(),
              1u);
    // The framework does not release it a second time.
    EXPECT_EQ(cap.matching("Releasing lock on interval timer synch").size(), 1u);
}

// A record of the tests' own, handed to the queue as an opaque pointer.
struct Rec {
    int id;
    int64_t due = -1;   // preset due time; -1: now + delay
    int64_t stamp = 0;  // what set_timestamp recorded
};
// This and rec() undo each other. The pointer must be turned back into a Rec before anything is
// read through it.
Context* ctx(Rec* r) {
    return reinterpret_cast<Context*>(r);
}
Rec* rec(Context* c) {
    return reinterpret_cast<Rec*>(c);
}

class TestQueue : public TimeDelayQueue {
  public:
    TestQueue()
        : TimeDelayQueue([this](Context* a, Context* b) {
              // The earlier stamp comes first, and equal stamps are ordered by id: ids 2 and 4
              // with one stamp give -2, so 2 is served first. An answer of 0 means the same entry,
              // so records in one queue need different ids.
              if (rec(a)->stamp != rec(b)->stamp) return rec(a)->stamp < rec(b)->stamp ? -1 : 1;
              return rec(a)->id - rec(b)->id;
          }) {}
    ~TestQueue() override { stop(); }

    void set_timestamp(Context* c) override {
        Rec* r = rec(c);
        // Stamps are in seconds. A preset due time wins; otherwise, at clock second 3000000 with a
        // delay of 60, the stamp is 3000060.
        r->stamp = r->due >= 0 ? r->due : Clock::now() + delay();
    }
    int64_t get_timestamp(Context* c) override { return rec(c)->stamp; }
    int process(Context* c) override {
        inControl = inControl || Thread::hasControl();
        // The hook runs before the entry is dequeued and before its id is recorded. Once
        // processed() shows an id, its hook has returned, and with removeOnProcess set the entry
        // has left the queue.
        if (onProcess) onProcess(c);
        if (removeOnProcess) dequeue(c);
        // Locked only for the push, so a hook that blocks does not also block a test calling
        // processed().
        std::lock_guard<std::mutex> g(m);
        order.push_back(rec(c)->id);
        return 0;
    }
    void hold_entry(Context*) override { holds.fetch_add(1); }
    void release_entry(Context*) override { releases.fetch_add(1); }

    std::vector<int> processed() {
        std::lock_guard<std::mutex> g(m);
        return order;
    }

    std::function<void(Context*)> onProcess;
    bool removeOnProcess = true;
    std::atomic<bool> inControl{false};
    std::atomic<int> holds{0};
    std::atomic<int> releases{0};

  private:
    std::mutex m;
    std::vector<int> order;
};

class DelayQueueThreads : public ::testing::Test {
  protected:
    // On a whole second, a due time n seconds ahead is exactly n * 1000 ms away; with a fraction
    // it would come sooner, because now() floors.
    Clock::ManualScope manual{3000000000LL};  // on a whole second
    // Declared after the clock scope and so destroyed before it: the queue stops while time is
    // still manual.
    TestQueue q;
};

TEST_F(DelayQueueThreads, EnqueueAndDequeueAnswers) {
    Rec a{1};
    q.set_delay(60);
    EXPECT_TRUE(q.enqueue(ctx(&a)));
    EXPECT_EQ(a.stamp, Clock::now() + 60);
    EXPECT_FALSE(q.enqueue(ctx(&a)));  // already there
    EXPECT_EQ(q.size(), 1);
    EXPECT_TRUE(q.dequeue(ctx(&a)));
    EXPECT_FALSE(q.dequeue(ctx(&a)));  // gone
    EXPECT_FALSE(q.enqueue(nullptr));
    EXPECT_EQ(q.size(), 0);
    // An entry taken out before its time is never processed.
    EXPECT_TRUE(q.enqueue(ctx(&a)));
    EXPECT_TRUE(q.dequeue(ctx(&a)));
    Clock::advance(61000);
    // The probe is due at once, while the removed entry would have been due a second earlier. Once
    // the probe is processed, the removed entry would have had its turn too.
    Rec probe{2, Clock::now()};
    q.enqueue(ctx(&probe));
    ASSERT_TRUE(pollUntil([&] { return q.processed().size() == 1; }));
    EXPECT_EQ(q.processed(), std::vector<int>{2});
}

TEST_F(DelayQueueThreads, DueEntriesProcessedInOrderAsTheClockMoves) {
    int64_t now = Clock::now();
    Rec a{1, now + 10}, b{2, now + 5}, c{3, now + 20}, d{4, now + 5};
    for (Rec* r : {&a, &b, &c, &d}) ASSERT_TRUE(q.enqueue(ctx(r)));
    std::vector<int> seen;
    q.scan([&](Context* e) { seen.push_back(rec(e)->id); });
    // Due after 5, 5, 10 and 20 seconds; the two that tie at 5 follow their ids.
    EXPECT_EQ(seen, (std::vector<int>{2, 4, 1, 3}));
    EXPECT_EQ(rec(q.first())->id, 2);
    Clock::advance(4999);
    EXPECT_TRUE(q.processed().empty());
    Clock::advance(5001);  // now + 10
    ASSERT_TRUE(pollUntil([&] { return q.processed().size() == 3; }));
    EXPECT_EQ(q.processed(), (std::vector<int>{2, 4, 1}));
    EXPECT_EQ(q.size(), 1);
    // Brings the clock to now + 20, when the last entry, id 3, falls due.
    Clock::advance(10000);
    ASSERT_TRUE(pollUntil([&] { return q.processed().size() == 4; }));
    EXPECT_FALSE(q.inControl.load());  // process() runs without the thread-control lock
    // An id is recorded inside process(), so a release_entry() may still follow it; the counts are
    // compared once the queue is at rest.
    ASSERT_TRUE(pollUntil([&] { return !q.is_active(); }));
    EXPECT_EQ(q.holds.load(), q.releases.load());
    EXPECT_EQ(q.interval(), 0);  // empty: the timer rests
}

// The timer follows the first entry: one placed first with an earlier due
// time sets it sooner, one placed first with the same due time leaves it.
TEST_F(DelayQueueThreads, AnEntryPlacedFirstIsServedAtItsOwnTime) {
    const int64_t now = Clock::now();
    Rec late{5, now + 20}, tie{1, now + 20}, early{3, now + 5}, behind{4, now + 5};
    ASSERT_TRUE(q.enqueue(ctx(&late)));
    EXPECT_EQ(q.interval(), 20000);
    ASSERT_TRUE(q.enqueue(ctx(&tie)));
    // The due times are equal, so id 1 goes ahead of id 5 although it was enqueued later.
    EXPECT_EQ(rec(q.first())->id, 1);
    EXPECT_EQ(q.interval(), 20000);
    ASSERT_TRUE(q.enqueue(ctx(&early)));
    EXPECT_EQ(q.interval(), 5000);
    ASSERT_TRUE(q.enqueue(ctx(&behind)));
    Clock::advance(4999);
    EXPECT_TRUE(q.processed().empty());
    Clock::advance(1);
    ASSERT_TRUE(pollUntil([&] { return q.processed().size() == 2; }));
    EXPECT_EQ(q.processed(), (std::vector<int>{3, 4}));
    // 5000 and 15000 ms together reach the 20 seconds of the two tied entries.
    Clock::advance(15000);
    ASSERT_TRUE(pollUntil([&] { return q.processed().size() == 4; }));
    EXPECT_EQ(q.processed(), (std::vector<int>{3, 4, 1, 5}));
}

TEST_F(DelayQueueThreads, ProcessMayEnqueueIntoTheSameQueue) {
    Rec first{1, Clock::now()};
    Rec again{2, Clock::now()};
    Rec later{3, Clock::now() + 30};
    // Set before the first enqueue, since an entry that is already due may be processed as soon as
    // it is in the queue.
    q.onProcess = [&](Context* e) {
        if (rec(e)->id == 1) {
            EXPECT_TRUE(q.enqueue(ctx(&again)));  // due at once
            EXPECT_TRUE(q.enqueue(ctx(&later)));
        }
    };
    q.enqueue(ctx(&first));
    ASSERT_TRUE(pollUntil([&] { return q.processed().size() == 2; }));
    EXPECT_EQ(q.processed(), (std::vector<int>{1, 2}));
    Clock::advance(30000);
    ASSERT_TRUE(pollUntil([&] { return q.processed().size() == 3; }));
}

TEST_F(DelayQueueThreads, OtherThreadsUseTheQueueWhileProcessRuns) {
    Gate inside, release;
    Rec slow{1, Clock::now()};
    q.onProcess = [&](Context*) {
        inside.open();
        release.wait();  // as if waiting for the Queues lock
    };
    q.enqueue(ctx(&slow));
    // Goes on only when process() is known to be running, so the other thread's calls really fall
    // within it.
    inside.wait();
    std::atomic<bool> done{false};
    Rec other{2, Clock::now() + 100};
    std::thread user([&] {
        // A thread that holds the Queues lock enqueues and dequeues meanwhile.
        q.enqueue(ctx(&other));
        q.dequeue(ctx(&other));
        q.scan([](Context*) {});
        done = true;
    });
    // The result is kept rather than asserted here: a fatal failure would return with the gate
    // shut and the thread not joined, and destroying a joinable std::thread ends the program.
    bool finished = pollUntil([&] { return done.load(); });
    release.open();
    user.join();
    EXPECT_TRUE(finished) << "the queue's lock was held while process() ran";
    // The gates live on this stack: let process() leave them first.
    ASSERT_TRUE(pollUntil([&] { return q.processed().size() == 1 && !q.is_active(); }));
}

TEST_F(DelayQueueThreads, EntryLeftInTheQueueWaitsForTheNextWakeUp) {
    q.removeOnProcess = false;
    Rec stuck{1, Clock::now()};
    q.enqueue(ctx(&stuck));
    ASSERT_TRUE(pollUntil([&] { return q.processed().size() == 1 && !q.is_active(); }));
    EXPECT_EQ(q.interval(), 1000);  // not at once again: no spinning
    EXPECT_EQ(q.processed().size(), 1u);
    Clock::advance(1000);
    ASSERT_TRUE(pollUntil([&] { return q.processed().size() == 2; }));
    // The record lives on this stack but the queue belongs to the fixture and outlives it, so the
    // entry must be taken out before the test returns.
    q.dequeue(ctx(&stuck));
}

TEST_F(DelayQueueThreads, FarDueTimeWaitsAtMostADay) {
    Rec far{1, Clock::now() + 3 * 86400};
    q.enqueue(ctx(&far));
    // Three days are 259200 seconds, but the timer is set to one day, 86400000 ms, and has to look
    // again after that.
    EXPECT_EQ(q.interval(), 86400000);
    Clock::advance(86400000);  // wakes, finds nothing due, sleeps again
    ASSERT_TRUE(pollUntil([&] { return q.interval() == 86400000 && !q.is_active(); }));
    EXPECT_TRUE(q.processed().empty());
    // Together with the first day this makes three, the entry's due time.
    Clock::advance(2 * 86400000LL);
    ASSERT_TRUE(pollUntil([&] { return q.processed().size() == 1; }));
}

}  // namespace
