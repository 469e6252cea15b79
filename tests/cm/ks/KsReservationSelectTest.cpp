// The Kestrane resources of a reservation: the partition the placement for
// reservations chooses for a number of compute nodes or for a step, the
// existing reservation's own partition over a new window, and the check of
// a reserved partition's components against the machine at set-up.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/ks/support/KsWorld.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/KestraneReservationSelect.h"
#include "cm/sched/Scheduler.h"
#include "cm/support/CmTestSupport.h"
#include "model/KsPartition.h"
#include "model/VirtualSpaces.h"

namespace {

using kstest::KsWorld;
using kstest::machineText;

// A selection's answer, given back at the end.
struct Answer {
    // A null context, or one that is not a partition, leaves p null, which the tests read as no
    // selection.
    explicit Answer(Context* c) : p(dynamic_cast<KsPartition*>(c)) {}
    ~Answer() {
        if (p) p->rel_ref(nullptr);
    }
    // A copy would release the same reference a second time.
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    static std::string why() {
        std::string out;
        for (const ReasonText& r : SchedulingReasons::reasons) out += r.text().str();
        return out;
    }
    // Reads p without a check, so call it only after asserting that p is not null.
    std::vector<std::string> bps() const {
        std::vector<std::string> out;
        for (const string& id : p->bpIds) out.push_back(id.str());
        return out;
    }
    KsPartition* p;
};

class KsReservationSelectTest : public ::testing::Test {
  public:
    // The extra lines go into the machine description before the world is built, which lets a
    // derived fixture change the machine without its own SetUp.
    explicit KsReservationSelectTest(const std::string& more = "")
        : w(machineText(4, 1, 1, more)) {}
    void SetUp() override {
        // The virtual spaces are shared by the whole program, so what an earlier test left is
        // reset before the machine is loaded.
        virtual_spaces().reset(0);
        ASSERT_TRUE(w.ok()) << w.error();
        ASSERT_EQ(w.loadAll(), 0);
    }
    KsWorld w;
};

TEST_F(KsReservationSelectTest, ComputeNodesChooseAPartitionOfTheirSize) {
    struct Case {
        int cnodes;
        int size;  // 0: none
        size_t bps;
        int small;
    };
    // A base partition has 512 compute nodes and the machine has four. So 100 becomes a small
    // partition of 128, 600 rounds up to 2 * 512 = 1024, 2048 takes the whole machine, and 2049 is
    // more than it holds.
    const Case cases[] = {
        {100, 128, 1, 1}, {512, 512, 1, 0}, {600, 1024, 2, 0}, {2048, 2048, 4, 0}, {2049, 0, 0, 0},
        {0, 0, 0, 0},  // no count and no reservation to re-check
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cnodes);
        // Each answer is given back at the end of its pass, also on the continue, so no case holds
        // a partition while the next one chooses.
        Answer a(KestraneReservationSelect::byComputeNodes(c.cnodes, 1000, 4600, nullptr, 0));
        if (c.size == 0) {
            EXPECT_EQ(a.p, nullptr);
            continue;
        }
        ASSERT_NE(a.p, nullptr) << Answer::why();
        EXPECT_EQ(a.p->cnodeCount, c.size);
        EXPECT_EQ(a.p->bpIds.size(), c.bps);
        EXPECT_EQ(a.p->small, c.small);
    }
    // The made-up steps left no partition behind.
    EXPECT_EQ(w.partitions().findPartition(string("fake_res_step")), nullptr);
}

