// Several clusters that know each other, each a real Quern_negotiator on a
// loopback address of its own with its own simulated schedd and startd: the
// main polls its local clusters and marks them up; a scale-across job from
// the main's schedd gets its job map and its distribution order; the local
// clusters' step-arrived responses (sent here as their central managers
// would) and the schedd's reports of failed copies move the step's arrival
// states; a MetaCmd is heard only from a central manager of the
// configuration; a local cluster's shutdown is seen by the main.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/support/MultiCluster.h"
#include "e2e/support/PeerSetup.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"

using e2e::ClusterMember;
using e2e::MultiCluster;
using e2e::quoted;
using qwpeers::PeerConversation;

namespace {

constexpr int64_t kWait = e2e::NegotiatorFixture::kWaitMs;

// The main cluster and two local clusters that take scale-across jobs.
std::vector<e2e::ClusterPlan> threeClusters() {
    return {{"alpha", true, false, 1}, {"beta", false, true, 1}, {"gamma", false, true, 1}};
}

// One message of a MetaCmd list as its sender writes it: the key (the
// integer element 0), the type, the step id (the whole body of the plain
// messages used here).
std::string message(int type, const std::string& step) {
    return qwpeers::xdrInt(29) + qwpeers::xdrInt(0) + qwpeers::xdrInt(type) +
           qwpeers::xdrString(step);
}
constexpr int kSynchronize = 167;
constexpr int kStepArrived = 172;
constexpr int kSynchronizeAnswer = 175;

// A MetaCmd to the cluster's central manager in the name of sender: the
// list (locate, owner and mode, the messages, the end marker); the answer,
// or nothing when the conversation gave none.
std::optional<int> metaCmd(ClusterMember& to, const std::string& sender,
                           const std::vector<std::string>& messages) {
    std::string list = qwpeers::xdrInt(0) + qwpeers::xdrInt(0) + qwpeers::xdrInt(1);
    for (const std::string& m : messages) list += m;
    list += qwpeers::xdrInt(55) + qwpeers::xdrString(".end of context list.");
    auto c = PeerConversation::connectTcp(to.address(), to.n().cmPort());
    if (!c || !c->sendHeader(AllCommands::MetaCmd, sender) || !c->sendRecord(list))
        return std::nullopt;
    return c->readAck(10);
}

std::string stateLine(const std::string& step, const std::string& cluster, const char* from,
                      const char* to) {
    return quoted("SA: ScaleAcrossStepCluster::state(" + step + ", " + cluster + ") " + from +
                  "->" + to);
}

class ScaleAcrossLinks : public ::testing::Test {
  protected:
    // The main starts first; each local cluster then makes its first
    // contact, and the main, told it was reset, marks it up. The main's own
    // poll may have marked it up before the reset came: the reset then marks
    // it down and up again, so the set is ready only once the reset is done.
    void SetUp() override {
        ASSERT_TRUE(set_.startAll()) << set_[0].log();
        for (const std::string local : {"beta", "gamma"})
            ASSERT_TRUE(e2e::pollFor([&] { return upAfterReset(local); }, kWait))
                << main().log();
    }
    // The main's schedd takes the distribution orders and copies nothing:
    // the local clusters' answers are the test's to send.
    void copyNothing() {
        main().schedd().setPlayDistribution(false);
        main().schedd().setScript(
            [reset = e2e::answerReset()](const qwpeers::ReceivedConversation& c) {
                if (c.number() != AllCommands::DistributeJob) return reset(c);
                qwpeers::SimMaster::Answer a;
                a.ack = 0;
                return a;
            });
    }
    bool upAfterReset(const std::string& local) {
        const std::string log = main().log();
        const size_t reset = log.find("SA: Starting thread to reset cluster " + local + " state.");
        return reset != std::string::npos &&
               log.find("Cluster " + local + " is marked UP", reset) != std::string::npos;
    }
    ClusterMember& main() { return set_[0]; }
    ClusterMember& beta() { return set_[1]; }
    ClusterMember& gamma() { return set_[2]; }

