// The partition manager: the table loaded each cycle, the records the
// inventory query builds, the terminating-and-available list, the reusable
// partitions in their order, and the leftover cleaner's choices.
#include <gtest/gtest.h>

#include "cm/ks/CleanKsPartitions.h"
#include "cm/ks/support/KsFakeStep.h"
#include "cm/ks/support/KsWorld.h"
#include "cm/support/CmTestSupport.h"

namespace {

using kstest::KsWorld;
using kstest::machineText;

const char* const kMachine =
    "partition READY bps = R000\npartition READY state = ready\n"
    "partition READY description = Quernwright Partition\n"
    "partition FREE bps = R100\npartition FREE description = Quernwright Partition\n"
    "partition BROKEN bps = R100\npartition BROKEN state = error\n"
    "partition BROKEN description = Quernwright Partition\n"
    "partition THEIRS bps = R100\n"
    "partition GOING bps = R000\npartition GOING state = deallocating\n";

class KsPartitionTable : public ::testing::Test {
  protected:
    KsPartitionTable() : w(machineText(2, 1, 1, kMachine)) {}
    void SetUp() override { ASSERT_EQ(w.loadAll(), 0); }
    cmKsPartitionManager& pm() { return w.partitions(); }
    bool inSim(const char* id) {
        kssim::Machine m = w.sim().snapshot();
        return m.findPartition(id) != nullptr;
    }
    KsWorld w;
};

TEST_F(KsPartitionTable, TheCycleLoadsThePartitionsThatAreNotFree) {
    EXPECT_EQ(pm().count(), 3);
    EXPECT_NE(pm().findPartition(string("READY")), nullptr);
    EXPECT_NE(pm().findPartition(string("BROKEN")), nullptr);
    EXPECT_NE(pm().findPartition(string("GOING")), nullptr);
    EXPECT_EQ(pm().findPartition(string("FREE")), nullptr);
    // A list that cannot be read keeps the table.
    cmKsPartition* ready = pm().findPartition(string("READY"));
    w.sim().failNext("rm_get_partitions", -1);
    EXPECT_EQ(pm().loadPartitions(), 1);
    EXPECT_EQ(pm().findPartition(string("READY")), ready);
    // A record held elsewhere outlives the reload that drops it from the table.
    ready->get_ref("test");
    ASSERT_EQ(pm().loadPartitions(), 0);
    EXPECT_NE(pm().findPartition(string("READY")), ready);
    EXPECT_EQ(ready->name, "READY");
    ready->rel_ref("test");
}

TEST_F(KsPartitionTable, GetAndRemoveEntries) {
    cmKsPartition* p = pm().getPartition(string("NEW"));
    EXPECT_FALSE(p->inDatabase);
    EXPECT_EQ(p->display_ref(), 1);
    EXPECT_EQ(pm().getPartition(string("NEW")), p);
    EXPECT_EQ(pm().removePartition(string("NEW")), 1);
    EXPECT_EQ(pm().removePartition(string("NEW")), 0);
    EXPECT_EQ(pm().findPartition(string("NEW")), nullptr);
}

TEST_F(KsPartitionTable, TheQueryBuildsRecordsOfItsOwn) {
    KsMachine all;
    ASSERT_EQ(pm().loadPartitions(&all, {string("ALL")}), 0);
    EXPECT_EQ(all.Partitions.count(), 5);
    KsMachine some;
    cmtest::LogCapture log(0x20000);
    ASSERT_EQ(pm().loadPartitions(&some, {string("THEIRS"), string("NONE"), string("FREE")}), 0);
    ASSERT_EQ(some.Partitions.count(), 2);
    EXPECT_EQ(some.Partitions[0]->name, "THEIRS");
    EXPECT_EQ(some.Partitions[1]->name, "FREE");
    EXPECT_EQ(log.count("rm_get_partition(NONE)"), 1);
    EXPECT_EQ(pm().count(), 3);  // the table is not touched
    w.sim().failNext("rm_get_partitions", -1);
    KsMachine none;
    EXPECT_EQ(pm().loadPartitions(&none, {string("all")}), 1);
}

TEST_F(KsPartitionTable, TheTerminatingAndAvailableList) {
    cmtest::LogCapture log(0x20000);
    pm().addTerminatingAndAvailablePartition(string(""));
    EXPECT_EQ(log.count("partition w/empty id \"\" not added"), 1);
    for (const char* n : {"GOING", "READY", "MISSING", "BROKEN", "KEEP", "JOB"})
        pm().addTerminatingAndAvailablePartition(string(n));
    pm().addTerminatingAndAvailablePartition(string("GOING"));
    EXPECT_EQ(log.count("partition \"GOING\" is already on terminatingAndAvailablePartitions list"),
              1);
    // A ready one that a step holds, and one that runs a job, are still waited for.
    cmKsPartition* keep = pm().getPartition(string("KEEP"));
    keep->state = KS_PARTITION_READY;
    keep->createdHere = true;
    kstest::FakeStep holder;
    keep->runningStep = &holder;
    cmKsPartition* job = pm().getPartition(string("JOB"));
    job->state = KS_PARTITION_READY;
    job->createdHere = true;
    job->runningJob = "J1";
    pm().findPartition(string("READY"))->createdHere = true;
    pm().reinitTerminatingAndAvailablePartitions();
    EXPECT_EQ(
        pm().terminatingAndAvailable(),
        (std::vector<string>{string("GOING"), string("BROKEN"), string("KEEP"), string("JOB")}));
    EXPECT_TRUE(pm().isOnTerminatingAndAvailablePartitions(string("KEEP")));
    EXPECT_FALSE(pm().isOnTerminatingAndAvailablePartitions(string("READY")));
    keep->runningStep = nullptr;
}

TEST(KsReusableOrder, TheExchangeFromBothEnds) {
    // MESH a, TORUS b, MESH c, TORUS d in table order give d, b, c, a.
    KsWorld w(machineText(1, 1, 1));
    ASSERT_EQ(w.loadAll(), 0);
    cmKsPartitionManager& pm = w.partitions();
    // Names whose table order is the order of creation are found by trying.
    std::vector<std::string> names;
    for (int i = 0; names.size() < 4 && i < 1000; ++i) {
        const std::string n = "p" + std::to_string(i);
        pm.getPartition(string(n));
        std::vector<cmKsPartition*> recs = pm.records();
        if (recs.back()->name != n) {
            pm.removePartition(string(n));
            continue;
        }
        names.push_back(n);
    }
    ASSERT_EQ(names.size(), 4u);
    const int conn[4] = {KS_MESH, KS_TORUS, KS_MESH, KS_TORUS};
    for (int i = 0; i < 4; ++i) {
        cmKsPartition* p = pm.findPartition(string(names[static_cast<size_t>(i)]));
        p->state = KS_PARTITION_READY;
        p->createdHere = true;
        p->connection = conn[i];
    }
    // Not reusable: a booted HTC partition, one that runs a job, one a step holds.
    for (const char* n : {"htc", "job", "held"}) {
        cmKsPartition* p = pm.getPartition(string(n));
        p->state = KS_PARTITION_READY;
        p->createdHere = true;
    }
    pm.findPartition(string("htc"))->partitionType = KS_HTC_SMP;
    pm.findPartition(string("job"))->runningJob = "J1";
    kstest::FakeStep holder;
    pm.findPartition(string("held"))->runningStep = &holder;
    std::vector<cmKsPartition*> out;
    pm.getReusablePartitions(out);
    pm.findPartition(string("held"))->runningStep = nullptr;
    std::vector<std::string> got;
    for (cmKsPartition* p : out) got.push_back(p->name.str());
    EXPECT_EQ(got, (std::vector<std::string>{names[3], names[1], names[2], names[0]}));
}

TEST_F(KsPartitionTable, TopDogInterferenceMarksTheNamedRecords) {
    pm().findPartition(string("GOING"))->topDogInterference = true;
    pm().setReusablePartitionTopDogInterference({string("READY"), string("UNKNOWN")});
    EXPECT_TRUE(pm().findPartition(string("READY"))->topDogInterference);
    EXPECT_FALSE(pm().findPartition(string("GOING"))->topDogInterference);
}

TEST_F(KsPartitionTable, TheCleanerRemovesOnlyOurLeftovers) {
    // FREE and BROKEN are ours and left over; READY is busy; THEIRS is not
    // ours; GOING is not free. A record the daemon holds protects its name.
    auto held = std::make_unique<cmKsPartition>(&w.machine());
    w.sim().change([](kssim::Machine& m) {
        kssim::Partition p;
        p.id = "HELD";
        p.bps = {"R000"};
        p.description = "Quernwright Partition";
        m.partitions.push_back(p);
    });
    held->setName(string("HELD"));
    cmtest::LogCapture log(0x20000);
    EXPECT_EQ(pm().collectLeftovers(), 1);  // FREE; BROKEN is in the table
    EXPECT_FALSE(inSim("FREE"));
    EXPECT_TRUE(inSim("BROKEN"));
    EXPECT_TRUE(inSim("READY"));
    EXPECT_TRUE(inSim("THEIRS"));
    EXPECT_TRUE(inSim("GOING"));
    EXPECT_TRUE(inSim("HELD"));
    EXPECT_EQ(log.count("KS: Partition cleanup completed, 1 partitions removed."), 1);
    // Once neither the table nor a record knows them, they go.
    pm().removePartition(string("BROKEN"));
    held.reset();
    EXPECT_EQ(pm().collectLeftovers(), 2);
    EXPECT_FALSE(inSim("BROKEN"));
    EXPECT_FALSE(inSim("HELD"));
    // A failed removal is logged and the next is tried.
    w.sim().failNext("rm_get_partitions", -1);
    EXPECT_EQ(pm().collectLeftovers(), -1);
}

TEST_F(KsPartitionTable, TheTimerActionOnlyRunsWhileActive) {
    CleanKsPartitions timer;
    cmtest::LogCapture log(0x20000 | 0x20000000000ULL);
    KsManager::setKsActive(false);
    timer.IntervalAction();
    EXPECT_EQ(log.count("CleanKsPartitions::IntervalAction: Entered"), 1);
    EXPECT_EQ(log.count("CleanKsPartitions::IntervalAction: Exiting"), 1);
    EXPECT_EQ(log.count("Starting kestrane partition cleanup"), 0);
    KsManager::setKsActive(true);
    timer.IntervalAction();
    EXPECT_EQ(log.count("Starting kestrane partition cleanup"), 1);
    EXPECT_FALSE(inSim("FREE"));
}

}  // namespace
