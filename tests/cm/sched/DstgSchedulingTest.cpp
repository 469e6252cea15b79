// Data staging under the backfill cycle, over several cycles with the clock
// in hand: just in time, the application step's window comes first (at the
// inbound step's expected end), the inbound step starts now or gets a window
// of its own, the application step is placed the ordinary way once its data
// are in, and the outbound step waits until the application step has ended;
// at submit, every step is placed the ordinary way in dependency order. The
// minimum interval between windows, and a switch from just in time to at
// submit.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/Accumulator.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/queues/DstgSchedHelper.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Hard.h"
#include "cm/support/DispatchSupport.h"
#include "cm/support/QueueWorld.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/SchedWindow.h"
#include "cm/timeline/TimelineState.h"
#include "cm/timeline/VirtualTimeline.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/QwRunpolicy.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/VirtualSpaces.h"
#include "peers/ChildProcess.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"
#include "trans/MachineQueue.h"
#include "trans/QueueCapture.h"

using queuetest::QueueWorld;
using qwpeers::SimStep;

namespace {

std::string stanzas() {
    return steptest::standardStanzas() + "data_stage: type = class\npriority = 11\n";
}

// A cluster of machines that run "short" and "data_stage" steps, one task
// each at a time, whose schedd takes every job-start order; the clock stands
// still unless a test moves it.
class Staging : public ::testing::Test {
  protected:
    explicit Staging(const std::string& globals = "DSTG_SCHEDULING = just_in_time\n")
        : w(1, globals, stanzas()) {}
    void SetUp() override {
        ASSERT_TRUE(w.ok()) << w.error();
        queuetest::takeEveryOrderAtOnce(w);
    }
    void TearDown() override {
        queuetest::settleWithUsualRetries(w);
        DstgSchedHelper::theInstance()->removeAllSchedWindows();
    }
    Hard& hard() { return *static_cast<Hard*>(w.daemon().scheduler); }

    cmMachine* machine() {
        cmMachine* m = queuetest::serverMachine(w, "dstg");
        machines.push_back(m);
        for (ClassRec* c : classes) m->get_runclass(c)->max = 1;
        return m;
    }
    // The machines run the classes of the job's steps.
    void runs(cmJob* job) {
        for (int i = 0; cmStep* s = QueueWorld::step(job, i); ++i) {
            if (s->scheddMachine) s->scheddMachine->max_jobs_scheduled = 100;
            if (!s->classRec) continue;
            bool known = false;
            for (ClassRec* c : classes) known |= c == s->classRec;
            if (known) continue;
            classes.push_back(s->classRec);
            for (cmMachine* m : machines) m->get_runclass(s->classRec)->max = 1;
        }
    }

    // A job of inbound (unless in is 0), application and outbound (unless
    // out is 0) steps with those wall-clock limits; each staging
    // dependency names the step before.
    // appMachines: the application step's machines; dstgNode: where the
    // staging steps run.
    std::vector<cmStep*> stagingJob(int64_t in, int64_t app, int64_t out, int appMachines = 1,
                                    int dstgNode = 0) {
        std::vector<SimStep> steps;
        qwpeers::SimJob j = w.job({});
        auto add = [&](const char* name, const char* cls, uint32_t flag, int64_t limit) {
            SimStep s;
            s.name = name;
            s.className = cls;
            s.varFlags |= flag;
            s.wallHard = s.wallSoft = limit;
            s.dstgNode = dstgNode;
            if (!steps.empty()) s.dstgDependency = j.stepId(static_cast<int>(steps.size()) - 1);
            steps.push_back(s);
        };
        if (in) add("dstg_in", "data_stage", StepVars::DSTG_INBOUND, in);
        add("solve", "short", in ? StepVars::DSTG_WAIT : 0, app);
        steps.back().nodes[0].minInstances = steps.back().nodes[0].maxInstances = appMachines;
        if (appMachines > 1) steps.back().jobType = Step::JOB_PARALLEL;
        if (out) add("dstg_out", "data_stage", StepVars::DSTG_OUTBOUND, out);
        j.steps = steps;
        cmJob* job = w.admit({j})[0];
        runs(job);
        std::vector<cmStep*> made;
        for (int i = 0; cmStep* s = QueueWorld::step(job, i); ++i) made.push_back(s);
        return made;
    }

