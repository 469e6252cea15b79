// The placement of a Kestrane step: by size (small partitions below a base
// partition, whole base partitions above, the minimums), by shape with and
// without rotation, by name, small partitions packed together, the boxes the
// solution check refuses, and reuse of a booted partition.
#include <gtest/gtest.h>

#include "cm/ks/KsPlacement.h"
#include "cm/ks/KsReasons.h"
#include "cm/ks/support/KsFakeStep.h"
#include "cm/ks/support/KsListedReasons.h"
#include "cm/ks/support/KsParts.h"
#include "cm/ks/support/KsWorld.h"
#include "cm/support/CmTestSupport.h"

namespace {

using kstest::FakeStep;
using kstest::HeldPartition;
using kstest::KsWorld;
using kstest::listed;
using kstest::machineText;
using kstest::reasons;

class KsPlacementTest : public ::testing::Test {
  public:
    explicit KsPlacementTest(const std::string& description = machineText(4, 1, 1))
        : w(description) {}
    void SetUp() override {
        virtual_spaces().reset(0);
        KsReasons::install(nullptr);
        KsReasons::clear();
        ASSERT_TRUE(w.ok()) << w.error();
        ASSERT_EQ(w.loadAll(), 0);
    }
    void TearDown() override { KsReasons::clear(); }
    // The step placed; the chosen partition (held by the result) or null.
    std::unique_ptr<HeldPartition> place(KsPlacement::Settings s = {0, 0}, int whatfor = 0) {
        KsReasons::clear();
        KsPlacement p(w.machine(), w.partitions(), s);
        if (p.schedule_kestrane(&step, whatfor) != 0) return nullptr;
        cmKsPartition* got = p.takePartition();
        auto held = std::make_unique<HeldPartition>(got);
        got->rel_ref(nullptr);
        return held;
    }
    // The chosen partition charged as in use.
    void use(cmKsPartition* p) {
        cmKsMachine& m = w.machine();
        m.initializeRequirementsOnResources(nullptr);
        m.increaseRequirementsOnResourcesBy(p);
        m.decreaseRealResourcesByRequirements(nullptr, nullptr);
    }
    std::vector<std::string> bps(cmKsPartition* p) {
        std::vector<std::string> out;
        for (const string& id : p->bpIds) out.push_back(id.str());
        return out;
    }
    KsWorld w;
    FakeStep step;
};

TEST_F(KsPlacementTest, BySizeBelowABasePartitionASmallPartition) {
    step.request.size = 100;
    auto p = place();
    ASSERT_TRUE(p) << reasons();
    EXPECT_EQ((*p)->small, 1);
    EXPECT_EQ((*p)->cnodeCount, 128);
    EXPECT_EQ((*p)->nodeCardIds.size(), 4u);  // one quarter
    EXPECT_EQ((*p)->connection, KS_MESH);
    EXPECT_EQ((*p)->description, "Quernwright Partition");
}

TEST_F(KsPlacementTest, BySizeAboveABasePartitionWholeBasePartitions) {
    step.request.size = 600;
    auto p = place();
    ASSERT_TRUE(p) << reasons();
    EXPECT_EQ((*p)->small, 0);
    EXPECT_EQ((*p)->cnodeCount, 1024);
    EXPECT_EQ((*p)->bpIds.size(), 2u);
    EXPECT_EQ((*p)->shape, (Size3D{2, 1, 1}));
    // Two neighbours of the X line and the cables that join them as a chain.
    EXPECT_FALSE((*p)->wireIds.empty());
    EXPECT_FALSE((*p)->switches.empty());
    // The rest of the line holds a second one, then no third.
    use(p->get());
    auto q = place();
    ASSERT_TRUE(q) << reasons();
    for (const std::string& id : bps(q->get()))
        for (const std::string& taken : bps(p->get())) EXPECT_NE(id, taken);
    use(q->get());
    EXPECT_FALSE(place());
    EXPECT_FALSE(KsReasons::listed().empty());
}

TEST_F(KsPlacementTest, TheSizeRules) {
    struct Case {
        int minimum, size, requested, allowed;
    } cases[] = {{0, 100, 100, 128},
                 {0, 600, 600, 1024},
                 {0, 16, 16, 16},
                 // The cluster's minimum is kept also above 256 compute nodes.
                 {1024, 300, 1024, 1024},
                 {300, 10, 300, 512}};
    for (const Case& c : cases) {
        KsPlacement q(w.machine(), w.partitions(), {0, c.minimum});
        const int R = q.requestedSize(c.size);
        EXPECT_EQ(R, c.requested) << c.size;
        EXPECT_EQ(q.allowedSize(R), c.allowed) << c.size;
    }
    // More than the machine holds.
    step.request.size = 4096;
    EXPECT_FALSE(place());
    EXPECT_TRUE(
        listed("request more c-nodes than this machine physically contains (step req "
               "4096, ks has 2048).\n"))
        << reasons();
}

TEST_F(KsPlacementTest, ByShapeWithAndWithoutRotation) {
    step.request.shape = Size3D{1, 2, 1};
    step.request.rotate = true;
    auto p = place();
    ASSERT_TRUE(p) << reasons();
    EXPECT_EQ((*p)->shape, (Size3D{2, 1, 1}));
    step.request.rotate = false;
    EXPECT_FALSE(place());
    EXPECT_TRUE(listed("shape 1x2x1 does not fit machine 4x1x1.\n")) << reasons();
    step.request.shape = Size3D{12, 1, 1};
    EXPECT_FALSE(place());
    EXPECT_TRUE(listed("Shape 12x1x1 does not fit maximal supported configuration (side<=11).\n"))
        << reasons();
}

TEST_F(KsPlacementTest, ByNameAndItsRefusals) {
    cmtest::LogCapture log(0x20000);
    step.request.partition = "NOPE";
    EXPECT_FALSE(place());
    EXPECT_TRUE(listed("Requested partition NOPE is not known to the Kestrane control system\n"))
        << reasons();
    // No empty entry is left behind for it.
    EXPECT_EQ(w.partitions().findPartition(string("NOPE")), nullptr);
    // Asked again, in this cycle's later spaces and in later cycles: the
    // reason stays, the error is logged once for the step.
    {
        cmtest::LogCapture errors(1);
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(place());
            EXPECT_TRUE(listed("Requested partition NOPE is not known to the Kestrane control "
                               "system\n"))
                << reasons();
        }
        EXPECT_EQ(errors.count("requests partition NOPE but it is not found."), 0);
        step.request.partition = "NOPE2";
        EXPECT_FALSE(place());
        EXPECT_EQ(errors.count("requests partition NOPE2 but it is not found."), 1);
    }

