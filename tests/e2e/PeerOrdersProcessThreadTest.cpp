// The orders and reports between Quern_negotiator and its peers as real
// processes on loopback: a schedd that went down and comes back answers the
// request for all its jobs and the daemon takes them in again, none twice
// and none lost; a schedd that took over a spool has a job moved to it, and
// the job is started through it; a startd's step limit comes back to the
// startd of the step's machine; a schedd's checkpoint update lands on the
// step.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/PeerSetup.h"
#include "model/CkptUpdateData.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"
#include "peers/SimJobs.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"
#include "stream/Datum.h"
#include "thread/Clock.h"

using e2e::NegotiatorFixture;
using e2e::quoted;
using qwpeers::frame;
using qwpeers::SimJob;
using qwpeers::SimSchedd;
using qwpeers::SimStartd;
using qwpeers::SimStep;
using qwpeers::xdrInt;
using qwpeers::xdrString;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

// The daemon of the example cluster with two schedds played by simulated
// schedds (node01, and node02, which can take over node01's spool) and one
// machine, node03, of one starter, played by a simulated startd.
class PeerCluster {
  public:
    PeerCluster() : first_("node01"), second_("node02") {
        for (SimSchedd* s : {&first_, &second_}) {
            EXPECT_TRUE(s->listen(0));
            s->setScript(e2e::answerReset());
            s->setStartd(&startd_);
            s->setDefaultRunMs(60000);  // runs outlast the test
        }
        EXPECT_TRUE(startd_.listen(0));
        n_.writeConfig({{"SCHEDULER_TYPE", "backfill"},
                        {"MAX_CM_CYCLE_DELAY", "1"},
                        {"MIN_CM_CYCLE_DELAY", "0"},
                        // params, dispatch and the spool moves' lines
                        {"CM_DEBUG", "params dispatch 32768"}});
        std::string admin =
            e2e::withPeerPorts(e2e::slurp(n_.adminPath()), first_.port(), startd_.port(), true);
        admin =
            std::regex_replace(admin, std::regex("node02: type = machine\n"),
                               "node02: type = machine\n    run_schedd = true\n    schedd_port = " +
                                   std::to_string(second_.port()) + "\n");
        e2e::spill(n_.adminPath(), admin);
        std::string error;
        EXPECT_TRUE(startd_.addMachines("node03 cpus=1 classes=No_Class:1", &error)) << error;
    }
    ~PeerCluster() {
        startd_.stop();
        first_.stop();
        second_.stop();
    }

    bool start() {
        if (!n_.start() || !n_.waitListening()) return false;
        for (SimSchedd* s : {&first_, &second_}) s->setCentralManager("127.0.0.1", n_.cmPort());
        startd_.setCentralManager("127.0.0.1", n_.collectorPort());
        return reset(first_);
    }
    // The schedd announces its reset; true once the daemon took it for up.
    bool reset(SimSchedd& s) {
        const std::string up = "Schedd on machine " + s.name() + " is up";
        const int before = n_.countLines(up);
        if (!s.scheddReset()) return false;
        for (int i = 0; i < kWait / 10; ++i) {
            if (n_.countLines(up) > before) return true;
            n_.waitLine("a line no daemon writes", 10);
        }
        return false;
    }
    // The machine reports, so that steps can start.
    void machinesUp() { startd_.startReporting(200); }

    SimJob job(int number, const std::string& schedd = "node01") {
        SimJob j;
        j.scheddHost = schedd;
        j.number = number;
        j.owner = "alice";
        SimStep s;
        s.wallHard = s.wallSoft = 3600;
        j.steps = {s};
        return j;
    }

    bool line(const std::string& regex) { return n_.waitLine(regex, kWait); }
    int count(const std::string& text) { return n_.countLines(text); }
    std::string log() { return n_.child().log(); }
    NegotiatorFixture& n() { return n_; }
    SimSchedd& first() { return first_; }
    SimSchedd& second() { return second_; }
    SimStartd& startd() { return startd_; }

  private:
    SimSchedd first_;
    SimSchedd second_;
    SimStartd startd_;
    NegotiatorFixture n_;
};

TEST(PeerOrders, AScheddThatComesBackHasItsJobsTakenInAgainNoneTwiceNoneLost) {
    PeerCluster c;
    ASSERT_TRUE(c.start()) << c.log();
    c.machinesUp();
    std::vector<SimJob> jobs = {c.job(1), c.job(2)};
    ASSERT_EQ(c.first().jobNew(jobs).ack(), 1) << c.log();
    // One starter: the first job runs, the second waits.
    ASSERT_TRUE(c.line(quoted("QW: Step node01.1.0: state change ") + ".*->Running")) << c.log();

    // The schedd goes down, and comes back holding both jobs and a new one.
    c.first().send(AllCommands::ScheddShutdown, "", 0);
    ASSERT_TRUE(c.line("Schedd on machine node01 is down")) << c.log();
    std::vector<SimJob> held = {c.job(1), c.job(2), c.job(3)};
    held[0].steps[0].state = 3;  // Running, as the schedd knows it
    c.first().setScript([held](const qwpeers::ReceivedConversation& r) {
        qwpeers::SimMaster::Answer a;
        if (r.number() == AllCommands::SendAllJobs) a.raw = qwpeers::jobNewBytes(held);
        return a;
    });
    ASSERT_TRUE(c.reset(c.first())) << c.log();
    ASSERT_TRUE(c.line(quoted("Job node01.3 added to jobpath."))) << c.log();
    EXPECT_TRUE(c.line(quoted("Job node01.1 already in jobpath Btree"))) << c.log();
    EXPECT_TRUE(c.line(quoted("Job node01.2 already in jobpath Btree"))) << c.log();
    for (int j = 1; j <= 3; ++j) {
        const std::string id = "node01." + std::to_string(j);
        EXPECT_EQ(c.count("Job " + id + " added to jobpath."), 1) << id;
        EXPECT_EQ(
            c.n().countMatching(quoted("QW: Step " + id + ".0: state change ") + ".*->Terminated"),
            0)
            << id;
    }
    // The central manager asked for them exactly once for the one reset. The
    // schedd records a conversation once it has ended, which may come after
    // the daemon logged the jobs it read.
    auto asked = [&c] {
        int n = 0;
        for (auto& o : c.first().orders()) n += o.number() == AllCommands::SendAllJobs ? 1 : 0;
        return n;
    };
    const int64_t deadline = Clock::nowMillis() + kWait;
    while (asked() < 2 && Clock::nowMillis() < deadline) Clock::sleepFor(10);
    EXPECT_EQ(asked(), 2);
}

