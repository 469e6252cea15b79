// The window books of a switch adapter: counts that never wrap or go below
// 0, and the preemptor records as the window accounting moves them.
#include <gtest/gtest.h>

#include <climits>

#include "model/QwAdapter.h"
#include "model/QwAdapterManager.h"
#include "model/QwNetworkUsage.h"
#include "model/QwWindowIds.h"

namespace {

TEST(QwWindowIds, CountsAreClampedInsteadOfWrapping) {
    QwWindowIds w;
    // INT_MAX + 5 would overflow an int, so the second allocation must leave the count at its
    // ceiling.
    w.allocate(INT_MAX);
    w.allocate(5);
    EXPECT_EQ(w.inUse(), INT_MAX);
    w.release(INT_MAX);
    w.release(3);
    EXPECT_EQ(w.inUse(), 0);
    w.addFreePreempted(INT64_MAX / 2);
    EXPECT_EQ(w.freePreemptedCount(), INT_MAX);
    // The cast comes first because -INT_MAX - 10 does not fit in an int. Added to the INT_MAX held
    // here it gives -10, which is cut to 0.
    w.addFreePreempted(-static_cast<int64_t>(INT_MAX) - 10);
    EXPECT_EQ(w.freePreemptedCount(), 0);
    w.preemptedStepStart(4);
    EXPECT_EQ(w.freePreemptedCount(), 0);

    QwSwitchAdapter sw(string("sw0"), 3, 16);
    // Taking 20 windows against the 16 given to the constructor must report 0 free, not -4.
    sw.windowIds().allocate(20);
    EXPECT_EQ(sw.freeWindows(), 0);
    QwNetworkUsage wide;
    // 32767 * 32767 is 1073676289, which still fits an int; multiplying by INT_MAX instances does
    // not, so the result is capped.
    wide.instances = 32767;
    wide.windows_per_instance = 32767;
    EXPECT_EQ(wide.windowsFor(INT_MAX), INT_MAX);
}

TEST(QwWindowIds, PreemptorRecordsAreSetMovedAndDropped) {
    QwWindowIds w;
    w.setPreemptingStepUsedPreemptedWindow("P", "S", 4);
    w.setPreemptingStepUsedPreemptedWindow("S", "V1", 2);
    w.setPreemptingStepUsedPreemptedWindow("S", "V2", 3);
    EXPECT_EQ(w.getUsingPreemptedWindowCount("S"), 5);
    EXPECT_EQ(w.getPreemptingUsingPreemptedWindowCount("P", "S"), 4);

    // S ends: 3 of P's use of S moves onto what S used, V1 first.
    w.transferPreemptingWindowList("P", "S", 3);
    // V1 takes 2 of the 3 and V2 the remaining 1. The P/S record and S's own records are gone,
    // including the unit of P's 4 that was not moved.
    QwWindowIds::Records expected{{{"P", "V1"}, 2}, {{"P", "V2"}, 1}};
    EXPECT_EQ(w.records(), expected);

    w.removePreemptingWindowElement("P", "V1");
    EXPECT_EQ(w.getUsingPreemptedWindowCount("P"), 1);
    w.removePreemptingStep("P");
    EXPECT_TRUE(w.records().empty());
    w.setPreemptingStepUsedPreemptedWindow("P", "S", 2);
    // Setting a count of 0 erases the record instead of keeping an empty one.
    w.setPreemptingStepUsedPreemptedWindow("P", "S", 0);
    EXPECT_TRUE(w.records().empty());

    w.setConsiderFlag(true);
    EXPECT_TRUE(w.considerFlag());
}

TEST(QwWindowIds, OnlyAdaptersOfTheirOwnKeepPreemptedBooks) {
    QwSwitchAdapter sw(string("sw0"), 1, 8);
    QwAggregateAdapter agg(string("agg0"));
    EXPECT_TRUE(sw.preemptedWindowAccounting());
    EXPECT_FALSE(agg.preemptedWindowAccounting());
}

}  // namespace
