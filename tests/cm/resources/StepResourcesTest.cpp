// Counting a step in the usage counters of its machines, class, user, group,
// schedd and consumable resources when a schedd reports it running after a
// restart, and giving everything back when it completes: a table of step
// shapes under both schedulers; the recovery lists of a machine whose startd
// has not reported; the rebuilt end times; the backfill step whose real
// resources were never charged; the placement kept for the job start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/StepResources.h"
#include "cm/support/QueueWorld.h"
#include "model/Node.h"
#include "model/QwResource.h"
#include "model/StepVars.h"
#include "thread/Clock.h"
#include "util/Vector.h"

using queuetest::QueueWorld;
using qwpeers::SimNode;
using qwpeers::SimStep;

namespace {

constexpr const char* kMemory = "ConsumableMemory";

// The vectors initiators and instances are read with the same index and must have the same length.
// For the shape with {2, 3} and {1, 2} on 2 machines per node, the first two machines get 2 * 1 =
// 2 tasks each and the other two 3 * 2 = 6 each, 16 in all.
struct Shape {
    const char* name;
    int scheduler;                // 0 hold-and-defer, 1 backfill
    std::vector<int> initiators;  // tasks per instance, one entry per node
    std::vector<int> instances;   // instances on each machine of each node
    int machinesPerNode;          // machines of each node (own machines)
    bool sharedMachine;           // the second node uses the first node's machines
    bool dstg;                    // a data-staging step
    int nodeUsage;                // 3 or 4: not shared
    int64_t memoryPerTask;        // ConsumableMemory per task (0: none)
};

// Counters of one machine after the step was counted.
struct MachineCounts {
    int tasks = 0, dstgTasks = 0, steps = 0, runClass = 0;
    uint64_t memory = 0;
};

class StepCounting : public ::testing::TestWithParam<Shape> {};

// Files the step running with machines named by its nodes (a schedd
// resending it), checks every counter, completes it, checks they are 0.
TEST_P(StepCounting, ExactAfterTheStartAndAfterTheCompletion) {
    const Shape& sh = GetParam();
    QueueWorld w(sh.scheduler);
    ASSERT_TRUE(w.ok()) << w.error();

    SimStep st;
    st.name = "work";
    st.state = Step::RUNNING;
    st.className = "short";
    if (sh.dstg) st.varFlags |= StepVars::DSTG_INBOUND;
    // The vectors machines and expect grow together, so expect[k] always describes machines[k]; a
    // machine shared by two nodes has one entry in both.
    std::vector<cmMachine*> machines;
    std::vector<MachineCounts> expect;
    std::vector<std::string> firstNames;
    for (size_t i = 0; i < sh.initiators.size(); ++i) {
        SimNode n;
        n.initiators = sh.initiators[i];
        n.maxInstances = 64;
        if (sh.memoryPerTask > 0) n.resources = {{kMemory, sh.memoryPerTask}};
        for (int j = 0; j < sh.machinesPerNode; ++j) {
            std::string name;
            size_t at;
            // A later node takes the names of the first node's machines and adds to their entries
            // instead of making new ones. With tasks {2, 1} and instances {1, 3}, each shared
            // machine expects 2 * 1 + 1 * 3 = 5 tasks.
            if (sh.sharedMachine && i > 0) {
                name = firstNames[static_cast<size_t>(j)];
                at = static_cast<size_t>(j);
            } else {
                name = queuetest::uniqueName("sr");
                cmMachine* m = w.machine(name);
                ASSERT_NE(m, nullptr);
                m->resources().append(new QwResource(kMemory, 100000));
                // The flag marks the startd as having reported, which keeps these machines out of
                // the recovery lists; the recovery test further down covers a machine without it.
                m->setFlag(cmMachine::STARTD_SEEN);
                machines.push_back(m);
                expect.emplace_back();
                at = machines.size() - 1;
                if (i == 0) firstNames.push_back(name);
            }
            const int inst = sh.instances[i];
            n.machines.emplace_back(name, inst);
            const int tasks = inst * sh.initiators[i];
            MachineCounts& e = expect[at];
            (sh.dstg ? e.dstgTasks : e.tasks) += tasks;
            // This is added once per node, not once per step: a machine that serves two nodes of
            // the same step expects steps_running to be 2.
            e.steps += 1;
            e.runClass += tasks;
            // In the shape with consumables, each machine runs 2 * 2 = 4 tasks at 512 units and
            // expects 2048 in use, well within the 100000 it was given.
            e.memory += static_cast<uint64_t>(tasks * sh.memoryPerTask);
        }
        st.nodes.push_back(n);
    }
    // It goes before the admission, so that node i of the step is entry i of the shape and no
    // extra node adds tasks to the totals.
    st.nodes.erase(st.nodes.begin());  // the default node

    // The second argument keeps the admission from filing the step. That leaves room to set the
    // node usage first, since filing is what does the counting and the exclusive-use counter
    // depends on it.
    cmJob* job = w.admit({w.job({st})}, false)[0];
    cmStep* s = QueueWorld::step(job, 0);
    s->stepVars().setNodeUsage(sh.nodeUsage);
    w.file(s);
    ASSERT_EQ(s->state(), Step::RUNNING);
    // Distinct machines are counted here: two nodes on the same two machines give 2, not 4.
    ASSERT_EQ(s->runMachCount, static_cast<int>(machines.size()));
    EXPECT_EQ(s->run_mach[0], machines[0]);
    EXPECT_EQ(s->primaryMachine, machines[0]);

    int total = 0;
    for (size_t k = 0; k < machines.size(); ++k) {
        cmMachine* m = machines[k];
        const MachineCounts& e = expect[k];
        SCOPED_TRACE(m->name().c_str());
        EXPECT_EQ(m->initiator_usage.getReal(), e.tasks);
        EXPECT_EQ(m->dstg_initiator_usage.getReal(), e.dstgTasks);
        EXPECT_EQ(m->steps_running.getReal(), e.steps);
        EXPECT_EQ(m->exclusive_usage.getReal(), sh.nodeUsage >= 3 ? 1 : 0);
        RunClassRec* rc = m->runclasses.locate_value(s->classRec->name);
        ASSERT_NE(rc, nullptr);
        EXPECT_EQ(rc->count.getReal(), e.runClass);
        EXPECT_EQ(m->resources().find(kMemory)->usage().getReal(), e.memory);
        EXPECT_TRUE(m->machine_steps.locate_value(s) == s);
        total += e.tasks + e.dstgTasks;
    }
    // Ordinary and data-staging tasks both go into this total, and the class, user and group
    // totals must agree with it.
    EXPECT_EQ(StepResources::totalTasks(s), total);
    EXPECT_EQ(s->classRec->cur_total_tasks.getReal(), total);
    EXPECT_EQ(s->userRec->cur_total_tasks.getReal(), total);
    EXPECT_EQ(s->groupRec->cur_total_tasks.getReal(), total);
    // The running-step counts are the queues': one each, whatever charged.
    EXPECT_EQ(s->classRec->steps_running.getReal(), 1);
    EXPECT_EQ(s->userRec->steps_running.getReal(), 1);
    EXPECT_EQ(s->groupRec->steps_running.getReal(), 1);
    EXPECT_EQ(s->scheddMachine->scheduled_jobs.getReal(), 1);
    // The record for the pair of class and user is checked for charges under backfill only; after
    // the completion it must read 0 under both schedulers.
    if (sh.scheduler == 1) {
        EXPECT_TRUE(StepResources::hasRealResources(s));
        EXPECT_EQ(s->classUserRec->steps_running.getReal(), 1);
        EXPECT_EQ(s->classUserRec->cur_total_tasks.getReal(), total);
    }

    // The completion has to undo each charge checked above, so a counter that is charged but not
    // given back, or given back twice, shows up as a value other than 0.
    w.move(s, Step::COMPLETED);
    EXPECT_EQ(s->runMachCount, 0);
    for (cmMachine* m : machines) {
        SCOPED_TRACE(m->name().c_str());
        EXPECT_EQ(m->initiator_usage.getReal(), 0);
        EXPECT_EQ(m->dstg_initiator_usage.getReal(), 0);
        EXPECT_EQ(m->steps_running.getReal(), 0);
        EXPECT_EQ(m->exclusive_usage.getReal(), 0);
        // The machine keeps its run class record after the step has gone, with a count of 0,
        // whereas the step's own entry in machine_steps disappears.
        EXPECT_EQ(m->runclasses.locate_value(s->classRec->name)->count.getReal(), 0);
        EXPECT_EQ(m->resources().find(kMemory)->usage().getReal(), 0u);
        EXPECT_EQ(m->machine_steps.locate_value(s), nullptr);
        // Besides the usage counter, the amount noted for this step by machine, resource and step
        // id must be gone too.
        EXPECT_EQ(StepResources::held(m->name(), kMemory, s->id()), 0u);
    }
    EXPECT_EQ(s->classRec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(s->userRec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(s->groupRec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(s->classRec->steps_running.getReal(), 0);
    EXPECT_EQ(s->userRec->steps_running.getReal(), 0);
    EXPECT_EQ(s->scheddMachine->scheduled_jobs.getReal(), 0);
    EXPECT_EQ(s->classUserRec->steps_running.getReal(), 0);
    EXPECT_EQ(s->classUserRec->cur_total_tasks.getReal(), 0);
    EXPECT_FALSE(StepResources::hasRealResources(s));
}

// Each shape is listed once per scheduler. The prefix Hd or Bf follows the scheduler, because
// googletest refuses two cases of a suite with the same name. Node usage 3 and 4 each appear in
// one shape, so both values that mean "not shared" are covered.
std::vector<Shape> shapes() {
    std::vector<Shape> out;
    for (int sched : {0, 1}) {
        const bool bf = sched == 1;
        out.push_back({bf ? "BfOneTask" : "HdOneTask", sched, {1}, {1}, 1, false, false, 2, 0});
        out.push_back({bf ? "BfTasksAndInstances" : "HdTasksAndInstances",
                       sched,
                       {4},
                       {3},
                       2,
                       false,
                       false,
                       2,
                       0});
        out.push_back(
            {bf ? "BfTwoNodes" : "HdTwoNodes", sched, {2, 3}, {1, 2}, 2, false, false, 2, 0});
        out.push_back({bf ? "BfNodesShareMachines" : "HdNodesShareMachines",
                       sched,
                       {2, 1},
                       {1, 3},
                       2,
                       true,
                       false,
                       2,
                       0});
        out.push_back(
            {bf ? "BfDataStaging" : "HdDataStaging", sched, {2}, {2}, 2, false, true, 2, 0});
        out.push_back({bf ? "BfNotShared" : "HdNotShared", sched, {1}, {1}, 3, false, false, 3, 0});
        out.push_back(
            {bf ? "BfConsumables" : "HdConsumables", sched, {2}, {2}, 2, false, false, 4, 512});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Shapes, StepCounting, ::testing::ValuesIn(shapes()),
                         [](const ::testing::TestParamInfo<Shape>& i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------- recovery lists

TEST(StepCountingRecovery, AMachineWhoseStartdHasNotReportedListsTheStepUntilItEnds) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    std::string quiet = queuetest::uniqueName("srq"), heard = queuetest::uniqueName("srh");
    cmMachine* mq = w.machine(quiet);
    cmMachine* mh = w.machine(heard);
    // Only this machine is marked as reported, so the two machines of the one step differ in
    // nothing else that matters for the lists.
    mh->setFlag(cmMachine::STARTD_SEEN);
    SimStep st;
    st.state = Step::RUNNING;
    SimNode n;
    n.maxInstances = 2;
    n.machines = {{quiet, 1}, {heard, 1}};
    st.nodes = {n};
    cmJob* job = w.admit({w.job({st})})[0];
    cmStep* s = QueueWorld::step(job, 0);
    // What the admission sent, which may hold the step, is delivered first.
    w.settle();
    // The count is taken when the step is already in the unaccounted list, so it includes that
    // list's reference. The hand-made insertion below adds one more, and the completion must give
    // back both: refs + 1 - 2 = refs - 1.
    const int refs = s->display_ref();
    EXPECT_EQ(mq->unaccounted_recovery_steps.count(), 1);
    EXPECT_EQ(mq->unaccounted_recovery_steps.firstElement(), s);
    EXPECT_EQ(mh->unaccounted_recovery_steps.count(), 0);
    // The window bookkeeping list also waits for the report.
    w.withQueues([&] {
        mq->lockMachine("test");
        // The reference is taken before the step goes into the list, as the removal on completion
        // gives one back. Without it the completion would release a reference nobody had taken,
        // and the final count would be one too low.
        s->get_ref("test");
        mq->preemption_recovery_steps.insert_last(s);
        mq->unlockMachine("test");
    });
    w.move(s, Step::COMPLETED);
    EXPECT_EQ(mq->unaccounted_recovery_steps.count(), 0);
    EXPECT_EQ(mq->preemption_recovery_steps.count(), 0);
    // Both list references went back.
    EXPECT_EQ(s->display_ref(), refs - 1);
    EXPECT_EQ(mq->initiator_usage.getReal(), 0);
    EXPECT_EQ(mh->initiator_usage.getReal(), 0);
}

// ---------------------------------------------------------------- end times

struct EndCase {
    // Both ends are dispatch + adj0 + adj1 + limit: with 1000, 20, 5 and a hard limit of 600 the
    // end is 1625, and with a soft limit of 300 it is 1325. A limit of -1 means there is none.
    // INT64_MAX - 10 plus 1000 would overflow, so END_OF_TIME is expected instead. The soft limit
    // counts as passed from the very moment it is reached, at now = 1300.
    const char* name;
    int64_t dispatch, adj0, adj1, hard, soft, now;
    int64_t expectEnd, expectSoftEnd;  // 0: left as it was
    bool passed;
};

class StepCountingEndTimes : public ::testing::TestWithParam<EndCase> {};

TEST_P(StepCountingEndTimes, AreRebuiltFromTheDispatchTime) {
    const EndCase& c = GetParam();
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    std::string name = queuetest::uniqueName("sre");
    w.machine(name)->setFlag(cmMachine::STARTD_SEEN);
    SimStep st;
    st.state = Step::RUNNING;
    st.wallHard = c.hard;
    st.wallSoft = c.soft;
    st.dispatchTime = c.dispatch;
    SimNode n;
    n.machines = {{name, 1}};
    st.nodes = {n};
    // The manual clock takes a value a thousand times finer than the times in the table. It is set
    // before the admission and stays in force until the test ends, so that filing compares the
    // soft end with a known time.
    Clock::ManualScope clock(c.now * 1000);
    cmJob* job = w.admit({w.job({st})}, false)[0];
    cmStep* s = QueueWorld::step(job, 0);
    // The adjustments have to be in the step before it is filed, because filing computes the end
    // times from them.
    s->endTimeAdjustments[0] = c.adj0;
    s->endTimeAdjustments[1] = c.adj1;
    // Zeroing the three times ensures that what is checked comes from the filing and not from the
    // admission; for a step without limits, 0 then shows that nothing was written.
    s->expected_end_time = 0;
    s->firstEndTime = 0;
    s->soft_limit_end_time = 0;
    w.file(s);
    EXPECT_EQ(s->expected_end_time, c.expectEnd);
    EXPECT_EQ(s->firstEndTime, c.expectEnd);
    EXPECT_EQ(s->soft_limit_end_time, c.expectSoftEnd);
    EXPECT_EQ(s->softLimitPassed != 0, c.passed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StepCountingEndTimes,
    ::testing::Values(EndCase{"HardAndSoft", 1000, 0, 0, 600, 300, 1100, 1600, 1300, false},
                      EndCase{"AdjustmentsAdded", 1000, 20, 5, 600, 300, 1100, 1625, 1325, false},
                      EndCase{"SoftLimitPassed", 1000, 0, 0, 600, 300, 1300, 1600, 1300, true},
                      EndCase{"NoLimits", 1000, 0, 0, -1, -1, 1100, 0, 0, false},
                      EndCase{"HugeLimitSaturates", 1000, 0, 0, INT64_MAX - 10, -1, 1100,
                              cmStep::END_OF_TIME, 0, false}),
    [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- backfill, never charged

// A placed step whose real resources the ledger never charged gives no
// count back, but loses its machines: filed running again later, it is
// counted.
TEST(StepCountingBackfill, AStepNeverChargedLosesItsMachinesAndIsCountedWhenReportedAgain) {
    QueueWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    cmMachine* m = w.machine(queuetest::uniqueName("srb"));
    m->setFlag(cmMachine::STARTD_SEEN);
    cmJob* job = w.admit({w.job({SimStep{}})})[0];
    cmStep* s = QueueWorld::step(job, 0);
    w.locked(s, [&] {
        w.place(s, {m});
        // This stands for tasks of other steps. If the step were wrongly given back, the counter
        // would drop below 5; from 0 the error might be harder to tell apart.
        m->initiator_usage.setReal(5);
    });
    ASSERT_FALSE(StepResources::hasRealResources(s));
    w.locked(s, [&] { s->decrement_count(); });
    EXPECT_EQ(m->initiator_usage.getReal(), 5);
    // The assignment is cleared although no counter moved: losing the machines does not depend on
    // having been charged.
    EXPECT_EQ(s->run_mach[0], nullptr);
    // The made-up load is removed, so that the count of 1 expected below can only come from this
    // step.
    m->initiator_usage.setReal(0);

    // The schedd reports it running on that machine: it is counted there.
    w.locked(s, [&] {
        // The step leaves its queue before its state changes and enters again afterwards, and it
        // is the enqueue in the RUNNING state that counts it. The machine count is zeroed in
        // between because a step that has its assigned machines is not counted again, as the next
        // test shows.
        w.daemon().dequeue_step(s);
        s->assignState(Step::RUNNING);
        s->runMachCount = 0;
        w.daemon().enqueue_step(s);
    });
    EXPECT_EQ(s->run_mach[0], m);
    EXPECT_TRUE(StepResources::hasRealResources(s));
    EXPECT_EQ(m->initiator_usage.getReal(), 1);
    EXPECT_EQ(m->steps_running.getReal(), 1);
    w.move(s, Step::COMPLETED);
    EXPECT_EQ(m->initiator_usage.getReal(), 0);
    EXPECT_EQ(m->steps_running.getReal(), 0);
}

// A step that has its assigned machines is not counted again.
TEST(StepCountingBackfill, AStepWithAssignedMachinesIsNotCountedAgain) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    cmMachine* m = w.machine(queuetest::uniqueName("sra"));
    cmJob* job = w.admit({w.job({SimStep{}})})[0];
    cmStep* s = QueueWorld::step(job, 0);
    w.locked(s, [&] {
        w.place(s, {m});
        // The machine has no STARTD_SEEN flag, so a step that was really counted would also show
        // up in its recovery list; that is why both the task counter and the list are checked.
        s->increment_count();
    });
    EXPECT_EQ(m->initiator_usage.getReal(), 0);
    EXPECT_EQ(m->unaccounted_recovery_steps.count(), 0);
    w.locked(s, [&] {
        // Nothing was charged for this placement, so it is taken apart by hand in all three
        // places, the assigned machine, the count and the node, and no later step of the teardown
        // finds a machine to give back.
        s->run_mach[0] = nullptr;
        s->runMachCount = 0;
        s->node(0)->removeMachine();
    });
}

// ---------------------------------------------------------------- preemption links

std::vector<std::string> ids(const Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.emplace_back(v[i].c_str());
    return out;
}

// A preemptor that ends before the steps it preempted hands them to its own
// preemptor; one without a preemptor frees them with an empty name.
TEST(StepCountingPreemption, PreemptedStepsPassToThePreemptorsPreemptor) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    cmJob* job = w.admit({w.job({SimStep{}, SimStep{}, SimStep{}, SimStep{}})})[0];
    cmStep* q = QueueWorld::step(job, 0);
    cmStep* p = QueueWorld::step(job, 1);
    cmStep* v1 = QueueWorld::step(job, 2);
    cmStep* v2 = QueueWorld::step(job, 3);
    const std::string qid = q->id().c_str(), pid = p->id().c_str();
    const std::string v1id = v1->id().c_str(), v2id = v2->id().c_str();
    // Writing at index size() appends: the subscript of this Vector makes the missing element. The
    // names are copied as they are, so an id without a step, such as "gone.1.0", can be listed.
    auto list = [](cmStep* s, std::vector<std::string> names) {
        for (const std::string& n : names) s->preemptedSteps[s->preemptedSteps.size()] = n;
    };
    // The links form a chain and are set in both directions: q preempted p, and p preempted v1 and
    // v2. Each preemptor lists its steps, and each preempted step names its preemptor.
    list(q, {pid, "gone.1.0"});
    q->preemptDependencyMark = 1;
    p->setPreemptingStepId(qid);
    list(p, {v1id, v2id});
    p->preemptDependencyMark = 1;
    v1->setPreemptingStepId(pid);
    v2->setPreemptingStepId(pid);

    w.locked(p, [&] { p->decrement_count(); });
    // The ended step's id is taken out of its preemptor's list and its own two steps are added at
    // the end, while the unrelated "gone.1.0" keeps its place.
    EXPECT_EQ(ids(q->preemptedSteps), (std::vector<std::string>{"gone.1.0", v1id, v2id}));
    EXPECT_TRUE(ids(p->preemptedSteps).empty());
    EXPECT_EQ(v1->preemptingStepId(), qid);
    EXPECT_EQ(v2->preemptingStepId(), qid);
    // Only the step that ended loses its mark; q still has preempted steps and keeps its own.
    EXPECT_EQ(p->preemptDependencyMark, 0);
    EXPECT_EQ(q->preemptDependencyMark, 1);
    EXPECT_EQ(p->windowAccountingMark, 1);

    // Q has no preemptor: its steps are freed, its list stays as it was.
    w.locked(q, [&] { q->decrement_count(); });
    EXPECT_EQ(v1->preemptingStepId(), "");
    EXPECT_EQ(v2->preemptingStepId(), "");
    EXPECT_EQ(ids(q->preemptedSteps).size(), 3u);
    EXPECT_EQ(q->preemptDependencyMark, 0);

    // Without the window-accounting mark nothing is handed on.
    v2->setPreemptingStepId(qid);
    list(v1, {v2id});
    // The previous calls left the mark at 1 or untouched, so it is cleared explicitly. The
    // hand-over is then skipped and v2 still names q, but the call sets the mark back to 1, so
    // skipping holds for one call only.
    v1->windowAccountingMark = 0;
    w.locked(v1, [&] { v1->decrement_count(); });
    EXPECT_EQ(v2->preemptingStepId(), qid);
    EXPECT_EQ(v1->windowAccountingMark, 1);
}

// ---------------------------------------------------------------- job start

TEST(StepCountingJobStart, ThePlacementIsHeldWithOneReference) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    cmJob* job = w.admit({w.job({SimStep{}})})[0];
    cmStep* s = QueueWorld::step(job, 0);
    auto* a = new Accumulator(1);
    auto* b = new Accumulator(1);
    // The test's own references keep both objects alive after the step lets go of them, so their
    // counts can still be read. A count of 2 therefore means the test and the step, and 1 the test
    // alone.
    a->get_ref("test");
    b->get_ref("test");
    s->setAccForJobStart(a);
    EXPECT_EQ(a->display_ref(), 2);
    // Setting the same placement again must leave the count at 2; a second reference would never
    // be given back, since the step releases just one when the placement is replaced.
    s->setAccForJobStart(a);
    EXPECT_EQ(a->display_ref(), 2);
    s->setAccForJobStart(b);
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(b->display_ref(), 2);
    // Null clears the placement and releases the last one held, which leaves only the references
    // the test drops itself.
    s->setAccForJobStart(nullptr);
    EXPECT_EQ(b->display_ref(), 1);
    a->rel_ref("test");
    b->rel_ref("test");
}

}  // namespace
