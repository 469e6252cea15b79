// A local cluster set up wrong says so at once and plainly, across real
// processes: machines the administration file does not list are named by
// the simulated startd on its first round (the central manager resets their
// reports) and once by the daemon's log; a schedd the file does not list is
// told so by its first ScheddInfo; and a schedd whose machine no startd
// reports stays up as long as it tells its own state.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/PeerSetup.h"
#include "peers/ChildProcess.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"

using e2e::NegotiatorFixture;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

TEST(ClusterSetUp, MachinesMissingFromTheAdministrationFileAreNamedAtOnce) {
    NegotiatorFixture n;
    n.writeConfig();
    ASSERT_TRUE(n.start());
    ASSERT_TRUE(n.waitListening()) << n.child().log();

    qwpeers::ChildProcess startd;
    qwpeers::ChildProcess::Options o;
    o.program = std::string(QW_BIN_DIR) + "/qw_sim_startd";
    // node02 and node03 are the example's; node41 and node42 are not.
    o.args = {"--cm", "127.0.0.1:" + std::to_string(n.collectorPort()), "--machine",
              "node[02-03] cpus=2 classes=small:1", "--machine",
              "node[41-42] cpus=2 classes=small:1", "--interval", "200"};
    ASSERT_TRUE(startd.start(o));
    // A loaded machine can answer one refusal of the first round late; the
    // round that has both is enough.
    EXPECT_TRUE(startd.waitForLine("round [0-9]+: 2 reports delivered, 2 refused", kWait))
        << startd.log();
    EXPECT_TRUE(startd.waitForLine("refused the reports of 2 machines; they are not machines of "
                                   "its cluster, add machine stanzas for them to its "
                                   "administration file: node41 node42",
                                   kWait))
        << startd.log();
    // The daemon says what to add once per machine, not once per report.
    ASSERT_TRUE(startd.waitForLine("round 4:", kWait)) << startd.log();
    EXPECT_TRUE(n.waitLine("StartdInfo \\(20\\) from node41 at \\S+ refused: node41 is not a "
                           "machine of the cluster; add a machine stanza for it to the "
                           "administration file"));
    EXPECT_EQ(n.countLines("refused: node41 is not a machine of the cluster; add a machine stanza"),
              1)
        << n.child().log();
    EXPECT_EQ(n.countMatching("from node02 at \\S+ refused"), 0);
    startd.signal(SIGTERM);
    EXPECT_TRUE(startd.waitExit(kWait));
}

TEST(ClusterSetUp, AScheddMissingFromTheAdministrationFileIsToldByItsFirstScheddInfo) {
    NegotiatorFixture n;
    n.writeConfig();
    ASSERT_TRUE(n.start());
    ASSERT_TRUE(n.waitListening()) << n.child().log();
    qwpeers::ChildProcess schedd;
    qwpeers::ChildProcess::Options o;
    o.program = std::string(QW_BIN_DIR) + "/qw_sim_schedd";
    o.args = {"--cm", "127.0.0.1:" + std::to_string(n.cmPort()), "--name", "elsewhere",
              "--info-interval", "200", "--stay"};
    ASSERT_TRUE(schedd.start(o));
    EXPECT_TRUE(schedd.waitForLine("the central manager refused ScheddInfo from elsewhere: "
                                   "elsewhere is not a machine of its cluster",
                                   kWait))
        << schedd.log();
    schedd.signal(SIGTERM);
    EXPECT_TRUE(schedd.waitExit(kWait));
}

// node01, the example's schedd, runs no startd of its own here: only its
// ScheddInfo tells the daemon it is there. Without it, the daemon takes the
// schedd for down after an update interval and files its idle steps anew.
TEST(ClusterSetUp, AScheddWhoseMachineNoStartdReportsStaysUpByItsScheddInfo) {
    struct Case {
        const char* what;
        int infoMs;  // 0: no ScheddInfo
        bool down;
    };
    const Case cases[] = {
        {"without ScheddInfo the schedd is declared down", 0, true},
        {"with ScheddInfo it stays up", 300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qwpeers::SimSchedd schedd("node01");
        qwpeers::SimStartd startd;
        ASSERT_TRUE(schedd.listen(0));
        ASSERT_TRUE(startd.listen(0));
        NegotiatorFixture n;
        n.writeConfig({{"MACHINE_UPDATE_INTERVAL", "1"}, {"CM_DEBUG", "params"}});
        e2e::spill(n.adminPath(), e2e::withPeerPorts(e2e::slurp(n.adminPath()), schedd.port(),
                                                     startd.port(), true));
        ASSERT_TRUE(startd.addMachines("node02 cpus=2 classes=small:1\n"));
        ASSERT_TRUE(n.start());
        ASSERT_TRUE(n.waitListening()) << n.child().log();
        schedd.setCentralManager("127.0.0.1", n.cmPort());
        startd.setCentralManager("127.0.0.1", n.collectorPort());
        startd.startReporting(200);
        if (c.infoMs > 0) schedd.startScheddInfo(c.infoMs);
        ASSERT_TRUE(schedd.scheddReset());
        ASSERT_TRUE(n.waitLine("Schedd on machine node01 is up")) << n.child().log();
        // A job that waits: it asks for more machines than there are.
        qwpeers::SimJob job;
        job.scheddHost = "node01";
        job.steps[0].className = "small";
        job.steps[0].wallHard = job.steps[0].wallSoft = 600;
        job.steps[0].nodes[0].minInstances = job.steps[0].nodes[0].maxInstances = 5;
        ASSERT_EQ(schedd.jobNew({job}).ack(), 1);
        // Four passes of the machine monitor, one a second.
        const int passes = n.countLines("Entering Monitor Machines interval");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
        while (n.countLines("Entering Monitor Machines interval") < passes + 4 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_GE(n.countLines("Entering Monitor Machines interval"), passes + 4);
        EXPECT_EQ(n.countLines("Schedd on machine node01 is down") > 0, c.down) << n.child().log();
        startd.stop();
        schedd.stop();
    }
}

}  // namespace
