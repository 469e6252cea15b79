// Switch windows: the network usages a step's adapter requirements give;
// its windows taken on its machines' switch adapters when it is counted
// running and given back when it ends (under both schedulers, and on a
// machine whose startd reports only later); the free-preempted accounting
// of a release; the preempted-window books rebuilt after a restart, from
// the examples the accounting was written for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/SwitchWindows.h"
#include "cm/support/QueueWorld.h"
#include "cm/support/StartdReportSupport.h"
#include "model/AdapterReq.h"
#include "model/QwAdapter.h"
#include "model/StepVars.h"
#include "peers/RawRecord.h"
#include "util/Vector.h"

using queuetest::QueueWorld;
using qwpeers::SimAdapter;
using qwpeers::SimNode;
using qwpeers::SimStep;

namespace {

// sw0 on network 1 and sw1 on network 2, 64 windows each, and eth0.
cmMachine* switchMachine(QueueWorld& w, bool reported) {
    cmMachine* m = w.machine(queuetest::uniqueName("sw"));
    m->adapters().append(new QwSwitchAdapter(string("sw0"), 1, 64));
    m->adapters().append(new QwSwitchAdapter(string("sw1"), 2, 64));
    m->adapters().append(new QwAdapter(string("eth0")));
    if (reported) m->setFlag(cmMachine::STARTD_SEEN);
    return m;
}

QwSwitchAdapter* sw(cmMachine* m, const char* name) {
    return static_cast<QwSwitchAdapter*>(m->find_adapter(name));
}

int inUse(cmMachine* m, const char* name) {
    return sw(m, name)->windowIds().inUse();
}

int freePreempted(cmMachine* m, const char* name = "sw0") {
    return sw(m, name)->windowIds().freePreemptedCount();
}

// A step of one node of tasks tasks per instance on each machine given
// (instances there), asking for adapters.
SimStep windowStep(const std::string& name, int state, int tasks,
                   const std::vector<std::pair<cmMachine*, int>>& on,
                   std::vector<SimAdapter> adapters = {SimAdapter{}}) {
    SimStep st;
    st.name = name;
    st.state = state;
    st.jobType = Step::JOB_PARALLEL;
    SimNode n;
    n.initiators = tasks;
    n.maxInstances = 64;
    for (const auto& [m, instances] : on) n.machines.emplace_back(m->name().str(), instances);
    st.nodes = {n};
    st.adapters = std::move(adapters);
    return st;
}

cmStep* admitted(QueueWorld& w, const SimStep& st) {
    cmJob* job = w.admit({w.job({st})}, false)[0];
    return QueueWorld::step(job, 0);
}

// ---------------------------------------------------------------- usages

struct UsageCase {
    const char* network;
    int commMode;
    int usage;
    uint64_t id;
    int kind;
    int modeValue;
    int windowsPerInstance;
    int exclusive;
};

TEST(NetworkUsage, TheRequirementGivesNetworkKindAndWindows) {
    QueueWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    constexpr uint64_t kType = QwNetworkUsage::BY_TYPE;
    const std::vector<UsageCase> cases = {
        {"sn_all", 1, 2, 0, 0, 0, 1, 0},    {"SN_ALL", 1, 1, 0, 0, 0, 1, 1},
        {"sn_single", 1, 2, 7, 0, 0, 1, 0}, {"ib0", 1, 2, kType, 1, 0, 1, 0},
        {"ib_fabric", 1, 2, 7, 0, 0, 1, 0}, {"MULTILINK", 1, 2, kType, 2, 0, 1, 0},
        {"ml0", 1, 2, kType, 2, 0, 1, 0},   {"ethernet", 1, 2, kType, 1, 0, 1, 0},
        {"sn_all", 0, 2, 0, 0, 1, 0, 0},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(std::string(c.network) + " mode " + std::to_string(c.commMode));
        SimAdapter a;
        a.name = c.network;
        a.commMode = c.commMode;
        a.usage = c.usage;
        a.instances = 2;
        cmStep* s = admitted(w, windowStep("u", 0, 1, {}, {a}));
        std::vector<QwNetworkUsage> out;
        cmStep::buildNetworkUsage(s, out, 7);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].network_id, c.id);
        EXPECT_EQ(out[0].kind, c.kind);
        EXPECT_EQ(out[0].mode_value, c.modeValue);
        EXPECT_EQ(out[0].windows_per_instance, c.windowsPerInstance);
        EXPECT_EQ(out[0].exclusive, c.exclusive);
        EXPECT_EQ(out[0].instances, 2);
        EXPECT_EQ(out[0].ordinal, 0);
    }
}