    w.sim().change([](kssim::Machine& m) {
        kssim::Partition p;
        p.id = "EXT";
        p.bps = {"R300"};
        p.owner = "alice";
        m.partitions.push_back(p);
        kssim::Partition q;
        q.id = "OURS";
        q.bps = {"R200"};
        q.description = "Quernwright Partition";
        m.partitions.push_back(q);
    });
    step.request.partition = "EXT";
    auto p = place();
    ASSERT_TRUE(p) << reasons();
    EXPECT_EQ((*p)->name, "EXT");
    step.request.partition = "OURS";
    EXPECT_FALSE(place());
    EXPECT_TRUE(listed("Explicitly requested reusable partition OURS. Not allowed.\n"))
        << reasons();
}

TEST_F(KsPlacementTest, SmallPartitionsAndTheirConnection) {
    step.request.size = 32;
    step.request.connection = KS_TORUS;
    EXPECT_FALSE(place());
    EXPECT_TRUE(listed("ks_connection=TORUS not supported for small partitions.\n")) << reasons();
    step.request.connection = KS_PREFER_TORUS;
    auto p = place();
    ASSERT_TRUE(p) << reasons();
    EXPECT_EQ((*p)->connection, KS_MESH);
    // An invalid size is refused without a reason.
    KsPlacement direct(w.machine(), w.partitions(), {0, 0});
    KsReasons::clear();
    EXPECT_EQ(direct.schedule_kestrane_by_small(&step, 48, 0), -1);
    EXPECT_TRUE(KsReasons::listed().empty()) << reasons();
}

