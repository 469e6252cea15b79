// Partition records read from the simulated control system: full and small
// partitions, their components, size and shape, the marks of who defined
// them, the read errors, the copy of a requested partition and the drain
// check.
#include <gtest/gtest.h>

#include <memory>

#include "cm/ks/support/KsWorld.h"
#include "cm/support/CmTestSupport.h"

namespace {

using kstest::KsWorld;
using kstest::machineText;

// FULL takes four whole base partitions, SMALL two whole node cards and ONE a single I/O node. The
// last two cannot be read: MIXED asks for node cards across two base partitions, and NOWHERE names
// one that the 2 x 2 x 2 machine does not have.
const char* const kPartitions =
    "partition FULL bps = R000 R100 R010 R110\n"
    "partition FULL connection = torus\n"
    "partition FULL state = ready\n"
    "partition FULL description = Quernwright Partition\n"
    "partition FULL owner = alice\n"
    "partition FULL users = bob carol\n"
    "partition FULL options = s\n"
    "partition FULL switch X_R000 = 2:0 1:3\n"
    "partition SMALL bps = R001\n"
    "partition SMALL nodecards = N04 N05\n"
    "partition SMALL description = made elsewhere\n"
    "partition SMALL options = L\n"
    "partition ONE bps = R111\n"
    "partition ONE nodecards = N00\n"
    "partition ONE ionodes = N00-J01\n"
    "partition ONE options = l\n"
    "partition MIXED bps = R000 R100\n"
    "partition MIXED nodecards = N00\n"
    "partition NOWHERE bps = R777\n";

class KsPartitionRead : public ::testing::Test {
  protected:
    KsPartitionRead() : w(machineText(2, 2, 2, kPartitions)) {}
    void SetUp() override {
        ASSERT_TRUE(w.ok()) << w.error();
        ASSERT_EQ(w.load(1), 0);
    }
    // A record of that name read from the control system, owned by the test.
    std::unique_ptr<cmKsPartition> read(const char* name, int* rc = nullptr) {
        // The record is returned even when the read fails, so a test that expects a failure must
        // pass rc and look at it.
        auto p = std::make_unique<cmKsPartition>(&w.machine());
        p->setName(string(name));
        int r = p->loadResources();
        if (rc) *rc = r;
        return p;
    }
    KsWorld w;
};

TEST_F(KsPartitionRead, AFullPartitionWithItsComponents) {
    int rc = -1;
    auto p = read("FULL", &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(p->initialized);
    EXPECT_TRUE(p->inDatabase);
    // The mark comes from the description, which is the one this daemon gives its own partitions.
    // SMALL carries another text and reads as false.
    EXPECT_TRUE(p->createdHere);
    EXPECT_EQ(p->state, KS_PARTITION_READY);
    EXPECT_EQ(p->connection, KS_TORUS);
    EXPECT_EQ(p->partitionType, KS_HTC_SMP);
    EXPECT_EQ(p->bps.size(), 4u);
    // Four base partitions of 512 compute nodes give 2048, and of 32 I/O nodes give 128. R000,
    // R100, R010 and R110 span two in x, two in y and one in z.
    EXPECT_EQ(p->cnodeCount, 2048);
    EXPECT_EQ(p->shape, (Size3D{2, 2, 1}));
    EXPECT_EQ(p->ioNodeCount, 128);
    // The names leave out the base partition, so the four share one set: 16 node cards, N00 to
    // N15, with two I/O nodes each make 32, not 128.
    ASSERT_EQ(p->ioNodeNames.size(), 32u);
    EXPECT_EQ(p->ioNodeNames.front(), "N00-J00");
    EXPECT_EQ(p->ioNodeNames[1], "N00-J01");
    EXPECT_EQ(p->ioNodeNames.back(), "N15-J01");
    EXPECT_EQ(p->users, (std::vector<string>{string("bob"), string("carol")}));
    ASSERT_EQ(p->switches.count(), 1);
    EXPECT_EQ(p->switches[0]->portConnections.count(), 2);
    // The switch's connections name the wires out on S2 and S1, in on S0 and S3.
    std::vector<std::string> wires;
    for (cmKsWire* x : p->wires) wires.push_back(x->id.str());
    // The wires are sorted so that the comparison does not depend on the order in which they were
    // found. Each of the two port connections gives one wire in and one out, four in all.
    std::sort(wires.begin(), wires.end());
    EXPECT_EQ(wires, (std::vector<std::string>{"R000>X_R000", "X_R000>R000", "X_R000>X_R100",
                                               "X_R100>X_R000"}));
    EXPECT_EQ(p->wireIds.size(), 4u);
    // Read again: nothing is listed twice.
    ASSERT_EQ(p->loadResources(), 0);
    EXPECT_EQ(p->users.size(), 2u);
    EXPECT_EQ(p->bps.size(), 4u);
    EXPECT_EQ(p->ioNodeNames.size(), 32u);
}

TEST_F(KsPartitionRead, SmallPartitionsCountTheirIONodes) {
    auto small = read("SMALL");
    EXPECT_FALSE(small->createdHere);
    EXPECT_EQ(small->small, 1);
    EXPECT_EQ(small->partitionType, KS_HPC);  // "L" is no letter
    EXPECT_EQ(small->nodeCards.size(), 2u);
    // The definition names only the node cards N04 and N05. Each brings its two I/O nodes, J00 and
    // J01.
    EXPECT_EQ(small->ioNodes.size(), 4u);
    EXPECT_EQ(small->ioNodeCount, 4);
    EXPECT_EQ(small->cnodeCount, 64);  // 512 · 4 / 32
    EXPECT_EQ(small->ioNodeNames, (std::vector<string>{string("N04-J00"), string("N04-J01"),
                                                       string("N05-J00"), string("N05-J01")}));
    auto one = read("ONE");
    EXPECT_EQ(one->partitionType, KS_HTC_LINUX_SMP);
    // Only one I/O node of the card is used, so the size is 512 · 1 / 32 = 16 and not that of the
    // whole card.
    EXPECT_EQ(one->cnodeCount, 16);
    ASSERT_EQ(one->ioNodes.size(), 1u);
    EXPECT_EQ(one->ioNodes[0]->fullName, "R111-N00-J01");
}

TEST_F(KsPartitionRead, InconsistentPartitionsDoNotRead) {
    cmtest::LogCapture log(0x20000);
    int rc = 0;
    read("MIXED", &rc);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(log.count("Partition MIXED has BPNum=2 and NodeCardNum=1"), 1);
    read("NOWHERE", &rc);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(log.count("bp \"R777\" not found in internal structs"), 1);
    read("MISSING", &rc);
    // A partition that cannot be fetched at all answers 1, with the control system's own code, -2,
    // only in the log. This differs from a failure while reading fields, where the codes
    // themselves are returned.
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(log.count("rm_get_partition(MISSING) rmrc=-2"), 1);
    // A failed read of the handle's fields answers the sum of the codes.
    w.sim().failData(ks_spec::PARTITION_OWNER, -3, 1);
    read("FULL", &rc);
    // Just one field fails, with -3, and the others add 0, so the sum is -3.
    EXPECT_EQ(rc, -3);
}

TEST_F(KsPartitionRead, WithoutAMachineOnlyTheIdsAreRead) {
    // With no machine there is nothing to look the ids up in, so the read succeeds but leaves the
    // component pointers and the size empty. The drain check then has no base partition to find
    // drained.
    cmKsPartition p(nullptr);
    p.setName(string("FULL"));
    ASSERT_EQ(p.loadResources(), 0);
    EXPECT_EQ(p.bpIds.size(), 4u);
    EXPECT_TRUE(p.bps.empty());
    EXPECT_EQ(p.cnodeCount, 0);
    EXPECT_FALSE(p.isOnDrain(nullptr));
}

TEST_F(KsPartitionRead, ACopyOfARequestedPartition) {
    auto small = read("SMALL");
    KsPartition request;
    request.name = "REQ";
    request.bpIds = {string("R001")};
    request.nodeCardIds = {string("N04")};
    request.ioNodeNames = {string("N04-J01")};
    request.small = 1;
    request.cnodeCount = 16;
    request.description = "asked for";
    cmKsPartition copy(&w.machine());
    ASSERT_TRUE(copy.initializeFromKsPartition(&request));
    EXPECT_EQ(copy.name, "REQ");
    EXPECT_EQ(copy.description, "asked for");
    EXPECT_TRUE(copy.initialized);
    // The copy is filled in from the request and not from the control system, so it is initialized
    // without being defined there.
    EXPECT_FALSE(copy.inDatabase);
    ASSERT_EQ(copy.ioNodes.size(), 1u);
    // The requested name N04-J01 has been resolved to the machine's own I/O node, whose id is the
    // short J01.
    EXPECT_EQ(copy.ioNodes[0]->id, "J01");
    request.wireIds = {string("no-such-wire")};
    // An id the machine does not know makes the whole copy fail, so the result must be checked
    // before the record is used.
    EXPECT_FALSE(copy.initializeFromKsPartition(&request));
    cmKsPartition orphan(nullptr);
    KsPartition empty;
    // An empty request holds no ids to look up, so it succeeds even without a machine.
    EXPECT_TRUE(orphan.initializeFromKsPartition(&empty));
}

struct DeniedClass : KsClassCheck {
    // R110 is one of FULL's four base partitions, so a single refusal is enough to count against
    // the whole partition.
    bool canUse(const string& bp) const override { return bp != "R110"; }
};

TEST_F(KsPartitionRead, DrainAndClassChecks) {
    auto p = read("FULL");
    EXPECT_FALSE(p->isOnDrain(nullptr));
    DeniedClass cls;
    EXPECT_TRUE(p->isOnDrain(&cls));
    // The mark is set directly on the machine's base partition. The record sees it without being
    // read again because it points to that same object.
    w.machine().findBP(string("R100"))->drainedMark = true;
    EXPECT_TRUE(p->isOnDrain(nullptr));
}

TEST_F(KsPartitionRead, DefaultsOfAPartitionThisDaemonDefines) {
    // The images have to be on the machine before setDefaultParameters is called, which takes them
    // over into the record.
    w.machine().images[KsMachine::MLOADER] = "ml";
    w.machine().images[KsMachine::SMP_IO_LOAD] = "smpio";
    cmKsPartition p(&w.machine());
    p.setDefaultParameters();
    EXPECT_EQ(p.owner, "root");
    EXPECT_EQ(p.description, "Quernwright Partition");
    EXPECT_EQ(p.mloaderImage, "ml");
    EXPECT_EQ(p.smpIoLoadImage, "smpio");
    EXPECT_TRUE(p.createdHere);
}

TEST_F(KsPartitionRead, AWipeOfTheMachineTakesTheComponentPointersAway) {
    auto p = read("FULL");
    ASSERT_FALSE(p->bps.empty());
    // The record holds plain pointers to the machine's components, so a wipe must empty those
    // lists or they would point to deleted objects. The ids stay, and they are what the later read
    // starts from: the machine is loaded again first, then the record finds its components anew.
    w.machine().wipeResources();
    EXPECT_TRUE(p->bps.empty());
    EXPECT_TRUE(p->wires.empty());
    EXPECT_EQ(p->bpIds.size(), 4u);
    ASSERT_EQ(w.load(1), 0);
    ASSERT_EQ(p->loadResources(), 0);
    EXPECT_EQ(p->bps.size(), 4u);
}

}  // namespace

namespace {

TEST(KsPartitionWithoutIONodes, ASmallPartitionWithoutIONodesGetsNoSize) {
    // No I/O nodes per base partition: the size cannot be counted from them.
    KsWorld w(
        machineText(1, 1, 1, "ionodes = 0\npartition P bps = R000\npartition P nodecards = N00\n"));
    ASSERT_EQ(w.load(1), 0);
    cmKsPartition p(&w.machine());
    p.setName(string("P"));
    cmtest::LogCapture log(0x20000);
    ASSERT_EQ(p.loadResources(), 0);
    // The size formula divides by the I/O nodes per base partition, here 0. The read therefore
    // leaves the size at 0 and logs it, but still succeeds, so a caller cannot take a result of 0
    // from loadResources to mean that the size is known.
    EXPECT_EQ(p.cnodeCount, 0);
    EXPECT_EQ(log.count("small partition P has no I/O nodes per base partition"), 1);
}

}  // namespace
