// qwq against a real Quern_negotiator on loopback: ten steps in mixed states
// (two running on the two machines, five waiting for them, three on hold)
// sent by the simulated schedd, listed in the standard form with its sorted
// lines and summary, selected by user, widened by -W, in the Kestrane form
// of -b, and asked cluster by cluster with -X.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/Commands.h"
#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "model/Step.h"
#include "peers/RunProgram.h"
#include "thread/Clock.h"

using e2e::NegotiatorFixture;
using e2e::RoadCluster;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

qwpeers::ProgramResult qwq(RoadCluster& r, const std::vector<std::string>& args,
                           const std::string& config = "") {
    return e2e::runCommand(config.empty() ? r.n().configPath() : config, "qwq", args);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The ST column of a standard line.
std::string stateCode(const std::string& line) {
    return line.size() > 50 ? line.substr(48, 2) : "";
}

class JobQuery : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(r_.start()) << r_.log();
        jobs_ = RoadCluster::jobs(10, [](int i, SimStep& s) {
            if (i < 2) s.runMs = 600000;  // the two that run stay running
            if (i == 7) s.flags = Step::USER_HOLD;
            if (i == 8) s.flags = Step::SYSTEM_HOLD;
            if (i == 9) s.flags = Step::USER_HOLD | Step::SYSTEM_HOLD;
        });
        jobs_[9].owner = "bob";
        ASSERT_EQ(r_.schedd().jobNew(jobs_).ack(), 1) << r_.log();
    }

    // The listing once both machines run a step.
    qwpeers::ProgramResult listed(const std::vector<std::string>& args) {
        int64_t deadline = Clock::nowMillis() + kWait;
        qwpeers::ProgramResult out;
        for (;;) {
            out = qwq(r_, args);
            if (out.out.find(" 2 running,") != std::string::npos ||
                Clock::nowMillis() > deadline)
                return out;
            Clock::sleepFor(100);
        }
    }

    RoadCluster r_{"backfill", RoadCluster::machines(2, "cpus=1 classes=No_Class:1")};
    std::vector<SimJob> jobs_;
};

TEST_F(JobQuery, TheStandardListingSortsTheStepsAndCountsThem) {
    qwpeers::ProgramResult out = listed({});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    std::vector<std::string> l = lines(out.out);
    ASSERT_EQ(l.size(), 14u) << out.out << r_.log();
    EXPECT_EQ(l[0], "Id                       Owner      Submitted   ST PRI Class        Running On ");
    EXPECT_EQ(l[1], "------------------------ ---------- ----------- -- --- ------------ -----------");
    // The running steps first, on their machines; then the others, by state.
    for (int i : {2, 3}) {
        EXPECT_EQ(stateCode(l[i]), "R ") << l[i];
        EXPECT_TRUE(l[i].find(" node02") != std::string::npos ||
                    l[i].find(" node03") != std::string::npos)
            << l[i];
        EXPECT_EQ(l[i].substr(25, 23), "alice       1/1  00:16 ");
    }
    std::vector<std::string> rest;
    for (int i = 4; i < 12; ++i) rest.push_back(stateCode(l[i]));
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"H ", "HS", "I ", "I ", "I ", "I ", "I ", "S "}))
        << out.out;
    EXPECT_EQ(l[12], "");
    EXPECT_EQ(l[13], "10 job step(s) in queue, 5 waiting, 0 pending, 2 running, 3 held, 0 preempted");
}

TEST_F(JobQuery, AUserListSelectsTheirStepsAndWideColumnsFitTheLongest) {
    ASSERT_NE(listed({}).out.find(" 2 running,"), std::string::npos) << r_.log();
    qwpeers::ProgramResult out = qwq(r_, {"-u", "bob"});
    ASSERT_TRUE(out.ended);
    std::vector<std::string> l = lines(out.out);
    ASSERT_EQ(l.size(), 5u) << out.out << out.err << r_.log();
    EXPECT_EQ(l[2].substr(0, 25), "node01.10.0              ");
    EXPECT_EQ(l[2].substr(25, 11), "bob        ");
    EXPECT_EQ(l[4], "1 job step(s) in query, 0 waiting, 0 pending, 0 running, 1 held, 0 preempted");

    out = qwq(r_, {"-u", "nobody"});
    EXPECT_EQ(out.out, "qwq: There is currently no job status to report.\n");
    EXPECT_EQ(out.status, 0);

    out = qwq(r_, {"-W", "-j", "node01.10"});
    l = lines(out.out);
    ASSERT_GE(l.size(), 3u) << out.out;
    // Id widened to its longest value is still its 24 characters; Owner and Class keep theirs.
    EXPECT_EQ(l[0].substr(0, 25), "Id                       ");
    EXPECT_EQ(l.back(), "1 job step(s) in query, 0 waiting, 0 pending, 0 running, 1 held, 0 preempted");
}