    // A cycle, then the schedd's answers to its starts applied as the
    // dispatch thread applies them.
    void cycle() {
        hard().do_dispatching();
        w.settle();
        w.daemon().processPendingWork();
    }
    // What a schedd reports, as the dispatch thread applies it.
    void report(void (*apply)(cmStep*), cmStep* s) {
        JobStartPreemptCollection* jsc = JobStartPreemptCollection::theInstance();
        w.withQueues([&] {
            WriteGuard g(jsc->lock(), jsc->lock().name(), "test");
            apply(s);
        });
        w.settle();
    }
    void runs(cmStep* s) { report(&JobStartedCommand::do_work, s); }
    void completes(cmStep* s) { report(&JobCompletedCommand::do_work, s); }
    void removed(cmStep* s) { report(&JobRemovedCommand::do_work, s); }

    // The configuration read again with another staging mode.
    void switchTo(const char* mode) {
        std::string path = dir.file("quern.cfg");
        std::ofstream(path) << "LOCAL_DIR = " << dir.file("local") << "\nSYSPRIO = 0\n"
                            << "DSTG_SCHEDULING = " << mode << "\n"
                            << stanzas();
        auto* cfg = new QwConfig;
        ASSERT_TRUE(cfg->readFiles(path)) << cfg->lastError().text();
        if (QwConfig* old = QwConfig::install(cfg)) old->rel_ref("test");
    }
    static int64_t windowStart(cmStep* s) {
        return s->schedWindow ? s->schedWindow->startTime : -1;
    }

