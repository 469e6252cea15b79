// The ledger's lock order against a machine report running at the same
// time: the charges take the step's lock, then each machine once in node
// order; a report takes one machine's lock alone. Neither waits for the
// other forever, and every charge is given back exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/TimelineWorld.h"
#include "cm/timeline/PreemptResourcesTracker.h"

using timelinetest::Placement;
using timelinetest::TimelineWorld;
using PRT = PreemptResourcesTracker;

namespace {

TEST(LedgerLocks, ChargesAndAConcurrentReportKeepTheCounts) {
    TimelineWorld w;
    // m1 under two nodes, then m2: a lock taken twice would hang here.
    cmStep* s = w.step("lk.1.0", 0, 0, {Placement{1, {{0, 1}}}, Placement{2, {{0, 1}, {1, 1}}}});
    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::thread reporter([&] {
        while (!stop.load()) {
            for (int i = 0; i < 2; ++i) {
                cmMachine* m = w.machine(i);
                m->lockMachine("report");
                m->max_starters = 8;  // what a report writes under the lock
                m->unlockMachine("report");
            }
            reports.fetch_add(1);
        }
    });
    constexpr int kRounds = 2000;
    for (int i = 0; i < kRounds; ++i) {
        PRT::decreaseVirtualResourcesWithLockingBy(s, PRT::TERMINATE);
        PRT::increaseVirtualResourcesWithLockingBy(s, PRT::TERMINATE);
    }
    stop.store(true);
    reporter.join();
    EXPECT_GT(reports.load(), 0);
    EXPECT_EQ(w.machine(0)->initiator_usage.getVirtual(0), 0);
    EXPECT_EQ(w.machine(1)->initiator_usage.getVirtual(0), 0);
    EXPECT_EQ(w.user(0)->steps_running.getVirtual(0), 0);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(w.machine(i)->recordLock().value(), 1);
}

}  // namespace
