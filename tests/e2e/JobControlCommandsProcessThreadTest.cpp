// The job-control commands as a user runs them, against a real
// Quern_negotiator on loopback with its simulated schedd and startd: what
// each command line makes the central manager do (the orders its schedd
// receives), what the command prints and its exit status, for an
// administrator and for a user who is none (the client's checks, and the
// daemon's on the verified user); and the road of a user's jobs:
// a queued job held and seen held in qwq, released and seen to run, a
// running job cancelled and the schedd told, a job's priority raised and
// the job started first.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/CommandCluster.h"
#include "e2e/support/Commands.h"
#include "e2e/support/CommandOrders.h"
#include "e2e/support/JobControlCluster.h"
#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "peers/RunProgram.h"
#include "peers/ShownText.h"
#include "thread/Clock.h"

using e2e::NegotiatorFixture;
using e2e::Order;
using e2e::quoted;
using e2e::RoadCluster;
using e2e::stepOf;
using e2e::thisUser;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

// node01.N of owner (this process's user unless said): Idle for good (it
// asks for more machines than there are), or running for runMs.
SimJob job(int number, int runMs, const std::string& owner = "", bool staysIdle = false) {
    SimJob j;
    j.scheddHost = "node01";
    j.number = number;
    j.owner = owner.empty() ? thisUser() : owner;
    j.queueDate = j.submitStamp = 1000 + number;
    SimStep s;
    s.wallHard = s.wallSoft = 3600;
    if (staysIdle) s.nodes[0].minInstances = s.nodes[0].maxInstances = 50;
    s.runMs = runMs;
    j.steps = {s};
    return j;
}

using Cluster = e2e::JobControlCluster;
using Row = e2e::CommandRow;
using e2e::expectRows;

const int JF = number_of(AllCommands::JobFlags);
const int JT = number_of(AllCommands::JobTerminate);
const int JP = number_of(AllCommands::JobPrio);
const int PJ = number_of(AllCommands::PreemptJob);

