// The job-start order to a schedd that cannot be reached, over a real
// daemon: the schedd's order port closes after its reset, so the first
// JobStart of a placed step fails. While the schedd stays up the order is
// sent again after a pause and, once a schedd listens there again, the step
// runs to Completed; when the schedd goes down meanwhile, the order is given
// up, the step returns to Idle holding nothing and a cycle is requested.
// (The limit of five resends and the doubling pauses are shown under the
// manual clock by the central manager's own tests.)
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/PeerSetup.h"
#include "peers/HeldPort.h"
#include "peers/PeerConversation.h"
#include "peers/SimJobs.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"

using e2e::NegotiatorFixture;
using e2e::quoted;
using e2e::slurp;
using qwpeers::SimJob;
using qwpeers::SimSchedd;
using qwpeers::SimStartd;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

std::unique_ptr<SimSchedd> makeSchedd() {
    auto s = std::make_unique<SimSchedd>("node01");
    s->setScript(e2e::answerReset());
    s->setDefaultRunMs(20);
    return s;
}

// The example cluster, its schedd node01 up after a reset and then no
// longer listening; its machines node02..node03 played by a SimStartd.
class JobStartRetry : public ::testing::Test {
  protected:
    void SetUp() override {
        first_ = makeSchedd();
        ASSERT_TRUE(first_->listen(0));
        ASSERT_TRUE(startd_.listen(0));
        scheddPort_ = first_->port();
        first_->setStartd(&startd_);
        // The resends' log lines are a debug flag of their own.
        n_.writeConfig({{"SCHEDULER_TYPE", "backfill"},
                        {"MAX_CM_CYCLE_DELAY", "1"},
                        {"MIN_CM_CYCLE_DELAY", "0"},
                        {"CM_DEBUG", "params dispatch 34359738368"}});
        const std::string admin = n_.adminPath();
        e2e::spill(admin, e2e::withPeerPorts(slurp(admin), scheddPort_, startd_.port(), true));
        ASSERT_TRUE(
            startd_.addMachines("node02 cpus=2 classes=No_Class:2\n"
                                "node03 cpus=2 classes=No_Class:2\n"));
        ASSERT_TRUE(n_.start() && n_.waitListening()) << n_.child().log();
        first_->setCentralManager("127.0.0.1", n_.cmPort());
        startd_.setCentralManager("127.0.0.1", n_.collectorPort());
        ASSERT_TRUE(first_->scheddReset()) << log();
        ASSERT_TRUE(n_.waitLine("Schedd on machine node01 is up", kWait)) << log();
        ASSERT_EQ(startd_.reportAll(), 2);
        startd_.startReporting(200);
        // The reset's orders delivered first, so that no resend of theirs
        // queues ahead of the job-start order.
        ASSERT_TRUE(
            n_.waitLine(R"(Transaction EnableNegotiatorQueue \(118\) ended, status 1)", kWait))
            << log();
        // From here the schedd's order port refuses every connection.
        first_->stop();
        // Held, so that no listener of a test running beside takes it.
        hold_ = std::make_unique<qwpeers::HeldPort>(scheddPort_);
        ASSERT_EQ(hold_->port(), scheddPort_);
    }
    void TearDown() override {
        startd_.stop();
        if (second_) second_->stop();
    }

    // Sends one one-task job; the line of its first failed start.
    std::string sendJob() {
        job_.scheddHost = "node01";
        job_.number = 1;
        job_.owner = "alice";
        job_.steps[0].wallHard = job_.steps[0].wallSoft = 3600;
        EXPECT_EQ(first_->jobNew({job_}).ack(), 1) << log();
        return "Failed to send JobStart transaction to Schedd on node01 for step " +
               job_.stepId(0) + ", will retry. Retry count = 1.";
    }
    // The lines of the orders to the schedd and of the step's states, ahead
    // of the whole log: a failed wait's first lines then say what happened.
    std::string log() {
        const std::string all = n_.child().log();
        std::istringstream in(all);
        std::ostringstream out;
        int kept = 0;
        for (std::string l; std::getline(in, l) && kept < 40;) {
            for (const char* key : {"Received Job", "MachineQueue", "reInit", "ScheddShutdown",
                                    "Cannot contact", "is down", "state change"}) {
                if (l.find(key) == std::string::npos) continue;
                out << l << "\n";
                ++kept;
                break;
            }
        }
        return out.str() + "--- the whole log\n" + all;
    }

    NegotiatorFixture n_;
    SimStartd startd_;
    std::unique_ptr<SimSchedd> first_, second_;
    std::unique_ptr<qwpeers::HeldPort> hold_;
    int scheddPort_ = -1;
    SimJob job_;
};

TEST_F(JobStartRetry, AnUndeliveredOrderIsSentAgainWhileTheScheddIsUp) {
    ASSERT_TRUE(n_.waitLine(quoted(sendJob()), kWait)) << log();
    // The schedd listens again on its port: a later resend reaches it.
    second_ = makeSchedd();
    hold_->release();
    ASSERT_TRUE(second_->listen(scheddPort_));
    second_->setCentralManager("127.0.0.1", n_.cmPort());
    second_->setStartd(&startd_);
    ASSERT_TRUE(second_->waitRunsDone(1, kWait)) << log();
    const std::string step = job_.stepId(0);
    EXPECT_TRUE(n_.waitLine(quoted("QW: Step " + step + ": state change ") + ".*->Completed"))
        << log();
    EXPECT_EQ(second_->runs().at(0).order.step, step);
    EXPECT_EQ(n_.countLines("Giving up."), 0) << log();
    EXPECT_EQ(n_.countLines("Job Start will not be retried."), 0) << log();
    EXPECT_TRUE(startd_.overcommits().empty());
}

TEST_F(JobStartRetry, AnOrderToAScheddThatWentDownIsGivenUpAndTheStepIsIdle) {
    ASSERT_TRUE(n_.waitLine(quoted(sendJob()), kWait)) << log();
    // The schedd says it shuts down: the next resend finds it down.
    {
        auto c = qwpeers::PeerConversation::connectTcp("127.0.0.1", n_.cmPort());
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->sendHeader(AllCommands::ScheddShutdown, "node01", "", 212));
    }
    const std::string step = job_.stepId(0);
    ASSERT_TRUE(n_.waitLine(quoted("Job " + step +
                                   " Cannot contact schedd on node01 because "
                                   "schedd is down.  Job Start will not be retried."),
                            kWait))
        << log();
    EXPECT_TRUE(n_.waitLine(
        quoted("QW: Step " + step + ": state change ") + ".*->Pending\\(cur\\)->Idle", kWait))
        << log();
    // The dispatch interval is above 0: the return to Idle asks for a cycle.
    EXPECT_TRUE(n_.waitLine(quoted("JobStartCommand::reInit: requests NEGOTIATOR CYCLE"), kWait))
        << log();
    // Nothing of the step is left on its machines.
    for (const char* m : {"node02", "node03"}) EXPECT_EQ(startd_.occupancy(m).runsStarted, 0) << m;
}

}  // namespace
