// Giving a step its machines one at a time: when it must start, where it
// waits meanwhile (the parallel-hold queue below its minimum, the minimum
// list from there to its maximum), which machines count for the load raise,
// and the steps held for a machine that leaves the server path going back
// to the negotiation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/Accumulator.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/StepResources.h"
#include "cm/sched/StepStart.h"
#include "cm/support/QueueWorld.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "peers/SimJobs.h"

using queuetest::QueueWorld;
using qwpeers::SimNode;
using qwpeers::SimStep;

namespace {

class StepAssign : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(w.ok()) << w.error(); }

    cmStep* idleStep(int min, int max, int tasksPerInstance = 1) {
        SimStep st;
        st.className = "short";
        SimNode n;
        n.minInstances = min;
        n.maxInstances = max;
        n.initiators = n.tasks = tasksPerInstance;
        st.nodes = {n};
        cmJob* job = w.admit({w.job({st})})[0];
        return QueueWorld::step(job, 0);
    }
    // One machine given to the step, as the negotiation does it.
    int give(cmStep* s, cmMachine* m, Vector<cmMachine*>& loaded) {
        auto* a = new Machine_Allocation;
        a->get_ref("test");
        a->machine = m;
        int answer = -1;
        w.locked(s, [&] {
            m->lockMachine("test");
            answer = w.daemon().assign_step(a, s, &loaded);
            m->unlockMachine("test");
        });
        a->rel_ref("test");
        return answer;
    }
    static std::vector<std::string> names(Vector<cmMachine*>& v) {
        std::vector<std::string> out;
        for (int i = 0; i < v.size(); ++i) out.push_back(v[i]->name().c_str());
        return out;
    }
    // Out of the hold, so that the world ends with empty lists.
    void release(cmStep* s) {
        w.withQueues([&] {
            w.daemon().assigned_queue.dequeue(s);
            w.daemon().dequeue_minimum(s);
        });
    }

    QueueWorld w;
};