TEST(JobControlCommands, WhatAnAdministratorsCommandsMakeTheCentralManagerDo) {
    if (thisUser().empty()) GTEST_SKIP() << "this process's user has no name";
    // This process's user is an administrator of the example cluster.
    Cluster c(2, {{"QUERN_ADMIN", "quern, " + thisUser()}});
    ASSERT_TRUE(
        c.start({job(1, 0, "", true), job(2, 600000), job(3, 0, "bin", true), job(4, 600000)}))
        << c.road().log();
    ASSERT_TRUE(c.waitState(stepOf(2), "Running")) << c.road().log();
    ASSERT_TRUE(c.waitState(stepOf(4), "Running")) << c.road().log();
    const std::string idle = stepOf(1), running = stepOf(2), others = stepOf(3);
    const std::string hold = "qwhold: Hold command has been sent to the central manager.\n";
    expectRows(c, {
        {"a user hold", "qwhold", {idle}, 0, hold, {{JF, idle, 0x10}}},
        {"a system hold besides", "qwhold", {"-s", idle}, 0, hold, {{JF, idle, 0x18}}},
        {"the administrator's release clears the system hold", "qwhold", {"-r", idle}, 0, hold,
         {{JF, idle, 0x10}}},
        {"and then the user hold", "qwhold", {"-q", "-r", "node01.1"}, 0, "", {{JF, idle, 0}}},
        {"another user's step by user and host", "qwhold", {"-s", "-u", "bin", "-h", "node01"}, 0,
         hold, {{JF, others, 0x8}}},
        {"the priority up by 5", "qwprio", {"+5", idle}, 0,
         "qwprio: Priority command has been sent to the central manager.\n", {{JP, idle, 55}}},
        {"and set", "qwprio", {"-p", "20", idle}, 0,
         "qwprio: Priority command has been sent to the central manager.\n", {{JP, idle, 20}}},
        {"favored", "qwfavorjob", {idle}, 0,
         "qwfavorjob: Favorjob command has been sent to the central manager.\n",
         {{JF, idle, 0x4}}},
        {"and no longer", "qwfavorjob", {"-u", idle}, 0,
         "qwfavorjob: Favorjob command has been sent to the central manager.\n", {{JF, idle, 0}}},
        {"a user favored: no order", "qwfavoruser", {"bin"}, 0,
         "qwfavoruser: Favoruser command has been sent to the central manager.\n", {}},
        {"a running step cancelled: the schedd is told", "qwcancel", {running}, 0,
         "qwcancel: Cancel command has been sent to the central manager.\n",
         {{JT, running, 0}}},
        {"a running step suspended", "qwpreempt", {stepOf(4)}, 0,
         "qwpreempt: request has been sent to Quernwright.\n", {{PJ, stepOf(4), 0}}},
        {"a cycle asked for while cycles are timed", "qwrunscheduler", {}, 1,
         "qwrunscheduler: The central manager refused the request: it runs the scheduler on its "
         "own every NEGOTIATOR_INTERVAL seconds; a cycle is asked for only when that interval "
         "is 0.\nqwrunscheduler: request has been sent to Quernwright, which refused it.\n",
         {}},
    });
    // The purge of a machine that went down reaches the daemon from an administrator.
    qwpeers::ProgramResult r = c.run("qwcancel", {"-f", "node03"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "qwcancel -f: Cancel command has been sent to the central manager.\n");
    EXPECT_TRUE(c.road().n().waitLine("Got CleanMach command")) << c.road().log();
}

TEST(JobControlCommands, AUserWhoIsNoAdministratorIsStoppedByTheCommandOrTheDaemon) {
    if (thisUser().empty()) GTEST_SKIP() << "this process's user has no name";
    Cluster c(2, {{"QUERN_ADMIN", "quern"}});
    ASSERT_TRUE(c.start({job(1, 0, "", true), job(3, 0, "bin", true)})) << c.road().log();
    const std::string mine = stepOf(1), others = stepOf(3);
    ASSERT_TRUE(c.listedAs(others, "I ")) << c.run("qwq", {}).out;
    expectRows(c, {
        {"the owner holds a step", "qwhold", {mine}, 0,
         "qwhold: Hold command has been sent to the central manager.\n", {{JF, mine, 0x10}}},
        {"the system hold is stopped by the command", "qwhold", {"-s", mine}, 1,
         "qwhold: 7430-229 Only a Quernwright administrator is permitted to use the -s option of "
         "this command.\n",
         {}},
        {"another user's step is not cancelled", "qwcancel", {others}, 1,
         "qwcancel: You are not authorized to issue this command. Only the owner of the job or "
         "the Quernwright administrator may issue the qwcancel command.\n"
         "qwcancel: request has been sent to Quernwright, which refused it.\n",
         {}},
        {"nor is its priority changed", "qwprio", {"+5", others}, 1,
         "qwprio: You are not authorized to issue this command. Only the owner of the job or the "
         "Quernwright administrator may issue the qwprio command.\n"
         "qwprio: request has been sent to Quernwright, which refused it.\n",
         {}},
        {"nor held, and the command says so", "qwhold", {others}, 1,
         "qwhold: You are not authorized to issue this command. Only the owner of the job or the "
         "Quernwright administrator may issue the qwhold command.\n",
         {}},
        {"nor released", "qwhold", {"-r", others}, 1,
         "qwhold: You are not authorized to issue this command. Only the owner of the job or the "
         "Quernwright administrator may issue the qwhold command.\n",
         {}},
        {"favoring is for administrators", "qwfavorjob", {mine}, 1,
         "qwfavorjob: 7430-025 Only the Quernwright administrator is permitted to issue this "
         "command.\n",
         {}},
        {"so is the purge", "qwcancel", {"-f", "node03"}, 1,
         "qwcancel -f: 7430-025 Only the Quernwright administrator is permitted to issue this "
         "command.\n",
         {}},
        // These commands leave the right to the daemon.
        {"the daemon refuses a preemption, and says why", "qwpreempt", {mine}, 255,
         "qwpreempt: The central manager refused the request: only a Quernwright administrator "
         "may preempt or resume job steps.\nqwpreempt: request has been sent to Quernwright, "
         "which refused it.\n",
         {}},
        {"and a cycle", "qwrunscheduler", {}, 1,
         "qwrunscheduler: The central manager refused the request: only a Quernwright "
         "administrator may run the scheduler.\nqwrunscheduler: request has been sent to "
         "Quernwright, which refused it.\n",
         {}},
    });
    EXPECT_TRUE(c.road().n().waitLine("has no permissions to issue RunScheduler command"));
    EXPECT_EQ(c.road().n().countLines("Got CleanMach command"), 0);
}

TEST(JobControlCommands, ARequestThatChangesNothingSaysWhyAndFails) {
    if (thisUser().empty()) GTEST_SKIP() << "this process's user has no name";
    // This process's user is an administrator: no refusal is the right's.
    Cluster c(1, {{"QUERN_ADMIN", "quern, " + thisUser()}});
    ASSERT_TRUE(c.start({job(1, 0, "", true), job(2, 0, "", true)})) << c.road().log();
    const std::string idle = stepOf(1), held = stepOf(2);
    ASSERT_TRUE(c.listedAs(idle, "I ")) << c.run("qwq", {}).out;
    // The hold's order reaches the schedd after qwq can show the hold: it is
    // waited for here, or a row below that expects no order would take it.
    const size_t holdMark = c.mark();
    ASSERT_EQ(c.run("qwhold", {"-q", held}).status, 0);
    ASSERT_EQ(c.ordersSince(holdMark, 1), (std::vector<Order>{{JF, held, 0x10}}));
    ASSERT_TRUE(c.listedAs(held, "H ")) << c.run("qwq", {}).out;
    const std::string none = "The central manager has no job step that matches ";
    expectRows(c, {
        {"a cancel of no such job", "qwcancel", {"node01.999.0"}, 1,
         "qwcancel: 7430-600 " + none + "node01.999.0.\n", {}},
        {"of a job of a host that has none", "qwcancel", {"node99.1.0"}, 1,
         "qwcancel: 7430-600 " + none + "node99.1.0.\n", {}},
        {"of a user who has none", "qwcancel", {"-u", "nosuchuser"}, 1,
         "qwcancel: 7430-600 " + none + "-u nosuchuser -h node01.\n", {}},
        {"quiet, the reason still shows", "qwcancel", {"-q", "node01.999"}, 1,
         "qwcancel: 7430-600 " + none + "node01.999.\n", {}},
        {"a hold of no such step", "qwhold", {"node01.1.5"}, 1,
         "qwhold: 7430-600 " + none + "node01.1.5.\n", {}},
        {"of a step on that hold already", "qwhold", {held}, 1,
         "qwhold: 7430-602 Every job step that matches the request is already on that hold, or "
         "is completed or removed.\n",
         {}},
        {"a release of a step on no hold", "qwhold", {"-r", idle}, 1,
         "qwhold: 7430-603 No job step that matches the request is on a hold that you may "
         "release.\n",
         {}},
        {"a priority for no such step, as an administrator", "qwprio", {"-p", "10", "node01.999.0"},
         1, "qwprio: 7430-600 " + none + "node01.999.0.\n", {}},
        {"a priority out of range", "qwprio", {"-p", "500", idle}, 1,
         "qwprio: 7430-605 The priority 500 is not in the range 0 to 100.\n", {}},
        {"the highest priority", "qwprio", {"-q", "-p", "100", idle}, 0, "", {{JP, idle, 100}}},
        {"minutes that are no number", "qwmodify", {"-W", "abc", idle}, 1,
         "qwmodify: 7430-040 Invalid input specified: \"abc\" is not valid for "
         "\"wclimit_add_min\".\nqwmodify: request has not been sent to Quernwright.\n",
         {}},
        {"or none", "qwmodify", {"-W", "0", idle}, 1,
         "qwmodify: 7430-040 Invalid input specified: \"0\" is not valid for "
         "\"wclimit_add_min\".\nqwmodify: request has not been sent to Quernwright.\n",
         {}},
        {"a class the cluster does not have", "qwmodify", {"-C", "nosuchclass", idle}, 1,
         "qwmodify: The job step " + idle +
             " was not changed: there is no class \"nosuchclass\" in this cluster.\n"
             "qwmodify: request has been sent to Quernwright, which refused it.\n",
         {}},
    });
    // The cancelled step is being removed: a second cancel changes nothing.
    expectRows(c, {{"a cancel", "qwcancel", {"-q", idle}, 0, "", {{JT, idle, 0}}},
                   {"a cancel of a step being removed", "qwcancel", {idle}, 1,
                    "qwcancel: 7430-601 Every job step that matches the request is completed or "
                    "being removed already.\n",
                    {}}});
    // The schedd removes the step it never ran, and qwq shows it ended.
    EXPECT_TRUE(c.waitState(idle, "Removed")) << c.road().log();
    EXPECT_TRUE(e2e::pollFor([&] { return c.road().schedd().idleRemovals() == 1; }, kWait));
}

// A command that cannot speak to the cluster says why: from a machine the
// configuration does not know, without a configuration (naming the file it
// looked for), and with the cluster stopped (and its credential service
// with it), rather than a credential's or a stream's complaint.
TEST(JobControlCommands, ACommandThatCannotReachTheClusterSaysWhy) {
    Cluster c(1);
    ASSERT_TRUE(c.start({job(1, 0, "", true)})) << c.road().log();
    const std::string config = c.road().n().configPath();
    // The configuration of a cluster that does not run: nothing listens at
    // its central manager's port.
    const int stopped = e2e::freePort();
    const std::string stoppedConfig = c.road().n().localDir() + "/stopped.cfg";
    e2e::spill(stoppedConfig,
               std::regex_replace(e2e::slurp(config), std::regex(R"(CM_PORT\s*=\s*[0-9]+)"),
                                  "CM_PORT = " + std::to_string(stopped)));
    const std::string notMachine = "this machine, vm, is not a machine of the cluster that " +
                                   config +
                                   " describes: set QW_MACHINE_NAME to the name of the machine "
                                   "of that cluster this command runs on.\n";
    const std::string notRunning = "nothing answers at 127.0.0.1:" + std::to_string(stopped) +
                                   ": the daemon there is not running (is the cluster started?).\n";
    const std::string noData = "7430-301 An error occurred while receiving data from the "
                               "Quern_negotiator daemon on host node01.\n";
    struct Row {
        const char* what;
        const char* program;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string out;
    };
    std::vector<Row> rows = {
        {"a machine the configuration does not know", "qwstatus", {}, {"QW_MACHINE_NAME=vm"},
         "qwstatus: " + notMachine + "qwstatus: " + noData},
        {"the same for a job-control command", "qwhold", {stepOf(1)}, {"QW_MACHINE_NAME=vm"},
         "qwhold: " + notMachine +
             "qwhold: 7430-231 Hold command has not been sent to the central manager.\n"},
        {"a stopped cluster", "qwq", {},
         {"QW_CONFIG=" + stoppedConfig, "QW_MUNGE_SOCKET=/nonexistent/munge.socket"},
         "qwq: " + notRunning + "qwq: " + noData},
        {"a stopped cluster, a job-control command", "qwcancel", {stepOf(1)},
         {"QW_CONFIG=" + stoppedConfig, "QW_MUNGE_SOCKET=/nonexistent/munge.socket"},
         "qwcancel: " + notRunning +
             "qwcancel: 7430-283 Cancel command has not been sent to the central manager.\n"},
    };
    // The file the commands look at without QW_CONFIG is the system's.
    if (::access("/etc/Quern.cfg", F_OK) != 0)
        rows.push_back({"no configuration", "qwq", {}, {"QW_CONFIG="},
                        "qwq: the configuration was not read: QW_CONFIG names no configuration "
                        "file, and the master configuration file /etc/Quern.cfg, which would name "
                        "one (QuernConfig), does not exist\n"
                        "qwq: 7430-023 Could not obtain configuration data.\n"});
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.program) + ": " + row.what);
        qwpeers::ProgramRun::Options o;
        o.program = std::string(QW_BIN_DIR) + "/" + row.program;
        o.args = row.args;
        // The row's settings, and the cluster's where the row gives none.
        o.env = row.env;
        for (const std::string& e : e2e::commandEnv(config)) {
            const std::string key = e.substr(0, e.find('=') + 1);
            if (std::none_of(row.env.begin(), row.env.end(),
                             [&](const std::string& r) { return r.rfind(key, 0) == 0; }))
                o.env.push_back(e);
        }
        qwpeers::ProgramResult r = qwpeers::runProgram(o);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const auto [out, err] = qwpeers::splitShown(row.out);
        EXPECT_EQ(r.out, out) << r.err;
        EXPECT_EQ(r.err, err);
    }
}

