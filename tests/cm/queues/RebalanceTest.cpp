// The priority rebalance: steps whose SYSPRIO changed while they waited are
// filed again under the new value, the others and the steps that started
// stay where they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/daemon/Rebalance.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/support/QueueWorld.h"
#include "util/BTreeManager.h"

using queuetest::QueueWorld;
using qwpeers::SimStep;
using steptest::Lines;

namespace {

// The expression is just the owner's running-jobs count, so a test changes what a step's priority
// evaluates to by setting steps_running on its userRec.
constexpr const char* kSysprio = "SYSPRIO = UserRunningJobs\n";

// Walks the global wait queue from its first key to its last with the queues locked. The ids are
// copied into strings, so the result can be compared after the lock is dropped.
std::vector<std::string> globalWaitOrder(cm& d) {
    std::vector<std::string> out;
    d.lockQueues("test");
    BT_Path::NodePath p(0, 5);
    for (cmStep* s = d.globalwaitpath.path().locate_first(p); s;
         s = d.globalwaitpath.path().locate_next(p))
        out.push_back(s->id().c_str());
    d.unlockQueues("test");
    return out;
}

// The two steps belong to different users, so raising one user's count changes the value of one
// step only. Both start at 0, with alice's step admitted first.
struct RebalanceWorld {
    RebalanceWorld() : w(1, kSysprio) {
        a = QueueWorld::step(w.admit({w.job({SimStep{}}, "alice")})[0], 0);
        b = QueueWorld::step(w.admit({w.job({SimStep{}}, "bob")})[0], 0);
    }
    QueueWorld w;
    cmStep* a = nullptr;
    cmStep* b = nullptr;
    Rebalance r;
};

TEST(Rebalance, AStepWhosePriorityRoseMovesAheadAndTheOthersStay) {
    RebalanceWorld rw;
    ASSERT_TRUE(rw.w.ok()) << rw.w.error();
    cm& d = rw.w.daemon();
    const std::string a = rw.a->id().c_str(), b = rw.b->id().c_str();
    ASSERT_EQ(globalWaitOrder(d), (std::vector<std::string>{a, b}));
    // Bob's value now evaluates to 5 while his step is still filed under 0; nothing is refiled
    // until the rebalance runs.
    rw.b->userRec->steps_running.setReal(5);
    Lines log(0x20001);
    rw.r.IntervalAction();
    EXPECT_EQ(globalWaitOrder(d), (std::vector<std::string>{b, a}));
    EXPECT_EQ(rw.b->sysprio(), 5);
    EXPECT_EQ(rw.b->q_sysprio(), 5);
    EXPECT_EQ(rw.b->prev_q_sysprio(), 0);
    EXPECT_EQ(log.count("Changed sysprio of step " + b + " to 5"), 1);
    EXPECT_EQ(log.count("Changed sysprio of step " + a), 0);
    EXPECT_NE(rw.w.where(rw.b).find("globalwait"), std::string::npos);
    // Nothing changed since: nothing moves.
    rw.r.IntervalAction();
    // The log still holds the line of the first pass, so a total of 1 means the second pass added
    // none.
    EXPECT_EQ(log.count("Changed sysprio of step"), 1);
}

TEST(Rebalance, AQueueKeyThatAlreadyHasTheNewValueKeepsItsPrevious) {
    RebalanceWorld rw;
    ASSERT_TRUE(rw.w.ok()) << rw.w.error();
    // The last evaluation differs from the value now, the queue key does not
    // (neither is a key of the queues' order).
    rw.b->setSysprio(2);
    // The 3 differs from both the queue key 0 and the last evaluation 2, so finding it afterwards
    // proves that neither was copied over it.
    rw.b->setPrevQSysprio(3);
    Lines log(0x20001);
    rw.r.IntervalAction();
    EXPECT_EQ(log.count(std::string("Changed sysprio of step ") + rw.b->id().c_str() + " to 0"), 1);
    EXPECT_EQ(rw.b->sysprio(), 0);
    EXPECT_EQ(rw.b->q_sysprio(), 0);
    EXPECT_EQ(rw.b->prev_q_sysprio(), 3);
}

TEST(Rebalance, OnlyWaitingStepsAreSelected) {
    struct Case {
        Step::state_code state;
        int selected;
    };
    const std::vector<Case> cases = {
        {Step::STATE_IDLE, 1},     {Step::PENDING, 0},          {Step::STARTING, 0},
        {Step::RUNNING, 0},        {Step::COMPLETE_PENDING, 1}, {Step::REJECT_PENDING, 1},
        {Step::REMOVE_PENDING, 0}, {Step::VACATE_PENDING, 0},   {Step::COMPLETED, 0},
        {Step::REJECTED, 1},       {Step::REMOVED, 0},          {Step::VACATED, 1},
        {Step::CANCELED, 0},       {Step::NOTRUN, 0},           {Step::HOLD, 1},
        {Step::DEFERRED, 1},       {Step::PREEMPTED, 1},
    };
    RebalanceWorld rw;
    ASSERT_TRUE(rw.w.ok()) << rw.w.error();
    // The step's value evaluates to 4 against a filed 0, so an answer of 0 in the loop comes from
    // the state and not from an unchanged priority.
    rw.a->userRec->steps_running.setReal(4);
    const Step::state_code was = rw.a->state();
    for (const Case& c : cases) {
        SCOPED_TRACE(Step::stateName(c.state));
        rw.a->assignState(c.state);
        rw.r.scanning = 1;
        EXPECT_EQ(rw.r.check_step(rw.a), c.selected);
        rw.r.scanning = 0;
        EXPECT_EQ(rw.r.check_step(rw.a), c.selected);
    }
    rw.a->assignState(was);
    // In the scan, a waiting step whose value did not change is not taken.
    rw.r.scanning = 1;
    // Bob's count was never touched: his value is still 0, and his waiting step is refused for
    // that reason alone.
    EXPECT_EQ(rw.r.check_step(rw.b), 0);
    rw.r.scanning = 0;
}

}  // namespace
