// The hold-and-defer negotiation: machines of the server path walked in
// MACHPRIO order, each free machine given the best idle step it can run, a
// step of several machines held until it has them (or its minimum, started
// once no machine found a step), and the run class stamps that keep a
// machine from looking again at steps it found unfit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/StepResources.h"
#include "cm/resources/cmCpuManager.h"
#include "cm/sched/HoldandDefer.h"
#include "cm/sched/StepStart.h"
#include "cm/support/QueueWorld.h"
#include "model/CpuManager.h"
#include "model/CpuUsage.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/RSetReq.h"
#include "model/QwResource.h"
#include "model/QwRunpolicy.h"
#include "peers/SimJobs.h"
#include "thread/Clock.h"

using queuetest::QueueWorld;
using qwpeers::SimNode;
using qwpeers::SimStep;

namespace {

// Started: Pending, or already Starting when the schedd's answer to the
// job-start order has come back.
bool started(cmStep* s) {
    const int st = s->state();
    return st == Step::PENDING || st == Step::STARTING;
}

class HoldDeferNegotiation : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(w.ok()) << w.error();
        w.daemon().rescan_interval = 30;
    }
    void TearDown() override {
        for (cmMachine* m : machines_) {
            w.daemon().serverpath.dequeue(m);
            m->clearFlag(cmMachine::ON_SERVERPATH);
        }
    }

    cmStep* idleStep(int min = 1, int max = 1, int tasksPerInstance = 1,
                     std::vector<std::pair<std::string, int64_t>> perTask = {}) {
        SimStep st;
        st.className = "short";
        SimNode n;
        n.minInstances = min;
        n.maxInstances = max;
        n.initiators = n.tasks = tasksPerInstance;
        n.resources = std::move(perTask);
        st.nodes = {n};
        cmJob* job = w.admit({w.job({st})})[0];
        cmStep* s = QueueWorld::step(job, 0);
        if (!cls_) cls_ = s->classRec;
        // The world's schedd has no configured limit.
        if (s->scheddMachine) s->scheddMachine->max_jobs_scheduled = -1;
        return s;
    }
    // A machine on the server path running one step of class short at most.
    cmMachine* machine(const std::string& base, float machprio, const char* start = nullptr) {
        cmMachine* m = w.machine(queuetest::uniqueName(base));
        m->ensureRunpolicy();
        if (start) m->runpolicy()->set_start(string(start));
        m->max_starters = 1;
        m->max_dstg_starters = 0;
        m->machprio = machprio;
        m->set_swap_space(1 << 20);
        RunClassRec* rc = m->get_runclass(shortClass());
        rc->max = 1;
        w.daemon().serverpath.enqueue(m, m);
        m->setFlag(cmMachine::ON_SERVERPATH);
        machines_.push_back(m);
        return m;
    }
    // The class of the steps; a step is made before the first machine.
    ClassRec* shortClass() { return cls_; }
    void negotiate() { hd.do_negotiations(w.daemon()); }
    static bool holds(cmStep* s, cmMachine* m) {
        for (int i = 0; i < s->runMachCount; ++i)
            if (s->run_mach[i] == m) return true;
        return false;
    }

    QueueWorld w;
    HoldandDefer hd;
    ClassRec* cls_ = nullptr;
    std::vector<cmMachine*> machines_;
};

TEST_F(HoldDeferNegotiation, MachinesInMachprioOrderTakeTheBestStepTheyCanRun) {
    // Its priority and start order make the first step admitted the best.
    cmStep* best = idleStep();
    cmStep* next = idleStep();
    cmStep* last = idleStep();
    // Named so that name order is not MACHPRIO order; "c" refuses every step.
    cmMachine* low = machine("a-low", 1);
    cmMachine* high = machine("b-high", 9);
    cmMachine* refusing = machine("c-top", 20, "START = FALSE");

    negotiate();
    EXPECT_TRUE(holds(best, high));
    EXPECT_TRUE(holds(next, low));
    EXPECT_TRUE(started(best));
    EXPECT_TRUE(started(next));
    EXPECT_EQ(last->state(), Step::STATE_IDLE);
    EXPECT_EQ(last->runMachCount, 0);
    EXPECT_EQ(refusing->steps_running.getReal(), 0);
    for (cmMachine* m : {low, high}) EXPECT_EQ(m->steps_running.getReal(), 1);
    // Both busy now, the third machine still refusing: the last step waits.
    negotiate();
    EXPECT_EQ(last->state(), Step::STATE_IDLE);
}