TEST_F(KsPlacementTest, SmallPartitionsPackOntoABasePartitionInUse) {
    step.request.size = 32;
    auto first = place();
    ASSERT_TRUE(first) << reasons();
    use(first->get());
    auto second = place();
    ASSERT_TRUE(second) << reasons();
    EXPECT_EQ(bps(second->get()), bps(first->get()));
    // In the same quarter, the busiest.
    const string firstCard = (*first)->nodeCardIds.front();
    cmKsNodeCard* a = (*first)->nodeCards.front();
    cmKsNodeCard* b = (*second)->nodeCards.front();
    EXPECT_NE(b->id, firstCard);
    EXPECT_EQ(a->quarter, b->quarter);
}

TEST_F(KsPlacementTest, ANodeCardWithOneIONodeTakesNoSixteen) {
    for (KsBP* b : w.machine().BPs)
        for (KsNodeCard* k : b->nodeCards) k->ioNodeCount = 1;
    step.request.size = 16;
    EXPECT_FALSE(place());
    EXPECT_TRUE(
        listed("NodeCard \"N00\" of Quarter \"Q1\" of BP \"R000\" does not have 2 io_nodes.\n"))
        << reasons();
}

// A node card that is not up counts for no small partition, whatever its
// size: with every node card down none is made, and the reason names one.
TEST_F(KsPlacementTest, ANodeCardThatIsNotUpTakesNoSmallPartition) {
    for (KsBP* b : w.machine().BPs)
        for (KsNodeCard* k : b->nodeCards) k->state = KS_NODECARD_DOWN;
    for (int size : {16, 32, 64, 128}) {
        SCOPED_TRACE(size);
        step.request.size = size;
        EXPECT_FALSE(place());
        EXPECT_TRUE(listed("NodeCard \"N00\" of Quarter \"Q1\" of BP \"R000\" is not UP (state = "
                           "DOWN).\n"))
            << reasons();
    }
    // Up again, each size has its partition.
    for (KsBP* b : w.machine().BPs)
        for (KsNodeCard* k : b->nodeCards) k->state = KS_NODECARD_UP;
    for (int size : {16, 32, 64, 128}) {
        step.request.size = size;
        EXPECT_TRUE(place()) << size << reasons();
    }
}

TEST_F(KsPlacementTest, AReusablePartitionIsTakenWithoutANewOne) {
    step.request.size = 200;
    // A reusable partition of 256 compute nodes and one of 128.
    cmKsPartitionManager& pm = w.partitions();
    auto make = [&](const char* name, std::initializer_list<const char*> cards, int cnodes) {
        cmKsPartition* p = pm.getPartition(string(name));
        cmKsPartition* shape = kstest::smallPartition(w.machine(), "R100", cards, cnodes);
        p->get_ref(nullptr);
        p->bps = shape->bps;
        p->bpIds = shape->bpIds;
        p->nodeCards = shape->nodeCards;
        p->nodeCardIds = shape->nodeCardIds;
        shape->get_ref(nullptr);
        shape->rel_ref(nullptr);
        p->small = 1;
        p->cnodeCount = cnodes;
        p->state = KS_PARTITION_READY;
        p->createdHere = true;
        p->initialized = true;
        p->rel_ref(nullptr);
    };
    make("R128", {"N00", "N01", "N02", "N03"}, 128);
    make("R256", {"N08", "N09", "N10", "N11", "N12", "N13", "N14", "N15"}, 256);
    auto p = place({1, 0});
    ASSERT_TRUE(p) << reasons();
    EXPECT_EQ((*p)->name, "R256");
    EXPECT_EQ(step.interferingCleared, 1);
    // The fit test: the exact size only, and a step naming a partition never.
    KsPlacement q(w.machine(), pm, {1, 0});
    EXPECT_EQ(q.check_kestrane_reusable_partition(&step, pm.findPartition(string("R128"))), -1);
    step.request.size = 100;
    EXPECT_EQ(q.check_kestrane_reusable_partition(&step, pm.findPartition(string("R128"))), 0);
    step.request.connection = KS_TORUS;
    EXPECT_EQ(q.check_kestrane_reusable_partition(&step, pm.findPartition(string("R128"))), -1);
    step.request = KsRequest{};
    step.request.partition = "R128";
    EXPECT_EQ(q.check_kestrane_reusable_partition(&step, pm.findPartition(string("R128"))), -1);
}

