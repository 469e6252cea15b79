// The machine's step indexes: a step on two machines is filed as pending or
// running on its first machine and among the steps of both, once, with the
// lock traces of each machine taken one at a time.
#include <gtest/gtest.h>

#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/MachineTestSupport.h"

namespace {

using machtest::Capture;

class MachineStepIndexes : public machtest::MachineFixture {
  protected:
    void SetUp() override {
        MachineFixture::SetUp();
        first = make("s1");
        second = make("s2");
        step.setId("sched.1.0");
        step.run_mach = new cmMachine* [2] { first, second };
        step.runMachCapacity = 2;
        step.runMachCount = 2;
    }
    void TearDown() override {
        // The indexes hold no references; take the step out before it goes.
        for (cmMachine* m : {first, second}) {
            m->dequeue_pending(&step);
            m->dequeue_running(&step);
            if (m->machine_steps.locate_value(&step)) m->machine_steps.delete_element();
        }
        MachineFixture::TearDown();
    }
    static bool filed(BTreePath<cmStep, cmStep>& index, cmStep* s) {
        return index.locate_value(s) == s;
    }

    cmMachine* first = nullptr;
    cmMachine* second = nullptr;
    cmStep step;
};

TEST_F(MachineStepIndexes, PendingFilesOnceAndRefilesMissingMachineSteps) {
    Capture log(0x20);
    EXPECT_EQ(first->enqueue_pending(&step), 1);
    EXPECT_TRUE(filed(first->pending_steps, &step));
    EXPECT_FALSE(filed(second->pending_steps, &step));
    EXPECT_TRUE(filed(first->machine_steps, &step));
    EXPECT_TRUE(filed(second->machine_steps, &step));
    EXPECT_EQ(second->step_list(), (std::vector<string>{"sched.1.0"}));
    EXPECT_TRUE(
        log.has(" LOCK: Requested lock for cm_machine[1] for machine s2 in "
                "cmMachine::enqueue_pending"));
    EXPECT_TRUE(log.has(
        " LOCK: Released lock for cm_machine[0] for machine s1 in cmMachine::enqueue_pending"));

    // Already filed: 0, but a machine that lost the step files it again.
    ASSERT_TRUE(second->machine_steps.locate_value(&step));
    second->machine_steps.delete_element();
    EXPECT_EQ(first->enqueue_pending(&step), 0);
    EXPECT_TRUE(filed(second->machine_steps, &step));
    EXPECT_EQ(second->step_list().size(), 2u);
    EXPECT_EQ(first->step_list().size(), 1u);  // was there: no second id

    EXPECT_EQ(first->dequeue_pending(&step), 1);
    EXPECT_EQ(first->dequeue_pending(&step), 0);
    EXPECT_TRUE(filed(first->machine_steps, &step));  // left alone
}

TEST_F(MachineStepIndexes, RunningHasItsOwnIndexAndTraces) {
    Capture log(0x20);
    EXPECT_EQ(first->enqueue_running(&step), 1);
    EXPECT_EQ(first->enqueue_running(&step), 0);
    EXPECT_TRUE(filed(first->running_steps, &step));
    EXPECT_FALSE(filed(first->pending_steps, &step));
    EXPECT_TRUE(
        log.has(" LOCK: Requested lock cm_machine[0] for machine s1 in "
                "cmMachine::enqueue_running"));
    EXPECT_EQ(first->dequeue_pending(&step), 0);
    EXPECT_EQ(first->dequeue_running(&step), 1);
    step.runMachCount = 0;  // no machines: only the own index
    EXPECT_EQ(second->enqueue_running(&step), 1);
    EXPECT_TRUE(filed(second->running_steps, &step));
}

}  // namespace
