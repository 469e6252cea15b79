// The hold-and-defer negotiation: machines of the server path walked in
// MACHPRIO order, each free machine given the best idle step it can run, a
// step of several machines held until it has them (or its minimum, started
// once no machine found a step), and the run class stamps that keep a
// machine from looking again at steps it found unfit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/ClassRec.h"
#include "cm/HoldandDefer.h"
#include "cm/cm.h"
#include "cm/cmJob.h"
#include "cm/cmMachine.h"
#include "cm/cmStep.h"
#include "cm/support/QueueWorld.h"
#include "model/Node.h"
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

    cmStep* idleStep(int min = 1, int max = 1) {
        SimStep st;
        st.className = "short";
        SimNode n;
        n.minInstances = min;
        n.maxInstances = max;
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
    Clock::ManualScope clock{Clock::nowMillis()};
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
    Clock::ManualScope clock{Clock::nowMillis()};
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

}  // namespace