TEST_F(HoldDeferNegotiation, AStepOfSeveralMachinesCollectsThemOverCycles) {
    cmStep* wide = idleStep(3, 3);
    cmMachine* a = machine("wide", 5);
    cmMachine* b = machine("wide", 4);
    negotiate();
    // Both machines in one negotiation, the step held for its third.
    EXPECT_EQ(wide->runMachCount, 2);
    EXPECT_TRUE(holds(wide, a) && holds(wide, b));
    EXPECT_EQ(wide->state(), Step::STATE_IDLE);
    EXPECT_TRUE(w.daemon().assigned_queue.contains(wide));
    // Nothing changes while no machine comes: a machine never takes a step twice.
    negotiate();
    EXPECT_EQ(wide->runMachCount, 2);

    cmMachine* c = machine("wide", 1);
    negotiate();
    EXPECT_TRUE(started(wide));
    EXPECT_EQ(wide->runMachCount, 3);
    EXPECT_TRUE(holds(wide, c));
    EXPECT_FALSE(w.daemon().assigned_queue.contains(wide));
    for (cmMachine* m : {a, b, c}) EXPECT_EQ(m->steps_running.getReal(), 1);
}

TEST_F(HoldDeferNegotiation, AStepAtItsMinimumStartsOnceNoMachineFindsAStep) {
    cmStep* flexible = idleStep(2, 4);
    machine("min", 2);
    machine("min", 1);
    negotiate();
    // At its minimum in the negotiation that found its machines: held.
    EXPECT_EQ(flexible->runMachCount, 2);
    EXPECT_EQ(flexible->state(), Step::STATE_IDLE);
    // Every machine is busy now; the next negotiation finds nothing and
    // starts it with what it has.
    negotiate();
    EXPECT_TRUE(started(flexible));
    EXPECT_EQ(flexible->runMachCount, 2);
}

TEST_F(HoldDeferNegotiation, ARunClassThatFoundNothingIsDeferredUntilTheRescanInterval) {
    // Half a second into the daemon's second, so that no scan stamp is 0.
    Clock::ManualScope clock{Clock::nowMillis() / 1000 * 1000 + 500};
    cmStep* s = idleStep();
    cmMachine* m = machine("defer", 5, "START = FALSE");
    RunClassRec* rc = m->get_runclass(shortClass());
    negotiate();
    EXPECT_GT(rc->run_stamp, 0);
    EXPECT_NE(rc->defer_stamp, 0);
    const int64_t deferred = rc->defer_stamp;

    // Within R the run class is not scanned again, so a machine that would
    // now take the step does not see it; the deferral keeps its time.
    m->runpolicy()->set_start(string("START = TRUE"));
    Clock::advance(10 * 1000LL);
    negotiate();
    EXPECT_EQ(rc->defer_stamp, deferred);
    EXPECT_EQ(s->state(), Step::STATE_IDLE);

    // Past R it starts afresh: all its steps are looked at.
    Clock::advance(31 * 1000LL);
    negotiate();
    EXPECT_TRUE(holds(s, m));
    EXPECT_TRUE(started(s));
}

TEST_F(HoldDeferNegotiation, AScannedRunClassLooksOnlyAtStepsStampedSinceItsScan) {
    // Half a second into the daemon's second: a scan stamp (microseconds
    // since the start) is never 0, which would read as never scanned.
    Clock::ManualScope clock{Clock::nowMillis() / 1000 * 1000 + 500};
    cmStep* s = idleStep();
    cmMachine* m = machine("stamp", 5, "START = FALSE");
    RunClassRec* rc = m->get_runclass(shortClass());
    negotiate();
    ASSERT_GT(rc->run_stamp, 0);
    rc->defer_stamp = 0;  // found nothing, but not deferred
    m->runpolicy()->set_start(string("START = TRUE"));
    Clock::advance(1000);
    negotiate();
    // The step did not change since the scan: not looked at.
    EXPECT_EQ(s->state(), Step::STATE_IDLE);

    // Restamped with its class marked for a rescan, it is.
    Clock::advance(1000);
    w.withQueues([&] { s->classRec->rescan_class(); });
    negotiate();
    EXPECT_TRUE(holds(s, m));
}

