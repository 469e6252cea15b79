// A scale-across job on its road across real central managers: the main
// cluster's schedd keeps a copy of it for each local cluster and tells the
// cluster's central manager, which takes its copy from that schedd and
// confirms the arrival to the main, and the step is scheduled by the scale-across
// scheduling alone: no cluster starts it on its own machines, and the main
// starts no step naming clusters that did not take their part.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/support/MultiCluster.h"
#include "e2e/support/PeerSetup.h"
#include "peers/HeldPort.h"

using e2e::ClusterMember;
using e2e::MultiCluster;
using e2e::quoted;

namespace {

constexpr int64_t kWait = e2e::NegotiatorFixture::kWaitMs;

std::string stateLine(const std::string& step, const std::string& cluster, const char* from,
                      const char* to) {
    return quoted("SA: ScaleAcrossStepCluster::state(" + step + ", " + cluster + ") " + from +
                  "->" + to);
}

// The orders that start a step, of any cluster's form.
size_t starts(ClusterMember& m) {
    auto t = m.schedd().orderTally();
    return t[AllCommands::JobStart].total + t[AllCommands::ScaleAcrossMainJobStart].total +
           t[AllCommands::ScaleAcrossLocalJobStart].total;
}

class ScaleAcrossScheduling : public ::testing::Test {
  protected:
    // As in the links' tests: the set is ready once each local cluster's
    // first contact has reset the main's view of it and it is up again.
    void SetUp() override {
        ASSERT_TRUE(set_.startAll()) << set_[0].log();
        for (const std::string local : {"beta", "gamma"})
            ASSERT_TRUE(e2e::pollFor(
                [&] {
                    const std::string log = main().log();
                    const size_t reset =
                        log.find("SA: Starting thread to reset cluster " + local + " state.");
                    return reset != std::string::npos &&
                           log.find("Cluster " + local + " is marked UP", reset) !=
                               std::string::npos;
                },
                kWait))
                << main().log();
    }
    ClusterMember& main() { return set_[0]; }
    ClusterMember& beta() { return set_[1]; }
    ClusterMember& gamma() { return set_[2]; }

    MultiCluster set_{
        {{"alpha", true, false, 1}, {"beta", false, true, 1}, {"gamma", false, true, 1}}};
};

TEST_F(ScaleAcrossScheduling, ACopiedJobIsConfirmedByEachLocalAndNoClusterStartsItAlone) {
    qwpeers::SimJob job = main().job(1, true);
    const std::string step = job.stepId(0);
    ASSERT_EQ(main().schedd().jobNew({job}).ack(), 1) << main().log();

    // The main's schedd made a copy for each local cluster, whose central
    // manager took it and told the main: the cluster's part is confirmed.
    for (ClusterMember* local : {&beta(), &gamma()}) {
        EXPECT_TRUE(e2e::pollFor([&] {
            std::vector<std::string> held = main().schedd().copiesFor(local->name());
            return std::find(held.begin(), held.end(), job.id()) != held.end();
        })) << local->name();
        EXPECT_TRUE(local->n().waitLine(quoted("SA: Step " + step + " arrived"))) << local->log();
        EXPECT_TRUE(main().n().waitLine(stateLine(step, local->name(), "SENT", "RECEIVED")))
            << main().log();
    }
    EXPECT_TRUE(main().schedd().distributeFailures().empty());

    // Decisions made after both confirmations: the main schedules the step
    // over the clusters that follow its cycle (none yet), each local waits
    // for the main's orders.
    const std::string warning =
        "SA: WARNING - No active clusters available for scale-across step " + step;
    const int before = main().n().countLines(warning);
    ASSERT_TRUE(e2e::pollFor([&] { return main().n().countLines(warning) > before; }, kWait))
        << main().log();
    for (ClusterMember* local : {&beta(), &gamma()})
        EXPECT_TRUE(local->n().waitLine(quoted("SA: This cluster is a LOCAL cluster.")))
            << local->log();

    // Nobody started it: not the main on its own machine naming clusters
    // that never took a part, not a local cluster on its own.
    for (ClusterMember* m : {&main(), &beta(), &gamma()}) {
        EXPECT_EQ(starts(*m), 0u) << m->name();
        EXPECT_EQ(
            m->n().countMatching(quoted("QW: Step " + step + ": state change ") + ".*->Pending"), 0)
            << m->log();
    }
}

// A copy whose cluster's central manager cannot be reached is reported as
// one that may be tried again: that cluster goes back to NOT_SENT, the
// other confirms its part.
TEST_F(ScaleAcrossScheduling, ACopyThatCannotBeAnnouncedIsReportedAndMayBeTriedAgain) {
    qwpeers::HeldPort closed;  // bound, nobody listens
    ASSERT_GT(closed.port(), 0);
    main().schedd().setClusterCentralManager("gamma", "127.0.0.1", closed.port());
    qwpeers::SimJob job = main().job(1, true);
    const std::string step = job.stepId(0);
    ASSERT_EQ(main().schedd().jobNew({job}).ack(), 1) << main().log();
    EXPECT_TRUE(main().n().waitLine(stateLine(step, "gamma", "SENT", "NOT_SENT"))) << main().log();
    EXPECT_TRUE(main().n().waitLine(stateLine(step, "beta", "SENT", "RECEIVED"))) << main().log();
    std::vector<qwpeers::SimSchedd::DistributeFailure> failed =
        main().schedd().distributeFailures();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].step, step);
    EXPECT_EQ(failed[0].reason, 1);
    EXPECT_EQ(failed[0].cluster, "gamma");
}

}  // namespace
