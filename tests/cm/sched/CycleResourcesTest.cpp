// The resource counts a backfill cycle starts from: per class the machines
// that can start one of its tasks and the tasks that can start (now and at
// V0), the idle machines and the machines with free initiators, over a small
// cluster of machines on the server path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Hard.h"
#include "cm/support/DispatchSupport.h"
#include "cm/support/QueueWorld.h"
#include "model/VirtualSpaces.h"

using queuetest::QueueWorld;
using queuetest::simStep;
using qwpeers::SimStep;

namespace {

// One machine with one run class of its class: starters and their use, now
// (R) and at V0.
struct MachineShape {
    // Free starters are the maximum less those in use, so a case leaves a field out to mean zero,
    // and maxStarters = 5 alone gives five free both now and at V0.
    int maxStarters = 0, tasksR = 0, tasksV0 = 0;
    int maxDstg = 0, dstgR = 0, dstgV0 = 0;
    // Steps are set apart from tasks because idleness follows them: with tasksV0 = 4 but stepsV0 =
    // 0 the machine still counts as idle at V0.
    int stepsR = 0, stepsV0 = 0;
    int runMax = 0, runBusyR = 0, runBusyV0 = 0;
    bool dataStaging = false;  // the run class's class stages data
};

// What one cycle start yields, filled by position in the cases, so the field order matters. The
// node, idle and free fields count machines, the init fields tasks: a machine with five free
// starters adds 1 to freeInit. The two free counts look at now only and have no V0 partner.
struct Counts {
    int nodeR, nodeV0, initR, initV0, idleR, idleV0, freeInit, freeDstg;
};

bool operator==(const Counts& a, const Counts& b) {
    return a.nodeR == b.nodeR && a.nodeV0 == b.nodeV0 && a.initR == b.initR &&
           a.initV0 == b.initV0 && a.idleR == b.idleR && a.idleV0 == b.idleV0 &&
           a.freeInit == b.freeInit && a.freeDstg == b.freeDstg;
}

// gtest prints both sides of a failed EXPECT_EQ through this, each pair as now/V0.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "nodes " << c.nodeR << "/" << c.nodeV0 << " inits " << c.initR << "/" << c.initV0
              << " idle " << c.idleR << "/" << c.idleV0 << " free " << c.freeInit << " dstg "
              << c.freeDstg;
}

// The virtual amount is given as a difference from the real one, so the real one is set first: 0
// now and 4 at V0 adds 4, while 4 now and 0 at V0 adds -4.
void setAmount(ResourceAmount<int>& a, int real, int v0) {
    a.setReal(real);
    a.increaseVirtual(v0 - real, 0, 0);
}

class CycleWorld {
  public:
    CycleWorld() : w(1) {
        // The job is admitted only to get at its step's class record, which the machines' run
        // classes and the counts then share; the step itself is not filed to wait.
        cmJob* job = w.admit({w.job({simStep("a", "short")})}, false)[0];
        cls = QueueWorld::step(job, 0)->classRec;
    }
    ~CycleWorld() {
        // The test put these machines on the server path itself, so it takes them off while the
        // world, destroyed after this body, still exists.
        for (cmMachine* m : onPath) w.daemon().serverpath.dequeue(m);
        if (cls) cls->is_data_stage = 0;
    }

    cmMachine* add(const MachineShape& s) {
        cmMachine* m = w.machine(queuetest::uniqueName("crm"));
        m->lockMachine("test");
        m->max_starters = s.maxStarters;
        m->max_dstg_starters = s.maxDstg;
        setAmount(m->initiator_usage, s.tasksR, s.tasksV0);
        setAmount(m->dstg_initiator_usage, s.dstgR, s.dstgV0);
        setAmount(m->steps_running, s.stepsR, s.stepsV0);
        RunClassRec* r = m->get_runclass(cls);
        r->max = s.runMax;
        setAmount(r->count, s.runBusyR, s.runBusyV0);
        m->unlockMachine("test");
        // The flag belongs to the class, not to the machine: in a world with several machines the
        // last one added decides it for all of them.
        cls->is_data_stage = s.dataStaging ? 1 : 0;
        w.daemon().serverpath.enqueue(m, m);
        onPath.push_back(m);
        return m;
    }