TEST(NetworkUsage, AStepWithoutRequirementsGetsTheParallelIpUsageOnly) {
    QueueWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    SimStep serial = windowStep("serial", 0, 1, {}, {});
    serial.jobType = Step::JOB_SERIAL;
    SimStep parallel = windowStep("parallel", 0, 1, {}, {});
    SimStep quiet = windowStep("quiet", 0, 1, {}, {});
    quiet.varFlags |= 0x40;
    std::vector<QwNetworkUsage> out;
    EXPECT_TRUE(cmStep::buildNetworkUsage(admitted(w, serial), out, 0).empty());
    EXPECT_TRUE(cmStep::buildNetworkUsage(admitted(w, quiet), out, 0).empty());
    cmStep::buildNetworkUsage(admitted(w, parallel), out, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].protocol, string("mpi"));
    EXPECT_EQ(out[0].mode_value, 1);
    EXPECT_FALSE(out[0].takesWindows());
}

// ---------------------------------------------------------------- charge and release

class WindowCharge : public ::testing::TestWithParam<int> {};

// 2 instances per task, tasks of 3 per instance: 6 windows per instance on
// each of the two switch adapters (network id 0 takes every one).
TEST_P(WindowCharge, ARunningStepTakesItsWindowsAndGivesThemBackAtItsEnd) {
    QueueWorld w(GetParam());
    ASSERT_TRUE(w.ok()) << w.error();
    cmMachine* a = switchMachine(w, true);
    cmMachine* b = switchMachine(w, true);
    SimAdapter req;
    req.instances = 2;
    cmStep* s = admitted(w, windowStep("run", Step::RUNNING, 3, {{a, 1}, {b, 2}}, {req}));
    w.file(s);
    ASSERT_EQ(s->state(), Step::RUNNING);
    EXPECT_EQ(inUse(a, "sw0"), 6);
    EXPECT_EQ(inUse(a, "sw1"), 6);
    EXPECT_EQ(inUse(b, "sw0"), 12);
    EXPECT_EQ(inUse(b, "sw1"), 12);
    EXPECT_TRUE(s->windowsHeld);

    w.terminate(s);
    for (cmMachine* m : {a, b})
        for (const char* n : {"sw0", "sw1"}) EXPECT_EQ(inUse(m, n), 0) << m->name().c_str() << n;
    EXPECT_FALSE(s->windowsHeld);
    EXPECT_TRUE(s->networkUsages.empty());
}

TEST_P(WindowCharge, AnIpRequirementAndASuspendedStepTakeNoWindows) {
    QueueWorld w(GetParam());
    ASSERT_TRUE(w.ok()) << w.error();
    cmMachine* m = switchMachine(w, true);
    SimAdapter ip;
    ip.name = "ethernet";
    ip.commMode = 0;
    cmStep* s = admitted(w, windowStep("ip", Step::RUNNING, 2, {{m, 1}}, {ip}));
    w.file(s);
    EXPECT_EQ(inUse(m, "sw0"), 0) << "an IP usage takes no window";
    w.terminate(s);

    cmStep* p = admitted(w, windowStep("susp", Step::PREEMPTED, 2, {{m, 1}}));
    w.file(p);
    EXPECT_EQ(inUse(m, "sw0"), 0) << "a suspended step gave its windows up";
    w.terminate(p);
    EXPECT_EQ(inUse(m, "sw0"), 0);
}

