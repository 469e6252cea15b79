// Users' and administrators' commands to a real Quern_negotiator over
// loopback: a small client sends each request as a chosen user (the job
// owner "bin", another user "nobody", the administrator "root"), and what
// the daemon answers and the orders its simulated schedd then receives are
// checked against a table per command. The requester is the connection's
// verified user: a record that names someone else is refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/CmdParms.h"
#include "api/JobControlParms.h"
#include "e2e/support/CommandCluster.h"
#include "e2e/support/CommandOrders.h"
#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/PeerSetup.h"
#include "e2e/support/RoadCluster.h"
#include "peers/RawRecord.h"
#include "peers/SimCommandClient.h"
#include "util/Element.h"

using e2e::ADMIN;
using e2e::CommandCluster;
using e2e::NegotiatorFixture;
using e2e::Order;
using e2e::OTHER;
using e2e::OWNER;
using e2e::RUNS_LONG;
using e2e::RUNS_SHORT;
using e2e::runningAsRoot;
using e2e::Shape;
using e2e::STAYS_IDLE;
using e2e::stepOf;
using e2e::Who;
using e2e::quoted;
using e2e::RoadCluster;
using qwpeers::SimCommandReply;
using qwpeers::SimJob;
using qwpeers::SimRequester;
using qwpeers::SimStep;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

SimJob job(int number, Shape shape, const std::string& owner = "bin", int interactive = 0) {
    return e2e::commandJob(number, shape, owner, interactive);
}

// One request of a table and what must follow it.
struct Expect {
    std::optional<int> reply;     // none: the connection closes unanswered
    std::vector<Order> orders;    // the command orders that follow, in any order
};

void expectOutcome(CommandCluster& c, const char* what, Who who, AllCommands number,
                   Element& record, const Expect& e) {
    SCOPED_TRACE(what);
    const size_t mark = c.mark();
    SimCommandReply r = c.send(who, number, record);
    ASSERT_TRUE(r.connected) << r.error;
    ASSERT_TRUE(r.error.empty()) << r.error;
    if (e.reply) {
        ASSERT_TRUE(r.answered) << c.road().log();
        EXPECT_EQ(*e.reply, r.value);
    } else {
        EXPECT_FALSE(r.answered) << "answered " << r.value;
    }
    std::vector<Order> want = e.orders;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, e2e::commandOrdersSince(c.road().schedd(), mark, want.size(), kWait));
}

// ---------------------------------------------------------------- hold

struct HoldRow {
    const char* what;
    Who who;
    int type;
    std::vector<std::string> steps;
    std::vector<std::string> jobs;
    Expect expect;
    const char* requester = "";  // what the record claims; "" names nobody
    int origin = 0;
};