TEST(JobControlCommands, HoldReleaseCancelAndPriorityOnTheRoadOfAUsersJobs) {
    if (thisUser().empty()) GTEST_SKIP() << "this process's user has no name";
    // One machine: job 1 runs on it; 2 and 3 wait, 2 ahead of 3.
    Cluster c(1);
    ASSERT_TRUE(c.start({job(1, 600000), job(2, 300), job(3, 300)})) << c.road().log();
    ASSERT_TRUE(c.waitState(stepOf(1), "Running")) << c.road().log();
    ASSERT_TRUE(c.listedAs(stepOf(2), "I ")) << c.run("qwq", {}).out;

    // Each command's order reaches the schedd before the next command runs.
    size_t mark = c.mark();
    EXPECT_EQ(c.run("qwhold", {stepOf(2)}).status, 0);
    EXPECT_TRUE(c.listedAs(stepOf(2), "H ")) << c.run("qwq", {}).out;
    EXPECT_EQ(c.ordersSince(mark, 1), (std::vector<Order>{{JF, stepOf(2), 0x10}}));
    mark = c.mark();
    EXPECT_EQ(c.run("qwhold", {"-r", stepOf(2)}).status, 0);
    EXPECT_TRUE(c.listedAs(stepOf(2), "I ")) << c.run("qwq", {}).out;
    EXPECT_EQ(c.ordersSince(mark, 1), (std::vector<Order>{{JF, stepOf(2), 0}}));

    // Job 3's priority raised above job 2's: it goes first.
    mark = c.mark();
    EXPECT_EQ(c.run("qwprio", {"+10", stepOf(3)}).status, 0);
    EXPECT_EQ(c.ordersSince(mark, 1), (std::vector<Order>{{JP, stepOf(3), 60}}));

    // Job 1 cancelled: the schedd is told, ends the step and reports it
    // removed, and the machine takes job 3, then job 2.
    mark = c.mark();
    EXPECT_EQ(c.run("qwcancel", {stepOf(1)}).status, 0);
    ASSERT_EQ(c.ordersSince(mark, 1), (std::vector<Order>{{JT, stepOf(1), 0}}));
    ASSERT_TRUE(c.waitState(stepOf(1), "Removed")) << c.road().log();
    EXPECT_TRUE(c.listedAs(stepOf(1), "CA")) << c.run("qwq", {}).out;
    ASSERT_TRUE(c.waitState(stepOf(3), "Running")) << c.road().log();
    ASSERT_TRUE(c.waitState(stepOf(2), "Running")) << c.road().log();
    const std::string log = c.road().log();
    auto started = [&log](const std::string& step) {
        std::smatch m;
        std::regex re(quoted("QW: Step " + step + ": state change ") + "[^\n]*->Running");
        return std::regex_search(log, m, re) ? m.position(0) : std::string::npos;
    };
    EXPECT_LT(started(stepOf(3)), started(stepOf(2))) << log;
    EXPECT_TRUE(c.waitState(stepOf(2), "Completed")) << c.road().log();
}

}  // namespace
