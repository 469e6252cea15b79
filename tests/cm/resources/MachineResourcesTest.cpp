// The machine's resource roles: how the three moves of a pending demand
// reach an execution machine (steps, exclusive use, tasks, data-staging
// tasks, the run classes' starter counts and the scheduler's idle-machine
// count, per instant), a schedd machine and a reservation machine; taking
// one step's share out of the requirements; and the consumable-resource
// test of the ledger.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/resources/MachineResources.h"
#include "cm/sched/Scheduler.h"
#include "cm/support/ClassRecFixture.h"
#include "cm/support/QueueWorld.h"
#include "model/Node.h"
#include "model/QwResource.h"
#include "model/QwResourceReq.h"
#include "model/Task.h"
#include "model/VirtualSpaces.h"

namespace {

class MachineRoles : public cutest::RecordsTest {
  protected:
    std::string configText() const override {
        return "short: type = class\nstage: type = class\ndefault: type = class\n"
               "default: type = user\ndefault: type = group\n";
    }
    void SetUp() override {
        cutest::RecordsTest::SetUp();
        daemon->scheduler = Scheduler::create(Scheduler::BACKFILL);
        virtual_spaces().reset();
    }
    void TearDown() override {
        virtual_spaces().reset();
        for (cmMachine* m : machines_) m->rel_ref("test");
        machines_.clear();
        cutest::RecordsTest::TearDown();
    }
    cmMachine* machine(int maxStarters, int maxDstg = 0) {
        auto* m =
            dynamic_cast<cmMachine*>(Machine::get_machine(queuetest::uniqueName("mr").c_str()));
        m->max_starters = maxStarters;
        m->max_dstg_starters = maxDstg;
        machines_.push_back(m);
        return m;
    }
    ResourceAmount<int>& idle() { return daemon->scheduler->idle_machines; }
    // Spaces V0..V(n-1), the range current..last.
    static void spaces(int n, int current, int last) {
        for (int i = 1; i < n; ++i) virtual_spaces().insertSpace(i, 100 * i);
        virtual_spaces().setRange(current, last);
    }