    MultiCluster set_{threeClusters()};
};

// Without a gateway of the main the local clusters make no first contact:
// the main finds them by its polling.
TEST(ScaleAcrossPolling, TheMainPollsItsLocalClustersAndEachMarksTheOtherUp) {
    std::vector<e2e::ClusterPlan> plans = threeClusters();
    plans[0].gateway = false;
    MultiCluster set(plans);
    ASSERT_TRUE(set.start(1) && set.start(2)) << set[1].log();
    ASSERT_TRUE(set.start(0)) << set[0].log();
    ClusterMember& main = set[0];
    EXPECT_GE(set[1].n().countLines(
                  "(SARNIK): No inbound schedd is configured for remote cluster alpha."),
              1);
    for (const char* local : {"beta", "gamma"}) {
        EXPECT_TRUE(main.n().waitLine(
            quoted(std::string("SA: Received polling response from cm of local cluster, ") + local +
                   ". Cluster allows scale across jobs.")))
            << main.log();
        EXPECT_TRUE(main.n().waitLine(quoted(std::string("Cluster ") + local + " is marked UP")))
            << main.log();
    }
    // The polled clusters take the main for up; the main's schedd is asked
    // for its jobs again for each cluster that came up.
    for (size_t i : {1, 2}) {
        EXPECT_TRUE(set[i].n().waitLine(quoted("SA: get polling request from main CM.")))
            << set[i].log();
        EXPECT_TRUE(set[i].n().waitLine("Cluster alpha is marked UP")) << set[i].log();
        EXPECT_EQ(set[i].n().countLines("SA: polling local CMs."), 0);
    }
    EXPECT_TRUE(e2e::pollFor([&] {
        return main.schedd().orderTally()[AllCommands::RefetchJobs].total >= 2;
    })) << main.log();
}

TEST_F(ScaleAcrossLinks, ALocalClusterThatStartsMakesContactAndTheMainResetsItsView) {
    // The first contact goes to the main's gateway schedd with the cluster's
    // name; once it is delivered the main hears that the cluster was reset.
    std::vector<std::string> contacts;
    for (const qwpeers::ReceivedConversation& c : main().schedd().orders())
        if (c.number() == AllCommands::RemoteCMContact && !c.records.empty())
            contacts.push_back(c.records[0]);
    EXPECT_EQ(contacts,
              (std::vector<std::string>{qwpeers::xdrString("beta"), qwpeers::xdrString("gamma")}));
    for (const char* local : {"beta", "gamma"})
        EXPECT_GE(main().n().countLines(std::string("SA: Starting thread to reset cluster ") +
                                        local + " state."),
                  1);
}

TEST_F(ScaleAcrossLinks, AScaleAcrossJobGetsItsMapAndDistributionAndTheAnswersMoveItsStates) {
    // The schedd takes the distribution orders and copies nothing: the
    // local clusters' answers are sent here by hand.
    copyNothing();
    std::vector<qwpeers::SimJob> jobs = {main().job(1, true), main().job(2, true)};
    ASSERT_EQ(main().schedd().jobNew(jobs).ack(), 1) << main().log();
    ASSERT_TRUE(e2e::pollFor([&] {
        auto t = main().schedd().orderTally();
        return t[AllCommands::SendJobMap].total >= 2 && t[AllCommands::DistributeJob].total >= 2;
    })) << main().log();
    const std::string one = jobs[0].stepId(0), two = jobs[1].stepId(0);
    for (const std::string& step : {one, two})
        for (const char* local : {"beta", "gamma"})
            EXPECT_TRUE(main().n().waitLine(stateLine(step, local, "NOT_FOUND", "SENT")))
                << main().log();

    // beta's central manager reports the first copy's arrival, in a list
    // that also holds an order, which the main does not take.
    EXPECT_EQ(
        metaCmd(main(), beta().address(), {message(kSynchronize, ""), message(kStepArrived, one)}),
        0);
    EXPECT_TRUE(main().n().waitLine(stateLine(one, "beta", "SENT", "RECEIVED"))) << main().log();
    EXPECT_GE(main().n().countLines("ERROR - MAIN does not accept MetaOrders."), 1);
    EXPECT_EQ(main().n().countLines("SA: synchronization requested"), 0);

    // The schedd's reports of failed copies: reason 1 may be tried again,
    // any other failed.
    auto fail = [&](const std::string& step, int reason, const std::string& cluster) {
        return main().schedd().send(
            AllCommands::DistributeFailCmd,
            qwpeers::frame(qwpeers::xdrString(step) + qwpeers::xdrInt(reason) +
                           qwpeers::xdrString(cluster)));
    };
    EXPECT_EQ(fail(one, 1, "gamma").ack(), 1);
    EXPECT_TRUE(main().n().waitLine(stateLine(one, "gamma", "SENT", "NOT_SENT"))) << main().log();
    EXPECT_EQ(fail(two, 2, "gamma").ack(), 1);
    EXPECT_TRUE(main().n().waitLine(stateLine(two, "gamma", "SENT", "TIMEOUT"))) << main().log();
}

TEST_F(ScaleAcrossLinks, OnlyACentralManagerOfTheConfigurationIsHeard) {
    // A host that gamma's stanza names, but not as its central manager.
    EXPECT_EQ(metaCmd(main(), "gamma-out", {message(kSynchronizeAnswer, "")}), -1);
    EXPECT_TRUE(main().n().waitLine(
        quoted("SA: MetaInboundTransaction(): ERROR - can not locate cluster with CM machine "
               "gamma-out")));
    // A name no cluster stanza gives is refused before anything is read.
    EXPECT_EQ(metaCmd(main(), "127.0.0.99", {message(kSynchronizeAnswer, "")}), std::nullopt);
    EXPECT_TRUE(main().n().waitLine(quoted("MetaCmd (172) from 127.0.0.99") + ".*refused"))
        << main().log();
    // The daemon serves on.
    EXPECT_EQ(metaCmd(main(), beta().address(), {message(kSynchronizeAnswer, "")}), 0);
}

TEST_F(ScaleAcrossLinks, ALocalClustersShutdownIsSeenByTheMain) {
    // A scale-across step whose copy both local clusters confirmed (by hand
    // here: the schedd copies nothing). It waits for the main cluster's
    // scale-across scheduling, which places no part of it on the main
    // cluster's own machines.
    copyNothing();
    qwpeers::SimJob job = main().job(1, true);
    const std::string step = job.stepId(0);
    ASSERT_EQ(main().schedd().jobNew({job}).ack(), 1);
    ASSERT_TRUE(main().n().waitLine(stateLine(step, "gamma", "NOT_FOUND", "SENT"))) << main().log();
    EXPECT_EQ(metaCmd(main(), beta().address(), {message(kStepArrived, step)}), 0);
    EXPECT_EQ(metaCmd(main(), gamma().address(), {message(kStepArrived, step)}), 0);
    ASSERT_TRUE(main().n().waitLine(stateLine(step, "gamma", "SENT", "RECEIVED")));

    // The lines so far: the reset at a local's first contact may have
    // marked it down and up, and it was polled until it was up.
    const std::string betaDown = "Cluster beta is marked DOWN";
    const std::string gammaDown = "Cluster gamma is marked DOWN";
    const std::string betaPolled = "SA: queue polling request for local CM, beta.";
    const int betaDowns = main().n().countLines(betaDown);
    const int gammaDowns = main().n().countLines(gammaDown);
    const int betaPolls = main().n().countLines(betaPolled);
    auto more = [&](const std::string& line, int before) {
        return e2e::pollFor([&] { return main().n().countLines(line) > before; }, kWait);
    };
    auto status = set_.stop(1);
    ASSERT_TRUE(status.has_value()) << beta().log();
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(more(betaDown, betaDowns)) << main().log();
    // gamma stays up; beta is polled again while it is not up.
    EXPECT_EQ(main().n().countLines(gammaDown), gammaDowns);
    EXPECT_TRUE(more(betaPolled, betaPolls)) << main().log();
    // beta's confirmation of the idle step is gone; gamma's stands, in the
    // same pass over the step (a pending step's would be asked for again:
    // tests/cm/scaleacross/ClusterLinksThreadTest.cpp).
    EXPECT_TRUE(main().n().waitLine(stateLine(step, "beta", "RECEIVED", "TIMEOUT")));
    EXPECT_EQ(main().n().countMatching(stateLine(step, "gamma", "RECEIVED", "SENT")), 0);
    EXPECT_EQ(
        main().n().countMatching(quoted("QW: Step " + step + ": state change ") + ".*->Pending"),
        0);
}

}  // namespace
