// The whole road of jobs over loopback under the hold-and-defer scheduler: a
// simulated schedd sends jobs of mixed sizes to a real Quern_negotiator, whose
// negotiation gives machines a simulated startd plays to the steps one
// machine at a time, holds the steps of several machines until they have
// them, and starts them; every step ends Completed and no machine ever holds
// more than it has, by what the startd saw.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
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
class HoldDeferRoad {
  public:
    explicit HoldDeferRoad(const std::string& scheduler) : schedd_("node01") {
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
    ~HoldDeferRoad() {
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
            // Mixed sizes: some steps take two machines, some three. The
            // negotiation counts one starter per machine a step holds, so
            // every step runs one task per machine.
            if (i % 5 == 4) s.nodes[0].minInstances = s.nodes[0].maxInstances = 2;
            if (i % 7 == 3) s.nodes[0].minInstances = s.nodes[0].maxInstances = 3;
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

TEST(JobRoadHoldDefer, JobsOfMixedSizesRunToCompletionWithoutOvercommit) {
    HoldDeferRoad r("hold_and_defer");
    ASSERT_TRUE(r.start()) << r.log();
    ASSERT_TRUE(r.n().waitLine("The Hold_and_Defer scheduler will be used", 1)) << r.log();
    std::vector<SimJob> jobs = r.jobs(20);
    ASSERT_EQ(r.schedd().jobNew(jobs).ack(), 1) << r.log();
    ASSERT_TRUE(r.schedd().waitRunsDone(jobs.size(), 4 * kWait)) << r.log();
    for (const SimJob& j : jobs)
        EXPECT_TRUE(
            r.n().waitLine(quoted("QW: Step " + j.stepId(0) + ": state change ") + ".*->Completed"))
            << j.stepId(0);
    EXPECT_TRUE(r.startd().overcommits().empty()) << r.startd().overcommits().front();
    // Each step ran on as many machines as it asked for, its tasks on each.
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

}  // namespace