    std::vector<cmMachine*> machines_;
};

// A charge of tasks through the real move: every counter and the free
// starters of the run class and its class; a machine that stops being
// idle takes one from the idle machines, really and in every space.
TEST_F(MachineRoles, TheRealMoveChargesTheExecutionMachineAndItsRunClass) {
    cmMachine* m = machine(4);
    ClassRec* cls = classOf("short");
    RunClassRec* rc = m->get_runclass(cls);
    rc->max = 4;
    cls->num_init_avail.setReal(4);
    cls->num_node_avail.setReal(1);
    idle().setReal(1);
    m->steps_running.increaseRequirement(1);
    m->initiator_usage.increaseRequirement(3);
    m->exclusive_usage.increaseRequirement(1);
    rc->count.increaseRequirement(3);
    m->decreaseRealResourcesByRequirements(cmMachine::MACHINE_EXEC);
    EXPECT_EQ(m->steps_running.getReal(), 1);
    EXPECT_EQ(m->steps_running.getVirtual(0), 1);
    EXPECT_EQ(m->initiator_usage.getReal(), 3);
    EXPECT_EQ(m->exclusive_usage.getReal(), 1);
    EXPECT_EQ(rc->count.getReal(), 3);
    EXPECT_EQ(cls->num_init_avail.getReal(), 1);
    EXPECT_EQ(idle().getReal(), 0);
    EXPECT_EQ(idle().getVirtual(0), 0);
    // The same charge again on a machine already busy leaves idle alone.
    m->decreaseRealResourcesByRequirements(cmMachine::MACHINE_EXEC);
    EXPECT_EQ(m->initiator_usage.getReal(), 6);
    EXPECT_EQ(idle().getReal(), 0);
}

// Data-staging tasks go to their own counter and to the run classes of
// data-staging classes, with the data-staging free starters.
TEST_F(MachineRoles, DataStagingTasksMoveTheDataStagingRunClass) {
    cmMachine* m = machine(2, 3);
    ClassRec* stage = classOf("stage");
    stage->is_data_stage = 1;
    ClassRec* plain = classOf("short");
    RunClassRec* drc = m->get_runclass(stage);
    RunClassRec* prc = m->get_runclass(plain);
    drc->max = 3;
    prc->max = 2;
    stage->num_init_avail.setReal(3);
    plain->num_init_avail.setReal(2);
    idle().setReal(1);
    m->dstg_initiator_usage.increaseRequirement(2);
    drc->count.increaseRequirement(2);
    m->decreaseRealResourcesByRequirements(cmMachine::MACHINE_EXEC);
    EXPECT_EQ(m->dstg_initiator_usage.getReal(), 2);
    EXPECT_EQ(m->initiator_usage.getReal(), 0);
    EXPECT_EQ(stage->num_init_avail.getReal(), 1);
    EXPECT_EQ(plain->num_init_avail.getReal(), 2);
    // Ordinary starters all free: still idle.
    EXPECT_EQ(idle().getReal(), 1);
}

struct IdleCase {
    const char* name;
    int spaces, current, last;
    int maxStarters;
    int busyFrom;  // tasks already running from this space on (-1: none)
    int move;      // 0 give back, 1 take virtually, 2 take really
    int tasks;     // the requirement
    // Expected change of idle machines: real, then per space 0..spaces-1.
    std::vector<int> change;
};

class MachineRolesIdle : public MachineRoles, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(MachineRolesIdle, IdleMachinesMoveOnlyWhereTheMachineTurns) {
    const IdleCase& c = GetParam();
    spaces(c.spaces, c.current, c.last);
    cmMachine* m = machine(c.maxStarters);
    if (c.busyFrom >= 0) m->initiator_usage.increaseVirtual(2, c.busyFrom, c.spaces - 1);
    idle().setReal(5);
    m->initiator_usage.increaseRequirement(c.tasks);
    if (c.move == 0) m->increaseVirtualResourcesByRequirements(cmMachine::MACHINE_EXEC);
    if (c.move == 1) m->decreaseVirtualResourcesByRequirements(cmMachine::MACHINE_EXEC);
    if (c.move == 2) m->decreaseRealResourcesByRequirements(cmMachine::MACHINE_EXEC);
    ASSERT_EQ(static_cast<int>(c.change.size()), c.spaces + 1);
    EXPECT_EQ(idle().getReal() - 5, c.change[0]) << "real";
    for (int v = 0; v < c.spaces; ++v)
        EXPECT_EQ(idle().getVirtual(v) - 5, c.change[static_cast<size_t>(v) + 1]) << "V" << v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MachineRolesIdle,
    ::testing::Values(
        // One space: the virtual moves look at V0 only, the real one at the
        // real value and V0.
        IdleCase{"OneSpaceVirtual", 1, 0, 0, 4, -1, 1, 2, {0, -1}},
        IdleCase{"OneSpaceReal", 1, 0, 0, 4, -1, 2, 2, {-1, -1}},
        // Busy from V3 on, given back there: idle again in V3 and V4 only.
        IdleCase{"GiveBackInLaterSpaces", 5, 3, 4, 4, 3, 0, 2, {0, 0, 0, 0, 1, 1}},
        // Taken in V3 only: V2 and V4 do not change.
        IdleCase{"TakeInOneSpace", 5, 3, 3, 4, -1, 1, 1, {0, 0, 0, 0, -1, 0}},
        // Taken really on a machine busy from V2 on: the real value, V0 and
        // V1 lose an idle machine, the busy spaces do not.
        IdleCase{"RealOverBusySpaces", 4, 0, 3, 4, 2, 2, 1, {-1, -1, -1, 0, 0}},
        // No starters: idle whenever nothing runs, and a move that leaves
        // no task running changes nothing.
        IdleCase{"NoStartersNoTask", 1, 0, 0, 0, -1, 2, 0, {0, 0}}),
    [](const ::testing::TestParamInfo<IdleCase>& i) { return std::string(i.param.name); });

// The schedd and reservation roles move one counter each; other counters
// stay.
TEST_F(MachineRoles, TheScheddAndReservationRolesMoveTheirOwnCounter) {
    cmMachine* m = machine(2);
    m->scheduled_jobs.increaseRequirement(1);
    m->reservation_usage.increaseRequirement(1);
    m->initiator_usage.increaseRequirement(1);
    m->decreaseRealResourcesByRequirements(cmMachine::MACHINE_SCHEDD);
    EXPECT_EQ(m->scheduled_jobs.getReal(), 1);
    EXPECT_EQ(m->reservation_usage.getReal(), 0);
    EXPECT_EQ(m->initiator_usage.getReal(), 0);
    m->decreaseVirtualResourcesByRequirements(cmMachine::MACHINE_RESERVATION);
    EXPECT_EQ(m->reservation_usage.getVirtual(0), 1);
    EXPECT_EQ(m->reservation_usage.getReal(), 0);
    m->increaseVirtualResourcesByRequirements(cmMachine::MACHINE_RESERVATION);
    EXPECT_EQ(m->reservation_usage.getVirtual(0), 0);
    m->decreaseRealResourcesByRequirements(static_cast<cmMachine::_cm_machine_type>(7));
    EXPECT_EQ(m->initiator_usage.getReal(), 0);
    EXPECT_EQ(m->scheduled_jobs.getReal(), 1);
}

TEST_F(MachineRoles, OneStepsShareLeavesTheRequirements) {
    cmMachine* m = machine(8);
    // Schedd: one step.
    m->scheduled_jobs.increaseRequirement(2);
    m->decreaseRequirementsOnResources(cmMachine::MACHINE_SCHEDD, nullptr, 0, 0, nullptr, 0);
    EXPECT_EQ(m->scheduled_jobs.getAmountRequirement(), 1);
    // Reservation: only a requirement above 0 is lowered.
    m->decreaseRequirementsOnResources(cmMachine::MACHINE_RESERVATION, nullptr, 0, 0, nullptr, 0);
    EXPECT_EQ(m->reservation_usage.getAmountRequirement(), 0);
    m->reservation_usage.increaseRequirement(1);
    m->decreaseRequirementsOnResources(cmMachine::MACHINE_RESERVATION, nullptr, 0, 0, nullptr, 0);
    EXPECT_EQ(m->reservation_usage.getAmountRequirement(), 0);

    // Execution: steps, tasks, data-staging tasks, exclusive use only from 1.
    cmStep* a = stepOf("mr.1.0", "u", "g", "short");
    cmStep* b = stepOf("mr.2.0", "u", "g", "short");
    cmStep* other = stepOf("mr.3.0", "u", "g", "stage");
    m->steps_running.increaseRequirement(2);
    m->initiator_usage.increaseRequirement(5);
    m->dstg_initiator_usage.increaseRequirement(3);
    m->decreaseRequirementsOnResources(cmMachine::MACHINE_EXEC, a, 2, 1, nullptr, 1);
    EXPECT_EQ(m->steps_running.getAmountRequirement(), 1);
    EXPECT_EQ(m->initiator_usage.getAmountRequirement(), 3);
    EXPECT_EQ(m->dstg_initiator_usage.getAmountRequirement(), 2);
    EXPECT_EQ(m->exclusive_usage.getAmountRequirement(), 0);
    // The run class of the class, made when the machine had none.
    ASSERT_EQ(m->runclasses.locate_value(a->classRec->name), nullptr);
    m->decreaseRequirementsOnResources(cmMachine::MACHINE_EXEC, a, 2, 0, b, 1);
    RunClassRec* rc = m->runclasses.locate_value(a->classRec->name);
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->count.getAmountRequirement(), -2);
    // Another class: no run class is touched.
    m->decreaseRequirementsOnResources(cmMachine::MACHINE_EXEC, a, 2, 0, other, 1);
    EXPECT_EQ(m->runclasses.locate_value(other->classRec->name), nullptr);
}