TEST_F(StepAssign, HoldsAStepUntilItHasItsMachines) {
    struct Give {
        int answer;
        bool assignedQueue;
        bool minimumList;
        std::vector<int> loaded;  // machines (by position) counted so far
    };
    struct Case {
        const char* what;
        int min, max;
        std::vector<Give> gives;
    };
    const std::vector<Case> cases = {
        {"serial", 1, 1, {{1, false, false, {0}}}},
        {"min 2 max 4",
         2,
         4,
         {{0, true, false, {}},
          {0, false, true, {0, 1}},
          {0, false, true, {0, 1, 2}},
          {1, false, false, {0, 1, 2, 3}}}},
        {"min = max = 3",
         3,
         3,
         {{0, true, false, {}}, {0, true, false, {}}, {1, false, false, {0, 1, 2}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* s = idleStep(c.min, c.max);
        std::vector<cmMachine*> ms;
        Vector<cmMachine*> loaded(0, 5);
        for (size_t i = 0; i < c.gives.size(); ++i) {
            SCOPED_TRACE(i);
            ms.push_back(w.machine(queuetest::uniqueName("as")));
            const Give& g = c.gives[i];
            EXPECT_EQ(give(s, ms.back(), loaded), g.answer);
            const std::string where = "," + w.where(s) + ",";
            EXPECT_EQ(where.find(",assigned,") != std::string::npos, g.assignedQueue) << where;
            EXPECT_EQ(where.find(",minimum,") != std::string::npos, g.minimumList) << where;
            std::vector<std::string> want;
            for (int k : g.loaded) want.push_back(ms[static_cast<size_t>(k)]->name().c_str());
            EXPECT_EQ(names(loaded), want);
            EXPECT_EQ(s->runMachCount, static_cast<int>(i + 1));
            EXPECT_TRUE(ms.back()->flagIsSet(cmMachine::ASSIGNED));
            EXPECT_EQ(ms.back()->steps_running.getReal(), 1);
        }
        EXPECT_EQ(s->primaryMachine, ms[0]);
        EXPECT_EQ(s->node(0)->machineCount(), static_cast<int>(c.gives.size()));
        release(s);
    }
}

TEST_F(StepAssign, AMachineLeavingTheServerPathSendsItsHeldStepsBack) {
    cmStep* held = idleStep(2, 2);
    cmStep* other = idleStep(2, 2);
    cmMachine* leaving = w.machine(queuetest::uniqueName("as"));
    cmMachine* staying = w.machine(queuetest::uniqueName("as"));
    Vector<cmMachine*> loaded(0, 5);
    ASSERT_EQ(give(held, leaving, loaded), 0);
    ASSERT_EQ(give(other, staying, loaded), 0);
    held->classRec->flags &= ~ClassRec::RESCAN;
    held->rescanStamp = 0;
    other->rescanStamp = 0;

    StepStart::releaseAssigned(leaving);
    EXPECT_GT(held->rescanStamp, 0);
    EXPECT_NE(held->classRec->flags & ClassRec::RESCAN, 0);
    EXPECT_EQ(other->rescanStamp, 0);
    // Filed Idle again, the step gives back what it held; the other keeps
    // its machine and its hold.
    EXPECT_FALSE(w.daemon().assigned_queue.contains(held));
    EXPECT_EQ(held->runMachCount, 0);
    EXPECT_EQ(held->state(), Step::STATE_IDLE);
    EXPECT_TRUE(w.daemon().assigned_queue.contains(other));
    EXPECT_EQ(other->run_mach[0], staying);
    // The counts the assignment raised on the machine given back are
    // lowered again; those of the machine still held stay.
    EXPECT_EQ(leaving->steps_running.getReal(), 0);
    EXPECT_EQ(leaving->get_runclass(held->classRec)->count.getReal(), 0);
    EXPECT_EQ(staying->steps_running.getReal(), 1);
    EXPECT_EQ(staying->get_runclass(other->classRec)->count.getReal(), 1);
    release(held);
    release(other);
}

// Each task of the instance a machine is given takes one of its starters
// (its data-staging starters for a data-staging step) and one initiator of
// the class there; a step that gives the machine back returns exactly those.
TEST_F(StepAssign, EachTaskOfTheInstanceTakesAStarterUntilTheMachineIsGivenBack) {
    struct Case {
        const char* what;
        int tasksPerInstance;
        bool dstg;
    };
    const std::vector<Case> cases = {
        {"one task", 1, false},
        {"three tasks", 3, false},
        {"two data-staging tasks", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* s = idleStep(2, 2, c.tasksPerInstance);
        if (c.dstg) s->stepVars().setFlags(s->stepVars().flags() | StepVars::DSTG_INBOUND);
        cmMachine* m = w.machine(queuetest::uniqueName("st"));
        RunClassRec* rc = m->get_runclass(s->classRec);
        Vector<cmMachine*> loaded(0, 5);
        ASSERT_EQ(give(s, m, loaded), 0);
        EXPECT_EQ((c.dstg ? m->dstg_initiator_usage : m->initiator_usage).getReal(),
                  c.tasksPerInstance);
        EXPECT_EQ((c.dstg ? m->initiator_usage : m->dstg_initiator_usage).getReal(), 0);
        EXPECT_EQ(rc->count.getReal(), c.tasksPerInstance);
        EXPECT_EQ(m->steps_running.getReal(), 1);
        EXPECT_EQ(StepResources::heldStarters(m->name(), s->id()), c.tasksPerInstance);

        StepStart::releaseAssigned(m);
        EXPECT_EQ(s->runMachCount, 0);
        EXPECT_EQ(m->initiator_usage.getReal(), 0);
        EXPECT_EQ(m->dstg_initiator_usage.getReal(), 0);
        EXPECT_EQ(rc->count.getReal(), 0);
        EXPECT_EQ(m->steps_running.getReal(), 0);
        EXPECT_EQ(StepResources::heldStarters(m->name(), s->id()), 0);
        release(s);
    }
}

}  // namespace