TEST_F(KsPlacementTest, WaitingStepsClaimReusablePartitionsInQueueOrder) {
    cmKsPartitionManager& pm = w.partitions();
    std::vector<cmKsPartition*> made;
    for (const char* name : {"A", "B", "C"}) {
        cmKsPartition* p = pm.getPartition(string(name));
        p->bps.push_back(w.machine().findBP(string("R000")));
        p->cnodeCount = 512;
        p->shape = Size3D{1, 1, 1};
        p->state = KS_PARTITION_READY;
        p->createdHere = true;
        made.push_back(p);
    }
    KsPlacement q(w.machine(), pm, {1, 0});
    ASSERT_TRUE(q.prescheduleBegin());
    FakeStep s1, s2, s3, s4;
    for (FakeStep* s : {&s1, &s2, &s3, &s4}) {
        s->request.shape = Size3D{1, 1, 1};
        q.prescheduleClaim(s);
    }
    q.prescheduleEnd();
    // Three claims, the first in queue order weighing most; the fourth step found none.
    std::vector<int> weights;
    for (cmKsPartition* p : made) weights.push_back(p->reuseWeight);
    std::sort(weights.begin(), weights.end());
    EXPECT_EQ(weights, (std::vector<int>{3, 4, 5}));
}

// A step that prefers a torus: a reusable mesh of more than 128 compute
// nodes is set aside while a torus is looked for, and a torus found wins; a
// small reusable mesh (no small partition is a torus) is taken at once.
TEST_F(KsPlacementTest, PreferTorusSetsALargeReusableMeshAsideForATorus) {
    cmKsPartitionManager& pm = w.partitions();
    cmKsPartition* mesh = pm.getPartition(string("MESH1"));
    mesh->bps.push_back(w.machine().findBP(string("R000")));
    mesh->bpIds.push_back(string("R000"));
    mesh->cnodeCount = 512;
    mesh->shape = Size3D{1, 1, 1};
    mesh->connection = KS_MESH;
    mesh->state = KS_PARTITION_READY;
    mesh->createdHere = true;
    mesh->initialized = true;
    step.request.size = 512;
    step.request.connection = KS_PREFER_TORUS;
    auto torus = place({1, 0});
    ASSERT_TRUE(torus) << reasons();
    EXPECT_NE((*torus)->name, "MESH1");
    EXPECT_EQ((*torus)->connection, KS_TORUS);
    // The same mesh for a step content with a mesh.
    step.request.connection = KS_MESH;
    auto same = place({1, 0});
    ASSERT_TRUE(same) << reasons();
    EXPECT_EQ((*same)->name, "MESH1");
    pm.removePartition(string("MESH1"));

    cmKsPartition* small = pm.getPartition(string("S128"));
    cmKsPartition* shape =
        kstest::smallPartition(w.machine(), "R100", {"N00", "N01", "N02", "N03"}, 128);
    small->bps = shape->bps;
    small->bpIds = shape->bpIds;
    small->nodeCards = shape->nodeCards;
    small->nodeCardIds = shape->nodeCardIds;
    shape->get_ref(nullptr);
    shape->rel_ref(nullptr);
    small->small = 1;
    small->cnodeCount = 128;
    small->connection = KS_MESH;
    small->state = KS_PARTITION_READY;
    small->createdHere = true;
    small->initialized = true;
    step.request.size = 128;
    step.request.connection = KS_PREFER_TORUS;
    auto reused = place({1, 0});
    ASSERT_TRUE(reused) << reasons();
    EXPECT_EQ((*reused)->name, "S128");
}

