// The backfill cycle against other threads: a listener transaction that keeps
// the thread-control lock and waits for the Queues lock while the cycle hands
// control over, and fast-path arrivals flagged from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Hard.h"
#include "cm/support/QueueWorld.h"
#include "thread/Clock.h"
#include "thread/Thread.h"

using queuetest::QueueWorld;
using qwpeers::SimStep;

namespace {

bool pollFor(const std::function<bool()>& done, int64_t ms = 30000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(DispatchCycleThread, AListenerInControlWaitingForTheQueuesLockDoesNotHoldUpTheHandOver) {
    QueueWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    cm& d = w.daemon();
    cmStep* s = QueueWorld::step(w.admit({w.job({SimStep{}})}, false)[0], 0);
    w.file(s);
    Hard& h = *static_cast<Hard*>(d.scheduler);

    std::atomic<int> phase{0};
    std::thread listener;
    // While a step is decided (the cycle holds control, "serverpath" and
    // Queues), a transaction that keeps control arrives and wants Queues.
    h.decision_hook = [&](cmStep*, int, cmReservation*) {
        if (listener.joinable()) return;
        listener = std::thread([&] {
            phase = 1;
            Thread::gainControl();
            phase = 2;
            d.lockQueues("listener");
            phase = 3;
            d.unlockQueues("listener");
            Thread::loseControl();
            phase = 4;
        });
        ASSERT_TRUE(pollFor([&] { return phase.load() >= 1; }));
    };

    Thread::gainControl();  // the dispatch thread runs in control
    h.do_dispatching();
    EXPECT_TRUE(Thread::hasControl());
    // The listener cannot have the Queues lock and control at once before
    // the dispatch thread next gives control up.
    EXPECT_LT(phase.load(), 4);
    Thread::loseControl();
    EXPECT_TRUE(pollFor([&] { return phase.load() == 4; }));
    listener.join();
    h.decision_hook = nullptr;
}

TEST(DispatchCycleThread, FastPathArrivalsFlaggedFromAnotherThreadAreDecidedInTheCycle) {
    QueueWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    cm& d = w.daemon();
    std::vector<SimStep> specs(4);
    cmJob* job = w.admit({w.job(specs)}, false)[0];
    std::vector<cmStep*> s;
    for (int i = 0; i < 4; ++i) s.push_back(QueueWorld::step(job, i));
    for (int i = 0; i < 3; ++i) w.file(s[i]);
    s[3]->setFlag(Step::USER_HOLD);  // known to the daemon, not yet waiting
    w.file(s[3]);
    Hard& h = *static_cast<Hard*>(d.scheduler);

    std::vector<std::string> decided;
    h.decision_hook = [&](cmStep* x, int, cmReservation*) {
        decided.push_back(x->id().c_str());
        if (x != s[0]) return;
        // The admission (on a listener) files the step and raises the flag.
        std::thread admission([&] {
            cmStep::writeLock(s[3], "admission", __LINE__);
            d.dequeue_step(s[3]);
            s[3]->clearFlag(Step::USER_HOLD);
            s[3]->assignState(Step::STATE_IDLE);
            s[3]->fastPath = 1;
            s[3]->cmFlags |= cmStep::JUST_ARRIVED;
            if (!(s[3]->cmFlags & cmStep::QUEUED_STEP)) {
                s[3]->dequeue_usergroup_notqueued();
                d.add_to_user(s[3]);
            }
            d.enqueue_step(s[3]);
            cmStep::unlock(s[3], "admission", __LINE__);
            d.fastpath_step_arrived = 1;
        });
        admission.join();
    };
    h.do_dispatching();
    ASSERT_EQ(decided.size(), 4u);
    EXPECT_EQ(decided[1], std::string(s[3]->id().c_str()));
    h.decision_hook = nullptr;
}

}  // namespace
