// The workload manager's statistics record of the statistics query: its
// fields travel whole, the 64-bit ones past 32 bits, and read back.
#include <gtest/gtest.h>

#include "model/RxqStat.h"
#include "model/support/RecordMemory.h"
#include "stream/QwStream.h"

namespace {

TEST(RxqStatRecord, TravelsInItsTaggedFormAndReadsBack) {
    RxqStat::registerFactory();
    RxqStat sent;
    sent.cpuTotal = 5000000000LL;
    sent.cpuSnapshot = 7;
    sent.realMemorySnapshot = 256;
    sent.realMemoryHighWater = 6000000000LL;
    sent.virtualMemorySnapshot = 7000000000LL;
    sent.virtualMemoryHighWater = 8000000000LL;
    sent.largePageSnapshot = 16;
    // Written as one record and read back from the same bytes.
    Element* e = nullptr;
    ASSERT_TRUE(mtest::routedBack(&sent, e));
    auto* got = dynamic_cast<RxqStat*>(e);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->cpuTotal, 5000000000LL);
    EXPECT_EQ(got->cpuSnapshot, 7);
    EXPECT_EQ(got->realMemorySnapshot, 256);
    EXPECT_EQ(got->realMemoryHighWater, 6000000000LL);
    EXPECT_EQ(got->virtualMemorySnapshot, 7000000000LL);
    EXPECT_EQ(got->virtualMemoryHighWater, 8000000000LL);
    EXPECT_EQ(got->largePageSnapshot, 16);
    Element::discard(e);
}

}  // namespace