    Counts run() {
        Hard& h = *static_cast<Hard*>(w.daemon().scheduler);
        cm& d = w.daemon();
        int64_t now = 1000;
        Counts c{};
        // The server path is locked before Queues and released after it, the two locks the cycle
        // itself holds while it decides steps.
        d.serverpath.lock().p();
        d.lockQueues("test");
        // Only the two free counts come back through arguments; the others are left in the class
        // record and the scheduler and are read from there below.
        h.initializeResources(now, c.freeInit, c.freeDstg, h.num_domains, false, nullptr);
        d.unlockQueues("test");
        d.serverpath.lock().v();
        c.nodeR = cls->num_node_avail.getReal();
        c.nodeV0 = cls->num_node_avail.getVirtual(0);
        c.initR = cls->num_init_avail.getReal();
        c.initV0 = cls->num_init_avail.getVirtual(0);
        c.idleR = h.idle_machines.getReal();
        c.idleV0 = h.idle_machines.getVirtual(0);
        return c;
    }

    QueueWorld w;
    ClassRec* cls = nullptr;
    std::vector<cmMachine*> onPath;
};

TEST(CycleResources, OneMachineAddsToItsClassAndTheMachineCounts) {
    struct Case {
        const char* what;
        MachineShape machine;
        Counts expected;
    };
    // A class gets the smaller of the free starters and the run class's free places: min(5, 3 - 1)
    // = 2 in the second case. A machine busy now adds nothing to its class at V0 either, even when
    // its starters are free by then; only its idle count shows the change.
    const std::vector<Case> cases = {
        {"every starter busy, no step at V0: idle at V0 only, nothing for the class",
         {.maxStarters = 4, .tasksR = 4, .tasksV0 = 4, .stepsR = 1, .stepsV0 = 0, .runMax = 4},
         {0, 0, 0, 0, 0, 1, 0, 0}},
        {"the run class's two free starters bound the machine's five",
         {.maxStarters = 5, .runMax = 3, .runBusyR = 1, .runBusyV0 = 1},
         {1, 1, 2, 2, 1, 1, 1, 0}},
        {"the machine's two free starters bound the run class's four",
         {.maxStarters = 3, .tasksR = 1, .tasksV0 = 1, .stepsR = 1, .stepsV0 = 1, .runMax = 4},
         {1, 1, 2, 2, 0, 0, 1, 0}},
        {"free now, busy at V0",
         {.maxStarters = 4, .tasksV0 = 4, .stepsV0 = 1, .runMax = 2},
         {1, 0, 2, 0, 1, 0, 1, 0}},
        {"busy now, free at V0",
         {.maxStarters = 4, .tasksR = 4, .stepsR = 1, .runMax = 2},
         {0, 0, 0, 0, 0, 1, 0, 0}},
        {"the run class is full",
         {.maxStarters = 4, .runMax = 2, .runBusyR = 2, .runBusyV0 = 2},
         {0, 0, 0, 0, 1, 1, 1, 0}},
        {"a data-staging class counts the data-staging starters only",
         {.maxStarters = 5, .maxDstg = 2, .runMax = 4, .dataStaging = true},
         {1, 1, 2, 2, 1, 1, 1, 1}},
        {"a data-staging class on a machine without free data-staging starters",
         {.maxStarters = 5,
          .maxDstg = 1,
          .dstgR = 1,
          .dstgV0 = 1,
          .runMax = 4,
          .dataStaging = true},
         {0, 0, 0, 0, 1, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new world for each case keeps the machines and the data-staging flag of one case out
        // of the next.
        CycleWorld cw;
        ASSERT_TRUE(cw.w.ok()) << cw.w.error();
        ASSERT_NE(cw.cls, nullptr);
        cw.add(c.machine);
        EXPECT_EQ(cw.run(), c.expected);
    }
}

TEST(CycleResources, MachinesAddUpAndEachCycleStartsFromNothing) {
    CycleWorld cw;
    ASSERT_TRUE(cw.w.ok()) << cw.w.error();
    cw.add({.maxStarters = 2, .runMax = 4});
    cw.add({.maxStarters = 4, .tasksR = 1, .tasksV0 = 1, .stepsR = 1, .stepsV0 = 1, .runMax = 2});
    // A space left from the last cycle goes: only V0 is in use.
    virtual_spaces().insertSpace(1, 5000);
    const Counts first = cw.run();
    // The first machine gives min(2, 4) = 2 tasks and is idle; the second gives min(4 - 1, 2) = 2
    // and runs a step. That makes two nodes, four tasks, one idle machine and two with free
    // starters.
    EXPECT_EQ(first, (Counts{2, 2, 4, 4, 1, 1, 2, 0}));
    EXPECT_EQ(virtual_spaces().count(), 1);
    EXPECT_EQ(virtual_spaces().current(), 0);
    EXPECT_EQ(virtual_spaces().last(), 0);
    EXPECT_EQ(virtual_spaces().instant(0), 1000);
    // Counts carried over from the first run would double here, to four nodes and eight tasks.
    EXPECT_EQ(cw.run(), first);
}

}  // namespace
