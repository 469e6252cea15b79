// The partition's life in the simulated control system: its id, its
// definition with retries on a taken id, its boot, freeing and removal, its
// users and owner, and its HTC boot mode and images, each with the control
// system's failures.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "cm/ks/support/KsWorld.h"
#include "cm/support/CmTestSupport.h"
#include "thread/Clock.h"

namespace {

using kstest::KsWorld;
using kstest::machineText;

// The id is QW, twelve digits of date and time, then two digits of sequence, so the sequence
// starts at index 14. The leading zero is harmless: "01" gives 1.
int sequenceOf(const std::string& id) {
    return std::stoi(id.substr(14));
}

TEST(KsPartitionId, SixteenCharactersFromTheClockAndASequence) {
    // With the clock held still, ids made one after another share the same second, and only the
    // sequence can tell them apart.
    Clock::ManualScope clock;
    Clock::setMillis(int64_t{1236262029} * 1000);  // 5 March 2009 14:07:09 UTC
    const time_t t = 1236262029;
    struct tm local;
    // The id carries local time, so the expected text is built from local time too and the test
    // holds in any time zone.
    localtime_r(&t, &local);
    char expected[32];
    strftime(expected, sizeof expected, "QW%y%m%d%H%M%S", &local);
    const std::string a = generatePartitionID();
    ASSERT_EQ(a.size(), 16u);
    EXPECT_EQ(a.substr(0, 14), expected);
    const std::string b = generatePartitionID();
    EXPECT_EQ(b.substr(0, 14), a.substr(0, 14));
    // Where the sequence stands when the test starts is not assumed, so b is judged from a: 41 is
    // followed by 42, and 99 by 99 % 99 + 1 = 1.
    EXPECT_EQ(sequenceOf(b), sequenceOf(a) % 99 + 1);
    // After 99, the sequence begins again at 01.
    std::string id = b;
    // From any start, 99 is reached in at most 98 more ids. The bound keeps a broken sequence from
    // looping forever.
    for (int i = 0; i < 99 && sequenceOf(id) != 99; ++i) id = generatePartitionID();
    ASSERT_EQ(sequenceOf(id), 99);
    EXPECT_EQ(generatePartitionID().substr(14), "01");
}

class KsLifecycle : public ::testing::Test {
  protected:
    // A derived fixture passes further machine text in more, which is added after the common part.
    // The partition TAKEN exists from the start, so a candidate of that name meets a duplicate.
    explicit KsLifecycle(const std::string& more = "")
        : w(machineText(2, 1, 1,
                        "image smp_mloader = /smp/ml\nimage smp_cnload = /smp/cn\nimage smp_ioload "
                        "= /smp/io\n"
                        "partition TAKEN bps = R100\n" +
                            more)) {}
    void SetUp() override {
        ASSERT_TRUE(w.ok()) << w.error();
        ASSERT_EQ(w.load(1), 0);
    }
    // A partition of both base partitions, wired through X_R000, not yet defined.
    std::unique_ptr<cmKsPartition> candidate(const char* name = "") {
        // The defaults are taken before the ids and wiring are filled in. Nothing reaches the
        // simulated control system until a test calls addPartition.
        auto p = std::make_unique<cmKsPartition>(&w.machine());
        p->setName(string(name));
        p->setDefaultParameters();
        p->bpIds = {string("R000"), string("R100")};
        p->connection = KS_MESH;
        auto* sw = new cmKsSwitch;
        sw->id = "X_R000";
        auto* c = new KsPortConnection;
        c->toPort = KS_PORT_S2;
        c->fromPort = KS_PORT_S0;
        sw->portConnections.add(c);
        p->switches.add(sw);
        return p;
    }
    // The snapshot is a local copy, so the partition found is copied to the member stored and the
    // answer points there. Each later call that finds a partition overwrites it: read what you
    // need before calling again. When the id is unknown the answer is null and stored keeps its
    // old content.
    kssim::Partition* inSim(const string& id) {
        kssim::Machine m = w.sim().snapshot();
        for (kssim::Partition& p : m.partitions)
            if (p.id == id.str()) {
                stored = p;
                return &stored;
            }
        return nullptr;
    }
    KsWorld w;
    kssim::Partition stored;
};

TEST_F(KsLifecycle, DefineBootFreeAndRemove) {
    auto p = candidate("P1");
    ASSERT_EQ(p->addPartition(string("node.1.0"), KS_HPC), 0);
    EXPECT_TRUE(p->inDatabase);
    EXPECT_TRUE(p->createdHere);
    EXPECT_EQ(p->state, KS_PARTITION_FREE);
    kssim::Partition* s = inSim(string("P1"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->description, "Quernwright Partition");
    EXPECT_EQ(s->bps, (std::vector<std::string>{"R000", "R100"}));
    ASSERT_EQ(s->switches.size(), 1u);
    EXPECT_EQ(s->switches[0].connections,
              (std::vector<std::pair<int, int>>{{KS_PORT_S2, KS_PORT_S0}}));
    EXPECT_FALSE(s->owner.empty());
    // The record read back knows its wires.
    EXPECT_EQ(p->wires.size(), 2u);

    ASSERT_EQ(p->createPartition(), 0);
    EXPECT_EQ(inSim(string("P1"))->state, KS_PARTITION_READY);
    // The boot is seen in the control system first. The record is read again before its own state
    // is checked.
    ASSERT_EQ(p->loadResources(), 0);
    EXPECT_EQ(p->state, KS_PARTITION_READY);
    // Booted, it marks its components in the inventory.
    ASSERT_EQ(w.load(1), 0);
    EXPECT_EQ(w.machine().findBP(string("R100"))->currentPartitionId, "P1");
    EXPECT_EQ(w.machine().findWire(string("X_R000>X_R100"))->currentPartitionId, "P1");
    EXPECT_EQ(p->removePartition(), 1);  // refused while booted
    ASSERT_EQ(p->destroyPartition(), 0);
    EXPECT_TRUE(p->destroyed);
    EXPECT_FALSE(p->usable);
    EXPECT_EQ(inSim(string("P1"))->state, KS_PARTITION_FREE);
    ASSERT_EQ(p->removePartition(), 0);
    EXPECT_EQ(inSim(string("P1")), nullptr);
}

TEST_F(KsLifecycle, ATakenIdIsRetriedUnderANewOne) {
    auto p = candidate("TAKEN");
    cmtest::LogCapture log(0x20000 | 0x10000000000ULL);
    ASSERT_EQ(p->addPartition(string("node.1.0"), KS_HPC), 0);
    EXPECT_EQ(log.count("KS: PT: partition ID TAKEN is a duplicate, num_retries=9"), 1);
    EXPECT_EQ(log.count("QW: KS: Step node.1.0: partition ID: new="), 1);
    EXPECT_NE(p->name, "TAKEN");
    EXPECT_EQ(p->name.length(), 16);
    // The new name is claimed as well, which keeps other code from taking it for an unused one
    // while this record lives.
    EXPECT_TRUE(KsPartitionClaims::claimed(p->name.str()));
    EXPECT_NE(inSim(p->name), nullptr);

    auto q = candidate("");
    // Ten answers of -6 in a row are each taken as a duplicate id. The first leaves num_retries at
    // 9, as above, so the tenth leaves 0 and addPartition gives up with nothing defined.
    w.sim().failNext("rm_add_partition", -6, 10);
    EXPECT_EQ(q->addPartition(string("node.2.0"), KS_HPC), 1);
    EXPECT_EQ(log.count("num_retries=0"), 1);
    EXPECT_FALSE(q->inDatabase);
}

TEST_F(KsLifecycle, ABootThatFailsTakesTheDefinitionBack) {
    auto p = candidate("P2");
    ASSERT_EQ(p->addPartition(string("s"), KS_HPC), 0);
    // The definition is already in the control system when the boot fails, so createPartition
    // itself has to remove it and clear inDatabase. Otherwise a partition nobody uses would stay
    // behind.
    w.sim().failNext("pm_create_partition", -1);
    EXPECT_EQ(p->createPartition(), 1);
    EXPECT_EQ(inSim(string("P2")), nullptr);
    EXPECT_FALSE(p->inDatabase);
}

TEST_F(KsLifecycle, FreeingAFreePartitionOnlyMarksIt) {
    auto p = candidate("P3");
    ASSERT_EQ(p->addPartition(string("s"), KS_HPC), 0);
    cmtest::LogCapture log(0x20000);
    ASSERT_EQ(p->destroyPartition(), 0);
    EXPECT_EQ(log.count("is already free, no need to be destroyed"), 1);
    // The record still ends as destroyed, but no request goes to the control system for a
    // partition that is free already.
    EXPECT_EQ(w.sim().calls("pm_destroy_partition"), 0);
    EXPECT_TRUE(p->destroyed);
}

TEST_F(KsLifecycle, UsersOfAPartition) {
    auto p = candidate("P4");
    ASSERT_EQ(p->addPartition(string("s"), KS_HPC), 0);
    // Free: anyone may use it.
    EXPECT_TRUE(p->checkUser(string("dave")));
    ASSERT_EQ(p->createPartition(), 0);
    // The state is set by hand, with no loadResources in between, so that the record counts as
    // booted and checkUser goes by the owner and the user list.
    p->state = KS_PARTITION_READY;
    ASSERT_EQ(p->setOwner(string("alice")), 0);
    ASSERT_EQ(p->addUser(string("bob")), 0);
    ASSERT_EQ(p->addUser(string("carol")), 0);
    ASSERT_EQ(p->addUser(string("carol")), 0);  // already one
    for (const char* u : {"alice", "bob", "carol"}) EXPECT_TRUE(p->checkUser(string(u))) << u;
    EXPECT_FALSE(p->checkUser(string("dave")));
    ASSERT_EQ(p->setUser(string("dave")), 0);
    // setUser replaces the whole list, so bob and carol are gone both here and in the control
    // system. The owner is held apart from the users and stays alice.
    EXPECT_EQ(p->users, (std::vector<string>{string("dave")}));
    EXPECT_EQ(inSim(string("P4"))->users, (std::vector<std::string>{"dave"}));
    EXPECT_EQ(inSim(string("P4"))->owner, "alice");
    ASSERT_EQ(p->ClearUsers(), 0);
    EXPECT_TRUE(p->users.empty());
    EXPECT_TRUE(inSim(string("P4"))->users.empty());
    w.sim().failNext("rm_add_part_user", -1);
    EXPECT_EQ(p->addUser(string("erin")), 1);
    // The record changes only when the control system has accepted the user, so the two lists do
    // not drift apart after a failure.
    EXPECT_TRUE(p->users.empty());
}

TEST_F(KsLifecycle, HighThroughputModes) {
    auto p = candidate("P5");
    ASSERT_EQ(p->addPartition(string("s"), KS_HTC_DUAL), 0);
    // The mode is kept in the control system as a letter in the options: d for dual, l for Linux
    // SMP.
    EXPECT_EQ(inSim(string("P5"))->options, "d");
    EXPECT_EQ(p->partitionType, KS_HTC_DUAL);
    ASSERT_EQ(p->setPartitionTypeForHTC(KS_HTC_LINUX_SMP), 0);
    EXPECT_EQ(inSim(string("P5"))->options, "l");
    w.machine().images[KsMachine::SMP_MLOADER] = "/smp/ml";
    w.machine().images[KsMachine::SMP_CN_LOAD] = "/smp/cn";
    w.machine().images[KsMachine::SMP_IO_LOAD] = "/smp/io";
    ASSERT_EQ(p->SetImageForHTC(), 0);
    // The compute node image is at index 1 of the stored images. The record's cnLoadImage changes
    // with it, so both name the SMP image afterwards.
    EXPECT_EQ(inSim(string("P5"))->images[1], "/smp/cn");
    EXPECT_EQ(p->cnLoadImage, "/smp/cn");
    // A type the control system did not take is not recorded.
    w.sim().failNext("rm_modify_partition", -1);
    EXPECT_EQ(p->setPartitionTypeForHTC(KS_HTC_VN), 1);
    EXPECT_EQ(p->partitionType, KS_HTC_LINUX_SMP);
    // Booted, the mode cannot change.
    ASSERT_EQ(p->createPartition(), 0);
    EXPECT_EQ(p->setPartitionTypeForHTC(KS_HTC_SMP), 1);
}

TEST_F(KsLifecycle, AModeThatCannotBeSetTakesTheDefinitionBack) {
    auto p = candidate("P6");
    // addPartition defines the partition first and sets an HTC mode afterwards. When the second
    // step fails the first is undone, and the caller sees a single failure.
    w.sim().failNext("rm_modify_partition", -1);
    EXPECT_EQ(p->addPartition(string("s"), KS_HTC_SMP), 1);
    EXPECT_EQ(inSim(string("P6")), nullptr);
}

TEST_F(KsLifecycle, LinuxSmpNeedsItsImages) {
    auto p = candidate("P7");
    // The missing image is noticed before anything is sent, as the call count of 0 below shows.
    // The same record can then be completed and added without starting again.
    p->smpCnLoadImage.clear();
    cmtest::LogCapture log(0x20000);
    EXPECT_EQ(p->addPartition(string("s"), KS_HTC_LINUX_SMP), 1);
    EXPECT_EQ(log.count("The bridge configuration file does not contain all required parameter."),
              1);
    EXPECT_EQ(w.sim().calls("rm_add_partition"), 0);
    p->smpCnLoadImage = "/smp/cn";
    ASSERT_EQ(p->addPartition(string("s"), KS_HTC_LINUX_SMP), 0);
    EXPECT_EQ(inSim(string("P7"))->images[0], "/smp/ml");
}

TEST_F(KsLifecycle, SmallPartitionsWithAndWithoutTheirIONode) {
    auto one = std::make_unique<cmKsPartition>(&w.machine());
    one->setName(string("S16"));
    one->setDefaultParameters();
    one->bpIds = {string("R000")};
    one->nodeCardIds = {string("N03")};
    one->ioNodeNames = {string("N03-J01")};
    one->small = 1;
    // A base partition has 512 compute nodes and 32 I/O nodes, so one I/O node serves 512 / 32 =
    // 16.
    one->cnodeCount = 16;
    ASSERT_EQ(one->addPartition(string("s"), KS_HPC), 0);
    ASSERT_EQ(inSim(string("S16"))->nodeCards.size(), 1u);
    // The record names the I/O node with its node card, N03-J01, while the control system lists it
    // under the card as J01 alone.
    EXPECT_EQ(inSim(string("S16"))->nodeCards[0].ioNodes, (std::vector<std::string>{"J01"}));
    EXPECT_EQ(one->cnodeCount, 16);
    EXPECT_EQ(one->ioNodes.size(), 1u);

    auto two = std::make_unique<cmKsPartition>(&w.machine());
    two->setName(string("S64"));
    two->setDefaultParameters();
    two->bpIds = {string("R000")};
    two->nodeCardIds = {string("N04"), string("N05")};
    // No I/O nodes are named, so the cards are taken whole. Two cards with two I/O nodes each give
    // 4 · 16 = 64 compute nodes, and the count read back must match the one asked for.
    two->small = 1;
    two->cnodeCount = 64;
    ASSERT_EQ(two->addPartition(string("s"), KS_HPC), 0);
    ASSERT_EQ(inSim(string("S64"))->nodeCards.size(), 2u);
    EXPECT_TRUE(inSim(string("S64"))->nodeCards[0].ioNodes.empty());
    EXPECT_EQ(two->cnodeCount, 64);
}

class KsSlowBoot : public KsLifecycle {
  protected:
    KsSlowBoot() : KsLifecycle("boot_delay = 30\n") {}
};

TEST_F(KsSlowBoot, ABootTakesItsTime) {
    // The manual clock has to be in place before the boot starts, since the delay is measured on
    // it.
    Clock::ManualScope clock;
    auto p = candidate("P8");
    ASSERT_EQ(p->addPartition(string("s"), KS_HPC), 0);
    ASSERT_EQ(p->createPartition(), 0);
    EXPECT_EQ(inSim(string("P8"))->state, KS_PARTITION_CONFIGURING);
    // The delay of 30 seconds is 30000 ms. At 29999 the partition is still configuring, and one
    // more millisecond makes it ready.
    Clock::advance(29999);
    EXPECT_EQ(inSim(string("P8"))->state, KS_PARTITION_CONFIGURING);
    Clock::advance(1);
    EXPECT_EQ(inSim(string("P8"))->state, KS_PARTITION_READY);
}

}  // namespace
