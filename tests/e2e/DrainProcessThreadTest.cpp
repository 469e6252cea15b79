// Machines drained, resumed and flushed across real processes: a real
// Quern_negotiator under the backfill scheduler, its schedd played by a
// SimSchedd and four one-starter machines by a SimStartd. The machine's
// master orders its startd (the test sends the master's orders to the
// simulated startd), which tells the central manager as a startd does; a
// flush goes from the master to the central manager, which orders the
// startd. What the daemon makes of it is read with qwstatus and from the
// steps' runs: a drained machine runs its steps to their end and takes no
// new one; a flushed machine's steps go back to the queue. Only the daemons
// and administrators are heard.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/CtlParms.h"
#include "e2e/support/Commands.h"
#include "e2e/support/CommandCluster.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/PeerConversation.h"
#include "peers/RunProgram.h"
#include "peers/SimCommandClient.h"
#include "stream/QwStream.h"

using e2e::ADMIN;
using e2e::CommandCluster;
using e2e::OTHER;
using e2e::quoted;
using e2e::RUNS_LONG;
using e2e::RUNS_SHORT;
using e2e::runningAsRoot;
using e2e::stepOf;
using qwpeers::SimJob;

namespace {

constexpr const char* kOneStarter = "cpus=1 classes=No_Class:1";

// The order a machine's master sends its startd: the header, then the class
// list's record (DrainClass, ResumeClass) or an empty one.
bool masterOrder(CommandCluster& c, AllCommands number, const std::string& machine,
                 const std::vector<std::string>& classes = {}) {
    auto conv = qwpeers::PeerConversation::connectTcp("127.0.0.1", c.road().startd().port(), 5000);
    if (!conv || !conv->sendHeader(number, machine, machine)) return false;
    QwStream& s = conv->stream();
    s.encode();
    if (number == AllCommands::DrainClass || number == AllCommands::ResumeClass) {
        CtlParms p;
        p.setCode(number == AllCommands::DrainClass ? CtlParms::DRAINCLASS : CtlParms::RESUMECLASS);
        for (const std::string& name : classes) p.classes().insert(string(name.c_str()));
        if (!s.route(*static_cast<Element*>(&p))) return false;
    }
    if (!s.endofrecord(1)) return false;
    conv->shutdownWrite();
    return conv->waitEnd(10000) == qwpeers::PeerConversation::End::Closed;
}

// The master's flush of its machine, sent to the central manager as who.
void flush(CommandCluster& c, e2e::Who who, const std::string& machine) {
    qwpeers::SimCommandClient client("127.0.0.1", c.road().n().cmPort(), machine);
    CtlParms p;
    p.setCode(CtlParms::FLUSH);
    client.send(c.user(who), AllCommands::Flush, p, 5);
}

std::string qwstatus(CommandCluster& c, const std::vector<std::string>& args) {
    return e2e::runCommand(c.road().n().configPath(), "qwstatus", args).out;
}

// The startd column of the machine's line in the standard listing.
std::string startdState(CommandCluster& c, const std::string& machine) {
    std::istringstream in(qwstatus(c, {machine}));
    std::string line;
    std::getline(in, line);  // the heading
    if (!std::getline(in, line)) return "";
    std::istringstream words(line);
    std::string name, schedd, inq, act, startd;
    words >> name >> schedd >> inq >> act >> startd;
    return startd;
}

bool showsState(CommandCluster& c, const std::string& machine, const std::string& state) {
    return e2e::pollFor([&] { return startdState(c, machine) == state; },
                        e2e::NegotiatorFixture::kWaitMs, 100);
}

// A line of the long listing ("DrainedClasses      = ...").
bool showsLong(CommandCluster& c, const std::string& machine, const std::string& line) {
    return e2e::pollFor(
        [&] { return qwstatus(c, {"-l", machine}).find("\n" + line + "\n") != std::string::npos; },
        e2e::NegotiatorFixture::kWaitMs, 100);
}

// The step's change to the state (a change out of it names it too: the
// step left Idle when it first started).
bool reached(CommandCluster& c, const std::string& step, const char* state) {
    return c.road().n().waitLine(quoted("QW: Step " + step + ": state change ") + ".*->" + state +
                                 "\\(new\\)");
}

// Waits until the daemon has looked for machines for its waiting steps n
// times more.
void cycles(CommandCluster& c, int n) {
    const char* const line = "# of machines which have free initiators: ";
    const int before = c.road().n().countLines(line);
    e2e::pollFor([&] { return c.road().n().countLines(line) >= before + n; });
}

// A loaded machine may take seconds over an order's round trip.
constexpr int64_t kWait = e2e::NegotiatorFixture::kWaitMs;

TEST(DrainRoad, ADrainedMachineRunsItsStepsOutAndAFlushedOneGivesThemBack) {
    if (!runningAsRoot()) GTEST_SKIP() << "the administrator's credentials need root";
    CommandCluster c("backfill", {}, "", kOneStarter);
    SimJob ending = e2e::commandJob(2, RUNS_SHORT);
    ending.steps[0].runMs = 2500;
    ASSERT_TRUE(c.start({e2e::commandJob(1, RUNS_LONG), ending})) << c.road().log();
    const std::string longStep = stepOf(1), endingStep = stepOf(2);
    ASSERT_EQ(e2e::machinesOf(c, longStep).size(), 1u);
    ASSERT_EQ(e2e::machinesOf(c, endingStep).size(), 1u);
    const std::string a = e2e::machinesOf(c, longStep)[0], b = e2e::machinesOf(c, endingStep)[0];
    std::vector<std::string> idle;
    for (int i = 2; i <= 5; ++i)
        if ("node0" + std::to_string(i) != a && "node0" + std::to_string(i) != b)
            idle.push_back("node0" + std::to_string(i));
    ASSERT_EQ(idle.size(), 2u);

    // Every machine drained: the busy ones drain, the others are drained.
    for (const std::string& m : {a, b, idle[0], idle[1]})
        ASSERT_TRUE(masterOrder(c, AllCommands::Drain, m)) << m;
    EXPECT_TRUE(showsState(c, a, "Drning")) << qwstatus(c, {}) << c.road().log();
    EXPECT_TRUE(showsState(c, idle[0], "Drned")) << qwstatus(c, {});
    EXPECT_TRUE(showsState(c, idle[1], "Drned")) << qwstatus(c, {});

    // A new step finds no machine; the running ones run to their end.
    const std::string waiting = stepOf(3);
    ASSERT_EQ(c.road().schedd().jobNew({e2e::commandJob(3, RUNS_SHORT)}).ack(), 1);
    ASSERT_TRUE(reached(c, endingStep, "Completed")) << c.road().log();
    EXPECT_TRUE(showsState(c, b, "Drned")) << qwstatus(c, {});
    cycles(c, 3);
    EXPECT_TRUE(e2e::machinesOf(c, waiting).empty()) << c.road().log();
    EXPECT_EQ(c.road().schedd().orderTally()[AllCommands::JobTerminate].total, 0u);
    EXPECT_EQ(e2e::machinesOf(c, longStep).size(), 1u);

    // Resumed, a machine takes the waiting step.
    ASSERT_TRUE(masterOrder(c, AllCommands::Resume, idle[0]));
    ASSERT_TRUE(reached(c, waiting, "Completed")) << c.road().log();
    EXPECT_EQ(e2e::machinesOf(c, waiting), std::vector<std::string>{idle[0]});

    // The flushed machine's step goes back to the queue and runs again on
    // the one free machine; the flushed one reports itself so.
    flush(c, ADMIN, a);
    ASSERT_TRUE(c.road().startd().waitReceived(AllCommands::Flush, 1, kWait, a))
        << c.road().log();
    ASSERT_TRUE(reached(c, longStep, "Idle")) << c.road().log();
    EXPECT_TRUE(showsState(c, a, "Flush")) << qwstatus(c, {});
    ASSERT_TRUE(e2e::pollFor([&] { return e2e::machinesOf(c, longStep).size() == 2; }))
        << c.road().log();
    EXPECT_EQ(e2e::machinesOf(c, longStep)[1], idle[0]);

    // Resumed by its master, the flushed startd is also told by the central
    // manager to take up its work again; it is idle.
    ASSERT_TRUE(masterOrder(c, AllCommands::Resume, a));
    EXPECT_TRUE(c.road().startd().waitReceived(AllCommands::Resume, 2, kWait, a))
        << c.road().log();
    EXPECT_TRUE(showsState(c, a, "Idle")) << qwstatus(c, {});
    EXPECT_TRUE(c.road().startd().overcommits().empty());
}

TEST(DrainRoad, DrainedClassesAreShownAndResumedAllTogether) {
    if (!runningAsRoot()) GTEST_SKIP() << "the administrator's credentials need root";
    CommandCluster c("backfill", {}, "", "cpus=2 classes=No_Class:1,small:1");
    ASSERT_TRUE(c.start({e2e::commandJob(1, RUNS_SHORT)})) << c.road().log();
    ASSERT_TRUE(showsLong(c, "node03", "AvailableClasses    = No_Class(1) small(1) "))
        << qwstatus(c, {"-l", "node03"});

    ASSERT_TRUE(masterOrder(c, AllCommands::DrainClass, "node03", {"small", "nosuch"}));
    EXPECT_TRUE(showsLong(c, "node03", "DrainedClasses      = small "))
        << qwstatus(c, {"-l", "node03"});
    EXPECT_TRUE(showsLong(c, "node03", "AvailableClasses    = No_Class(1) "));
    ASSERT_TRUE(masterOrder(c, AllCommands::DrainClass, "node03", {"No_Class"}));
    EXPECT_TRUE(showsLong(c, "node03", "DrainedClasses      = No_Class small "))
        << qwstatus(c, {"-l", "node03"});

    // A step of a drained class waits.
    SimJob job = e2e::commandJob(2, RUNS_SHORT);
    job.steps[0].className = "small";
    const std::string step = stepOf(2);
    for (const char* m : {"node02", "node04", "node05"})
        ASSERT_TRUE(masterOrder(c, AllCommands::DrainClass, m, {"allclasses"}));
    EXPECT_TRUE(showsLong(c, "node05", "DrainedClasses      = No_Class small "));
    ASSERT_EQ(c.road().schedd().jobNew({job}).ack(), 1);
    cycles(c, 3);
    EXPECT_TRUE(e2e::machinesOf(c, step).empty()) << c.road().log();

    // "allclasses" resumes them all; the step runs there.
    ASSERT_TRUE(masterOrder(c, AllCommands::ResumeClass, "node03", {"allclasses", "nosuch"}));
    EXPECT_TRUE(showsLong(c, "node03", "DrainedClasses      = "));
    ASSERT_TRUE(reached(c, step, "Completed")) << c.road().log();
    EXPECT_EQ(e2e::machinesOf(c, step), std::vector<std::string>{"node03"});
}

// A user cannot drain or flush a machine by naming it: the requests are
// refused before anything is done.
TEST(DrainRoad, OnlyTheDaemonsAndAdministratorsDrainOrFlushAMachine) {
    if (!runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
    CommandCluster c("backfill", {}, "", kOneStarter);
    ASSERT_TRUE(c.start({e2e::commandJob(1, RUNS_LONG)})) << c.road().log();
    const std::string a = e2e::machinesOf(c, stepOf(1)).at(0);

    for (AllCommands n : {AllCommands::Drain, AllCommands::Flush, AllCommands::DrainClass}) {
        SCOPED_TRACE(static_cast<int>(n));
        const int before = c.road().n().countMatching("nobody.*is not an administrator");
        qwpeers::SimCommandClient client("127.0.0.1", c.road().n().cmPort(), a);
        CtlParms p;
        p.classes().insert(string("allclasses"));
        client.send(c.user(OTHER), n, p, 5);
        EXPECT_TRUE(e2e::pollFor([&] {
            return c.road().n().countMatching("nobody.*is not an administrator") > before;
        })) << c.road().log();
    }
    cycles(c, 2);
    EXPECT_EQ(startdState(c, a), "Run") << qwstatus(c, {});
    EXPECT_EQ(c.road().startd().receivedCount(AllCommands::Flush), 0);
    EXPECT_EQ(e2e::machinesOf(c, stepOf(1)).size(), 1u);
    EXPECT_EQ(c.road().log().find("@@@ DrainStartd"), std::string::npos);
}

}  // namespace