// -b lists only the Kestrane steps, in the Kestrane form's columns under an
// underscore separator; the summary still counts every step of the answer.
// The waiting Kestrane step holds no partition: its four Kestrane columns
// stay empty.
TEST_F(JobQuery, TheKestraneFormListsOnlyKestraneSteps) {
    ASSERT_NE(listed({}).out.find(" 2 running,"), std::string::npos) << r_.log();
    std::vector<SimJob> more = RoadCluster::jobs(11, [](int, SimStep& s) {
        s.jobType = Step::JOB_KESTRANE;
        s.flags = Step::USER_HOLD;  // it waits whatever the cluster offers Kestrane steps
    });
    more.erase(more.begin(), more.begin() + 10);
    ASSERT_EQ(r_.schedd().jobNew(more).ack(), 1) << r_.log();
    int64_t deadline = Clock::nowMillis() + kWait;
    qwpeers::ProgramResult out;
    while ((out = qwq(r_, {"-b"})).out.find("11 job step(s) in queue") == std::string::npos &&
           Clock::nowMillis() < deadline)
        Clock::sleepFor(100);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    std::vector<std::string> l = lines(out.out);
    ASSERT_EQ(l.size(), 5u) << out.out;
    EXPECT_EQ(l[0], "Id                       Owner      Submitted   QW KS PT Partition        Size  ");
    EXPECT_EQ(l[1], std::string(24, '_') + " " + std::string(10, '_') + " " +
                        std::string(11, '_') + " __ __ __ " + std::string(16, '_') + " " +
                        std::string(6, '_'));
    EXPECT_EQ(l[2], "node01.11.0              alice       1/1  00:16 H        " +
                        std::string(16, ' ') + " " + std::string(6, ' '));
    EXPECT_EQ(l[3], "");
    EXPECT_EQ(l[4], "11 job step(s) in queue, 5 waiting, 0 pending, 2 running, 4 held, 0 preempted");
}

// -X: each cluster is asked through its own central managers, one turn
// each. The command's configuration (its own; the daemon runs without
// clusters) makes the daemon's cluster the local one, "far" another cluster
// whose central manager is the same daemon, and "down" one whose central
// manager nobody listens for. The unreachable cluster is reported, the
// others are still listed, and the command ends with status 1.
TEST_F(JobQuery, EachClusterOfTheListIsAskedAndAnUnreachableOneIsReported) {
    ASSERT_NE(listed({}).out.find(" 2 running,"), std::string::npos) << r_.log();
    const std::string dir = r_.n().child().dir();
    const std::string admin = dir + "/qwq_admin.cfg";
    e2e::spill(admin, e2e::slurp(r_.n().adminPath()) +
                          "\nhome: type = cluster\n    local = true\n"
                          "far: type = cluster\n    cm_hosts = 127.0.0.1\n    cm_port = " +
                          std::to_string(r_.n().cmPort()) +
                          "\ndown: type = cluster\n    cm_hosts = 127.0.0.1\n    cm_port = " +
                          std::to_string(e2e::freePort()) + "\n");
    const std::string config = dir + "/qwq.cfg";
    e2e::spill(config, std::regex_replace(e2e::slurp(r_.n().configPath()),
                                          std::regex("ADMIN_FILE\\s*=.*"), "ADMIN_FILE = " + admin));

    const std::string summary =
        "10 job step(s) in queue, 5 waiting, 0 pending, 2 running, 3 held, 0 preempted";
    qwpeers::ProgramResult out = qwq(r_, {"-X", "down", "home", "far"}, config);
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 1) << out.out << out.err;
    std::vector<std::string> l = lines(out.out);
    ASSERT_GE(l.size(), 6u) << out.out;
    EXPECT_EQ(l[0], "===== Cluster down =====");
    EXPECT_EQ(l[1], "");
    // The error on standard error; the failed turn adds no blank lines to
    // the output: the next banner follows at once.
    const std::string k304 =
        "qwq: 7430-304 An error occurred while receiving data from the Quern_negotiator daemon "
        "in cluster down.\n";
    EXPECT_TRUE(out.err.ends_with(k304)) << out.err;
    EXPECT_EQ(l[2], "===== Cluster home =====") << out.out;
    EXPECT_EQ(std::count(l.begin(), l.end(), summary), 2) << out.out;
    auto far = std::find(l.begin(), l.end(), "===== Cluster far =====");
    ASSERT_NE(far, l.end()) << out.out;
    ASSERT_GE(far - l.begin(), 3);
    EXPECT_EQ(far[-3], summary) << "the home turn ends with its summary and two blank lines";
    EXPECT_EQ(far[-2], "");
    EXPECT_EQ(far[-1], "");
    EXPECT_EQ(l.back(), summary);

    // Every cluster reachable: status 0.
    out = qwq(r_, {"-X", "far"}, config);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    l = lines(out.out);
    ASSERT_EQ(l.size(), 16u) << out.out;
    EXPECT_EQ(l[0], "===== Cluster far =====");
    EXPECT_EQ(l[2].substr(0, 3), "Id ");
    EXPECT_EQ(l.back(), summary);

    // The configuration without clusters has no multicluster environment.
    out = qwq(r_, {"-X", "far"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, "qwq: No multicluster environment found.\n");
}

}  // namespace
