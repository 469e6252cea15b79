// A scale-across step the main cluster receives while it is on its way or
// runs holds the central manager's own machine as its one node, once; a
// step received again has its arrivals brought in line (main) or its
// arrival told again (local).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "cm/daemon/cm.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/StepVars.h"
#include "support/ScaleAcrossWorld.h"
#include "trans/MachineQueue.h"

namespace {

using satest::eventually;
using satest::Role;
using satest::ScaleAcrossWorld;

int timesOn(cmStep* s, Machine* m) {
    int n = 0;
    Node* first = s->node(0);
    for (int i = 0; first && i < first->machineCount(); ++i)
        if (first->usage(i)->machine() == m) ++n;
    return n;
}

TEST(MainNode, AStepOnItsWayOrRunningHoldsTheOwnMachineOnce) {
    ScaleAcrossWorld w(Role::Main);
    cmMachine* own = w.host(MachineQueue::senderName());
    ASSERT_NE(own, nullptr);
    const struct {
        int state;
        int held;
    } rows[] = {
        {Step::STATE_IDLE, 0},      {Step::PENDING, 1},          {Step::STARTING, 1},
        {Step::RUNNING, 1},         {Step::VACATE_PENDING, 1},   {Step::COMPLETE_PENDING, 0},
    };
    int number = 1;
    for (const auto& r : rows) {
        SCOPED_TRACE(Step::stateName(r.state));
        cmStep* s = w.scaleAcrossJob(number++);
        ASSERT_NE(s, nullptr);
        s->assignState(static_cast<Step::state_code>(r.state));
        w.daemon().processNewScaleAcrossStep(s);
        w.daemon().processNewScaleAcrossStep(s);
        EXPECT_EQ(timesOn(s, own), r.held);
        // The world ends its steps as idle ones: a step set running here
        // has none of the rest of a running step.
        s->assignState(Step::STATE_IDLE);
    }
}

size_t arrivalsTold(ScaleAcrossWorld& w) {
    size_t n = 0;
    for (const CapturedTransaction& t : w.capture().records())
        if (t.target == w.cmHost(Role::Main) && t.attempt == 1 &&
            t.number == AllCommands::MetaCmd)
            ++n;
    return n;
}

TEST(MainNode, ADistributedCopyReceivedAgainTellsItsArrivalAgain) {
    ScaleAcrossWorld w(Role::Local1);
    qwpeers::SimJob job = satest::admitDistributedCopy(w, 4);
    ASSERT_TRUE(eventually([&] { return arrivalsTold(w) == 1; }));
    w.w().admission().jobNew({job});
    w.w().admission().admit();
    EXPECT_TRUE(eventually([&] { return arrivalsTold(w) == 2; }));
}

}  // namespace
