// The virtual resource ledger on a model cluster: the virtual spaces it
// keeps per slot, charging and freeing steps under every preempt method
// over ranges of spaces, a machine named by two nodes, a coscheduled pair,
// real charges on a machine whose startd has not reported, the machine
// locks, and the amounts in their printed form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/support/TimelineWorld.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/VirtualTimeline.h"
#include "cm/resources/StepResources.h"
#include "model/Node.h"
#include "model/QwResourceReq.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/VirtualSpaces.h"

using timelinetest::Placement;
using timelinetest::TimelineWorld;
using PRT = PreemptResourcesTracker;

namespace {

std::string text(ResourceAmount<int>& a) {
    return PRT::resourceAmountToString(a, 0).c_str();
}

// V0 at 1000, V1 at 2000, V2 at 3000.
void threeSpaces() {
    ASSERT_EQ(VirtualTimeline::addVirtualSpace(2000), 1);
    ASSERT_EQ(VirtualTimeline::addVirtualSpace(3000), 2);
}

TEST(LedgerVocabulary, MethodNames) {
    const struct {
        int method;
        const char* name;
    } cases[] = {{0, "SUSPEND"},   {1, "TERMINATE"}, {2, "ASSIGN_STEP"}, {3, "ASSIGN_SUSPENDED_STEP"},
                 {4, "UNDEFINED"}, {-1, "UNDEFINED"}, {99, "UNDEFINED"}};
    for (const auto& c : cases) EXPECT_STREQ(PRT::toString(c.method), c.name) << c.method;
}

TEST(LedgerVocabulary, AmountTexts) {
    TimelineWorld w;
    threeSpaces();
    ResourceAmount<int> a(AMOUNT_USED);
    a.setReal(1, -1);
    a.increaseVirtual(2, 1, 1);
    a.increaseVirtual(1, 2, 2);
    EXPECT_EQ(std::string(PRT::resourceAmountToString(a, 0).c_str()), "1,0,2,1");
    EXPECT_EQ(std::string(PRT::resourceAmountToString(a, 1).c_str()), " 1,  0,  2,  1");
    ResourceAmount<unsigned long> u(AMOUNT_USED);
    u.setReal(7, 2);
    EXPECT_EQ(std::string(PRT::resourceAmountToString(u).c_str()), " 7,  7,  7,  7");
}

// A new space starts as a copy of the space before it, in every amount the
// ledger keeps; later moves swap order-map entries and keep the values.
TEST(VirtualSpaceOperations, AddMoveAndRemoveKeepEachSlotsValues) {
    TimelineWorld w;
    cmMachine* m = w.machine(0);
    m->initiator_usage.setReal(3, 0);
    w.user(0)->steps_running.setReal(2, 0);
    ASSERT_EQ(VirtualTimeline::addVirtualSpace(5000), 1);
    EXPECT_EQ(text(m->initiator_usage), "3,3,3");
    EXPECT_EQ(text(w.user(0)->steps_running), "2,2,2");
    // Charged in V1 only, then a space before it: the copy of V0.
    m->initiator_usage.increaseVirtual(4, 1, 1);
    ASSERT_EQ(VirtualTimeline::addVirtualSpace(3000), 1);
    EXPECT_EQ(text(m->initiator_usage), "3,3,3,7");
    // At exactly V0's time: V1, after V0; at a shared time: after the others.
    EXPECT_EQ(VirtualTimeline::addVirtualSpace(1000), 1);
    EXPECT_EQ(VirtualTimeline::addVirtualSpace(3000), 3);
    EXPECT_EQ(VirtualTimeline::addVirtualSpace(999), -1);
    VirtualSpaces& vs = virtual_spaces();
    ASSERT_EQ(vs.count(), 5);
    const int slot = vs.slot(4);
    // Moving the 5000 space before the others: its slot and values go with it.
    EXPECT_EQ(VirtualTimeline::moveVirtualSpace(4, 2000), 2);
    EXPECT_EQ(vs.slot(2), slot);
    EXPECT_EQ(m->initiator_usage.getVirtual(2), 7);
    // Moving to its own time changes nothing.
    EXPECT_EQ(VirtualTimeline::moveVirtualSpace(2, 2000), 2);
    // Refusals leave everything as it was.
    EXPECT_EQ(VirtualTimeline::moveVirtualSpace(0, 4000), -1);
    EXPECT_EQ(VirtualTimeline::moveVirtualSpace(5, 4000), -1);
    EXPECT_EQ(VirtualTimeline::moveVirtualSpace(2, 10), -1);
    VirtualTimeline::removeVirtualSpace(0);
    VirtualTimeline::removeVirtualSpace(5);
    EXPECT_EQ(vs.count(), 5);
    // The last one: only the count changes.
    const int lastSlot = vs.slot(4);
    VirtualTimeline::removeVirtualSpace(4);
    EXPECT_EQ(vs.count(), 4);
    EXPECT_EQ(vs.orderMapSize(), 5);
    // The next addition takes the removed slot again.
    EXPECT_EQ(VirtualTimeline::addVirtualSpace(9000), 4);
    EXPECT_EQ(vs.slot(4), lastSlot);
    // The range is put back by every operation.
    EXPECT_EQ(vs.current(), 0);
    EXPECT_EQ(vs.last(), 0);
}

TEST(VirtualSpaceOperations, OwnedSpacesAreNotMovedOrRemovedAndPositionsFollow) {
    TimelineWorld w;
    threeSpaces();
    ResourceAllocation owner;
    owner.virtualSpace = 2;
    w.allocations.insert(&owner);
    EXPECT_FALSE(VirtualTimeline::isEmptyVirtualSpace(2));
    EXPECT_TRUE(VirtualTimeline::isEmptyVirtualSpace(1));
    EXPECT_FALSE(VirtualTimeline::isEmptyVirtualSpace(0));
    EXPECT_EQ(VirtualTimeline::moveVirtualSpace(2, 5000), -1);
    VirtualTimeline::removeVirtualSpace(2);
    EXPECT_EQ(virtual_spaces().count(), 3);
    // A space added before it moves the owner's position; a removal back.
    EXPECT_EQ(VirtualTimeline::addVirtualSpace(1500), 1);
    EXPECT_EQ(owner.virtualSpace, 3);
    VirtualTimeline::removeVirtualSpace(1);
    EXPECT_EQ(owner.virtualSpace, 2);
    w.allocations.clear();
}

TEST(VirtualSpaceOperations, LastInterferingSpace) {
    TimelineWorld w;
    threeSpaces();
    const struct {
        int64_t end;
        int want;
    } cases[] = {{500, 0}, {1000, 0}, {1500, 0}, {2000, 0}, {2001, 1}, {3000, 1}, {3001, 2},
                 {1LL << 40, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(virtual_spaces().computeLastInterferingVirtualSpace(c.end), c.want) << c.end;
}

// ---------------------------------------------------------------- charges

struct MethodCase {
    int method;
    const char* userSteps;     // alice's steps_running after the charge
    const char* classUser;     // the class-user record's running steps
    const char* machineTasks;  // m1's tasks_running
};

class ChargeByMethod : public ::testing::TestWithParam<MethodCase> {};

// A step of 2 tasks on m1 charged over V0..V1, then freed again.
TEST_P(ChargeByMethod, ChargesTheRangeAndFreesItExactly) {
    const MethodCase& c = GetParam();
    TimelineWorld w;
    threeSpaces();
    cmStep* s = w.step("s.1.0", 0, 0, {Placement{2, {{0, 1}}}});
    VirtualSpaces& vs = virtual_spaces();
    vs.setCurrentAndRangeEnd(0, 1);
    PRT::decreaseVirtualResourcesWithLockingBy(s, c.method);
    vs.setCurrentAndRangeEnd(0, 0);
    EXPECT_EQ(text(w.user(0)->steps_running), c.userSteps);
    EXPECT_EQ(text(s->classUserRec->steps_running), c.classUser);
    EXPECT_EQ(text(w.machine(0)->initiator_usage), c.machineTasks);
    EXPECT_EQ(text(w.user(0)->cur_total_tasks), "0,2,2,0");
    EXPECT_EQ(text(w.machine(1)->initiator_usage), "0,0,0,0");
    // Charged from V0: the machine counts one virtually preempted step less.
    EXPECT_EQ(w.machine(0)->virtual_preempted.value(), -1);
    vs.setCurrentAndRangeEnd(0, 1);
    PRT::increaseVirtualResourcesWithLockingBy(s, c.method);
    vs.setCurrentAndRangeEnd(0, 0);
    for (ResourceAmount<int>* a :
         {&w.user(0)->steps_running, &w.user(0)->cur_total_tasks, &s->classUserRec->steps_running,
          &w.machine(0)->initiator_usage, &w.machine(0)->steps_running, &w.cls(0)->steps_running})
        EXPECT_EQ(text(*a), "0,0,0,0");
    EXPECT_EQ(w.machine(0)->virtual_preempted.value(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, ChargeByMethod,
    ::testing::Values(MethodCase{PRT::SUSPEND, "0,1,1,0", "0,1,1,0", "0,2,2,0"},
                      MethodCase{PRT::TERMINATE, "0,1,1,0", "0,1,1,0", "0,2,2,0"},
                      MethodCase{PRT::ASSIGN_STEP, "0,0,0,0", "0,1,1,0", "0,2,2,0"},
                      MethodCase{PRT::ASSIGN_SUSPENDED_STEP, "0,0,0,0", "0,1,1,0", "0,2,2,0"}));

TEST(Charges, AnEmptyRangeChargesNothingAndALaterRangeSkipsV0) {
    TimelineWorld w;
    threeSpaces();
    cmStep* s = w.step("s.1.0", 0, 0, {Placement{1, {{0, 1}}}});
    VirtualSpaces& vs = virtual_spaces();
    vs.setCurrentAndRangeEnd(2, 1);
    PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE, false);
    EXPECT_EQ(text(w.machine(0)->initiator_usage), "0,0,0,0");
    vs.setCurrentAndRangeEnd(1, 2);
    PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE, false);
    EXPECT_EQ(text(w.machine(0)->initiator_usage), "0,0,1,1");
    EXPECT_EQ(w.machine(0)->virtual_preempted.value(), 0);
    vs.setCurrentAndRangeEnd(0, 0);
}

// One machine under two nodes: locked once, charged once with both entries.
TEST(Charges, AMachineNamedByTwoNodesIsLockedAndChargedOnce) {
    TimelineWorld w;
    cmStep* s = w.step("s.2.0", 0, 0, {Placement{2, {{0, 1}}}, Placement{3, {{0, 1}, {1, 1}}}});
    cmMachine* m1 = w.machine(0);
    PRT::lockMachinesOf(s, nullptr, false);
    EXPECT_STREQ(m1->recordLock().state().text, "Locked Exclusive");
    PRT::unlockMachinesOf(s);
    EXPECT_STREQ(m1->recordLock().state().text, "Unlocked");
    EXPECT_EQ(m1->recordLock().value(), 1);
    // A table shared by two steps locks each machine once.
    cmStep* t = w.step("s.3.0", 1, 1, {Placement{1, {{1, 1}, {2, 1}}}});
    MachineLockTable table;
    PRT::lockMachinesOf(s, &table, false);
    PRT::lockMachinesOf(t, &table, false);
    EXPECT_EQ(table.size(), 3u);
    PRT::unlockMachinesOf(table);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(w.machine(i)->recordLock().value(), 1) << i;
    // coschedule without a table locks nothing.
    PRT::lockMachinesOf(s, nullptr, true);
    EXPECT_EQ(m1->recordLock().value(), 1);

    PRT::decreaseVirtualResourcesWithLockingBy(s, PRT::TERMINATE);
    EXPECT_EQ(text(m1->steps_running), "0,2");
    EXPECT_EQ(text(m1->initiator_usage), "0,5");
    EXPECT_EQ(text(w.machine(1)->initiator_usage), "0,3");
    EXPECT_EQ(m1->virtual_preempted.value(), -1);
    // The real charge applies the summed requirement once, not once per node.
    PRT::decreaseRealResourcesBy(t, PRT::TERMINATE);
    PRT::decreaseRealResourcesBy(s, PRT::TERMINATE);
    EXPECT_EQ(text(m1->initiator_usage), "5,10");
    EXPECT_EQ(text(w.machine(1)->initiator_usage), "4,7");
    EXPECT_EQ(text(w.user(0)->cur_total_tasks), "8,16");
    EXPECT_EQ(text(w.user(0)->steps_running), "1,2");
}

// Two coscheduled steps of one user and class: the user, group, class-user
// and class records are charged once with the sum of both.
TEST(Charges, ACoscheduledPairChargesSharedRecordsOnceWithTheSum) {
    TimelineWorld w;
    threeSpaces();
    cmStep* a = w.step("c.1.0", 0, 0, {Placement{2, {{0, 1}}}});
    cmStep* b = w.step("c.1.1", 0, 0, {Placement{3, {{1, 1}}}});
    auto* job = new cmJob;
    job->get_ref("timelinetest");
    for (cmStep* s : {a, b}) {
        s->stepVars().setFlags(s->stepVars().flags() | StepVars::COSCHEDULED);
        job->addStep(s);
    }
    VirtualSpaces& vs = virtual_spaces();
    vs.setCurrentAndRangeEnd(1, 2);
    PRT::decreaseVirtualResourcesBy(a, PRT::TERMINATE, true);
    EXPECT_EQ(text(w.user(0)->cur_total_tasks), "0,0,5,5");
    EXPECT_EQ(text(w.user(0)->steps_running), "0,0,2,2");
    EXPECT_EQ(text(w.cls(0)->cur_total_tasks), "0,0,5,5");
    EXPECT_EQ(text(w.machine(0)->initiator_usage), "0,0,2,2");
    EXPECT_EQ(text(w.machine(1)->initiator_usage), "0,0,3,3");
    PRT::increaseVirtualResourcesBy(a, PRT::TERMINATE, true);
    EXPECT_EQ(text(w.user(0)->cur_total_tasks), "0,0,0,0");
    EXPECT_EQ(text(w.machine(1)->initiator_usage), "0,0,0,0");
    vs.setCurrentAndRangeEnd(0, 0);
    for (cmStep* s : {a, b}) job->removeStep(s);
    job->rel_ref("timelinetest");
}

// A machine whose startd has not reported keeps the step for later; every
// other counter is charged now. Floating resources are consumed.
TEST(Charges, RealChargeOnAnUnreportedMachineListsTheStep) {
    TimelineWorld w;
    w.machine(1)->clearFlag(cmMachine::STARTD_SEEN);
    cmStep* s = w.step("r.1.0", 1, 1, {Placement{1, {{0, 1}, {1, 2}}}});
    auto* task = new Task;
    task->addResourceReq(new QwResourceReq("licence", 2));
    s->node(0)->addTask(task);
    PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_STEP);
    EXPECT_EQ(w.machine(0)->unaccounted_recovery_steps.count(), 0);
    ASSERT_EQ(w.machine(1)->unaccounted_recovery_steps.count(), 1);
    EXPECT_EQ(w.machine(1)->initiator_usage.getReal(), 2);
    EXPECT_TRUE(w.machine(0)->flagIsSet(cmMachine::ASSIGNED));
    EXPECT_TRUE(StepResources::hasRealResources(s));
    // ASSIGN_STEP: not a running step of its user and class, but of its
    // class-user record.
    EXPECT_EQ(w.user(1)->steps_running.getReal(), 0);
    EXPECT_EQ(s->classUserRec->steps_running.getReal(), 1);
    // 2 units per task on each of the 3 tasks, from the cluster.
    EXPECT_EQ(w.floating()->usage().getReal(), 6u);
    StepResources::releaseFloating(s->id());
    EXPECT_EQ(w.floating()->usage().getReal(), 0u);
}

TEST(Requirements, IncreaseThenDecreaseByTheSameMethodLeavesEveryCounter) {
    TimelineWorld w;
    cmStep* s = w.step("q.1.0", 0, 1, {Placement{2, {{0, 2}, {2, 1}}}});
    s->stepVars().setNodeUsage(3);  // exclusive
    for (int method : {PRT::SUSPEND, PRT::TERMINATE}) {
        PRT::initializeRequirementsOnResources(s, method);
        PRT::increaseRequirementsOnResourcesBy(s, method);
        EXPECT_EQ(w.machine(0)->initiator_usage.getAmountRequirement(), 4);
        EXPECT_EQ(w.machine(0)->exclusive_usage.getAmountRequirement(), 1);
        EXPECT_EQ(w.user(0)->cur_total_tasks.getAmountRequirement(), 6);
        PRT::decreaseRequirementsOnResourcesBy(s, method);
        for (ResourceAmount<int>* a :
             {&w.machine(0)->initiator_usage, &w.machine(0)->steps_running,
              &w.machine(0)->exclusive_usage, &w.machine(2)->initiator_usage,
              &w.user(0)->cur_total_tasks, &w.user(0)->steps_running, &w.cls(1)->cur_total_tasks,
              &s->classUserRec->steps_running})
            EXPECT_EQ(a->getAmountRequirement(), 0) << PRT::toString(method);
    }
}

}  // namespace
