// A suspended step across real processes: a real Quern_negotiator under the
// backfill scheduler, its schedd played by a SimSchedd that plays
// suspension and four one-starter machines by a SimStartd. The step's
// PreemptedJob report gives its machine back, so a waiting step starts
// there; given back to the scheduler, the suspended step resumes (ResumeJob)
// only once that machine is free again, and runs. No machine is ever
// over-committed. With a rule that lets one class suspend another, a step
// that finds every machine busy suspends the fewest steps it needs, starts
// once their schedd reports them preempted, and they resume when it ends;
// with a rule that vacates, the fewest steps it needs are ended and start
// again from the queue once it is done.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/JobControlParms.h"
#include "api/QwModifyParms.h"
#include "e2e/support/CommandCluster.h"
#include "e2e/support/CommandOrders.h"
#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "peers/SimCommandClient.h"

using e2e::ADMIN;
using e2e::CommandCluster;
using e2e::quoted;
using e2e::RUNS_LONG;
using e2e::RUNS_SHORT;
using e2e::runningAsRoot;
using e2e::stepOf;
using qwpeers::SimCommandReply;
using qwpeers::SimJob;

namespace {

// The position of the first order of that number about the step among the
// schedd's orders, or -1.
int orderAt(const std::vector<qwpeers::ReceivedConversation>& all, AllCommands number,
            const std::string& step) {
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].number() == number && e2e::parseOrder(all[i]).step == step)
            return static_cast<int>(i);
    return -1;
}

int orderAt(CommandCluster& c, AllCommands number, const std::string& step) {
    return orderAt(c.road().schedd().orders(), number, step);
}

// The schedd records an order once its conversation has ended, and it may
// play what the order asks (and the daemon log what follows) before that:
// the orders of that number about the steps, once at least n of them came
// (or the wait ended).
std::vector<std::string> ordered(CommandCluster& c, AllCommands number,
                                 const std::vector<std::string>& steps, size_t n) {
    std::vector<std::string> out;
    e2e::pollFor([&] {
        out.clear();
        for (const std::string& s : steps)
            if (orderAt(c, number, s) >= 0) out.push_back(s);
        return out.size() >= n;
    });
    return out;
}

std::string change(const std::string& step, const char* state) {
    return quoted("QW: Step " + step + ": state change ") + ".*->" + state + "\\(new\\)";
}

bool reached(CommandCluster& c, const std::string& step, const char* state) {
    return c.road().n().waitLine(change(step, state));
}

// Where in the log the step first reached the state; npos when it did not.
size_t whenReached(const std::string& log, const std::string& step, const char* state) {
    std::smatch m;
    return std::regex_search(log, m, std::regex(change(step, state))) ? m.position(0)
                                                                      : std::string::npos;
}

