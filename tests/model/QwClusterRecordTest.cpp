// The cluster record of the cluster query: its byte form (docs/wire.md,
// "Cluster query") and its round trip into a new record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/QwClusterRecord.h"
#include "model/support/RecordMemory.h"
#include "stream/QwStream.h"

namespace {

using mtest::Memory;

// The bytes after the record marker, a blank every four.
std::string hexOf(const Memory& mem) {
    std::string out;
    // Starts at 4 to pass the record mark. The blank goes before every fourth byte except the
    // first, so bytes 00 00 00 11 00 come out as "00000011 00".
    for (int i = 4; i < mem.size; ++i) {
        char b[3];
        // Without the cast a byte above 7f could be sign-extended and print as more than two
        // digits.
        snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(mem.data[i]));
        if (i > 4 && (i - 4) % 4 == 0) out += ' ';
        out += b;
    }
    return out;
}

TEST(ClusterRecord, TravelsInItsTaggedFormAndReadsBack) {
    // The decoder makes a record from the type number in the bytes, so the factory has to be
    // registered before anything is read back.
    QwClusterRecord::registerFactory();
    // Only five fields are set. The rest are written all the same, empty strings with length 0 and
    // empty lists with count 0, so the image below covers every field.
    QwClusterRecord sent;
    sent.centralManagers = {string("node01")};
    sent.servingCm = string("node01");
    sent.negotiatorInterval = 30;
    sent.schedulerType = 1;
    // These 13 characters are written with length 0000000d and padded with three zero bytes to 16.
    // In the same way node01, 6 characters, takes 8 bytes.
    sent.machprio = string("0 - (LoadAvg)");
    Memory mem;
    {
        QwStream s(&mem, XDR_ENCODE);
        Element* e = &sent;
        ASSERT_TRUE(s.route(e));
        // Ending the record completes its mark and flushes the bytes, so this has to happen before
        // the memory is compared.
        s.endofrecord(TRUE);
    }
    // The example of docs/wire.md.
    EXPECT_EQ(hexOf(mem),
              "00000011 0000004e "
              "000130b1 00000037 00000000 "
              "000130b2 0000000e 00000037 00000000 00000001 00000005 00000006 6e6f6465 30310000 "
              "000130b3 00000037 00000006 6e6f6465 30310000 "
              "000130b4 0000001d 0000001e "
              "000130b5 0000001d 00000001 "
              "000130b6 0000001d 00000000 "
              "000130b7 0000001d 00000000 "
              "000130b8 00000037 0000000d 30202d20 284c6f61 64417667 29000000 "
              "000130b9 00000037 00000000 "
              "000130ba 0000000e 00000037 00000000 00000000 00000005 "
              "000130bb 0000000e 00000037 00000000 00000000 00000005 "
              "000130bc 0000000e 00000037 00000000 00000000 00000005 "
              "000130bd 0000000e 00000037 00000000 00000000 00000005 "
              "00000fa1");

    QwStream s(&mem, XDR_DECODE);
    // Null on entry, so the decoder has to make the record itself. The cast below then proves that
    // it chose the right class.
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(s, e));
    auto* got = dynamic_cast<QwClusterRecord*>(e);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->centralManagers.size(), 1u);
    EXPECT_EQ(got->centralManagers[0], "node01");
    EXPECT_EQ(got->servingCm, "node01");
    EXPECT_EQ(got->negotiatorInterval, 30);
    EXPECT_EQ(got->schedulerType, 1);
    EXPECT_EQ(got->machprio, "0 - (LoadAvg)");
    // Fields that were never set come back empty, not as an error.
    EXPECT_EQ(got->sysprio, "");
    EXPECT_TRUE(got->floating.empty());
    EXPECT_TRUE(got->scheduleByResources.empty());
    // The decoded record belongs to the test and is given up here.
    Element::discard(e);
}

// The floating resources travel entry by entry, amounts of 64 bits whole;
// the resources scheduled by as they are named.
TEST(ClusterRecord, FloatingResourcesReadBackWithTheirAmounts) {
    QwClusterRecord::registerFactory();
    QwClusterRecord sent;
    // Each entry is name, total and available. 20000000000000 needs more than 32 bits and the last
    // amount is the largest 64-bit value, so a narrowed half or a lost top bit would show.
    sent.floating = {{string("licA"), 3, 1}, {string("big"), 20000000000000ULL, 18446744073709551615ULL}};
    sent.scheduleByResources = {string("licA"), string("ConsumableCpus")};
    // Written as one record and read back from the same bytes.
    Element* e = nullptr;
    ASSERT_TRUE(mtest::routedBack(&sent, e));
    auto* got = dynamic_cast<QwClusterRecord*>(e);
    ASSERT_NE(got, nullptr);
    // Asserted because the lines below index the entries.
    ASSERT_EQ(got->floating.size(), 2u);
    EXPECT_EQ(got->floating[0].name, "licA");
    EXPECT_EQ(got->floating[0].total, 3u);
    EXPECT_EQ(got->floating[0].available, 1u);
    EXPECT_EQ(got->floating[1].name, "big");
    EXPECT_EQ(got->floating[1].total, 20000000000000ULL);
    EXPECT_EQ(got->floating[1].available, 18446744073709551615ULL);
    ASSERT_EQ(got->scheduleByResources.size(), 2u);
    EXPECT_EQ(got->scheduleByResources[0], "licA");
    EXPECT_EQ(got->scheduleByResources[1], "ConsumableCpus");
    Element::discard(e);
}

}  // namespace