INSTANTIATE_TEST_SUITE_P(Schedulers, WindowCharge, ::testing::Values(0, 1), [](const auto& info) {
    return std::string(info.param == 0 ? "HoldAndDefer" : "Backfill");
});

// A step counted before its machine's startd reported takes its windows at
// the first report; one that ends before it gives back none.
TEST(WindowCharge, AMachineWhoseStartdReportsLaterChargesAtItsFirstReport) {
    QueueWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    cmMachine* m = w.machine(queuetest::uniqueName("late"));
    cmStep* gone = admitted(w, windowStep("gone", Step::RUNNING, 2, {{m, 1}}));
    w.file(gone);
    w.terminate(gone);
    cmStep* s = admitted(w, windowStep("late", Step::RUNNING, 2, {{m, 2}}));
    w.file(s);
    ASSERT_EQ(m->unaccounted_recovery_steps.firstElement(), s);

    const std::string line =
        m->name().str() + " cpus=4 classes=No_Class:4 adapters=sw0/switch/1/64,eth0";
    qwpeers::MemoryReader reader(srtest::startdReport(srtest::specOf(line)));
    ASSERT_EQ(m->startdInfo(reader.stream()), 1);
    EXPECT_EQ(inUse(m, "sw0"), 4);
    EXPECT_EQ(m->unaccounted_recovery_steps.firstElement(), nullptr);
    w.terminate(s);
    EXPECT_EQ(inUse(m, "sw0"), 0);
}

// ---------------------------------------------------------------- release accounting

struct ReleaseCase {
    const char* what;
    int a, c;        // the preemptor's use of the step, the step's use of its victims
    bool exclusive;  // exclusive_release
    int change;      // of the free-preempted count
    int inUseAfter;
};

TEST(ReleaseNetwork, TheFreePreemptedCountFollowsTheStepsLinks) {
    const std::vector<ReleaseCase> cases = {
        {"preemptor uses 2 of 5 the step used, 6 released", 2, 5, false, -1, 0},
        {"no preemptor, the step used 5", 0, 5, false, 5, 0},
        {"a preemptor using 2, no victims", 2, 0, false, -4, 0},
        {"exclusive release: accounting only", 2, 5, true, -1, 6},
    };
    for (const ReleaseCase& c : cases) {
        SCOPED_TRACE(c.what);
        QueueWorld w(1);
        ASSERT_TRUE(w.ok()) << w.error();
        cmMachine* m = w.machine(queuetest::uniqueName("rel"));
        m->adapters().append(new QwSwitchAdapter(string("sw0"), 1, 64));
        m->setFlag(cmMachine::STARTD_SEEN);
        cmStep* s = admitted(w, windowStep("rel", Step::RUNNING, 6, {{m, 1}}));
        w.file(s);
        ASSERT_EQ(inUse(m, "sw0"), 6);
        QwWindowIds& books = sw(m, "sw0")->windowIds();
        books.setFreePreemptedCount(10);
        const string id = s->id();
        if (c.a > 0) {
            s->setPreemptingStepId("P.1.0");
            books.setPreemptingStepUsedPreemptedWindow("P.1.0", id, c.a);
        }
        if (c.c > 0) {
            s->preemptedSteps[0] = string("V.1.0");
            books.setPreemptingStepUsedPreemptedWindow(id, "V.1.0", c.c);
        }
        w.locked(s, [&] {
            m->lockMachine("test");
            s->releaseNetwork(m, 6, c.exclusive);
            m->unlockMachine("test");
        });
        EXPECT_EQ(books.freePreemptedCount(), 10 + c.change);
        EXPECT_EQ(books.inUse(), c.inUseAfter);
        if (c.a > 0 && c.c > 0) {
            EXPECT_EQ(books.getPreemptingUsingPreemptedWindowCount("P.1.0", "V.1.0"), 2);
        }
        EXPECT_EQ(books.getUsingPreemptedWindowCount(id), 0);
        s->preemptedSteps.resize(0);
        s->setPreemptingStepId("");
        w.terminate(s);
    }
}