    Clock::ManualScope clock;
    qwpeers::PrivateDir dir{"qwdstg"};
    QueueWorld w;
    std::vector<cmMachine*> machines;
    std::vector<ClassRec*> classes;
};

constexpr uint64_t kLines = 0x20000 | 0x100000;

std::string id(cmStep* s) {
    return s->id().c_str();
}

bool inGlobalWait(QueueWorld& w, cmStep* s) {
    return w.where(s).find("globalwait") != std::string::npos;
}

// Just in time, over the life of one job: the application step's window at
// the inbound step's expected end, the inbound step started now, the window
// kept at the running inbound step's expected end, the application step
// started the ordinary way once the inbound step completed, and the
// outbound step held until then.
TEST_F(Staging, JustInTimeTheStepsRunInTheirOrderWithTheApplicationStepsWindowFirst) {
    machine();
    steptest::Lines log(kLines);
    const int64_t t0 = Clock::now();
    std::vector<cmStep*> s = stagingJob(600, 3600, 300);
    cmStep *in = s[0], *app = s[1], *out = s[2];
    EXPECT_TRUE(inGlobalWait(w, app));
    EXPECT_FALSE(inGlobalWait(w, out));

    cycle();
    // The window came first, then the inbound step started.
    EXPECT_EQ(log.count("DSTG: Creating SchedWindow for " + id(app) +
                        " with start time=" + std::to_string(t0 + 605) + "."),
              1);
    EXPECT_EQ(log.count("DSTG: Scheduled step " + id(app) + " at " + std::to_string(t0 + 605)), 1);
    EXPECT_EQ(in->state(), Step::STARTING);
    EXPECT_EQ(app->state(), Step::STATE_IDLE);
    EXPECT_EQ(in->schedWindow, nullptr);

    runs(in);
    for (int64_t at : {t0 + 10, t0 + 300}) {
        SCOPED_TRACE(at - t0);
        Clock::setMillis(at * 1000);
        cycle();
        // The window stays at the inbound step's expected end, not a whole
        // run after each cycle.
        EXPECT_EQ(windowStart(app), in->expected_end_time);
        EXPECT_EQ(app->state(), Step::STATE_IDLE);
        EXPECT_EQ(out->state(), Step::NOTQUEUED);
        EXPECT_NE(std::string(app->getMessages().c_str())
                      .find("This application step is dependent on completion of the inbound "
                            "data staging step " +
                            id(in) + "."),
                  std::string::npos)
            << app->getMessages().c_str();
    }
    EXPECT_GE(in->expected_end_time, t0 + 600);
    EXPECT_LE(in->expected_end_time, t0 + 605);

    completes(in);
    EXPECT_EQ(app->stepVars().dstgDependency().c_str(), std::string());
    cycle();
    EXPECT_EQ(app->state(), Step::STARTING);
    EXPECT_EQ(app->schedWindow, nullptr);
    EXPECT_EQ(DstgSchedHelper::theInstance()->countOfSchedWindows(), 0);
    EXPECT_EQ(out->state(), Step::NOTQUEUED);

    runs(app);
    cycle();
    EXPECT_EQ(out->state(), Step::NOTQUEUED);
    completes(app);
    cycle();
    EXPECT_EQ(out->state(), Step::STARTING);
    EXPECT_EQ(out->schedWindow, nullptr);
    runs(out);
    completes(out);
    EXPECT_EQ(DstgSchedHelper::theInstance()->countOfSchedWindows(), 0);
}

// The inbound step cannot start now (another job's staging step holds the
// machine's staging starter): it gets a window of its own, which the
// minimum interval puts onto its application step's window, where the
// machine is free; the application step's window then starts at the
// inbound step's expected end from that window. Once the machine is free
// the inbound step starts and its window goes.
class StagingApart : public Staging {
  protected:
    StagingApart()
        : Staging("DSTG_SCHEDULING = just_in_time\nDSTG_MIN_SCHEDULING_INTERVAL = 1000\n") {}
};

TEST_F(StagingApart, AnInboundStepThatCannotStartNowWaitsInAWindowOfItsOwn) {
    machine();
    qwpeers::SimStep st;
    st.className = "data_stage";
    st.varFlags |= StepVars::DSTG_OUTBOUND;  // waits for nothing: it starts now
    st.wallHard = st.wallSoft = 300;
    cmJob* job = w.admit({w.job({st})})[0];
    runs(job);
    cmStep* blocker = QueueWorld::step(job, 0);
    const int64_t t0 = Clock::now();
    cycle();
    runs(blocker);
    ASSERT_EQ(blocker->state(), Step::RUNNING);

    std::vector<cmStep*> s = stagingJob(600, 3600, 0);
    cmStep *in = s[0], *app = s[1];
    Clock::setMillis((t0 + 1) * 1000);
    cycle();
    EXPECT_EQ(in->state(), Step::STATE_IDLE);
    ASSERT_NE(in->schedWindow, nullptr);
    EXPECT_EQ(in->schedWindow->accumulator(), nullptr);  // at now: no room yet

    Clock::setMillis((t0 + 2) * 1000);
    steptest::Lines log(kLines);
    cycle();
    EXPECT_EQ(in->state(), Step::STATE_IDLE);
    ASSERT_NE(in->schedWindow, nullptr);
    const int64_t inAt = t0 + 2 + 605;
    EXPECT_EQ(in->schedWindow->startTime, inAt);
    EXPECT_NE(in->schedWindow->accumulator(), nullptr);
    // What a query shows of it.
    const std::string messages = in->getMessages().c_str();
    EXPECT_NE(messages.find("This step is an inbound data staging step. It can only be scheduled "
                            "after (" +
                            id(app) + ") can be scheduled.\n"),
              std::string::npos)
        << messages;
    EXPECT_NE(messages.find("This step has been scheduled to start at "), std::string::npos)
        << messages;
    EXPECT_EQ(in->consideredAt(), in->schedWindow->consideredAt);
    EXPECT_EQ(log.count("DSTG: Data staging step " + id(in) + " was scheduled in the future at " +
                        std::to_string(inAt)),
              1);
    // At the inbound window's expected end, moved the interval past it.
    EXPECT_GE(log.count("DSTG: (" + id(app) +
                        ")Earliest Start Time=" + std::to_string(in->expectedEndTime(inAt))),
              1);
    EXPECT_EQ(windowStart(app), inAt + 1000);

    completes(blocker);
    Clock::setMillis((t0 + 301) * 1000);
    cycle();
    EXPECT_EQ(in->state(), Step::STARTING);
    EXPECT_EQ(in->schedWindow, nullptr);
    EXPECT_EQ(app->state(), Step::STATE_IDLE);
}

// The staging steps told where the application step will run: on its
// master machine, or on each of its machines; the application step itself
// is kept on the machines its window found. The host lists are written
// afresh each cycle, never added to.
struct HostListCase {
    const char* name;
    int dstgNode;
    int inboundHosts;
};

class StagingHosts : public Staging, public ::testing::WithParamInterface<HostListCase> {};

TEST_P(StagingHosts, TheStagingStepsRunWhereTheApplicationStepWill) {
    const HostListCase& c = GetParam();
    machine();
    machine();
    std::vector<cmStep*> s = stagingJob(600, 3600, 300, 2, c.dstgNode);
    cmStep *in = s[0], *app = s[1], *out = s[2];
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The inbound step starts in the first cycle and runs from the second.
        if (round == 1) runs(in);
        Clock::advance(10000);
        cycle();
        const Vector<string>& appHosts = app->stepVars().hostList();
        ASSERT_EQ(appHosts.size(), 2);
        EXPECT_EQ(app->nodeCount(), 2);
        EXPECT_NE(appHosts[0], appHosts[1]);
        for (cmStep* staging : {in, out}) {
            const Vector<string>& hosts = staging->stepVars().hostList();
            ASSERT_EQ(hosts.size(), c.inboundHosts) << id(staging);
            EXPECT_EQ(staging->nodeCount(), c.inboundHosts);
            for (int i = 0; i < hosts.size(); ++i) EXPECT_EQ(hosts[i], appHosts[i]);
        }
    }
    // The inbound step ran on those machines.
    ASSERT_GE(in->runMachCount, 1);
    EXPECT_EQ(in->run_mach[0]->name(), app->stepVars().hostList()[0]);
    EXPECT_EQ(in->runMachCount, c.inboundHosts);
}

