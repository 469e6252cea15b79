// The Kestrane records: the fast form of the inventory reply read back as a
// client reads it, the restriction to some base partitions, and the
// partition's labelled references.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cm/ks/support/KsWorld.h"
#include "cm/support/CmTestSupport.h"
#include "stream/QwStream.h"

namespace {

using kstest::KsWorld;
using kstest::machineText;

// The machine's fast form, written and read back.
std::unique_ptr<KsMachine> roundTrip(KsMachine& m) {
    // Both streams share this one buffer. The code frees its data itself once the reader is gone,
    // because the buffer is a plain struct that releases nothing on its own.
    datum buffer;
    {
        QwStream out(&buffer, XDR_ENCODE);
        EXPECT_TRUE(m.routeFastPath(out));
        // The record is ended before the writer goes out of scope, so the reader below finds a
        // complete one.
        out.endofrecord(1);
    }
    auto back = std::make_unique<KsMachine>();
    {
        QwStream in(&buffer, XDR_DECODE);
        in.decode();
        EXPECT_TRUE(back->routeFastPath(in));
    }
    free(buffer.data);
    return back;
}

TEST(KsRecords, TheInventoryTravelsWhole) {
    // The settings are chosen to leave traces in different records: a ready partition on R100, one
    // connection in a switch, and a memory code on R000 alone.
    KsWorld w(machineText(2, 1, 1,
                          "machine_id = SIM7\n"
                          "partition P1 bps = R100\npartition P1 state = ready\n"
                          "partition P1 switch X_R100 = 2:0\n"
                          "bp R000 memory = 3\n"));
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_EQ(w.load(2), 0);
    cmKsMachine& m = w.queryMachine();
    m.ksStepCount = 5;
    m.ksRunningStepCount = 2;
    auto back = roundTrip(m);
    EXPECT_EQ(back->machineId, "SIM7");
    EXPECT_EQ(back->machineSize, (Size3D{2, 1, 1}));
    EXPECT_EQ(back->bpSize, (Size3D{8, 8, 8}));
    EXPECT_EQ(back->ksStepCount, 5);
    EXPECT_EQ(back->ksRunningStepCount, 2);
    ASSERT_EQ(back->BPs.count(), 2);
    KsBP* r1 = back->BPs[1];
    EXPECT_EQ(r1->id, "R100");
    EXPECT_EQ(r1->currentPartitionId, "P1");
    EXPECT_EQ(r1->partitionState, KS_PARTITION_READY);
    // The description's memory code 3 reads back as 2048.
    EXPECT_EQ(back->BPs[0]->get_real_memory(), 2048);
    ASSERT_EQ(r1->nodeCards.count(), 16);
    // Sixteen node cards make four quarters of four, counted from 0, so index 3 is the last card
    // of quarter 0.
    EXPECT_EQ(r1->nodeCards[3]->quarter, 0);
    ASSERT_EQ(r1->nodeCards[3]->ioNodes.count(), 2);
    EXPECT_EQ(r1->nodeCards[3]->ioNodes[1]->id, "J01");
    EXPECT_EQ(r1->nodeCards[3]->currentPartitionId, "P1");
    EXPECT_EQ(r1->nodeCards[3]->ioNodes[1]->ipAddress, "10.0.1.8");
    // Two base partitions with one switch for each of three dimensions give 2 * 3 = 6.
    EXPECT_EQ(back->Switches.count(), 6);
    EXPECT_EQ(back->Wires.count(), m.Wires.count());
    // The switch is looked up by id, so the test does not depend on the order of the list.
    KsSwitch* x1 = nullptr;
    for (KsSwitch* s : back->Switches)
        if (s->id == "X_R100") x1 = s;
    ASSERT_NE(x1, nullptr);
    ASSERT_EQ(x1->portConnections.count(), 1);
    EXPECT_EQ(x1->portConnections[0]->toPort, KS_PORT_S2);
    EXPECT_EQ(x1->portConnections[0]->partitionId, "P1");

    // Only the named base partitions, and all of them again afterwards.
    std::vector<string> names{string("R100")};
    // The restriction stays on the machine until a null list lifts it. Without that later call the
    // last round trip would give one base partition, not two.
    m.enableBPRoute(&names);
    auto restricted = roundTrip(m);
    ASSERT_EQ(restricted->BPs.count(), 1);
    EXPECT_EQ(restricted->BPs[0]->id, "R100");
    EXPECT_EQ(m.BPs[0]->nodeCards.count(), 16);  // the model keeps its node cards
    m.enableBPRoute(nullptr);
    EXPECT_EQ(roundTrip(m)->BPs.count(), 2);
}

TEST(KsRecords, PartitionsTravelWithTheirFields) {
    KsMachine m;
    auto* p = new KsPartition;
    // The name contains a space, so a reader that stopped at blanks would fail the comparison
    // below.
    p->name = "QW0903051407090 3";
    p->bpIds = {string("R000"), string("R100")};
    p->users = {string("bob")};
    p->connection = KS_TORUS;
    p->shape = Size3D{2, 1, 1};
    p->ioNodeNames = {string("N00-J00")};
    p->smpIoLoadImage = "/smp/io";
    // The list holds the partition from here on. The test does not release it, and still reads it
    // after the trip while m is in scope.
    m.Partitions.add(p);
    auto back = roundTrip(m);
    ASSERT_EQ(back->Partitions.count(), 1);
    KsPartition* q = back->Partitions[0];
    EXPECT_EQ(q->name, p->name);
    EXPECT_EQ(q->bpIds, p->bpIds);
    EXPECT_EQ(q->users, p->users);
    EXPECT_EQ(q->connection, KS_TORUS);
    EXPECT_EQ(q->shape, p->shape);
    EXPECT_EQ(q->ioNodeNames, p->ioNodeNames);
    EXPECT_EQ(q->smpIoLoadImage, "/smp/io");
}

TEST(KsRecords, ACountTheStreamDoesNotAllowFailsTheRecord) {
    datum buffer;
    {
        // The head of a machine record is written by hand, in the order routeFastPath reads it. A
        // field missing or out of place would put the huge count into another member.
        QwStream out(&buffer, XDR_ENCODE);
        string id("M");
        int sizes[6] = {8, 8, 8, 1, 1, 1}, counts[2] = {0, 0};
        int64_t stamp = 0;
        int minimum = 0, huge = 0x7fffffff;
        out.route(id);
        for (int& v : sizes) out.route(v);
        for (int& v : counts) out.route(v);
        out.route(stamp);
        out.route(minimum);
        out.route(huge);  // base partitions
        out.endofrecord(1);
    }
    KsMachine back;
    QwStream in(&buffer, XDR_DECODE);
    in.decode();
    // The count claims 2147483647 entries and none follow. Reading must fail at the count, with no
    // entry added to the list.
    EXPECT_FALSE(back.routeFastPath(in));
    EXPECT_EQ(back.BPs.count(), 0);
    free(buffer.data);
}

TEST(KsRecords, PartitionReferencesAreLabelled) {
    cmtest::LogCapture log(0x200000000ULL);
    auto* p = new KsPartition;
    p->name = "P1";
    // Both calls return the count after the change, so the sequence is 1, 2, 1, 0. The pointer
    // must not be used after the 0.
    EXPECT_EQ(p->get_ref("holder"), 1);
    EXPECT_EQ(p->get_ref(nullptr), 2);
    EXPECT_EQ(p->rel_ref(nullptr), 1);
    EXPECT_EQ(p->rel_ref("holder"), 0);  // deleted; the line still names it
    EXPECT_EQ(log.count("+REF(KsPartition): P1: count incremented to 1, label holder."), 1);
    EXPECT_EQ(log.count("+REF(KsPartition): P1: count incremented to 2, label NULL."), 1);
    EXPECT_EQ(log.count("-REF(KsPartition): P1: count decremented to 0, label holder."), 1);
}

TEST(KsRecordsDeathTest, AReleaseBelowZeroEndsTheProgram) {
    // A new partition starts at count 0, so its first release would go to -1. The empty pattern
    // accepts whatever is printed; only the death is tested, and it happens in a child process.
    EXPECT_DEATH(
        {
            auto* p = new KsPartition;
            p->rel_ref("nobody took one");
        },
        "");
}

TEST(KsRecords, AMachineGivesBackWhatItsListsHold) {
    auto* bp = new KsBP;
    auto* nc = new KsNodeCard;
    bp->nodeCards.add(nc);
    // With the list's reference this makes two. It must be taken before the machine goes, or the
    // node card would be deleted along with its base partition.
    nc->get_ref("test");  // another holder
    {
        KsMachine m;
        m.BPs.add(bp);
    }
    EXPECT_EQ(nc->display_ref(), 1);  // the base partition went, the node card stays
    nc->rel_ref("test");
}

}  // namespace
