// Commands whose request the central manager takes but that changes
// nothing, run as a user runs them against a real Quern_negotiator on
// loopback with its simulated schedd and startd: each says why on the
// terminal and fails, and the cluster is left as it was (no order reaches
// the schedd, a job asked to move stays Idle). Favoring steps and users,
// preempting and resuming, moving a job, a cycle asked for, a class or a
// change of a step the central manager refuses.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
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
using e2e::RoadCluster;
using e2e::stepOf;
using e2e::thisUser;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

// node01.N of this process's user: Idle for good (it asks for more
// machines than there are), or running for an hour.
SimJob job(int number, bool staysIdle) {
    SimJob j;
    j.scheddHost = "node01";
    j.number = number;
    j.owner = thisUser();
    j.queueDate = j.submitStamp = 1000 + number;
    SimStep s;
    s.wallHard = s.wallSoft = 3600;
    if (staysIdle) s.nodes[0].minInstances = s.nodes[0].maxInstances = 50;
    s.runMs = staysIdle ? 0 : 3600000;
    j.steps = {s};
    return j;
}

using Cluster = e2e::JobControlCluster;
using Row = e2e::CommandRow;
using e2e::expectRows;

const int JF = number_of(AllCommands::JobFlags);
const int PJ = number_of(AllCommands::PreemptJob);

TEST(RequestsThatChangeNothing, AnAdministratorsRequestThatChangesNothingSaysWhyAndFails) {
    if (thisUser().empty()) GTEST_SKIP() << "this process's user has no name";
    Cluster c(2, {{"QUERN_ADMIN", "quern, " + thisUser()}});
    ASSERT_TRUE(c.start({job(1, true), job(2, true), job(3, false)})) << c.road().log();
    ASSERT_TRUE(c.waitState(stepOf(3), "Running")) << c.road().log();
    const std::string idle = stepOf(1), other = stepOf(2), running = stepOf(3);
    ASSERT_TRUE(c.listedAs(idle, "I ")) << c.run("qwq", {}).out;
    const std::string favorSent =
        "qwfavorjob: Favorjob command has been sent to the central manager.\n";
    const std::string userSent =
        "qwfavoruser: Favoruser command has been sent to the central manager.\n";
    // The central manager took each request and refused it.
    const std::string refused =
        "qwpreempt: request has been sent to Quernwright, which refused it.\n";
    expectRows(c, {
        {"a favor of no such step", "qwfavorjob", {"node01.999.0"}, 1,
         "qwfavorjob: 7430-600 The central manager has no job step that matches node01.999.0.\n",
         {}},
        {"a step favored", "qwfavorjob", {idle}, 0, favorSent, {{JF, idle, 0x4}}},
        {"favored again", "qwfavorjob", {"-q", idle}, 1,
         "qwfavorjob: 7430-620 Every job step that matches the request is completed or removed, "
         "or favored already.\n",
         {}},
        {"a step never favored is not unfavored", "qwfavorjob", {"-u", other}, 1,
         "qwfavorjob: 7430-621 No job step that matches the request is favored.\n", {}},
        {"a user the central manager does not know", "qwfavoruser", {"nosuchuser"}, 1,
         "qwfavoruser: 7430-622 The central manager knows no user named nosuchuser.\n", {}},
        {"a user favored", "qwfavoruser", {thisUser()}, 0, userSent, {}},
        {"favored again", "qwfavoruser", {thisUser()}, 1,
         "qwfavoruser: 7430-623 Every user named is favored already.\n", {}},
        {"taken back", "qwfavoruser", {"-u", thisUser()}, 0, userSent, {}},
        {"and not again", "qwfavoruser", {"-u", thisUser(), "nosuchuser"}, 1,
         "qwfavoruser: 7430-624 No user named is favored.\n", {}},
        {"a preemption of no such step", "qwpreempt", {"node01.999.0"}, 254,
         "qwpreempt: The central manager has no job step that matches the request.\n" + refused,
         {}},
        {"of an idle step", "qwpreempt", {idle}, 252,
         "qwpreempt: No job step that matches the request can be preempted: each is not "
         "running, or is marked not preemptable, or cannot be suspended.\n" +
             refused,
         {}},
        {"a resume of a step that is not preempted", "qwpreempt", {"-r", running}, 252,
         "qwpreempt: No job step that matches the request is preempted.\n" + refused, {}},
        {"a move to a cluster the configuration does not name", "qwmovejob",
         {"-C", "nosuch", "-j", "node01.1"}, 1,
         "qwmovejob: The job node01.1 was not moved: no cluster \"nosuch\" is configured.\n", {}},
        {"a class the cluster does not have", "qwclass", {"nosuch"}, 1,
         "qwclass: 7430-631 The central manager has no class named nosuch.\n", {}},
        {"a running step still preempts", "qwpreempt", {"-q", running}, 0, "",
         {{PJ, running, 0}}},
    });
    // The job asked to move stays as it was: Idle, on no hold.
    EXPECT_EQ(c.listed(idle), "I ") << c.run("qwq", {}).out;
    EXPECT_EQ(c.road().n().countLines("requested to move job node01.1"), 0);
    // A class that is there is listed beside the one that is not.
    qwpeers::ProgramResult both = c.run("qwclass", {"No_Class", "nosuch"});
    EXPECT_EQ(both.status, 1) << both.out;
    EXPECT_NE(both.out.find("No_Class"), std::string::npos) << both.out;
    EXPECT_EQ(both.err, "qwclass: 7430-631 The central manager has no class named nosuch.\n");
}

TEST(RequestsThatChangeNothing, AnOwnerChangesWhatTheOwnerMayAndIsToldWhatNot) {
    if (thisUser().empty()) GTEST_SKIP() << "this process's user has no name";
    Cluster c(2, {{"QUERN_ADMIN", "quern"}});
    ASSERT_TRUE(c.start({job(1, true)})) << c.road().log();
    const std::string mine = stepOf(1);
    ASSERT_TRUE(c.listedAs(mine, "I ")) << c.run("qwq", {}).out;
    const std::string modifySent = "qwmodify: request has been sent to Quernwright.\n";
    expectRows(c, {
        {"more wall clock is the administrator's", "qwmodify", {"-W", "10", mine}, 1,
         "qwmodify: The job step " + mine +
             " was not changed: only an administrator may change this of a step.\n"
             "qwmodify: request has been sent to Quernwright, which refused it.\n",
         {}},
        {"so is the system priority", "qwmodify", {"-s", "10", mine}, 1,
         "qwmodify: The job step " + mine +
             " was not changed: only an administrator may change this of a step.\n"
             "qwmodify: request has been sent to Quernwright, which refused it.\n",
         {}},
        {"the owner changes the account of a queued step", "qwmodify", {"-a", "proj7", mine}, 0,
         modifySent, {}},
        {"and its class, but not to the class it has", "qwmodify", {"-C", "No_Class", mine}, 1,
         "qwmodify: The job step " + mine +
             " was not changed: it has that value already.\n"
             "qwmodify: request has been sent to Quernwright, which refused it.\n",
         {}},
        {"and its resources", "qwmodify", {"-k", "resources=ConsumableCpus(1)", mine}, 0,
         modifySent, {}},
        {"but not its start date", "qwmodify", {"-k", "startdate=2030-01-01 10:00", mine}, 1,
         "qwmodify: The job step " + mine +
             " was not changed: only an administrator may change this of a step.\n"
             "qwmodify: request has been sent to Quernwright, which refused it.\n",
         {}},
    });
}

}  // namespace
