// The leftover cleaner against a partition being defined and booted: the
// cleaner's read of the control system's partitions is slow (the
// simulator's latency on the clock seam), and while it waits the job start
// defines a partition the table does not know yet. The cleaner must leave
// it alone, and the partition must boot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cm/ks/support/KsWorld.h"
#include "thread/Clock.h"

namespace {

using kstest::KsWorld;
using kstest::machineText;

bool pollFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

class KsCleanerRace : public ::testing::Test {
  protected:
    KsCleanerRace() : w(machineText(2, 1, 1)) {}
    void SetUp() override {
        ASSERT_TRUE(w.ok());
        ASSERT_EQ(w.loadAll(), 0);
    }
    bool defined(const string& id) {
        kssim::Machine m = w.sim().snapshot();
        return m.findPartition(id.str()) != nullptr;
    }
    // Runs the cleaner on a thread until it waits inside its slow read of the
    // partition list, then does what starts, then lets the clock go on.
    int raceWith(const std::function<void()>& start) {
        w.sim().setLatency("rm_get_partitions", 10000);
        std::atomic<int> removed{-2};
        std::thread cleaner([&] { removed = w.partitions().collectLeftovers(); });
        const bool waiting = pollFor(
            [&] { return w.sim().calls("rm_get_partitions") >= 1 && Clock::waiters() >= 1; });
        start();
        Clock::advance(10000);
        cleaner.join();
        w.sim().setLatency("rm_get_partitions", 0);
        EXPECT_TRUE(waiting);
        return removed.load();
    }
    Clock::ManualScope clock;
    KsWorld w;
};

TEST_F(KsCleanerRace, APartitionBeingStartedIsNotRemoved) {
    // The job start's record: made by placement, not in the table.
    auto p = std::make_unique<cmKsPartition>(&w.machine());
    p->setDefaultParameters();
    p->bpIds = {string("R000")};
    const int removed =
        raceWith([&] { ASSERT_EQ(p->addPartition(string("node.1.0"), KS_HPC), 0); });
    EXPECT_EQ(removed, 0);
    ASSERT_TRUE(defined(p->name));
    EXPECT_EQ(p->createPartition(), 0);
}

TEST_F(KsCleanerRace, APartitionLeftOverIsRemoved) {
    // The same definition once no record stands for it any more.
    auto p = std::make_unique<cmKsPartition>(&w.machine());
    p->setDefaultParameters();
    p->bpIds = {string("R000")};
    ASSERT_EQ(p->addPartition(string("node.1.0"), KS_HPC), 0);
    const string id = p->name;
    const int removed = raceWith([&] { p.reset(); });
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(defined(id));
}

}  // namespace