INSTANTIATE_TEST_SUITE_P(Staging, StagingHosts,
                         ::testing::Values(HostListCase{"Master", Task::DSTG_NODE_MASTER, 1},
                                           HostListCase{"All", Task::DSTG_NODE_ALL, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The inbound step waits for its application step: without one it can
// never be scheduled, and while the application step fits at no future
// instant the inbound step does not start and gets no window.
TEST_F(Staging, AnInboundStepWaitsUntilItsApplicationStepCanBePlaced) {
    machine();
    std::vector<cmStep*> s = stagingJob(600, 3600, 0, 2);  // two machines, one there
    cycle();
    EXPECT_EQ(s[0]->state(), Step::STATE_IDLE);
    EXPECT_EQ(s[0]->schedWindow, nullptr);
    EXPECT_EQ(s[1]->state(), Step::STATE_IDLE);

    qwpeers::SimStep lone;
    lone.className = "data_stage";
    lone.varFlags |= StepVars::DSTG_INBOUND;
    lone.wallHard = lone.wallSoft = 60;
    cmJob* job = w.admit({w.job({lone})})[0];
    runs(job);
    cmStep* in = QueueWorld::step(job, 0);
    cycle();
    EXPECT_EQ(in->state(), Step::STATE_IDLE);
    EXPECT_EQ(std::string(in->getMessages().c_str()),
              "No data-staging dependent application step was found in this job.\n"
              "This step cannot be scheduled. Cancel and check for error in job command file "
              "before re-submission.\n");
}

// A window whose placement names no machine gives the staging steps no
// master machine: their host lists stay as they are.
TEST_F(Staging, APlacementWithoutMachinesLeavesTheHostListsAlone) {
    std::vector<cmStep*> s = stagingJob(600, 3600, 300, 1, Task::DSTG_NODE_MASTER);
    auto* window = new SchedWindow(s[1], Clock::now());
    window->get_ref("test");
    auto* empty = new Accumulator(1);
    empty->get_ref("test");
    window->accumulator(empty);
    empty->rel_ref("test");
    steptest::Lines log(dbg::ALWAYS);
    w.withQueues([&] {
        s[0]->recordLock().pr_promote();
        DstgSchedHelper::theInstance()->setHostListForStagingSteps(s[0], window);
        s[0]->recordLock().v();
    });
    EXPECT_EQ(log.count("DSTG: The placement of " + id(s[1]) + " names no machine"), 1);
    for (cmStep* st : s) EXPECT_EQ(st->stepVars().hostList().size(), 0) << id(st);
    window->rel_ref("test");
}

// At submit, no window is made: the steps are placed the ordinary way as
// their dependencies let them into the queues.
class StagingAtSubmit : public Staging {
  protected:
    StagingAtSubmit() : Staging("DSTG_SCHEDULING = at_submit\n") {}
};

TEST_F(StagingAtSubmit, EveryStepIsPlacedTheOrdinaryWayInDependencyOrder) {
    machine();
    steptest::Lines log(kLines);
    std::vector<cmStep*> s = stagingJob(600, 3600, 300);
    cmStep *in = s[0], *app = s[1], *out = s[2];
    cycle();
    EXPECT_EQ(log.count("DSTG: (" + id(in) + ") dstg_time is AT_SUBMIT"), 1);
    EXPECT_EQ(in->state(), Step::STARTING);
    EXPECT_EQ(app->state(), Step::NOTQUEUED);
    runs(in);
    cycle();
    EXPECT_EQ(app->state(), Step::NOTQUEUED);
    completes(in);
    cycle();
    EXPECT_EQ(app->state(), Step::STARTING);
    EXPECT_EQ(out->state(), Step::NOTQUEUED);
    runs(app);
    completes(app);
    cycle();
    EXPECT_EQ(out->state(), Step::STARTING);
    EXPECT_EQ(log.count("DSTG: Creating SchedWindow"), 0);
    EXPECT_EQ(DstgSchedHelper::theInstance()->countOfSchedWindows(), 0);
}

// The minimum interval: a window being timed again at 1000 beside another
// window at 700 starts at 700 + 600; beside one at 1200, at 1200; beside
// one at 400 it stays. A new window is not moved.
struct IntervalCase {
    std::vector<int64_t> others;
    int64_t expected;
};

class StagingInterval : public Staging, public ::testing::WithParamInterface<IntervalCase> {
  protected:
    StagingInterval()
        : Staging("DSTG_SCHEDULING = just_in_time\nDSTG_MIN_SCHEDULING_INTERVAL = 600\n") {}
};

TEST_P(StagingInterval, AWindowTimedAgainKeepsTheIntervalFromTheOthers) {
    const IntervalCase& c = GetParam();
    const int64_t t0 = Clock::now();
    DstgSchedHelper* d = DstgSchedHelper::theInstance();
    // The application step's earliest start is 1000 seconds from now.
    std::vector<cmStep*> s = stagingJob(995, 3600, 0);
    cmStep* app = s[1];
    cmStep* other = stagingJob(100, 100, 0)[1];
    std::vector<SchedWindow*> beside;
    w.withQueues([&] {
        virtual_spaces().reset(t0);
        for (int64_t at : c.others) {
            auto* wb = new SchedWindow(other, t0 + at);
            wb->get_ref("test");
            beside.push_back(wb);
            auto* a = new SchedWindowAllocation(wb);
            a->virtualSpace = VirtualTimeline::addVirtualSpace(t0 + at);
            ASSERT_GT(a->virtualSpace, 0);
            a->recordUsage();
        }

        app->recordLock().pr_promote();
        d->scheduleDstgStep(app);
        EXPECT_EQ(windowStart(app), t0 + 1000) << "a new window";
        d->scheduleDstgStep(app);
        EXPECT_EQ(windowStart(app), t0 + c.expected);
        // It lasts as long as the step runs, wherever it moved.
        EXPECT_EQ(app->schedWindow->endTime,
                  app->schedWindow->startTime + app->expectedWallClockRemaining());
        app->recordLock().v();

        d->endOfCycle();
        for (SchedWindow* wb : beside) wb->rel_ref("test");
        TimelineState::the().deleteClusterAvailabilityVSpace();
        virtual_spaces().reset(t0);
    });
}

INSTANTIATE_TEST_SUITE_P(Staging, StagingInterval,
                         ::testing::Values(IntervalCase{{700}, 1300}, IntervalCase{{1200}, 1200},
                                           IntervalCase{{400}, 1000},
                                           // Moved past the first, it keeps the
                                           // interval from the second too.
                                           IntervalCase{{700, 1250}, 1850}));

// A switch from just in time to at submit: the windows go, and the queued
// application step waits in the not-queued queues until its inbound step
// has completed.
TEST_F(Staging, ASwitchToAtSubmitDropsTheWindowsAndHoldsTheApplicationStep) {
    machine();
    std::vector<cmStep*> s = stagingJob(600, 3600, 0);
    cmStep *in = s[0], *app = s[1];
    cycle();
    runs(in);
    Clock::advance(10000);
    cycle();
    ASSERT_NE(app->schedWindow, nullptr);
    ASSERT_TRUE(inGlobalWait(w, app));

    steptest::Lines log(kLines);
    switchTo("at_submit");
    w.withQueues([&] { DstgSchedHelper::theInstance()->reconfigured(0, 1); });
    EXPECT_EQ(log.count("DSTG: JIT was changed to AT_SUBMIT upon reconfig. Current number of "
                        "SchedWindows = 1"),
              1);
    EXPECT_EQ(DstgSchedHelper::theInstance()->countOfSchedWindows(), 0);
    EXPECT_EQ(app->schedWindow, nullptr);
    EXPECT_EQ(app->state(), Step::NOTQUEUED);
    EXPECT_FALSE(inGlobalWait(w, app));

    Clock::advance(10000);
    cycle();
    EXPECT_EQ(app->state(), Step::NOTQUEUED);
    EXPECT_EQ(log.count("DSTG: Creating SchedWindow"), 0);
    completes(in);
    cycle();
    EXPECT_EQ(app->state(), Step::STARTING);
}

}  // namespace