// A 2 by 1 by 1 machine for the boxes the solution check judges.
class KsSolutionCheck : public KsPlacementTest {
  public:
    KsSolutionCheck() : KsPlacementTest(machineText(2, 1, 1)) {}
    cmKsWiring& solution(int d, int side, int connection = KS_MESH, size_t i = 0) {
        return w.machine().sizeToWirings[connection][d][static_cast<size_t>(side - 1)][i];
    }
    int check(cmKsWiring& x, int whatfor = 0) {
        KsReasons::clear();
        return w.machine().check_solution(x, solution(KS_DIM_Y, 1), solution(KS_DIM_Z, 1), &step,
                                          whatfor, false);
    }
};

TEST_F(KsSolutionCheck, TheBasePartitionsAreTestedInOrderBeforeTheWires) {
    cmKsWiring& one = solution(KS_DIM_X, 1);
    EXPECT_EQ(check(one), 0) << reasons();
    cmKsBP* r000 = w.machine().findBP(string("R000"));
    r000->drainedMark = true;
    r000->exclusive.setReal(1);
    EXPECT_EQ(check(one), 1);
    EXPECT_TRUE(listed("BP \"R000\" is on drain list.\n")) << reasons();
    EXPECT_EQ(KsReasons::listed().size(), 1u);
    r000->drainedMark = false;
    EXPECT_EQ(check(one), 1);
    EXPECT_TRUE(listed("BP \"R000\" is busy.\n")) << reasons();
    r000->exclusive.setReal(0);
    // Bound to a reservation that does not hold it: refused, unless the
    // resources are being chosen for a reservation.
    step.reservation = "node01.2.r";
    EXPECT_EQ(check(one), 1);
    EXPECT_TRUE(listed("BP \"R000\" is not included in advance reservation.\n")) << reasons();
    EXPECT_EQ(check(one, 1), 0) << reasons();
}

TEST_F(KsSolutionCheck, UseOnlyLaterInTheRangeIsATopDogs) {
    kstest::Timeline t(3, 0, 2);
    cmKsWiring& one = solution(KS_DIM_X, 1);
    cmKsBP* r000 = w.machine().findBP(string("R000"));
    r000->exclusive.increaseVirtual(1, 1, 2);
    EXPECT_EQ(check(one), 1);
    EXPECT_TRUE(listed("BP \"R000\" is set aside for top-dog.\n")) << reasons();
    r000->exclusive.increaseVirtual(1, 0, 0);
    EXPECT_EQ(check(one), 1);
    EXPECT_TRUE(listed("BP \"R000\" is busy.\n")) << reasons();
}

TEST_F(KsSolutionCheck, TheWiringOfABoxGivesEachSwitchItsConnections) {
    cmKsWiring& two = solution(KS_DIM_X, 2, KS_TORUS);
    ASSERT_EQ(check(two), 0) << reasons();
    HeldPartition p(new cmKsPartition(&w.machine()));
    p->setWiring(two, solution(KS_DIM_Y, 1), solution(KS_DIM_Z, 1), false);
    EXPECT_EQ(p->bpIds.size(), 2u);
    // A loop of two: into each switch, along the ring both ways, back out.
    EXPECT_EQ(p->wireIds.size(), 6u);
    ASSERT_EQ(p->switches.count(), 2);
    for (KsSwitch* s : p->switches) EXPECT_EQ(s->portConnections.count(), 2) << s->id.str();
    // A cable into a switch followed by one along the ring adds one
    // connection; one into a base partition followed by its cable out adds none.
    HeldPartition q(new cmKsPartition(&w.machine()));
    cmKsMachine& m = w.machine();
    q->updateSwitches(m.findWire(string("R000>X_R000")), m.findWire(string("X_R000>X_R100")));
    ASSERT_EQ(q->switches.count(), 1);
    EXPECT_EQ(q->switches[0]->portConnections.count(), 1);
    EXPECT_EQ(q->switches[0]->portConnections[0]->fromPort, KS_PORT_S0);
    EXPECT_EQ(q->switches[0]->portConnections[0]->toPort, KS_PORT_S2);
    q->updateSwitches(m.findWire(string("X_R000>R000")), m.findWire(string("R000>X_R000")));
    EXPECT_EQ(q->switches[0]->portConnections.count(), 1);
}

}  // namespace
