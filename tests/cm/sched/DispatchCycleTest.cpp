// The backfill cycle: the order in which it walks its queues, the deadline
// between queues and after each step, steps that leave a queue during the
// walk, the fast-path interrupt, and the cycle number.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Hard.h"
#include "cm/sched/StepDecision.h"
#include "cm/support/QueueWorld.h"
#include "thread/Clock.h"

using queuetest::QueueWorld;
using qwpeers::SimStep;
using steptest::Lines;

namespace {

// Records the steps the cycle decides, in order.
struct Recorder {
    std::vector<std::string> ids;
    std::function<void(cmStep*)> also;
    void install(Hard& h) {
        h.decision_hook = [this](cmStep* s, int, cmReservation*) {
            ids.push_back(s->id().c_str());
            if (also) also(s);
        };
    }
};

Hard& hardOf(QueueWorld& w) {
    return *static_cast<Hard*>(w.daemon().scheduler);
}

// n unfiled steps of one job.
std::vector<cmStep*> steps(QueueWorld& w, int n) {
    std::vector<SimStep> ss(n);
    for (int i = 0; i < n; ++i) ss[i].name = "s" + std::to_string(i);
    cmJob* job = w.admit({w.job(ss)}, false)[0];
    std::vector<cmStep*> out;
    for (int i = 0; i < n; ++i) out.push_back(QueueWorld::step(job, i));
    return out;
}

void fileAsSystemPreempted(QueueWorld& w, cmStep* s) {
    w.place(s, {w.machine(queuetest::uniqueName("dcm"))});
    s->assignState(Step::PREEMPTED);
    s->setPreemptingStepId(string("other.1.0"));
    w.file(s);
}

std::string id(cmStep* s) {
    return s->id().c_str();
}

TEST(DispatchCycle, WalksFastPathThenPreemptedThenGlobalWaitInPriorityOrder) {
    QueueWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    std::vector<cmStep*> s = steps(w, 5);
    w.file(s[0]);                      // global wait
    s[1]->fastPath = 1, w.file(s[1]);  // fast path
    fileAsSystemPreempted(w, s[2]);
    w.file(s[3]);  // global wait, after s0
    s[4]->fastPath = 1, w.file(s[4]);
    Recorder r;
    r.install(hardOf(w));
    hardOf(w).do_dispatching();
    EXPECT_EQ(r.ids, (std::vector<std::string>{id(s[1]), id(s[4]), id(s[2]), id(s[0]), id(s[3])}));
}

TEST(DispatchCycle, AStepTheDecisionCannotPlaceWaitsIdleAndIsMarkedConsidered) {
    Clock::ManualScope clock;
    QueueWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    cmStep* s = steps(w, 1)[0];
    w.file(s);
    hardOf(w).do_dispatching();
    EXPECT_EQ(s->state(), Step::STATE_IDLE);
    EXPECT_EQ(s->consideredAt(), Clock::now());
    EXPECT_NE(w.where(s).find("globalwait"), std::string::npos);
}

// A full cluster with the top dogs all taken passes over every waiting
// step: the log at the default level holds one line for all of them, not
// one a step, and a step keeps its refusal from one cycle to the next.
TEST(DispatchCycle, StepsPassedOverWithoutFreeInitiatorsAreCountedInOneLine) {
    QueueWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    StepDecision::Settings noTopDogs;
    noTopDogs.maxTopDogs = 0;
    StepDecision::override_ = &noTopDogs;
    std::vector<cmStep*> s = steps(w, 30);
    for (cmStep* each : s) w.file(each);
    Lines log(1);
    hardOf(w).do_dispatching();
    const std::string first = s[7]->getMessages().c_str();
    hardOf(w).do_dispatching();
    StepDecision::override_ = nullptr;
    EXPECT_EQ(log.count("There are no machines with available initiators, skipped 30 steps."), 2);
    EXPECT_EQ(log.count("skipping step"), 0);
    EXPECT_EQ(first,
              "Not enough resources to start now.\n"
              "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached.\n");
    EXPECT_EQ(std::string(s[7]->getMessages().c_str()), first);
}

// The deadline: set from NEGOTIATOR_CYCLE_TIME_LIMIT when it is above 0;
// the decision during which it passes is the last one, and the queues whose
// turn comes later are named in the log, not walked.
struct DeadlineCase {
    const char* name;
    int limit;          // NEGOTIATOR_CYCLE_TIME_LIMIT
    int64_t advanceMs;  // moved on during the first decision
    int decided;        // steps decided of the four
    bool isSetLine;     // "NEGOTIATOR_CYCLE_TIME_LIMIT is set to"
    std::vector<std::string> queuesNotWalked;
};

std::ostream& operator<<(std::ostream& os, const DeadlineCase& c) {
    return os << c.name;
}

class CycleDeadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(CycleDeadline, EndsTheWalkAndSkipsTheLaterQueues) {
    const DeadlineCase& c = GetParam();
    Clock::ManualScope clock;
    QueueWorld w(1, "NEGOTIATOR_CYCLE_TIME_LIMIT = " + std::to_string(c.limit) + "\n");
    ASSERT_TRUE(w.ok()) << w.error();
    std::vector<cmStep*> s = steps(w, 4);
    s[0]->fastPath = 1, w.file(s[0]);
    s[1]->fastPath = 1, w.file(s[1]);
    fileAsSystemPreempted(w, s[2]);
    w.file(s[3]);
    Recorder r;
    r.install(hardOf(w));
    r.also = [&](cmStep*) {
        if (r.ids.size() == 1) Clock::advance(c.advanceMs);
    };
    Lines log(1);
    hardOf(w).do_dispatching();
    EXPECT_EQ(static_cast<int>(r.ids.size()), c.decided);
    EXPECT_EQ(
        log.count("NEGOTIATOR_CYCLE_TIME_LIMIT is set to " + std::to_string(c.limit) + " seconds"),
        c.isSetLine ? 1 : 0);
    for (const std::string& q : c.queuesNotWalked)
        EXPECT_EQ(log.count("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of " + std::to_string(c.limit) +
                            ", ending this dispatching cycle without examining steps in the " + q +
                            " queue."),
                  1)
            << q;
    EXPECT_EQ(log.count("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT"),
              static_cast<int>(c.queuesNotWalked.size()) + (c.decided < 4 ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(DispatchCycle, CycleDeadline,
                         ::testing::Values(DeadlineCase{"NoLimit", 0, 3600000, 4, false, {}},
                                           DeadlineCase{"NegativeLimit", -5, 3600000, 4, false, {}},
                                           DeadlineCase{"WithinTheLimit", 10, 10000, 4, true, {}},
                                           DeadlineCase{"PassedInTheFastPath",
                                                        10,
                                                        11000,
                                                        1,
                                                        true,
                                                        {"preempted steps", "global wait"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DispatchCycle, AStepThatLeavesTheQueueDuringTheWalkDoesNotEndIt) {
    QueueWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    std::vector<cmStep*> s = steps(w, 4);
    for (cmStep* x : s) w.file(x);
    cm& d = w.daemon();
    Recorder r;
    r.install(hardOf(w));
    // Deciding the first step puts the second on hold: the walk's next step
    // leaves the queue while the walk holds on to it.
    r.also = [&](cmStep* decided) {
        if (decided != s[0]) return;
        cmStep::writeLock(s[1], "test", __LINE__);
        d.dequeue_step(s[1]);
        s[1]->setFlag(Step::USER_HOLD);
        d.enqueue_step(s[1]);
        cmStep::unlock(s[1], "test", __LINE__);
    };
    hardOf(w).do_dispatching();
    EXPECT_EQ(r.ids, (std::vector<std::string>{id(s[0]), id(s[2]), id(s[3])}));
    EXPECT_NE(w.where(s[1]).find("hold"), std::string::npos);
}

TEST(DispatchCycle, AStepTakenOutTogetherWithTheOneAfterItStillLetsTheWalkGoOn) {
    QueueWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    std::vector<cmStep*> s = steps(w, 5);
    for (cmStep* x : s) w.file(x);
    cm& d = w.daemon();
    Recorder r;
    r.install(hardOf(w));
    auto hold = [&](cmStep* x) {
        cmStep::writeLock(x, "test", __LINE__);
        d.dequeue_step(x);
        x->setFlag(Step::USER_HOLD);
        d.enqueue_step(x);
        cmStep::unlock(x, "test", __LINE__);
    };
    r.also = [&](cmStep* decided) {
        if (decided != s[1]) return;
        hold(s[2]);
        hold(s[3]);
    };
    hardOf(w).do_dispatching();
    EXPECT_EQ(r.ids, (std::vector<std::string>{id(s[0]), id(s[1]), id(s[4])}));
}

TEST(DispatchCycle, AFastPathArrivalIsDecidedBeforeTheNextGlobalWaitStep) {
    QueueWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    std::vector<cmStep*> s = steps(w, 3);
    w.file(s[0]);
    w.file(s[1]);
    s[2]->setFlag(Step::USER_HOLD);  // known to the daemon, not yet waiting
    w.file(s[2]);
    cm& d = w.daemon();
    Recorder r;
    r.install(hardOf(w));
    // While the first global-wait step is decided, a fast-path step arrives.
    r.also = [&](cmStep* decided) {
        if (decided != s[0]) return;
        cmStep::writeLock(s[2], "test", __LINE__);
        d.dequeue_step(s[2]);
        s[2]->clearFlag(Step::USER_HOLD);
        s[2]->assignState(Step::STATE_IDLE);
        s[2]->fastPath = 1;
        s[2]->cmFlags |= cmStep::JUST_ARRIVED;
        if (!(s[2]->cmFlags & cmStep::QUEUED_STEP)) {
            s[2]->dequeue_usergroup_notqueued();
            d.add_to_user(s[2]);
        }
        d.enqueue_step(s[2]);
        cmStep::unlock(s[2], "test", __LINE__);
        d.fastpath_step_arrived = 1;
    };
    hardOf(w).do_dispatching();
    EXPECT_EQ(r.ids, (std::vector<std::string>{id(s[0]), id(s[2]), id(s[1])}));
    EXPECT_EQ(d.fastpath_step_arrived.load(), 0);
    EXPECT_EQ(s[2]->cmFlags & cmStep::JUST_ARRIVED, 0u);
}

TEST(DispatchCycle, TheCycleNumberWrapsToZeroAndTheDurationIsLogged) {
    QueueWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    w.daemon().cycle_number = INT_MAX;
    Lines log(1);
    hardOf(w).do_dispatching();
    EXPECT_EQ(w.daemon().cycle_number, 0);
    EXPECT_EQ(log.count("Cycle 2147483647 Start."), 1);
    EXPECT_EQ(log.count("QW: Do_hard_dispatching_time = "), 1);
}

}  // namespace