// ---------------------------------------------------------------- consumables

struct RoomCase {
    const char* name;
    uint64_t total;
    uint64_t used;        // in V0
    int64_t requirement;  // pending
    int64_t perTask;      // the step's task asks for this much (0: none)
    int tasks;
    bool fits;
};

class ConsumableRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(ConsumableRoom, OneMoreStepFitsWhatIsFree) {
    const RoomCase& c = GetParam();
    virtual_spaces().reset();
    QwResource r("ConsumableMemory", c.total);
    r.usage().increaseVirtual(c.used, 0, 0);
    r.usage().increaseRequirement(static_cast<unsigned long>(c.requirement));
    Step step;
    auto* node = new Node;
    step.addNode(node);
    if (c.perTask > 0) {
        auto* task = new Task;
        task->addResourceReq(new QwResourceReq("ConsumableMemory", c.perTask));
        node->addTask(task);
    }
    EXPECT_EQ(MachineResources::test_schedule_with_requirements(r, &step, c.tasks), c.fits);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsumableRoom,
    ::testing::Values(RoomCase{"Room", 100, 20, 10, 10, 5, true},
                      RoomCase{"ExactlyFull", 100, 40, 10, 10, 5, true},
                      RoomCase{"OneTooMany", 100, 41, 10, 10, 5, false},
                      RoomCase{"NegativeRequirementHelps", 100, 90, -20, 5, 5, true},
                      RoomCase{"UsedAboveTotalNeedZero", 100, 150, 0, 0, 3, true},
                      RoomCase{"UsedAboveTotalNeedOne", 100, 150, 0, 1, 1, false},
                      RoomCase{"HugeProductDoesNotWrap", 100, 0, 0, INT64_MAX / 2, 4, false}),
    [](const ::testing::TestParamInfo<RoomCase>& i) { return std::string(i.param.name); });

}  // namespace