TEST_F(HoldDeferNegotiation, AStepWhoseScheddIsNotAvailableIsSkipped) {
    cmStep* s = idleStep();
    cmMachine* m = machine("down", 5);
    s->setFlag(Step::SCHEDD_DOWN);
    negotiate();
    EXPECT_EQ(s->state(), Step::STATE_IDLE);
    EXPECT_EQ(m->steps_running.getReal(), 0);
    s->clearFlag(Step::SCHEDD_DOWN);
}

TEST_F(HoldDeferNegotiation, RequirementsTextsCannotReachBeyondTheirOperand) {
    cmStep* namer = idleStep();  // names the class, never runs
    namer->setFlag(Step::SCHEDD_DOWN);
    cmMachine* m = machine("req", 5);
    struct Case {
        const char* text;
        bool runs;
    };
    // A text that would close the statement's parenthesis and add a clause
    // of its own is not one expression: it cannot be decided.
    for (const Case& c : std::vector<Case>{{"FALSE) || (TRUE", false}, {"TRUE", true}}) {
        SCOPED_TRACE(c.text);
        cmStep* s = idleStep();
        w.locked(s, [&] { s->node(0)->setRequirements(string(c.text)); });
        m->get_runclass(shortClass())->run_stamp = 0;
        negotiate();
        EXPECT_EQ(holds(s, m), c.runs);
    }
    namer->clearFlag(Step::SCHEDD_DOWN);
}

// A machine takes an instance only when all its tasks find free starters
// of the machine and of the class, and the consumable units of every task:
// serial steps offered one negotiation after another never take more.
TEST_F(HoldDeferNegotiation, AnInstanceTakesAStarterAndItsUnitsForEachOfItsTasks) {
    struct Case {
        const char* what;
        int starters;
        int classMax;
        int tasksPerInstance;
        int64_t memoryPerTask;  // 0: none asked
        int64_t memory;         // the machine's ConsumableMemory
        int steps;
        int started;
    };
    const std::vector<Case> cases = {
        {"two 3-task instances on 4 starters", 4, 4, 3, 0, 0, 2, 1},
        {"two 3-task instances on 6 starters", 6, 6, 3, 0, 0, 2, 2},
        {"class initiators bound them", 8, 4, 3, 0, 0, 2, 1},
        {"2-task instances fill 4 starters", 4, 8, 2, 0, 0, 3, 2},
        {"an instance larger than the machine", 4, 4, 5, 0, 0, 1, 0},
        {"one-task steps fill every starter", 4, 4, 1, 0, 0, 5, 4},
        {"two tasks of 250 in 400 units", 4, 4, 2, 250, 400, 1, 0},
        {"two tasks of 200 in 400 units", 4, 4, 2, 200, 400, 2, 1},
        {"one task of 250 in 1000 units", 4, 4, 1, 250, 1000, 5, 4},
    };
    std::vector<cmStep*> left;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<cmStep*> steps;
        std::vector<std::pair<std::string, int64_t>> perTask;
        if (c.memoryPerTask) perTask = {{"ConsumableMemory", c.memoryPerTask}};
        for (int i = 0; i < c.steps; ++i)
            steps.push_back(idleStep(1, 1, c.tasksPerInstance, perTask));
        cmMachine* m = machine("fit", 5);
        m->max_starters = c.starters;
        RunClassRec* rc = m->get_runclass(shortClass());
        rc->max = c.classMax;
        if (c.memory) m->resources().append(new QwResource("ConsumableMemory", c.memory));
        // A machine takes one step a negotiation: enough of them to offer
        // it every step.
        for (int i = 0; i <= c.steps; ++i) negotiate();
        int running = 0;
        for (cmStep* s : steps) {
            if (!holds(s, m)) {
                EXPECT_EQ(s->state(), Step::STATE_IDLE);
                continue;
            }
            EXPECT_TRUE(started(s));
            ++running;
        }
        EXPECT_EQ(running, c.started);
        EXPECT_EQ(m->initiator_usage.getReal(), c.started * c.tasksPerInstance);
        EXPECT_EQ(rc->count.getReal(), c.started * c.tasksPerInstance);
        EXPECT_LE(m->initiator_usage.getReal(), c.starters);
        EXPECT_LE(rc->count.getReal(), c.classMax);
        if (c.memory) {
            EXPECT_EQ(
                static_cast<int64_t>(m->resources().find("ConsumableMemory")->usage(0).getReal()),
                c.started * c.tasksPerInstance * c.memoryPerTask);
        }
        // Out of the way of the next case.
        for (cmStep* s : steps) s->setFlag(Step::SCHEDD_DOWN);
        left.insert(left.end(), steps.begin(), steps.end());
        w.daemon().serverpath.dequeue(m);
        m->clearFlag(cmMachine::ON_SERVERPATH);
        machines_.pop_back();
    }
    for (cmStep* s : left) s->clearFlag(Step::SCHEDD_DOWN);
}