TEST_F(KsReservationSelectTest, TheExistingReservationsPartitionIsCheckedOverTheNewWindow) {
    Answer first(KestraneReservationSelect::byComputeNodes(1024, 1000, 4600, nullptr, 0));
    ASSERT_NE(first.p, nullptr);
    auto* r = new cmReservation(string("node01.7.r"));
    r->get_ref(nullptr);
    // The answer keeps its own reference until the test ends, so its base partitions can still be
    // compared after the re-check.
    r->setReservationKsPartition(first.p);

    // A count of 0 together with a reservation asks for the re-check; with a null reservation the
    // same count gave nothing.
    Answer again(KestraneReservationSelect::byComputeNodes(0, 2000, 9000, r, 0));
    ASSERT_NE(again.p, nullptr);
    EXPECT_EQ(again.bps(), first.bps());
    // The entry the re-check made under the reservation's name is gone.
    EXPECT_EQ(w.partitions().findPartition(r->id()), nullptr);
    r->rel_ref(nullptr);

    // A reservation without a partition cannot be re-checked.
    auto* bare = new cmReservation(string("node01.8.r"));
    bare->get_ref(nullptr);
    // The count of 512 does not help: given a reservation, the selection works from its partition,
    // and this one has none.
    Answer none(KestraneReservationSelect::byComputeNodes(512, 2000, 9000, bare, 0));
    EXPECT_EQ(none.p, nullptr);
    bare->rel_ref(nullptr);
}

TEST_F(KsReservationSelectTest, AStepIsPlacedForTheWindowAndKeepsItsLimitAndBinding) {
    ClassRec small("small");
    auto* step = new cmStep;
    step->get_ref(nullptr);
    step->classRec = &small;
    step->setId(string("node01.3.0"));
    step->setJobType(Step::JOB_KESTRANE);
    step->stepVars().setKsNodeCount(512);
    // The limit of 60 and the binding to another reservation are values the selection could
    // disturb while placing the step for the window. Both are compared once the answer has been
    // given back.
    step->stepVars().setWallClockLimits(60, 60);
    step->setReservationId(string("earlier"));
    {
        Answer a(KestraneReservationSelect::byStep(step, 1000, 4600, nullptr, 0));
        ASSERT_NE(a.p, nullptr) << Answer::why();
        EXPECT_EQ(a.p->cnodeCount, 512);
    }
    EXPECT_EQ(step->stepVars().hardWallClockLimit(), 60);
    EXPECT_EQ(step->reservationId(), "earlier");

    // The node count of 512 is still set, so the job type alone causes the refusal.
    step->setJobType(Step::JOB_SERIAL);
    Answer refused(KestraneReservationSelect::byStep(step, 1000, 4600, nullptr, 0));
    EXPECT_EQ(refused.p, nullptr);
    // The class record is a local of this test, so the step is detached from it before its last
    // reference goes.
    step->classRec = nullptr;
    step->rel_ref(nullptr);
}

class KsReservationCheckTest : public KsReservationSelectTest {
  public:
    // This puts R200 in a state other than up; the other three base partitions keep theirs.
    KsReservationCheckTest() : KsReservationSelectTest("bp R200 state = 1\n") {}
};

TEST_F(KsReservationCheckTest, TheComponentsNotUpAreListedForTheOwner) {
    struct Case {
        std::vector<const char*> bps;
        std::string text;
    };
    // R900 does not exist in a machine of R000 to R300, yet it is listed like R200, which exists
    // but is not up. R100 is up and left out. With nothing to list the text is empty, without even
    // the heading.
    const Case cases[] = {
        {{"R000", "R100"}, ""},
        {{"R100", "R200", "R900"},
         "7452-812 The following Kestrane components are not in the UP state:\n\n"
         "BP       : R200 R900 \n"},
    };
    for (const Case& c : cases) {
        auto* p = new KsPartition;
        // Only the ids are filled in, so the check has to find each component's state in the
        // machine by its id.
        for (const char* id : c.bps) p->bpIds.push_back(string(id));
        auto* r = new cmReservation(string("node01.9.r"));
        r->get_ref(nullptr);
        r->setReservationKsPartition(p);
        EXPECT_EQ(r->checkKsResources().str(), c.text);
        r->rel_ref(nullptr);
    }
    auto* r = new cmReservation(string("node01.10.r"));
    r->get_ref(nullptr);
    EXPECT_EQ(r->checkKsResources().str(), "");  // holds no partition
    r->rel_ref(nullptr);
}

}  // namespace
