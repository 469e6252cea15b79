// The start of a placed step and its job-start order as the capture of the
// machine queues sees them: the bytes the schedd gets for steps of several
// shapes, what each answer of the schedd does with the step (a refusal or a
// schedd that cannot be reached gives the step and its machines back, with
// a cycle when the dispatch interval is above 0), the bounded resends with
// their growing pauses under the manual clock, and a schedd flagged not
// available.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/protocol/JobStartOrder.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/QueueWorld.h"
#include "peers/RawRecord.h"
#include "peers/SimSchedd.h"
#include "thread/Clock.h"
#include "thread/ThreadControl.h"
#include "trans/MachineQueue.h"
#include "trans/QueueCapture.h"

using queuetest::QueueWorld;
using queuetest::uniqueName;
using qwpeers::SimJob;
using qwpeers::SimJobStart;
using qwpeers::SimNode;
using qwpeers::SimSchedd;
using qwpeers::SimStep;
using steptest::Lines;

namespace {

bool eventually(const std::function<bool()>& what, int ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!what()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The record body of a captured attempt (one fragment, its marker off).
std::string body(const CapturedTransaction& t) {
    if (t.bytes.size() < 4) return {};
    return t.bytes.substr(4);
}

class JobStartOrder : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(world.ok()) << world.error();
        MachineQueue::setRetryDelays(1, 1);
    }
    void TearDown() override {
        world.settle();
        MachineQueue::setRetryDelays(1000, 60000);
    }

    // The step admitted and filed; what its admission sent is delivered
    // and forgotten, so that the capture holds the start's orders alone.
    cmStep* admit(const SimStep& shape) {
        world.capture->setScript(nullptr);
        std::vector<cmJob*> jobs = world.admit({world.job({shape})});
        world.settle();
        world.capture->clear();
        return jobs.empty() ? nullptr : QueueWorld::step(jobs[0], 0);
    }
    size_t starts() {
        size_t n = 0;
        for (auto& t : world.capture->records()) n += t.number == AllCommands::JobStart ? 1 : 0;
        return n;
    }
    cmMachine* schedd(cmStep* s) { return s->scheddMachine; }
    // The refused start waits its resend pause: from now on the clock decides
    // (any other timed wait of the process would not tell).
    bool pausing(cmStep* s) { return schedd(s)->queue(QueueKind::Schedd).pauseEnd() >= 0; }
    // Places the step as a placement does: per machine of its first node
    // the tasks it runs there, and its array of assigned machines.
    void place(cmStep* s, const std::vector<std::pair<cmMachine*, int>>& on) {
        Node* n = s->node(0);
        ASSERT_NE(n, nullptr);
        ASSERT_GE(s->runMachCapacity, static_cast<int>(on.size()));
        int i = 0;
        for (auto [m, tasks] : on) {
            n->addMachine(m, tasks);
            s->run_mach[i++] = m;
        }
        s->runMachCount = i;
        s->primaryMachine = on.empty() ? nullptr : on[0].first;
    }
    cmMachine* machine() { return world.machine(uniqueName("js-m")); }
    void start(cmStep* s) {
        world.locked(s, [&] { world.daemon().start_step(s); });
    }
    // What the dispatch thread does with the answers passed to it.
    void applyPending() { world.daemon().processPendingWork(); }
    void answer(std::function<QueueCapture::Reply(const CapturedTransaction&)> script) {
        world.capture->setScript(std::move(script));
    }
    static QueueCapture::Reply ack(int v) {
        QueueCapture::Reply r;
        r.bytes = QueueCapture::ack(v);
        return r;
    }
    // The schedd cannot be reached for the start; other orders go through.
    static QueueCapture::Reply refuse(const CapturedTransaction& a) {
        if (a.number != AllCommands::JobStart) return ack(1);
        QueueCapture::Reply r;
        r.refuse = true;
        return r;
    }

    QueueWorld world;
};