// ---------------------------------------------------------------- recovery

class WindowRecovery : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(w.ok()) << w.error(); }
    cmStep* filed(const SimStep& st) {
        cmStep* s = admitted(w, st);
        w.file(s);
        return s;
    }
    QueueWorld w{1};
};

// A suspended step of 4 windows whose preemptor needs 6 and already uses 1
// preempted window: need 5, using 4, provide 0; the count changes by 0 and
// the preemptor uses 4 of the step's windows.
TEST_F(WindowRecovery, ASuspendedStepHandsItsWindowsToItsPreemptor) {
    cmMachine* m = switchMachine(w, true);
    cmStep* p = filed(windowStep("preemptor", Step::RUNNING, 6, {{m, 1}}));
    cmStep* s = filed(windowStep("suspended", Step::PREEMPTED, 4, {{m, 1}}));
    s->setPreemptingStepId(p->id());
    QwWindowIds& books = sw(m, "sw0")->windowIds();
    books.setPreemptingStepUsedPreemptedWindow(p->id(), "other.1.0", 1);
    s->recoveryStepWindowResources();
    EXPECT_EQ(books.freePreemptedCount(), 0);
    EXPECT_EQ(books.getPreemptingUsingPreemptedWindowCount(p->id(), s->id()), 4);
    EXPECT_EQ(sw(m, "sw1")->windowIds().getPreemptingUsingPreemptedWindowCount(p->id(), s->id()),
              4);
}

// A running preemptor of 4 windows whose preempted step holds 3: using 4,
// provide 3, need 0; the count changes by 1 and nothing is recorded.
TEST_F(WindowRecovery, ARunningPreemptorFreesWhatItsVictimsDoNotCover) {
    cmMachine* m = switchMachine(w, true);
    cmStep* v = filed(windowStep("victim", Step::PREEMPTED, 3, {{m, 1}}));
    cmStep* p = filed(windowStep("preemptor", Step::RUNNING, 4, {{m, 1}}));
    p->preemptedSteps[0] = v->id();
    v->setPreemptingStepId(p->id());
    p->recoveryStepWindowResources();
    EXPECT_EQ(freePreempted(m), 1);
    EXPECT_TRUE(sw(m, "sw0")->windowIds().records().empty());
    p->preemptedSteps.resize(0);
}

// A step whose machine has not reported only joins its recovery list; the
// first report rebuilds the books as they would have been.
TEST_F(WindowRecovery, AMachineNotReportedYetRebuildsAtItsFirstReport) {
    cmMachine* m = w.machine(queuetest::uniqueName("late"));
    cmStep* p = filed(windowStep("preemptor", Step::RUNNING, 6, {{m, 1}}));
    cmStep* s = filed(windowStep("suspended", Step::PREEMPTED, 4, {{m, 1}}));
    s->setPreemptingStepId(p->id());
    s->recoveryStepWindowResources();
    ASSERT_EQ(m->preemption_recovery_steps.firstElement(), s);

    const std::string line =
        m->name().str() + " cpus=4 classes=No_Class:4 adapters=sw0/switch/1/64";
    qwpeers::MemoryReader reader(srtest::startdReport(srtest::specOf(line)));
    ASSERT_EQ(m->startdInfo(reader.stream()), 1);
    QwWindowIds& books = sw(m, "sw0")->windowIds();
    EXPECT_EQ(books.inUse(), 6) << "the preemptor's windows; the suspended step gave its up";
    EXPECT_EQ(books.getPreemptingUsingPreemptedWindowCount(p->id(), s->id()), 4);
    EXPECT_EQ(books.freePreemptedCount(), 0);
    EXPECT_EQ(m->preemption_recovery_steps.firstElement(), nullptr);
}

