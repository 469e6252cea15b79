// The whole road of a job over loopback: a simulated schedd sends jobs to a
// real Quern_negotiator, the daemon places them on machines that a
// simulated startd plays and reports, sends the job-start order, and the
// schedd plays each step through the startd and reports it to its end. No
// machine ever holds more than it has, by what the startd saw, and every
// step ends Completed.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <csignal>

#include "e2e/support/NegotiatorFixture.h"
#include "peers/ChildProcess.h"
#include "peers/RawRecord.h"
#include "peers/SimJobs.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"

using e2e::NegotiatorFixture;
using qwpeers::SimJob;
using qwpeers::SimSchedd;
using qwpeers::SimStartd;
using qwpeers::SimStep;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quoted(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The example cluster with its schedd node01 played by a SimSchedd and its
// machines node02..node08 by one SimStartd, both on ports of their own.
class Road {
  public:
    explicit Road(const std::string& scheduler) : schedd_("node01") {
        EXPECT_TRUE(schedd_.listen(0));
        EXPECT_TRUE(startd_.listen(0));
        schedd_.setScript([](const qwpeers::ReceivedConversation& c) {
            qwpeers::SimMaster::Answer a;
            // The reset's send-all-jobs: no jobs yet.
            if (c.number() == 25) a.raw = qwpeers::frame(qwpeers::xdrInt(29) + qwpeers::xdrInt(-1));
            return a;
        });
        schedd_.setStartd(&startd_);
        schedd_.setDefaultRunMs(20);
        n_.writeConfig({{"SCHEDULER_TYPE", scheduler},
                        {"MAX_CM_CYCLE_DELAY", "1"},
                        {"MIN_CM_CYCLE_DELAY", "0"},
                        {"CM_DEBUG", "params dispatch"}});
        const std::string admin = n_.child().dir() + "/quern_admin.cfg";
        std::string text = slurp(admin);
        text = std::regex_replace(
            text, std::regex(R"(schedd_port\s*=\s*[0-9]+)"),
            "schedd_port = " + std::to_string(schedd_.port()) + "\n    address = 127.0.0.1");
        text = std::regex_replace(text, std::regex(R"(startd_port\s*=\s*[0-9]+)"),
                                  "startd_port = " + std::to_string(startd_.port()));
        std::ofstream(admin) << text;
        std::string machines;
        for (int i = 2; i <= 8; ++i)
            machines += "node0" + std::to_string(i) + " cpus=2 classes=No_Class:2\n";
        EXPECT_TRUE(startd_.addMachines(machines));
    }
    ~Road() {
        startd_.stop();
        schedd_.stop();
    }

    bool start() {
        if (!n_.start() || !n_.waitListening()) return false;
        schedd_.setCentralManager("127.0.0.1", n_.cmPort());
        startd_.setCentralManager("127.0.0.1", n_.collectorPort());
        if (!schedd_.scheddReset() || !n_.waitLine("Schedd on machine node01 is up", kWait))
            return false;
        startd_.startReporting(200);
        return true;
    }

    std::vector<SimJob> jobs(int count, int firstNumber = 1) {
        std::vector<SimJob> out;
        for (int i = 0; i < count; ++i) {
            SimJob j;
            j.scheddHost = "node01";
            j.number = firstNumber + i;
            j.owner = "alice";
            SimStep s;
            s.wallHard = s.wallSoft = 3600;
            s.runMs = 20 + 10 * (i % 4);
            // Mixed sizes: some steps take two machines, some two tasks on one.
            if (i % 5 == 4) s.nodes[0].minInstances = s.nodes[0].maxInstances = 2;
            if (i % 3 == 2) s.nodes[0].initiators = s.nodes[0].tasks = 2;
            j.steps = {s};
            out.push_back(j);
        }
        return out;
    }

    NegotiatorFixture& n() { return n_; }
    SimSchedd& schedd() { return schedd_; }
    SimStartd& startd() { return startd_; }
    std::string log() { return n_.child().log(); }

  private:
    SimSchedd schedd_;
    SimStartd startd_;
    NegotiatorFixture n_;
};

class JobRoad : public ::testing::TestWithParam<const char*> {};

TEST_P(JobRoad, JobsRunToCompletionWithoutOvercommit) {
    Road r(GetParam());
    ASSERT_TRUE(r.start()) << r.log();
    std::vector<SimJob> jobs = r.jobs(20);
    ASSERT_EQ(r.schedd().jobNew(jobs).ack(), 1) << r.log();
    ASSERT_TRUE(r.schedd().waitRunsDone(jobs.size(), 4 * kWait)) << r.log();
    for (const SimJob& j : jobs)
        EXPECT_TRUE(
            r.n().waitLine(quoted("QW: Step " + j.stepId(0) + ": state change ") + ".*->Completed"))
            << j.stepId(0);
    EXPECT_TRUE(r.startd().overcommits().empty()) << r.startd().overcommits().front();
    // Each step ran in its shape: its machines, and its tasks on each.
    std::map<std::string, const SimStep*> shapes;
    for (const SimJob& j : jobs) shapes[j.stepId(0)] = &j.steps[0];
    for (const qwpeers::SimRun& run : r.schedd().runs()) {
        EXPECT_EQ(run.startedAck, 1) << run.order.step;
        EXPECT_EQ(run.completedAck, 1) << run.order.step;
        const SimStep* shape = shapes[run.order.step];
        ASSERT_NE(shape, nullptr) << run.order.step;
        EXPECT_EQ(run.order.machines.size(), static_cast<size_t>(shape->nodes[0].maxInstances))
            << run.order.step;
        for (auto& [machine, use] : run.order.machines)
            EXPECT_EQ(use.tasks, shape->nodes[0].initiators) << run.order.step << " " << machine;
    }
}

// The local cluster's road: the two simulated peers as programs of their
// own, the schedd announcing its reset, sending its jobs and waiting for
// their runs.
TEST(JobRoadPrograms, TheSimulatedProgramsRunJobsThroughTheDaemon) {
    NegotiatorFixture n;
    const int scheddPort = e2e::freePort(), startdPort = e2e::freePort();
    n.writeConfig(
        {{"SCHEDULER_TYPE", "backfill"}, {"MAX_CM_CYCLE_DELAY", "1"}, {"MIN_CM_CYCLE_DELAY", "0"}});
    const std::string admin = n.child().dir() + "/quern_admin.cfg";
    std::string text = slurp(admin);
    text = std::regex_replace(text, std::regex(R"(schedd_port\s*=\s*[0-9]+)"),
                              "schedd_port = " + std::to_string(scheddPort));
    text = std::regex_replace(text, std::regex(R"(startd_port\s*=\s*[0-9]+)"),
                              "startd_port = " + std::to_string(startdPort));
    std::ofstream(admin) << text;
    ASSERT_TRUE(n.start() && n.waitListening()) << n.child().log();

    qwpeers::ChildProcess startd;
    qwpeers::ChildProcess::Options so;
    so.program = std::string(QW_BIN_DIR) + "/qw_sim_startd";
    so.args = {"--cm",       "127.0.0.1:" + std::to_string(n.collectorPort()),
               "--listen",   std::to_string(startdPort),
               "--interval", "300"};
    for (int i = 2; i <= 8; ++i) {
        so.args.push_back("--machine");
        so.args.push_back("node0" + std::to_string(i) + " cpus=2 classes=No_Class:2");
    }
    ASSERT_TRUE(startd.start(so));
    ASSERT_TRUE(startd.waitForLine("listening on port", kWait)) << startd.log();

    qwpeers::ChildProcess schedd;
    qwpeers::ChildProcess::Options o;
    o.program = std::string(QW_BIN_DIR) + "/qw_sim_schedd";
    o.args = {"--name",
              "node01",
              "--cm",
              "127.0.0.1:" + std::to_string(n.cmPort()),
              "--listen",
              std::to_string(scheddPort),
              "--startd",
              "127.0.0.1:" + std::to_string(startdPort),
              "--run-ms",
              "30",
              "reset",
              "jobnew",
              "1,wall=600;2,wall=600,steps=3;3,wall=600,tasks=2",
              "waitruns",
              "5",
              "60"};
    ASSERT_TRUE(schedd.start(o));
    auto status = schedd.waitExit(3 * kWait);
    ASSERT_TRUE(status) << schedd.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << schedd.log() << n.child().log();
    EXPECT_TRUE(schedd.waitForLine("reply reset 1", 1)) << schedd.log();
    EXPECT_TRUE(schedd.waitForLine("reply waitruns 5", 1)) << schedd.log();
    for (const char* step : {"node01.1.0", "node01.2.0", "node01.2.1", "node01.2.2", "node01.3.0"})
        EXPECT_TRUE(n.waitLine(quoted("QW: Step " + std::string(step) + ": state change ") +
                               ".*->Completed"))
            << step;
    startd.signal(SIGTERM);
    ASSERT_TRUE(startd.waitExit(kWait));
    EXPECT_TRUE(startd.waitForLine("overcommits 0", 1)) << startd.log();
}

// The hold-and-defer scheduler joins this list with its negotiation.
INSTANTIATE_TEST_SUITE_P(Schedulers, JobRoad, ::testing::Values("backfill"));

}  // namespace