TEST_F(JobStartOrder, CarriesTheStepWithItsPlacement) {
    struct Case {
        const char* what;
        SimStep shape;
        std::vector<int> instances;  // of the first node, per machine
        std::vector<std::pair<std::string, int64_t>> perTask;
    };
    SimStep serial;
    SimStep parallel;
    SimNode two;
    two.minInstances = two.maxInstances = 2;
    two.initiators = two.tasks = 2;
    two.resources = {{"ConsumableCpus", 2}, {"ConsumableMemory", 512}};
    parallel.nodes = {two};
    parallel.jobType = 1;
    SimStep limited;
    limited.className = "short";
    limited.wallHard = 600;
    limited.wallSoft = 500;
    const Case cases[] = {
        {"serial", serial, {1}, {}},
        {"two machines with resources",
         parallel,
         {1, 1},
         {{"ConsumableCpus", 2}, {"ConsumableMemory", 512}}},
        {"class and wall-clock limits", limited, {1}, {}},
    };
    Clock::ManualScope manual;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* s = admit(c.shape);
        ASSERT_NE(s, nullptr);
        std::vector<std::pair<cmMachine*, int>> on;
        for (int n : c.instances) on.emplace_back(machine(), n);
        place(s, on);
        Lines log(dbg::PARAMS);
        start(s);
        std::vector<CapturedTransaction> got = world.sent(AllCommands::JobStart);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].target, schedd(s)->name().c_str());
        EXPECT_EQ(got[0].routeFlag, 0x32000003u);

        const std::string id = s->id().str();
        const std::string b = body(got[0]);
        // The id, then the step as a record element (type 17, sub-type 50).
        ASSERT_EQ(b.substr(0, qwpeers::xdrString(id).size() + 8),
                  qwpeers::xdrString(id) + qwpeers::xdrInt(17) + qwpeers::xdrInt(50));
        SimJobStart seen;
        std::string why;
        ASSERT_TRUE(SimSchedd::parseJobStart(AllCommands::JobStart, b, &seen, &why)) << why;
        EXPECT_EQ(seen.step, id);
        EXPECT_EQ(seen.dispatchTime, Clock::now());
        EXPECT_EQ(s->dispatchTime(), Clock::now());
        EXPECT_EQ(seen.className, c.shape.className.empty() ? "No_Class" : c.shape.className);
        ASSERT_EQ(seen.machines.size(), on.size());
        for (size_t i = 0; i < on.size(); ++i) {
            EXPECT_EQ(seen.machines[i].first, on[i].first->name().c_str());
            // Each instance runs the node's initiators, a task each.
            const int tasks = on[i].second * c.shape.nodes[0].initiators;
            EXPECT_EQ(seen.machines[i].second.tasks, tasks);
            std::vector<std::pair<std::string, int64_t>> want;
            for (auto [name, amount] : c.perTask) want.emplace_back(name, amount * tasks);
            std::sort(want.begin(), want.end());
            EXPECT_EQ(seen.machines[i].second.resources, want);
        }
        EXPECT_EQ(log.count("Sent JobStart (3) to schedd on " +
                            std::string(schedd(s)->name().c_str()) + " for step " + id),
                  1);
        // The end times count from the start.
        if (c.shape.wallHard > 0) {
            EXPECT_EQ(s->expected_end_time, Clock::now() + c.shape.wallHard);
            EXPECT_EQ(s->soft_limit_end_time, Clock::now() + c.shape.wallSoft);
        }
        EXPECT_EQ(s->startCount, 1);
        // The ack of 1 makes it Starting on the dispatch thread.
        applyPending();
        EXPECT_EQ(s->state(), Step::STARTING);
    }
}