TEST(UserCommands, HoldAndReleaseByRequesterStateAndArguments) {
    if (!runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
    CommandCluster c("backfill");
    ASSERT_TRUE(c.start({job(1, STAYS_IDLE), job(2, RUNS_LONG), job(3, RUNS_SHORT),
                         job(4, STAYS_IDLE, "nobody")}))
        << c.road().log();
    const std::string idle = stepOf(1), running = stepOf(2), done = stepOf(3);
    using F = Order;
    const int JF = number_of(AllCommands::JobFlags);
    // The rows run in order: each finds the steps as the rows before left them.
    const std::vector<HoldRow> rows = {
        {"another user may not hold the owner's step", OTHER, 0, {idle}, {}, {-3, {}}},
        {"the owner holds an idle step", OWNER, 0, {idle}, {}, {0, {F{JF, idle, 0x10}}}},
        {"a step on user hold is not held again", OWNER, 0, {idle}, {}, {-4, {}}},
        {"another user may not release it", OTHER, 2, {idle}, {}, {-3, {}}},
        {"the owner holds a running step: held when next idle", OWNER, 0, {running}, {},
         {0, {F{JF, running, 0x10}}}},
        {"a completed step is left alone", OWNER, 0, {done}, {}, {-4, {}}},
        {"the owner may not put a step on system hold", OWNER, 1, {idle}, {}, {-1, {}}},
        {"the administrator adds a system hold", ADMIN, 1, {idle}, {},
         {0, {F{JF, idle, 0x18}}}},
        {"the administrator's release clears the system hold only", ADMIN, 2, {idle}, {},
         {0, {F{JF, idle, 0x10}}}},
        {"the owner releases the user hold", OWNER, 2, {idle}, {}, {0, {F{JF, idle, 0}}}},
        {"a step on no hold is not released", OWNER, 2, {idle}, {}, {-4, {}}},
        {"the administrator holds another user's step", ADMIN, 1, {stepOf(4)}, {},
         {0, {F{JF, stepOf(4), 0x8}}}},
        {"the owner may not release a system hold", OWNER, 2, {stepOf(4)}, {}, {-3, {}}},
        {"a step named by job and by id is held once", OWNER, 0, {idle}, {"node01.1"},
         {0, {F{JF, idle, 0x10}}}},
        {"a request without a list is refused", OWNER, 0, {}, {}, {-1, {}}},
        {"an unknown hold type gets no answer", OWNER, 7, {idle}, {}, {std::nullopt, {}}},
        {"a record naming the administrator is refused", OTHER, 2, {idle}, {},
         {std::nullopt, {}}, "root"},
        {"a record naming its own user is taken", OWNER, 2, {idle}, {}, {0, {F{JF, idle, 0}}},
         "bin"},
        {"origin 2 from a user does not skip the owner test", OTHER, 0, {idle}, {}, {-3, {}}, "",
         2},
    };
    for (const HoldRow& row : rows) {
        QwHoldParms p;
        p.setHoldType(row.type);
        p.setOrigin(row.origin);
        p.setRequester(row.requester);
        for (const std::string& s : row.steps) p.steps().insert(s);
        for (const std::string& j : row.jobs) p.jobs().insert(j);
        expectOutcome(c, row.what, row.who, AllCommands::Hold, p, row.expect);
    }
    EXPECT_GE(c.road().n().countLines("cannot hold or release step"), 2);
    EXPECT_TRUE(c.road().n().waitLine("it names the requester root, but the connection is"));
}

// Holds by user and host lists: the owner's steps of one submitting host.
TEST(UserCommands, HoldByUserListWithHostFilter) {
    if (!runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
    CommandCluster c("backfill");
    ASSERT_TRUE(c.start({job(1, STAYS_IDLE), job(5, STAYS_IDLE), job(4, STAYS_IDLE, "nobody")}))
        << c.road().log();
    const int JF = number_of(AllCommands::JobFlags);
    QwHoldParms byUser;
    byUser.users().insert("bin");
    expectOutcome(c, "every step of the owner", OWNER, AllCommands::Hold, byUser,
                  {0, {{JF, stepOf(1), 0x10}, {JF, stepOf(5), 0x10}}});
    QwHoldParms filtered;
    filtered.setHoldType(QwHoldParms::RELEASE);
    filtered.users().insert("bin");
    filtered.hosts().insert("elsewhere");
    expectOutcome(c, "a host none of the jobs came from selects nothing", OWNER,
                  AllCommands::Hold, filtered, {-2, {}});
    QwHoldParms byHost;
    byHost.setHoldType(QwHoldParms::SYSTEM_HOLD);
    byHost.hosts().insert("node01");
    expectOutcome(c, "a host list alone: every step of that schedd", ADMIN, AllCommands::Hold,
                  byHost,
                  {0,
                   {{JF, stepOf(1), 0x18}, {JF, stepOf(5), 0x18}, {JF, stepOf(4), 0x8}}});
}

// ---------------------------------------------------------------- priority

struct PrioRow {
    const char* what;
    Who who;
    int type;
    int value;
    std::vector<std::string> steps;
    Expect expect;
};

TEST(UserCommands, PriorityByRequesterStateAndArguments) {
    if (!runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
    CommandCluster c("backfill");
    ASSERT_TRUE(c.start({job(1, STAYS_IDLE), job(2, RUNS_LONG), job(3, RUNS_SHORT),
                         job(4, STAYS_IDLE, "nobody")}))
        << c.road().log();
    const std::string idle = stepOf(1), running = stepOf(2), done = stepOf(3),
                      others = stepOf(4);
    const int JP = number_of(AllCommands::JobPrio);
    const std::vector<PrioRow> rows = {
        {"an absolute value above 100 gives 100", OWNER, 0, 150, {idle}, {0, {{JP, idle, 100}}}},
        {"relative -30 from 100", OWNER, 1, -30, {idle}, {0, {{JP, idle, 70}}}},
        {"relative below 0 gives 0", OWNER, 1, -500, {idle}, {0, {{JP, idle, 0}}}},
        {"a running step", OWNER, 0, 20, {running}, {0, {{JP, running, 20}}}},
        {"relative +10 on 95 gives 100", OWNER, 0, 95, {running}, {0, {{JP, running, 95}}}},
        {"  (then +10)", OWNER, 1, 10, {running}, {0, {{JP, running, 100}}}},
        {"another user changes nothing", OTHER, 0, 10, {idle}, {-1, {}}},
        {"a completed step changes nothing", OWNER, 0, 10, {done}, {-4, {}}},
        {"an unknown step changes nothing", OWNER, 0, 10, {"node01.99.0"}, {-2, {}}},
        {"permitted then refused: the permitted one changes", OWNER, 0, 40, {idle, others},
         {0, {{JP, idle, 40}}}},
        {"refused then permitted: the same", OWNER, 0, 41, {others, idle},
         {0, {{JP, idle, 41}}}},
        {"the administrator changes another user's step", ADMIN, 0, 60, {others},
         {0, {{JP, others, 60}}}},
        {"a step named twice changes once", OWNER, 1, 5, {idle, idle}, {0, {{JP, idle, 46}}}},
        {"an unknown type gets no answer", OWNER, 2, 5, {idle}, {std::nullopt, {}}},
    };
    for (const PrioRow& row : rows) {
        QwPrioParms p;
        p.setPrioType(row.type);
        p.setPrioValue(row.value);
        for (const std::string& s : row.steps) p.steps().insert(s);
        expectOutcome(c, row.what, row.who, AllCommands::Prio, p, row.expect);
    }
}

// ---------------------------------------------------------------- cancel, favor, preempt

TEST(UserCommands, CancelFavorAndPreempt) {
    if (!runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
    CommandCluster c("backfill");
    ASSERT_TRUE(c.start({job(1, STAYS_IDLE), job(2, RUNS_LONG), job(3, RUNS_SHORT),
                         job(4, STAYS_IDLE, "nobody"), job(5, STAYS_IDLE), job(6, RUNS_LONG),
                         job(7, RUNS_LONG)}))
        << c.road().log();
    const int JT = number_of(AllCommands::JobTerminate), JF = number_of(AllCommands::JobFlags),
              PJ = number_of(AllCommands::PreemptJob);
    struct Row {
        const char* what;
        Who who;
        AllCommands number;
        std::function<Element*()> record;
        Expect expect;
    };
    auto cancel = [](std::vector<std::string> steps) {
        return [steps] {
            auto* p = new QwCancelParms;
            for (const std::string& s : steps) p->steps().insert(s);
            return static_cast<Element*>(p);
        };
    };
    auto favor = [](int flag, std::vector<std::string> steps) {
        return [flag, steps] {
            auto* p = new QwFavorjobParms;
            p->setFlag(flag);
            for (const std::string& s : steps) p->steps().insert(s);
            return static_cast<Element*>(p);
        };
    };
    auto favorUser = [](int flag, const char* user) {
        return [flag, user] {
            auto* p = new QwFavoruserParms;
            p->setFlag(flag);
            p->users().insert(user);
            return static_cast<Element*>(p);
        };
    };
    auto preempt = [](int type, int method, std::vector<std::string> steps) {
        return [type, method, steps] {
            auto* p = new QwPreemptParms;
            p->setPreemptType(type);
            p->setMethod(method);
            for (const std::string& s : steps) p->steps().insert(s);
            return static_cast<Element*>(p);
        };
    };
    const std::vector<Row> rows = {
        {"another user may not cancel", OTHER, AllCommands::Remove, cancel({stepOf(5)}), {-1, {}}},
        {"a request naming a refused step cancels nothing", OWNER, AllCommands::Remove,
         cancel({stepOf(5), stepOf(4)}), {-1, {}}},
        {"the owner cancels an idle step", OWNER, AllCommands::Remove, cancel({stepOf(5)}),
         {0, {{JT, stepOf(5), 0}}}},
        {"a cancelled step is not cancelled again", OWNER, AllCommands::Remove,
         cancel({stepOf(5)}), {-4, {}}},
        {"a completed step is not cancelled", OWNER, AllCommands::Remove, cancel({stepOf(3)}),
         {-4, {}}},
        {"the owner cancels a running step", OWNER, AllCommands::Remove, cancel({stepOf(7)}),
         {0, {{JT, stepOf(7), 0}}}},
        {"a user may not favor", OWNER, AllCommands::OrderJob, favor(0, {stepOf(1)}), {-1, {}}},
        {"the administrator favors a step", ADMIN, AllCommands::OrderJob, favor(0, {stepOf(1)}),
         {0, {{JF, stepOf(1), 0x4}}}},
        {"a favored step is not favored again", ADMIN, AllCommands::OrderJob,
         favor(0, {stepOf(1)}), {-4, {}}},
        {"a step the central manager does not have", ADMIN, AllCommands::OrderJob,
         favor(0, {"node01.99.0"}), {-2, {}}},
        {"an unknown favor flag is refused", ADMIN, AllCommands::OrderJob, favor(3, {stepOf(1)}),
         {-1, {}}},
        {"the administrator takes the favor back", ADMIN, AllCommands::OrderJob,
         favor(1, {stepOf(1)}), {0, {{JF, stepOf(1), 0}}}},
        {"a user may not favor users", OWNER, AllCommands::OrderUser, favorUser(0, "bin"),
         {-1, {}}},
        {"favoring a user sends no order", ADMIN, AllCommands::OrderUser, favorUser(0, "bin"),
         {0, {}}},
        {"a favored user is not favored again", ADMIN, AllCommands::OrderUser,
         favorUser(0, "bin"), {-4, {}}},
        {"a user the central manager does not know", ADMIN, AllCommands::OrderUser,
         favorUser(0, "nosuchuser"), {-2, {}}},
        {"nor unfavored", ADMIN, AllCommands::OrderUser, favorUser(1, "nosuchuser"), {-2, {}}},
        {"a user of a stanza is favored before a job of hers came", ADMIN,
         AllCommands::OrderUser, favorUser(0, "alice"), {0, {}}},
        {"a user may not preempt", OWNER, AllCommands::PreemptJob, preempt(0, 0, {stepOf(2)}),
         {-1, {}}},
        {"an idle step is not preempted", ADMIN, AllCommands::PreemptJob,
         preempt(0, 0, {stepOf(1)}), {-4, {}}},
        {"nor a step the central manager does not have", ADMIN, AllCommands::PreemptJob,
         preempt(0, 0, {"node01.99.0"}), {-2, {}}},
        {"suspending a running step", ADMIN, AllCommands::PreemptJob, preempt(0, 0, {stepOf(2)}),
         {0, {{PJ, stepOf(2), 0}}}},
        {"vacating a running step", ADMIN, AllCommands::PreemptJob, preempt(0, 1, {stepOf(6)}),
         {0, {{JT, stepOf(6), 1}}}},
        {"resuming a step that is not preempted changes nothing", ADMIN,
         AllCommands::PreemptJob, preempt(1, 0, {stepOf(1)}), {-4, {}}},
        {"a preempt request without a list is refused", ADMIN, AllCommands::PreemptJob,
         preempt(0, 0, {}), {-1, {}}},
    };
    for (const Row& row : rows) {
        Element* e = row.record();
        expectOutcome(c, row.what, row.who, row.number, *e, row.expect);
        Element::discard(e);
    }
    EXPECT_TRUE(c.road().n().waitLine(quoted("QW: Step " + stepOf(2) + ": state change ") +
                                      ".*->Preempt Pending"));
}

// ---------------------------------------------------------------- move

TEST(UserCommands, MoveJobChecksEveryStepBeforeItAnswers) {
    if (!runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
    CommandCluster c("backfill", {}, "west: type = cluster\n    cm_hosts = localhost\n");
    ASSERT_TRUE(c.start({job(1, STAYS_IDLE), job(2, RUNS_LONG), job(8, STAYS_IDLE, "bin", 1)}))
        << c.road().log();
    const int MJ = number_of(AllCommands::MoveJob), JF = number_of(AllCommands::JobFlags);
    auto move = [](const char* job) {
        QwMoveJobParms p;
        p.setJobId(job);
        p.setTargetCluster("west");
        return p;
    };
    struct Row {
        const char* what;
        Who who;
        const char* job;
        Expect expect;
        const char* cluster = "west";
    };
    const std::vector<Row> rows = {
        {"a user may not move jobs", OWNER, "node01.1", {-1, {}}},
        {"an unknown job", ADMIN, "node01.99", {-2, {}}},
        {"to a cluster the configuration does not name", ADMIN, "node01.1", {-33, {}},
         "nosuch"},
        {"a running job is not moved", ADMIN, "node01.2", {-32, {}}},
        {"an interactive job is not moved", ADMIN, "node01.8", {-1, {}}},
        {"an idle job is moved", ADMIN, "node01.1", {0, {{MJ, "node01.1", 0}}}},
        {"a job being moved is not moved again", ADMIN, "node01.1", {-32, {}}},
    };
    for (const Row& row : rows) {
        QwMoveJobParms p = move(row.job);
        p.setTargetCluster(row.cluster);
        expectOutcome(c, row.what, row.who, AllCommands::MoveJob, p, row.expect);
    }
    // The order names the verified administrator, though the request named
    // no requester.
    int moves = 0;
    for (const qwpeers::ReceivedConversation& o : c.road().schedd().orders()) {
        if (o.number() != AllCommands::MoveJob || o.records.empty()) continue;
        qwpeers::MemoryReader r(qwpeers::frame(o.records[0]));
        r.stream().decode();
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(r.stream(), e) && e);
        auto* order = dynamic_cast<QwMoveJobParms*>(e);
        EXPECT_TRUE(order && order->requester().str() == c.user(ADMIN).name)
            << (order ? order->requester().c_str() : "not a move record");
        Element::discard(e);
        ++moves;
    }
    EXPECT_EQ(1, moves);
    // The move hold is the daemon's own to clear: the owner may not release
    // it, an origin-2 release from a daemon's identity does.
    QwHoldParms byUser;
    byUser.setHoldType(QwHoldParms::RELEASE_MOVE);
    byUser.setOrigin(2);
    byUser.steps().insert(stepOf(1));
    expectOutcome(c, "the owner may not release the move hold", OWNER, AllCommands::Hold, byUser,
                  {-4, {}});
    expectOutcome(c, "a daemon's origin-2 release clears it", ADMIN, AllCommands::Hold, byUser,
                  {0, {{JF, stepOf(1), 0}}});
}

// A move that another cluster relayed and that the check refuses: the
// outcome goes back to the central manager the configuration names for that
// cluster, and nowhere when it names none; the client is answered the
// check's result either way.
TEST(UserCommands, ARefusedRelayedMoveGoesBackOnlyToAConfiguredCentralManager) {
    if (!runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
    qwpeers::SimMaster east;
    ASSERT_TRUE(east.listenTcp(0));
    CommandCluster c("backfill", {},
                     "east: type = cluster\n    cm_hosts = localhost\n    cm_port = " +
                         std::to_string(east.port()) +
                         "\n\nwest: type = cluster\n    cm_hosts = localhost\n");
    ASSERT_TRUE(c.start({job(2, RUNS_LONG)})) << c.road().log();
    QwMoveJobParms p;
    p.setJobId("node01.2");
    p.setTargetCluster("west");
    p.setOriginCluster("east");
    expectOutcome(c, "relayed from a configured cluster", ADMIN, AllCommands::MoveJob, p,
                  {-32, {}});
    ASSERT_TRUE(east.waitFor(1, kWait)) << c.road().log();
    const qwpeers::ReceivedConversation got = east.conversations().front();
    EXPECT_EQ(AllCommands::MoveJob, got.number());
    ASSERT_FALSE(got.records.empty());
    qwpeers::MemoryReader r(qwpeers::frame(got.records[0]));
    QwStream& s = r.stream();
    s.decode();
    int command = 0, result = 0;
    string message;
    ASSERT_TRUE(s.route(command) && s.route(result) && s.route(message));
    EXPECT_EQ(number_of(AllCommands::MoveJob), command);
    EXPECT_EQ(-32, result);
    EXPECT_NE(std::string::npos, message.str().find("7430-383")) << message.str();

    p.setOriginCluster("nowhere");
    expectOutcome(c, "relayed from a cluster the configuration does not name", ADMIN,
                  AllCommands::MoveJob, p, {-32, {}});
    EXPECT_TRUE(c.road().n().waitLine(
        "relayed from cluster nowhere is not returned: the configuration names no central"));
    EXPECT_EQ(1u, east.conversations().size());
}

// ---------------------------------------------------------------- run the scheduler

TEST(UserCommands, RunSchedulerStartsACycleAtOnceWhenCyclesComeOnRequest) {
    if (!runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
    CommandCluster c("backfill", {{"MAX_CM_CYCLE_DELAY", "0"}});
    ASSERT_TRUE(c.start({})) << c.road().log();
    CmdParms p;
    SimCommandReply refused = c.send(OWNER, AllCommands::RunScheduler, p);
    ASSERT_TRUE(refused.answered) << refused.error;
    EXPECT_EQ(-7, refused.value);
    const int before = c.road().n().countLines("Dispatching.");
    SimCommandReply ok = c.send(ADMIN, AllCommands::RunScheduler, p);
    ASSERT_TRUE(ok.answered) << ok.error;
    EXPECT_EQ(0, ok.value);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (c.road().n().countLines("Dispatching.") <= before &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(c.road().n().countLines("Dispatching."), before) << c.road().log();
}

TEST(UserCommands, RunSchedulerIsRefusedWhileCyclesAreTimed) {
    if (!runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
    CommandCluster c("backfill");
    ASSERT_TRUE(c.start({})) << c.road().log();
    CmdParms p;
    SimCommandReply r = c.send(ADMIN, AllCommands::RunScheduler, p);
    ASSERT_TRUE(r.answered) << r.error;
    EXPECT_EQ(-4, r.value);
}

// ---------------------------------------------------------------- external scheduler

TEST(UserCommands, ExternalSchedulerStartsStepsOnTheMachinesItNames) {
    if (!runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
    CommandCluster c("api");
    SimJob two = job(9, RUNS_LONG);
    two.steps[0].nodes[0].minInstances = two.steps[0].nodes[0].maxInstances = 2;
    SimJob upToThree = job(10, RUNS_LONG);
    upToThree.steps[0].nodes[0].minInstances = 2;
    upToThree.steps[0].nodes[0].maxInstances = 3;
    ASSERT_TRUE(c.start({})) << c.road().log();
    ASSERT_EQ(1, c.road()
                     .schedd()
                     .jobNew({job(1, RUNS_LONG), two, job(3, RUNS_LONG), upToThree})
                     .ack());
    // Every machine has reported twice: their startds are up.
    for (int i = 2; i <= 5; ++i) {
        const std::string line = "STARTD update for \"" + e2e::machineName(i) + "\"";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
        while (c.road().n().countLines(line) < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(c.road().n().countLines(line), 2) << c.road().log();
    }
    struct Row {
        const char* what;
        Who who;
        std::string step;
        std::vector<std::string> machines;
        std::vector<std::string> devices;
        std::vector<std::string> protocols;
        std::vector<std::string> subsystems;
        int expect;
    };
    const std::vector<Row> rows = {
        {"a user may not start steps", OWNER, stepOf(1), {"node02"}, {}, {}, {}, -7},
        {"an unknown step", ADMIN, "node01.99.0", {"node02"}, {}, {}, {}, -5},
        {"an empty machine list", ADMIN, stepOf(1), {}, {}, {}, {}, -13},
        {"an unknown machine", ADMIN, stepOf(1), {"nowhere"}, {}, {}, {}, -10},
        {"too few machines for two instances", ADMIN, stepOf(9), {"node03"}, {}, {}, {}, -13},
        {"a machine that comes back after another", ADMIN, stepOf(10),
         {"node03", "node04", "node03"}, {}, {}, {}, -15},
        {"protocols without devices", ADMIN, stepOf(1), {"node02"}, {}, {"MPI"}, {"IP"}, -22},
        {"a device the machine does not have", ADMIN, stepOf(1), {"node02"}, {"eth9"}, {"MPI"},
         {"IP"}, -21},
        {"an unknown protocol", ADMIN, stepOf(1), {"node02"}, {"eth0"}, {"TCP"}, {"IP"}, -24},
        {"MPI_ZOFT with another protocol", ADMIN, stepOf(1), {"node02"}, {"eth0", "eth0"},
         {"MPI_ZOFT", "MPI"}, {"IP", "IP"}, -25},
        {"one protocol in two modes", ADMIN, stepOf(1), {"node02"}, {"eth0", "eth0"},
         {"MPI", "MPI"}, {"US", "IP"}, -23},
        {"an unknown mode", ADMIN, stepOf(1), {"node02"}, {"eth0"}, {"MPI"}, {"XX"}, -26},
        {"the step starts on its machine", ADMIN, stepOf(1), {"node02"}, {}, {}, {}, 0},
        {"a started step is not started again", ADMIN, stepOf(1), {"node02"}, {}, {}, {}, -9},
        {"two instances on two machines", ADMIN, stepOf(9), {"node03", "node04"}, {}, {}, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StartParms p;
        p.setStepId(row.step);
        for (const std::string& m : row.machines) p.machines().insert(m);
        for (const std::string& m : row.devices) p.devices().insert(m);
        for (const std::string& m : row.protocols) p.protocols().insert(m);
        for (const std::string& m : row.subsystems) p.subsystems().insert(m);
        SimCommandReply r = c.send(row.who, AllCommands::Start, p);
        ASSERT_TRUE(r.answered) << r.error << c.road().log();
        EXPECT_EQ(row.expect, r.value);
    }
    for (int j : {1, 9})
        EXPECT_TRUE(c.road().n().waitLine(quoted("QW: Step " + stepOf(j) + ": state change ") +
                                          ".*->Running"))
            << c.road().log();
    std::map<std::string, std::vector<std::string>> started;
    for (const qwpeers::SimRun& run : c.road().schedd().runs())
        for (auto& [machine, use] : run.order.machines) started[run.order.step].push_back(machine);
    EXPECT_EQ((std::vector<std::string>{"node02"}), started[stepOf(1)]);
    EXPECT_EQ((std::vector<std::string>{"node03", "node04"}), started[stepOf(9)]);
    EXPECT_EQ(0u, started.count(stepOf(3)));

    // A step the administrator suspended resumes only once it is given
    // back to the scheduler, and then on its own machines.
    const int PJ = number_of(AllCommands::PreemptJob), RJ = number_of(AllCommands::ResumeJob);
    QwPreemptParms suspend;
    suspend.steps().insert(stepOf(1));
    expectOutcome(c, "suspending the started step", ADMIN, AllCommands::PreemptJob, suspend,
                  {0, {{PJ, stepOf(1), 0}}});
    ASSERT_EQ(1, c.road().schedd().preemptedJob(stepOf(1)).ack());
    ASSERT_TRUE(c.road().n().waitLine(quoted("QW: Step " + stepOf(1) + ": state change ") +
                                      ".*->Preempted\\(new\\)"))
        << c.road().log();
    StartParms resume;
    resume.setStepId(stepOf(1));
    SimCommandReply early = c.send(ADMIN, AllCommands::Start, resume);
    ASSERT_TRUE(early.answered);
    EXPECT_EQ(-5, early.value) << "a user's preemption is not the scheduler's to resume";
    QwPreemptParms giveBack;
    giveBack.setPreemptType(QwPreemptParms::RESUME);
    giveBack.steps().insert(stepOf(1));
    expectOutcome(c, "the administrator gives the step back", ADMIN, AllCommands::PreemptJob,
                  giveBack, {0, {}});
    expectOutcome(c, "the external scheduler resumes it", ADMIN, AllCommands::Start, resume,
                  {0, {{RJ, stepOf(1), 0}}});
    EXPECT_TRUE(c.road().n().waitLine(quoted("QW: Step " + stepOf(1) + ": state change ") +
                                      ".*->Resume Pending"));
}

// Under the external scheduler a cancelled Idle interactive step was never
// run: it becomes Not Run and its schedd is told so, with no terminate
// order; a batch step of the same request is removed as usual.
TEST(UserCommands, ExternalSchedulerCancelMarksIdleInteractiveStepsNotRun) {
    if (!runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
    CommandCluster c("api");
    ASSERT_TRUE(c.start({})) << c.road().log();
    ASSERT_EQ(1, c.road()
                     .schedd()
                     .jobNew({job(1, RUNS_LONG, "bin", 1), job(2, RUNS_LONG),
                              job(3, RUNS_LONG, "bin", 1)})
                     .ack());
    const int NR = number_of(AllCommands::JobNotRun), JT = number_of(AllCommands::JobTerminate);
    QwCancelParms p;
    for (int j : {2, 1, 3}) p.steps().insert(stepOf(j));
    expectOutcome(c, "interactive steps become Not Run, the batch step is removed", OWNER,
                  AllCommands::Remove, p,
                  {0, {{NR, stepOf(1), 0}, {NR, stepOf(3), 0}, {JT, stepOf(2), 0}}});
    for (int j : {1, 3})
        EXPECT_TRUE(c.road().n().waitLine(quoted("QW: Step " + stepOf(j) + ": state change ") +
                                          ".*->Not Run"))
            << c.road().log();
    EXPECT_TRUE(c.road().n().waitLine(quoted("QW: Step " + stepOf(2) + ": state change ") +
                                      ".*->Remove Pending"))
        << c.road().log();
}

TEST(UserCommands, StartIsRefusedUnderTheInternalScheduler) {
    if (!runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
    CommandCluster c("backfill");
    ASSERT_TRUE(c.start({job(1, STAYS_IDLE)})) << c.road().log();
    StartParms p;
    p.setStepId(stepOf(1));
    p.machines().insert("node02");
    SimCommandReply r = c.send(ADMIN, AllCommands::Start, p);
    ASSERT_TRUE(r.answered) << r.error;
    EXPECT_EQ(-14, r.value);
}

}  // namespace