TEST(PeerOrders, AMovedJobIsStartedThroughTheScheddThatTookItsSpoolOver) {
    PeerCluster c;
    ASSERT_TRUE(c.start()) << c.log();
    ASSERT_TRUE(c.reset(c.second())) << c.log();
    // No machine reports yet: the job waits.
    ASSERT_EQ(c.first().jobNew({c.job(5)}).ack(), 1) << c.log();
    ASSERT_TRUE(c.line(quoted("Job node01.5 added to jobpath."))) << c.log();

    // The old schedd's host here has no machine record (a retired one): the
    // move goes ahead. A schedd cannot take another's job for a third.
    auto payload = [](const std::string& to) {
        return frame(xdrString("node01.5") + xdrString("retired01") + xdrString(to));
    };
    EXPECT_EQ(c.first().send(AllCommands::MoveSpoolJobs, payload("node02")).ack(), 3) << c.log();
    ASSERT_EQ(c.second().send(AllCommands::MoveSpoolJobs, payload("node02")).ack(), 1) << c.log();

    c.machinesUp();
    ASSERT_TRUE(c.line(quoted("QW: Step node01.5.0: state change ") + ".*->Running")) << c.log();
    // A schedd records an order once its conversation has ended, and it may
    // play the start (and the daemon log the step Running) before that.
    auto starts = [](SimSchedd& s) {
        int n = 0;
        for (auto& o : s.orders()) n += o.number() == AllCommands::JobStart ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(e2e::pollFor([&] { return starts(c.second()) >= 1; }, kWait)) << c.log();
    EXPECT_EQ(starts(c.first()), 0);
    EXPECT_EQ(starts(c.second()), 1);
}

TEST(PeerOrders, AStepLimitComesBackToTheStartdOfTheStepsMachine) {
    PeerCluster c;
    ASSERT_TRUE(c.start()) << c.log();
    c.machinesUp();
    ASSERT_EQ(c.first().jobNew({c.job(1)}).ack(), 1) << c.log();
    ASSERT_TRUE(c.line(quoted("QW: Step node01.1.0: state change ") + ".*->Running")) << c.log();

    auto conversation = qwpeers::PeerConversation::connectTcp("127.0.0.1", c.n().collectorPort());
    ASSERT_TRUE(conversation);
    ASSERT_TRUE(conversation->sendHeader(AllCommands::StepLimitCmd, "node03"));
    ASSERT_TRUE(conversation->sendRecord(xdrString("node01.1.0") + xdrInt(2)));
    EXPECT_EQ(conversation->readAck(), 1);
    ASSERT_TRUE(c.startd().waitReceived(AllCommands::StepLimitCmd, 1, kWait, "node03")) << c.log();
    for (auto& r : c.startd().received())
        if (r.number() == AllCommands::StepLimitCmd) {
            ASSERT_FALSE(r.records.empty());
            EXPECT_EQ(r.records[0], xdrString("node01.1.0") + xdrInt(2));
        }
}

std::string ckptUpdate(int event, int64_t start, int64_t end) {
    datum buffer;
    {
        QwStream s(&buffer, XDR_ENCODE);
        CkptUpdateData d;
        d.setEvent(event);
        d.setStepId(string("node01.1.0"));
        d.setStartTime(start);
        d.setEndTime(end);
        Element* e = &d;
        s.route(e);
        s.endofrecord(1);
    }
    std::string out(buffer.data ? buffer.data : "", static_cast<size_t>(buffer.size));
    free(buffer.data);
    return out;
}

TEST(PeerOrders, ACheckpointUpdateLandsOnTheStep) {
    PeerCluster c;
    ASSERT_TRUE(c.start()) << c.log();
    c.machinesUp();
    ASSERT_EQ(c.first().jobNew({c.job(1)}).ack(), 1) << c.log();
    ASSERT_TRUE(c.line(quoted("QW: Step node01.1.0: state change ") + ".*->Running")) << c.log();

    EXPECT_EQ(c.first()
                  .send(AllCommands::CkptUpdate, ckptUpdate(CkptUpdateData::CKPT_START, 1000, 0))
                  .ack(),
              1);
    EXPECT_TRUE(c.line(quoted("CkptUpdate: Step node01.1.0 checkpoints;"))) << c.log();
    EXPECT_EQ(c.first()
                  .send(AllCommands::CkptUpdate, ckptUpdate(CkptUpdateData::CKPT_END, 1000, 1120))
                  .ack(),
              1);
    EXPECT_TRUE(c.line(quoted("CkptUpdate: Step node01.1.0 checkpointed for 120 seconds;")))
        << c.log();
}

}  // namespace