TEST_F(JobStartOrder, TheAnswerDecidesTheStepsFate) {
    struct Case {
        const char* what;
        bool scheddUp;
        int interval;  // the dispatch interval I
        std::function<QueueCapture::Reply(const CapturedTransaction&)> reply;
        Step::state_code after;
        bool givenBack;
        int attempts;
    };
    const Case cases[] = {
        {"ack 1", true, 10, [](auto&) { return ack(1); }, Step::STARTING, false, 1},
        {"ack 0", true, 10, [](auto&) { return ack(0); }, Step::STATE_IDLE, true, 1},
        {"ack 0 with I = 0", true, 0, [](auto&) { return ack(0); }, Step::STATE_IDLE, true, 1},
        {"another ack", true, 10, [](auto&) { return ack(7); }, Step::STATE_IDLE, true, 1},
        {"no answer, schedd down", false, 10, [](auto&) { return QueueCapture::Reply{}; },
         Step::STATE_IDLE, true, 1},
        {"cannot connect, schedd down, I = 0", false, 0, [](auto& a) { return refuse(a); },
         Step::STATE_IDLE, true, 1},
        {"cannot connect twice, schedd up", true, 10,
         [](const CapturedTransaction& a) { return a.attempt < 3 ? refuse(a) : ack(1); },
         Step::STARTING, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        world.daemon().dispatch_interval = c.interval;
        cmStep* s = admit(SimStep{});
        ASSERT_NE(s, nullptr);
        answer(c.reply);
        if (c.scheddUp)
            schedd(s)->setFlag(cmMachine::SCHEDD_UP);
        else
            schedd(s)->clearFlag(cmMachine::SCHEDD_UP);
        cmMachine* m = machine();
        place(s, {{m, 1}});
        Lines log(dbg::DISPATCH | dbg::ALWAYS);
        start(s);
        EXPECT_EQ(world.sent(AllCommands::JobStart).size(), static_cast<size_t>(c.attempts));
        applyPending();
        EXPECT_EQ(s->state(), c.after);
        const int cycles = log.count("requests NEGOTIATOR CYCLE");
        if (c.givenBack) {
            // Back among the idle steps, holding no machine and no dispatch.
            EXPECT_EQ(world.where(s), "global,schedd,globalwait,class,user,group");
            EXPECT_EQ(s->runMachCount, 0);
            EXPECT_EQ(s->node(0)->machineCount(), 0);
            EXPECT_EQ(s->dispatchTime(), 0);
            EXPECT_EQ(cycles, c.interval > 0 ? 1 : 0);
        } else {
            EXPECT_EQ(world.where(s), "global,schedd,user,group,pending");
            EXPECT_EQ(s->runMachCount, 1);
            EXPECT_NE(s->dispatchTime(), 0);
            EXPECT_EQ(cycles, 0);
        }
    }
}

TEST_F(JobStartOrder, ResendsAreBoundedAndPauseLongerEachTime) {
    Clock::ManualScope manual;
    MachineQueue::setRetryDelays(1000, 4000);
    world.daemon().dispatch_interval = 10;
    cmStep* s = admit(SimStep{});
    ASSERT_NE(s, nullptr);
    answer([](auto& a) { return refuse(a); });
    schedd(s)->setFlag(cmMachine::SCHEDD_UP);
    place(s, {{machine(), 1}});
    Lines log(0x800000000ULL | dbg::ALWAYS | dbg::DISPATCH);
    const int64_t t0 = Clock::nowMillis();
    start(s);
    const int64_t pauses[] = {1000, 2000, 4000, 4000, 4000};
    std::vector<int64_t> at;
    for (size_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(eventually([&] { return starts() == i + 1 && pausing(s); }));
        at.push_back(Clock::nowMillis() - t0);
        // Not a moment early.
        Clock::advance(pauses[i] - 1);
        EXPECT_FALSE(eventually([&] { return starts() > i + 1; }, 20));
        Clock::advance(1);
    }
    ASSERT_TRUE(eventually([&] { return starts() == 6; }));
    world.settle();
    EXPECT_EQ(starts(), 6u);
    EXPECT_EQ((std::vector<int64_t>{0, 1000, 3000, 7000, 11000}), at);
    EXPECT_EQ(log.count("will retry. Retry count = 5."), 1);
    EXPECT_EQ(log.count("5 times, Giving up."), 0);
    EXPECT_EQ(log.count("6 times, Giving up."), 1);
    EXPECT_EQ(s->state(), Step::STATE_IDLE);
    EXPECT_EQ(s->runMachCount, 0);
    EXPECT_EQ(log.count("requests NEGOTIATOR CYCLE"), 1);
}

TEST_F(JobStartOrder, AStepNoLongerPendingIsLeftAloneWhenTheOrderIsGivenUp) {
    Clock::ManualScope manual;
    MachineQueue::setRetryDelays(1000, 1000);
    cmStep* s = admit(SimStep{});
    ASSERT_NE(s, nullptr);
    answer([](auto& a) { return refuse(a); });
    schedd(s)->setFlag(cmMachine::SCHEDD_UP);
    place(s, {{machine(), 1}});
    start(s);
    ASSERT_TRUE(eventually([&] { return starts() == 1 && pausing(s); }));
    // The schedd's report came meanwhile, and then the schedd went down.
    world.move(s, Step::RUNNING);
    schedd(s)->clearFlag(cmMachine::SCHEDD_UP);
    Lines log(dbg::ALWAYS);
    Clock::advance(1000);
    ASSERT_TRUE(eventually([&] { return starts() == 2; }));
    world.settle();
    EXPECT_EQ(log.count("Step " + std::string(s->id().c_str()) +
                        " is not pending when JobStart command aborted."),
              1);
    EXPECT_EQ(s->state(), Step::RUNNING);
    EXPECT_EQ(s->runMachCount, 1);
}

// The order is encoded when it is queued: it leaves while a cycle holds
// thread control, and carries the step as it was then.
TEST_F(JobStartOrder, LeavesWhileTheCycleHoldsControl) {
    cmStep* s = admit(SimStep{});
    ASSERT_NE(s, nullptr);
    answer([](auto&) { return ack(1); });
    schedd(s)->setFlag(cmMachine::SCHEDD_UP);
    place(s, {{machine(), 1}});
    ThreadControl::gain();  // as the cycle holds it for its whole walk
    start(s);
    const bool left = eventually([&] { return starts() == 1; });
    ThreadControl::lose();
    ASSERT_TRUE(left) << "the order waited for control";
    std::vector<CapturedTransaction> got = world.sent(AllCommands::JobStart);
    ASSERT_EQ(got.size(), 1u);
    SimJobStart seen;
    std::string why;
    ASSERT_TRUE(SimSchedd::parseJobStart(AllCommands::JobStart, body(got[0]), &seen, &why)) << why;
    EXPECT_EQ(seen.step, s->id().str());
    ASSERT_EQ(seen.machines.size(), 1u);
    applyPending();
    EXPECT_EQ(s->state(), Step::STARTING);
}

TEST_F(JobStartOrder, AScheddFlaggedNotAvailableGetsNoOrder) {
    world.daemon().dispatch_interval = 10;
    cmStep* s = admit(SimStep{});
    ASSERT_NE(s, nullptr);
    place(s, {{machine(), 1}});
    s->setFlag(Step::SCHEDD_DOWN);
    Lines log(dbg::ALWAYS | dbg::DISPATCH);
    start(s);
    EXPECT_TRUE(world.sent(AllCommands::JobStart).empty());
    EXPECT_NE(s->state(), Step::PENDING);
    EXPECT_EQ(s->runMachCount, 0);
    EXPECT_EQ(s->dispatchTime(), 0);
    EXPECT_EQ(log.count("is not available; JobStart is not sent."), 1);
}

TEST_F(JobStartOrder, ScaleAcrossOrdersCarryTheirClustersAndLeaveTheState) {
    cmStep* s = admit(SimStep{});
    ASSERT_NE(s, nullptr);
    place(s, {{machine(), 1}});
    world.locked(s, [&] {
        cm& d = world.daemon();
        d.dequeue_step(s);
        s->state(Step::PENDING);
        s->dispatched(1700000123);
        d.enqueue_step(s);
    });
    Lines log(dbg::ALWAYS);
    auto* local = new JobStartCommand(AllCommands::ScaleAcrossLocalJobStart, s);
    auto* main = new JobStartCommand(AllCommands::ScaleAcrossMainJobStart, s);
    main->addRunCluster("east");
    main->addRunCluster("west");
    EXPECT_EQ(local->commandName(), "ScaleAcrossLocalJobStart");
    schedd(s)->queueSchedd(local);
    schedd(s)->queueSchedd(main);
    std::vector<CapturedTransaction> l = world.sent(AllCommands::ScaleAcrossLocalJobStart),
                                     m = world.sent(AllCommands::ScaleAcrossMainJobStart);
    ASSERT_EQ(l.size(), 1u);
    ASSERT_EQ(m.size(), 1u);
    const std::string id = s->id().str();
    // The local cluster's name (none known here) and the dispatch time.
    EXPECT_EQ(body(l[0]).substr(0, qwpeers::xdrString(id).size() + 8),
              qwpeers::xdrString(id) + qwpeers::xdrString("") + qwpeers::xdrInt(1700000123));
    EXPECT_EQ(log.count("Unable to find local cluster information to send with transaction "
                        "ScaleAcrossLocalJobStart"),
              1);
    SimJobStart seen;
    ASSERT_TRUE(SimSchedd::parseJobStart(AllCommands::ScaleAcrossMainJobStart, body(m[0]), &seen));
    EXPECT_EQ(seen.runClusters, (std::vector<std::string>{"east", "west"}));
    EXPECT_EQ(transaction_of(l[0].routeFlag), AllCommands::ScaleAcrossLocalJobStart);
    // Acknowledged with 1, and the step is still Pending.
    EXPECT_EQ(s->state(), Step::PENDING);
}

}  // namespace