// The machine reports cpus CPUs, each a CPU the steps may be bound to.
void giveCpus(cmMachine* m, int cpus) {
    ProcessorTopology t;
    for (int c = 0; c < cpus; ++c) t.cpus.set(c);
    m->setProcessorTopology(t);
    m->set_rset_support_type(RSetReq::RSET_CPUS);
    m->setConsumableCpusEnabled(true);
    m->set_smt_state(0);
    m->setFlag(cmMachine::STARTD_SEEN);
}

// The CPUs the step's tasks are bound to on the machine.
std::vector<int> cpusOf(cmStep* s, cmMachine* m) {
    std::vector<int> out;
    Node* n = s->node(0);
    for (int j = 0; n && j < n->machineCount(); ++j) {
        if (n->machine(j) != m) continue;
        for (CpuUsage* u : n->usage(j)->cpuUsages())
            for (int c = 0; c < u->cpuBArray().size(); ++c)
                if (u->cpuBArray().test(c)) out.push_back(c);
    }
    return out;
}

int usedCpus(cmMachine* m) {
    return cmCpuManager::of(m)->usedOverSpan().count();
}

// A step that waits in the parallel hold for its other machines holds the
// CPUs chosen for it on the machines it has: a second step given the same
// machine is bound to other CPUs, a third finds none left, and the CPUs
// come back when the held steps give the machine up. A step that starts at
// once holds its CPUs while it runs and gives them back at its end.
TEST_F(HoldDeferNegotiation, AStepHeldForItsOtherMachinesHoldsItsCpus) {
    auto bound = [&](int min, int max, int cpusPerTask) {
        cmStep* s = idleStep(min, max);
        s->stepVars().rsetReq().setRSetType(RSetReq::RSET_CPUS);
        s->stepVars().rsetReq().setCpusPerTask(cpusPerTask);
        return s;
    };
    cmStep* first = bound(2, 2, 2);
    cmStep* second = bound(2, 2, 2);
    cmStep* third = bound(2, 2, 1);
    cmMachine* m = machine("cpus", 5);
    m->max_starters = 3;
    m->get_runclass(shortClass())->max = 3;
    giveCpus(m, 4);
    for (int i = 0; i < 4; ++i) negotiate();
    ASSERT_TRUE(holds(first, m));
    ASSERT_TRUE(holds(second, m));
    EXPECT_EQ(first->state(), Step::STATE_IDLE);
    EXPECT_EQ(second->state(), Step::STATE_IDLE);
    const std::vector<int> a = cpusOf(first, m), b = cpusOf(second, m);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    for (int c : a) EXPECT_EQ(std::count(b.begin(), b.end(), c), 0) << "CPU " << c << " twice";
    EXPECT_EQ(usedCpus(m), 4);
    EXPECT_EQ(StepResources::heldCpuUsages(m->name(), first->id()), 1);
    // Every CPU is held: the third is not given the machine.
    EXPECT_FALSE(holds(third, m));

    // The machine leaves the server path: the held steps give it up, and
    // their CPUs with it.
    StepStart::releaseAssigned(m);
    EXPECT_FALSE(holds(first, m));
    EXPECT_FALSE(holds(second, m));
    EXPECT_EQ(usedCpus(m), 0);
    EXPECT_EQ(StepResources::heldCpuUsages(m->name(), first->id()), 0);
    for (cmStep* s : {first, second, third}) s->setFlag(Step::SCHEDD_DOWN);

    // A step of one machine runs bound to its CPUs until it ends.
    cmStep* once = bound(1, 1, 3);
    cmStep* after = bound(1, 1, 2);
    negotiate();
    ASSERT_TRUE(holds(once, m));
    EXPECT_TRUE(started(once));
    EXPECT_EQ(usedCpus(m), 3);
    for (int i = 0; i < 2; ++i) negotiate();
    EXPECT_FALSE(holds(after, m));
    w.terminate(once);
    EXPECT_EQ(usedCpus(m), 0);
    for (cmStep* s : {first, second, third}) s->clearFlag(Step::SCHEDD_DOWN);
}

}  // namespace