// Whether the step reached the state a second time (polled).
bool reachedAgain(CommandCluster& c, const std::string& step, const char* state) {
    const std::regex r(change(step, state));
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(e2e::NegotiatorFixture::kWaitMs);
    do {
        const std::string log = c.road().log();
        if (std::distance(std::sregex_iterator(log.begin(), log.end(), r),
                          std::sregex_iterator()) >= 2)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

TEST(PreemptionRoad, ASuspendedStepFreesItsMachineAndResumesWhenItIsFreeAgain) {
    if (!runningAsRoot()) GTEST_SKIP() << "the administrator's credentials need root";
    CommandCluster c("backfill", {}, "", "cpus=1 classes=No_Class:1");
    c.road().schedd().setPlaySuspend(true);
    std::vector<SimJob> full;
    for (int j = 1; j <= 4; ++j) full.push_back(e2e::commandJob(j, RUNS_LONG));
    ASSERT_TRUE(c.start(full)) << c.road().log();
    const std::string a = stepOf(1), b = stepOf(5);
    const std::vector<std::string> machineOfA = e2e::machinesOf(c, a);
    ASSERT_EQ(machineOfA.size(), 1u);

    // Every machine is full: the new step waits.
    SimJob waiting = e2e::commandJob(5, RUNS_SHORT);
    waiting.steps[0].runMs = 1500;
    ASSERT_EQ(c.road().schedd().jobNew({waiting}).ack(), 1) << c.road().log();

    QwPreemptParms suspend;
    suspend.steps().insert(a);
    SimCommandReply r = c.send(ADMIN, AllCommands::PreemptJob, suspend);
    ASSERT_TRUE(r.answered) << r.error << c.road().log();
    ASSERT_EQ(r.value, 0);
    ASSERT_TRUE(reached(c, a, "Preempted")) << c.road().log();

    // Its machine is free for the waiting step, which starts there.
    ASSERT_TRUE(reached(c, b, "Running")) << c.road().log();
    EXPECT_EQ(e2e::machinesOf(c, b), machineOfA);

    // Given back while that step still runs: it resumes once the machine
    // is free, on the machine it kept.
    QwPreemptParms giveBack;
    giveBack.setPreemptType(QwPreemptParms::RESUME);
    giveBack.steps().insert(a);
    r = c.send(ADMIN, AllCommands::PreemptJob, giveBack);
    ASSERT_TRUE(r.answered) << r.error;
    ASSERT_EQ(r.value, 0);
    ASSERT_TRUE(reached(c, b, "Completed")) << c.road().log();
    ASSERT_TRUE(reached(c, a, "Resume Pending")) << c.road().log();
    ASSERT_TRUE(reached(c, a, "Running")) << c.road().log();
    // Resumed once, and only after the step that used its machine ended.
    const std::string log = c.road().log();
    EXPECT_LT(whenReached(log, b, "Completed"), whenReached(log, a, "Resume Pending"));
    ASSERT_EQ(ordered(c, AllCommands::ResumeJob, {a}, 1).size(), 1u) << c.road().log();
    EXPECT_EQ(c.road().schedd().orderTally()[AllCommands::ResumeJob].total, 1u);
    EXPECT_EQ(e2e::machinesOf(c, a), machineOfA);
    EXPECT_TRUE(c.road().startd().overcommits().empty())
        << c.road().startd().overcommits().front();
}

// Four steps of class low run, one a machine (jobs 1 to 4); then job 5, of
// class high on two machines for 800 ms, is sent and runs.
void lowsThenWide(CommandCluster& c) {
    std::vector<SimJob> low;
    for (int j = 1; j <= 4; ++j) {
        low.push_back(e2e::commandJob(j, RUNS_LONG));
        low.back().steps[0].className = "low";
    }
    ASSERT_TRUE(c.start(low)) << c.road().log();
    SimJob wide = e2e::commandJob(5, RUNS_SHORT);
    wide.steps[0].className = "high";
    wide.steps[0].runMs = 800;
    wide.steps[0].nodes[0].minInstances = wide.steps[0].nodes[0].maxInstances = 2;
    ASSERT_EQ(c.road().schedd().jobNew({wide}).ack(), 1) << c.road().log();
    ASSERT_TRUE(reached(c, stepOf(5), "Running")) << c.road().log();
}

TEST(PreemptionRoad, AStepSuspendsTheFewestStepsItNeedsAndTheyResumeWhenItEnds) {
    const std::string classes =
        "low: type = class\n"
        "high: type = class\npreempt_class = low(enough, suspend)\n";
    CommandCluster c("backfill", {{"PREEMPTION_SUPPORT", "2"}}, classes,
                     "cpus=1 max_starters=1 classes=low:1,high:1");
    c.road().schedd().setPlaySuspend(true);
    // Two machines' worth: two of the four are suspended, no more.
    ASSERT_NO_FATAL_FAILURE(lowsThenWide(c));
    const std::string w = stepOf(5);
    const std::vector<std::string> lows = {stepOf(1), stepOf(2), stepOf(3), stepOf(4)};
    const std::vector<std::string> preempted = ordered(c, AllCommands::PreemptJob, lows, 2);
    ASSERT_EQ(preempted.size(), 2u) << c.road().log();
    std::vector<std::string> freed;
    for (const std::string& v : preempted) {
        EXPECT_TRUE(reached(c, v, "Preempted")) << v;
        for (const std::string& m : e2e::machinesOf(c, v)) freed.push_back(m);
    }
    std::vector<std::string> used = e2e::machinesOf(c, w);
    std::sort(used.begin(), used.end());
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(used, freed) << "it runs where its victims ran";

    // It ends; they resume where they were.
    ASSERT_TRUE(reached(c, w, "Completed")) << c.road().log();
    for (const std::string& v : preempted) {
        EXPECT_TRUE(reached(c, v, "Resume Pending")) << v << c.road().log();
        EXPECT_TRUE(reached(c, v, "Running")) << v;
    }
    const std::string log = c.road().log();
    for (const std::string& v : preempted)
        EXPECT_LT(whenReached(log, w, "Completed"), whenReached(log, v, "Resume Pending"));
    EXPECT_TRUE(c.road().startd().overcommits().empty())
        << c.road().startd().overcommits().front();
}

TEST(PreemptionRoad, AStepVacatesTheFewestStepsItNeedsAndTheyRunAgainWhenItEnds) {
    const std::string classes =
        "low: type = class\n"
        "high: type = class\npreempt_class = low(enough, vacate)\n";
    CommandCluster c("backfill", {{"PREEMPTION_SUPPORT", "2"}}, classes, "cpus=1 max_starters=1 classes=low:1,high:1");
    ASSERT_NO_FATAL_FAILURE(lowsThenWide(c));
    const std::string w = stepOf(5);

    // Ended, not suspended: a JobTerminate of type 1 (vacate) each, no
    // PreemptJob, and the step waits for its victims to leave their machines.
    const std::vector<std::string> lows = {stepOf(1), stepOf(2), stepOf(3), stepOf(4)};
    const std::vector<std::string> vacated = ordered(c, AllCommands::JobTerminate, lows, 2);
    const std::vector<qwpeers::ReceivedConversation> orders = c.road().schedd().orders();
    for (const std::string& v : lows)
        EXPECT_LT(orderAt(orders, AllCommands::PreemptJob, v), 0) << v;
    for (const std::string& v : vacated)
        EXPECT_EQ(e2e::parseOrder(orders[orderAt(orders, AllCommands::JobTerminate, v)]).value, 1)
            << v;
    ASSERT_EQ(vacated.size(), 2u) << c.road().log();
    const std::string log = c.road().log();
    for (const std::string& v : vacated) {
        EXPECT_TRUE(reached(c, v, "Vacate Pending")) << v;
        EXPECT_LT(whenReached(log, v, "Vacate Pending"), whenReached(log, w, "Running")) << v;
    }
    // It ends; the vacated steps start again from the queue.
    ASSERT_TRUE(reached(c, w, "Completed")) << c.road().log();
    for (const std::string& v : vacated)
        EXPECT_TRUE(reachedAgain(c, v, "Running")) << v << c.road().log();
    EXPECT_TRUE(c.road().startd().overcommits().empty())
        << c.road().startd().overcommits().front();
}

TEST(PreemptionRoad, AnAdministratorDoesNotPreemptAStepMadeNonPreemptable) {
    if (!runningAsRoot()) GTEST_SKIP() << "the administrator's credentials need root";
    CommandCluster c("backfill", {}, "", "cpus=1 classes=No_Class:1");
    ASSERT_TRUE(c.start({e2e::commandJob(1, RUNS_LONG), e2e::commandJob(2, RUNS_LONG)}))
        << c.road().log();
    const std::string fixed = stepOf(1), other = stepOf(2);
    QwModifyParms modify;
    modify.types().insert(QwModifyParms::PREEMPTABLE);
    modify.addValue(Element::allocate_int(0));
    modify.steps().insert(string(fixed.c_str()));
    SimCommandReply r = c.send(ADMIN, AllCommands::ModifyJob, modify);
    ASSERT_TRUE(r.answered) << r.error << c.road().log();
    ASSERT_EQ(r.value, 0);

    for (int method : {QwPreemptParms::SUSPEND, QwPreemptParms::VACATE}) {
        QwPreemptParms p;
        p.setMethod(method);
        p.steps().insert(string(fixed.c_str()));
        r = c.send(ADMIN, AllCommands::PreemptJob, p);
        ASSERT_TRUE(r.answered) << r.error;
        EXPECT_EQ(r.value, -4) << "the request is answered: it preempted nothing";
    }
    // The same request for a step that may be preempted is carried out; its
    // order comes after any the refused step would have had.
    QwPreemptParms p;
    p.steps().insert(string(other.c_str()));
    r = c.send(ADMIN, AllCommands::PreemptJob, p);
    ASSERT_TRUE(r.answered) << r.error;
    ASSERT_TRUE(reached(c, other, "Preempt Pending")) << c.road().log();
    ASSERT_EQ(ordered(c, AllCommands::PreemptJob, {other}, 1).size(), 1u) << c.road().log();
    EXPECT_LT(orderAt(c, AllCommands::PreemptJob, fixed), 0);
    EXPECT_LT(orderAt(c, AllCommands::JobTerminate, fixed), 0);
    EXPECT_TRUE(c.road().n().waitLine(
        quoted("Step " + fixed +
               " has been marked non preemptable, the step will not be preempted.")))
        << c.road().log();
    const std::string log = c.road().log();
    EXPECT_EQ(whenReached(log, fixed, "Preempt Pending"), std::string::npos);
    EXPECT_EQ(whenReached(log, fixed, "Vacate Pending"), std::string::npos);
}

}  // namespace