// A starting preemptor given up for another step: the preempted windows it
// was to use go back to the free-preempted count, the steps it preempted
// name the other step as their preemptor and join its list, and it is no
// preemptor any more. A starter in state Preempted changes nothing.
TEST(StartingPreemptor, GivenUpItGivesBackItsWindowsAndHandsOnItsVictims) {
    QueueWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    cmMachine* m = switchMachine(w, true);
    for (int state : {static_cast<int>(Step::STATE_IDLE), static_cast<int>(Step::PREEMPTED)}) {
        SCOPED_TRACE(state);
        cmStep* v = admitted(w, windowStep("victim", Step::PREEMPTED, 3, {{m, 1}}));
        w.file(v);  // found by its id
        cmStep* starter = admitted(w, windowStep("starter", state, 4, {{m, 1}}));
        cmStep* successor = admitted(w, windowStep("successor", Step::STATE_IDLE, 1, {}));
        cmStep::buildNetworkUsage(starter, starter->networkUsages, 0);
        QwWindowIds& books = sw(m, "sw0")->windowIds();
        books.setFreePreemptedCount(2);
        books.setPreemptingStepUsedPreemptedWindow(starter->id(), v->id(), 3);
        starter->preemptDependencyMark = 1;
        starter->preemptedSteps[0] = v->id();
        v->setPreemptingStepId(starter->id());

        w.locked(starter, [&] { starter->removeStartingPreemptingStep(successor); });
        const bool givenUp = state == Step::STATE_IDLE;
        EXPECT_EQ(books.freePreemptedCount(), givenUp ? 5 : 2);
        EXPECT_EQ(books.getUsingPreemptedWindowCount(starter->id()), givenUp ? 0 : 3);
        EXPECT_EQ(v->preemptingStepId(), givenUp ? successor->id() : starter->id());
        EXPECT_EQ(successor->preemptedSteps.size(), givenUp ? 1 : 0);
        if (givenUp) {
            EXPECT_EQ(successor->preemptedSteps[0], v->id());
        }
        EXPECT_EQ(starter->preemptedSteps.size(), givenUp ? 0 : 1);
        EXPECT_EQ(starter->preemptDependencyMark, givenUp ? 0 : 1);

        books.removePreemptingStep(starter->id());
        starter->preemptedSteps.resize(0);
        successor->preemptedSteps.resize(0);
        starter->networkUsages.clear();
        v->setPreemptingStepId("");
    }
}

// With PREEMPTION_SUPPORT 3 a suspended step keeps its windows (and gives
// them back at its end, under either scheduler), and there are no books to
// rebuild.
TEST(WindowRecoverySetting, SuspendingWithWindowsKeepsThemAndRebuildsNothing) {
    for (int scheduler : {0, 1}) {
        SCOPED_TRACE(scheduler);
        QueueWorld w(scheduler, "PREEMPTION_SUPPORT = 3\n");
        ASSERT_TRUE(w.ok()) << w.error();
        ASSERT_EQ(SwitchWindows::preemptionSupport(), 3);
        cmMachine* m = switchMachine(w, true);
        cmStep* v = admitted(w, windowStep("victim", Step::PREEMPTED, 3, {{m, 1}}));
        w.file(v);
        EXPECT_EQ(inUse(m, "sw0"), 3);
        cmStep* p = admitted(w, windowStep("preemptor", Step::RUNNING, 4, {{m, 1}}));
        w.file(p);
        p->preemptedSteps[0] = v->id();
        p->recoveryStepWindowResources();
        EXPECT_EQ(freePreempted(m), 0);
        p->preemptedSteps.resize(0);
        w.terminate(v);
        w.terminate(p);
        EXPECT_EQ(inUse(m, "sw0"), 0);
    }
}

}  // namespace
