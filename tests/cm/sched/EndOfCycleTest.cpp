// The end of a backfill cycle: immediate steps that were not started are
// marked Not Run and their schedd told, with a message (one they already
// have is kept), those that arrived during the cycle wait for the next one;
// this cycle's top dogs become the former ones, the placement of an idle
// one that does not persist is taken back, and the virtual timeline is back
// to V0 alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/Accumulator.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/EndOfCycle.h"
#include "cm/sched/Hard.h"
#include "cm/support/QueueWorld.h"
#include "model/Node.h"
#include "model/VirtualSpaces.h"
#include "peers/SimJobs.h"
#include "trans/QueueCapture.h"

using queuetest::QueueWorld;
using qwpeers::SimStep;

namespace {

class EndOfCycleTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(w.ok()) << w.error(); }
    Hard& hard() { return *static_cast<Hard*>(w.daemon().scheduler); }
    cmStep* idleStep() {
        cmJob* job = w.admit({w.job({SimStep{}})})[0];
        return QueueWorld::step(job, 0);
    }
    QueueWorld w{1};
};

TEST_F(EndOfCycleTest, ImmediateStepsNotStartedAreMarkedNotRun) {
    struct Case {
        const char* what;
        bool arrived;
        std::string message;  // the step's message before
        Step::state_code after;
        bool stays;
    };
    const std::vector<Case> cases = {
        {"no message yet", false, "", Step::NOTRUN, false},
        {"a message of its own", false, "Not enough resources to start now.\n", Step::NOTRUN,
         false},
        {"arrived during the cycle", true, "", Step::STATE_IDLE, true},
    };
    std::vector<cmStep*> steps;
    for (const Case& c : cases) {
        cmStep* s = idleStep();
        if (c.arrived) s->cmFlags |= cmStep::JUST_ARRIVED;
        if (!c.message.empty()) s->messages(string(c.message.c_str()));
        steps.push_back(s);
        w.daemon().immediate_steps_list.insert(s);
    }
    const size_t before = w.sent(AllCommands::JobNotRun).size();
    w.withQueues([&] { EndOfCycle::interactiveSteps(hard()); });
    // One job-not-run order per step marked Not Run, with its message.
    const std::vector<CapturedTransaction> notRun = w.sent(AllCommands::JobNotRun);
    EXPECT_EQ(notRun.size(), before + 2);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        cmStep* s = steps[i];
        EXPECT_EQ(s->state(), c.after);
        EXPECT_EQ(w.daemon().immediate_steps_list.locate(s) >= 0, c.stays);
        const std::string m = s->getMessages().c_str();
        if (!c.message.empty()) {
            EXPECT_EQ(m, c.message);
        } else if (!c.arrived) {
            EXPECT_EQ(m, "Step " + std::string(s->id().c_str()) +
                             " was not considered to be run in this scheduling cycle due to its "
                             "relatively low priority or because there are not enough free "
                             "resources.\n");
        }
    }
    w.daemon().immediate_steps_list.clear();
}

TEST_F(EndOfCycleTest, TopDogsBecomeFormerOnesAndAnIdleOnesPlacementGoes) {
    cm& d = w.daemon();
    cmMachine* m = w.machine(queuetest::uniqueName("eoc"));
    cmStep* idle = idleStep();
    cmStep* kept = idleStep();
    // Both hold a virtual placement on the machine.
    for (cmStep* s : {idle, kept}) {
        auto* acc = new Accumulator(1);
        acc->get_ref("test");
        auto* a = new Machine_Allocation;
        a->get_ref("test");
        a->machine = m;
        acc->runlist[0]->insert_last(a);
        w.withQueues([&] {
            s->recordLock().pr_promote();
            hard().virtual_assign_step(s, acc);
            s->recordLock().v();
        });
        acc->rel_ref("test");
    }
    auto* gone = new TopDog;
    gone->step = idle;
    auto* persistent = new TopDog;
    persistent->step = kept;
    persistent->flag = 1;
    d.resource_allocations.insert(gone);
    d.resource_allocations.insert(persistent);
    virtual_spaces().insertSpace(1, virtual_spaces().instant(0) + 100);

    w.withQueues([&] { EndOfCycle::postProcess(hard()); });
    EXPECT_EQ(idle->runMachCount, 0);
    EXPECT_EQ(idle->node(0)->machineCount(), 0);
    EXPECT_EQ(kept->runMachCount, 1);
    EXPECT_EQ(d.resource_allocations.size(), 0);
    ASSERT_EQ(d.top_dogs.size(), 2);
    EXPECT_EQ(d.top_dogs2.size(), 1);
    EXPECT_EQ(kept->topDog, persistent);
    EXPECT_EQ(virtual_spaces().count(), 1);

    // Next cycle with no top dogs: the former ones lose their data, and the
    // one that does not persist is deleted.
    w.withQueues([&] { EndOfCycle::postProcess(hard()); });
    EXPECT_EQ(d.top_dogs.size(), 0);
    EXPECT_EQ(kept->topDog, nullptr);
    EXPECT_EQ(kept->topDogFlag(), 0);

    w.withQueues([&] {
        kept->recordLock().p();
        hard().virtual_unassign_single_step(kept);
        kept->recordLock().v();
    });
    d.top_dogs2.clear();
    delete persistent;
}

}  // namespace
