// The consumable-resource inventory: what the printers write and when they
// write nothing, and how a step's requirements move the pending requirements
// of a machine's or the cluster's resources.
#include <gtest/gtest.h>

#include <string>

#include "cm/records/cmMachine.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/sched/Scheduler.h"
#include "cm/support/QueueWorld.h"
#include "model/QwResourceReq.h"

using queuetest::QueueWorld;
using steptest::Lines;

namespace {

using Applier = ConsumableInventory::StepResources;

// Every case starts from fresh resources whose requirement is 0 and applies one request of 2
// units, so the expected values are 2 times count, with the sign of the move: 3 tasks added give
// 6, 1 task taken away gives -2. An expected value for a place where the resource does not exist
// is not checked.
struct ApplyCase {
    const char* what;
    int scope;
    bool onMachine, onCluster;  // where a resource "Licence" exists
    int count;
    bool increase;
    int64_t machineReq, clusterReq;  // the requirements afterwards
};

TEST(ConsumableInventory, StepResourcesMovesTheRequirementOfTheResourceItFinds) {
    const std::vector<ApplyCase> cases = {
        {"machine first", Applier::MACHINE_THEN_CLUSTER, true, true, 3, true, 6, 0},
        {"falls back to the cluster", Applier::MACHINE_THEN_CLUSTER, false, true, 3, true, 0, 6},
        {"machine only: no fallback", Applier::MACHINE_ONLY, false, true, 3, true, 0, 0},
        {"cluster only", Applier::CLUSTER_ONLY, true, true, 3, true, 0, 6},
        {"neither has it", Applier::MACHINE_THEN_CLUSTER, false, false, 3, true, 0, 0},
        {"taken away", Applier::MACHINE_ONLY, true, false, 1, false, -2, 0},
    };
    QueueWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The world outlives the loop, so each case takes a machine with a new name; a "Licence"
        // appended by an earlier case would otherwise still be there to be found.
        cmMachine* m = w.machine(queuetest::uniqueName("cim"));
        QwResourceList cluster;
        QwResource* onM = nullptr;
        QwResource* onC = nullptr;
        if (c.onMachine) m->resources().append(onM = new QwResource("Licence", 10));
        if (c.onCluster) cluster.append(onC = new QwResource("Licence", 10));
        QwResourceReq req("Licence", 2);
        Applier apply(c.scope, m, &cluster, c.count, c.increase);
        // The call returns true in every case, also when neither place has the resource and
        // nothing is moved.
        EXPECT_TRUE(apply(&req));
        if (onM) {
            EXPECT_EQ(static_cast<int64_t>(onM->usage().getAmountRequirement()), c.machineReq);
        }
        if (onC) {
            EXPECT_EQ(static_cast<int64_t>(onC->usage().getAmountRequirement()), c.clusterReq);
        }
    }
}

TEST(ConsumableInventory, PrintsAvailableAmountsAndNothingWithItsCategoriesOff) {
    QueueWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    cmMachine* m = w.machine(queuetest::uniqueName("cim"));
    auto* over = new QwResource("ConsumableMemory", 100);
    // With 150 used out of 100, the difference is below zero; the line expected further down shows
    // avail=0, not a negative or wrapped number.
    over->usage().increaseReal(150);
    m->resources().append(over);
    m->resources().append(new QwResource("Licence", 8));
    // The lower-case name still matches "ConsumableMemory", whose line carries no remark, while
    // "Licence" is not in the set and is printed with "(NOT scheduling by)".
    ClusterResources::schedulingBy() = {"consumablememory"};
    {
        Lines log(1);
        Scheduler::printResourceInventoryForMachine(m);
        Scheduler::printResourceInventoryForCluster();
        EXPECT_TRUE(log.all().empty());
    }
    {
        Lines log(0x402120001ULL);
        Scheduler::printResourceInventoryForMachine(m);
        EXPECT_EQ(log.count("Running steps = 0, Running tasks/dstg = 0/0, exclusiveUse = F"), 1);
        EXPECT_EQ(log.count("CONS| \tConsumableMemory:  avail=0, total=100  "), 1);
        EXPECT_EQ(log.count("CONS| \tLicence:  avail=8, total=8 (NOT scheduling by)"), 1);
    }
    // The set is reached through a static accessor and outlives this test, so it is emptied here
    // for the tests that follow.
    ClusterResources::schedulingBy().clear();
}

}  // namespace
