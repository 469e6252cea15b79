// The availability of a partition for a step, component by component: the
// partition's state, each component's state, drain, class, requirements,
// reservations and use, with the reason each refusal gives, and the busy
// rule that tells "busy" from "set aside for top-dog".
#include <gtest/gtest.h>

#include <functional>

#include "cm/ks/KsReasons.h"
#include "cm/ks/support/KsFakeStep.h"
#include "cm/ks/support/KsListedReasons.h"
#include "cm/ks/support/KsParts.h"
#include "cm/ks/support/KsWorld.h"

namespace {

using kstest::FakeStep;
using kstest::HeldPartition;
using kstest::KsWorld;
using kstest::listed;
using kstest::machineText;
using kstest::reasons;
using kstest::smallPartition;

// Each test changes the components of one loaded machine, or the fake step, in place and then asks
// whether a partition can be used: 0 means yes, 1 means refused. The reasons for a refusal collect
// in KsReasons, which is shared by the whole process, as are the virtual spaces. SetUp therefore
// resets both before the machine is loaded, and TearDown leaves no reasons behind for other tests.
class KsAvailability : public ::testing::Test {
  public:
    void SetUp() override {
        virtual_spaces().reset(0);
        KsReasons::install(nullptr);
        KsReasons::clear();
        ASSERT_TRUE(w.ok()) << w.error();
        ASSERT_EQ(w.load(1), 0);
    }
    void TearDown() override { KsReasons::clear(); }
    cmKsMachine& m() { return w.machine(); }
    cmKsBP* bp(const char* id) { return m().findBP(string(id)); }
    // The test of P as the by-partition placement makes it.
    int test(cmKsPartition* P, bool reuse = false, int whatfor = 0) {
        // Clearing first means that listed() sees just the reasons of this attempt. The
        // requirements must be initialized before the check, because one left on a component
        // counts as a conflict. A whatfor of 1 also turns on the last argument of the check.
        KsReasons::clear();
        m().initializeRequirementsOnResources(P);
        return m().test_schedule_with_requirements(&step, P, reuse, whatfor, whatfor == 1);
    }
    // Needs both base partitions and the wire in each direction between them, so a fault in one
    // base partition, wire or switch is enough to refuse it.
    HeldPartition large() {
        return HeldPartition(kstest::largePartition(m(), {"R000", "R100"},
                                                    {"X_R000>X_R100", "X_R100>X_R000"}, "BIG"));
    }
    KsWorld w{machineText(2, 1, 1)};
    FakeStep step;
};

// The baseline for the refusals below: with nothing changed the same partition passes and leaves
// no reason, so a later refusal comes from what that test altered.
TEST_F(KsAvailability, AFreePartitionOfFreeComponentsPasses) {
    HeldPartition p = large();
    EXPECT_EQ(test(p.get()), 0) << reasons();
    EXPECT_TRUE(KsReasons::listed().empty());
}

// Each case spoils one thing. Where the fault is set on R100, the reason must name R100 although
// R000 is fine. A step without a class, or one bound to a reservation, is not tied to one
// component, and there R000 is the one named.
TEST_F(KsAvailability, EachRefusalOfABasePartitionGivesItsReason) {
    struct Case {
        const char* what;
        std::function<void(KsAvailability&)> set;
        const char* reason;
    } cases[] = {
        {"down", [](KsAvailability& t) { t.bp("R100")->state = KS_BP_DOWN; },
         "BP \"R100\" is not UP (state=\"DOWN\").\n"},
        {"requirements", [](KsAvailability& t) { t.step.requirementsRefuse.insert("R100"); },
         "BP \"R100\" does not pass ks_requirements check.\n"},
        {"drained", [](KsAvailability& t) { t.bp("R100")->drainedMark = true; },
         "BP \"R100\" is on drain list.\n"},
        {"class", [](KsAvailability& t) { t.step.classRefuses.insert("R100"); },
         "BP \"R100\" cannot be used by job class.\n"},
        {"no class", [](KsAvailability& t) { t.step.hasClass = false; },
         "BP \"R000\" cannot be used by job class.\n"},
        {"reserved", [](KsAvailability& t) { t.bp("R100")->wholeReservation.setReal(1); },
         "BP \"R100\" is set aside for advance reservation.\n"},
        {"not in the reservation", [](KsAvailability& t) { t.step.reservation = "node01.3.r"; },
         "BP \"R000\" is not included in advance reservation.\n"},
        {"busy", [](KsAvailability& t) { t.bp("R100")->exclusive.setReal(1); },
         "BP \"R100\" is busy.\n"},
    };
    for (const Case& c : cases) {
        // The cases share one machine and one step, so what an earlier case changed has to be
        // undone first. Otherwise R100 would still be down from the first case and its reason
        // could hide the one expected.
        step = FakeStep{};
        m().cleanPartitionData();
        for (const char* id : {"R000", "R100"}) {
            bp(id)->state = KS_BP_UP;
            bp(id)->drainedMark = false;
        }
        c.set(*this);
        HeldPartition p = large();
        EXPECT_EQ(test(p.get()), 1) << c.what;
        EXPECT_TRUE(listed(c.reason)) << c.what << ": " << reasons();
        // The partition's reason follows the component's.
        const char* bpId =
            std::string(c.reason).find("R000") != std::string::npos ? "R000" : "R100";
        EXPECT_TRUE(
            listed("BP \"" + std::string(bpId) + "\" of Partition \"BIG\" is not available.\n"))
            << c.what << ": " << reasons();
    }
}

// The step is refused all three times, and just the wording differs. It depends on whether the
// conflict lies at the start of the tested range or in a later space.
TEST_F(KsAvailability, AConflictLaterOnIsATopDogsAndNowIsBusy) {
    kstest::Timeline t(3, 0, 2);
    HeldPartition p = large();
    // Used only at V2: at V0 with later spaces in range, set aside for a top dog.
    bp("R000")->exclusive.increaseVirtual(1, 2, 2);
    EXPECT_EQ(test(p.get()), 1);
    EXPECT_TRUE(listed("BP \"R000\" is set aside for top-dog.\n")) << reasons();
    // Tested from a later space, the same use is "busy".
    t.range(1, 2);
    EXPECT_EQ(test(p.get()), 1);
    EXPECT_TRUE(listed("BP \"R000\" is busy.\n")) << reasons();
    // In use now: busy.
    t.range(0, 2);
    // Nothing here has taken away the use at V2, so there is now a conflict both at present and
    // later on. The present one decides the wording.
    bp("R000")->exclusive.setReal(1);
    EXPECT_EQ(test(p.get()), 1);
    EXPECT_TRUE(listed("BP \"R000\" is busy.\n")) << reasons();
}

TEST_F(KsAvailability, AReadyPartitionWithoutAStepIsTheStepsOwn) {
    HeldPartition p = large();
    p->state = KS_PARTITION_READY;
    // Its components are in use (by itself): no conflict for the step...
    bp("R000")->exclusive.setReal(1);
    bp("R100")->exclusive.setReal(1);
    EXPECT_EQ(test(p.get()), 0) << reasons();
    // ...but for the reusable placement it is not the step's own.
    EXPECT_EQ(test(p.get(), true), 1);
    // A requirement left on a component is a conflict all the same.
    KsReasons::clear();
    // The steps of test() are written out here because test() initializes the requirements itself,
    // which would come after the increase. The requirement has to be added between the
    // initialization and the check.
    m().initializeRequirementsOnResources(p.get());
    bp("R000")->exclusive.increaseRequirement(1);
    EXPECT_EQ(m().test_schedule_with_requirements(&step, p.get(), false, 0, false), 1);
}

// A busy partition is refused when no step is known to run on it, but passes when one is, even
// though that is another step. A ready partition is refused to a step that asks for an HTC type,
// because that mode needs a free one.
TEST_F(KsAvailability, ThePartitionsStateDecides) {
    HeldPartition p = large();
    struct Case {
        int state;
        bool running;
        int type;
        int rc;
        const char* reason;
    } cases[] = {
        {KS_PARTITION_ERROR, false, 0, 1,
         "partition \"BIG\" is in \"ERROR\" state so it can not be used.\n"},
        {KS_PARTITION_BUSY, false, 0, 1,
         "partition \"BIG\" is in \"BUSY\" state and step is being scheduled in FUTURE but "
         "Quernwright does not own this partition so it cannot be used.\n"},
        {KS_PARTITION_BUSY, true, 0, 0, nullptr},
        {KS_PARTITION_READY, false, KS_HTC_VN, 1,
         "partition \"BIG\" is NOT in FREE state, so can not be used for HTC mode.\n"},
        {9, false, 0, 1, "partition \"BIG\" has unrecognizable state 9 and can not be used.\n"},
    };
    FakeStep other;
    for (const Case& c : cases) {
        p->state = c.state;
        p->runningStep = c.running ? &other : nullptr;
        step.request.partitionType = c.type;
        EXPECT_EQ(test(p.get()), c.rc) << c.state;
        // A null reason marks the case that passes, which has nothing to look for.
        if (c.reason) {
            EXPECT_TRUE(listed(c.reason)) << c.state << ": " << reasons();
        }
    }
    // The local step is destroyed before the partition, being declared after it, so the pointer is
    // cleared and does not outlive its target.
    p->runningStep = nullptr;
    // A ready partition of another type is refused without a reason.
    step.request.partitionType = 0;
    p->state = KS_PARTITION_READY;
    // The step now asks for type 0 while the partition has an HTC type, the reverse of the HTC
    // case in the table. This refusal leaves the list empty, so a caller cannot rely on finding a
    // reason after a 1.
    p->partitionType = KS_HTC_SMP;
    EXPECT_EQ(test(p.get()), 1);
    EXPECT_TRUE(KsReasons::listed().empty()) << reasons();
}

TEST_F(KsAvailability, SixteenNodePartitionsShareANodeCard) {
    HeldPartition first(smallPartition(m(), "R000", {"N00"}, 16, "J00", "S16"));
    // Puts the first partition into use in three ordered steps: empty the requirements, add those
    // of the partition, then book them against the real resources. Because the use is booked as
    // real, it survives the initialization that each later test() makes.
    m().initializeRequirementsOnResources(nullptr);
    m().increaseRequirementsOnResourcesBy(first.get());
    m().decreaseRealResourcesByRequirements(nullptr, nullptr);
    HeldPartition second(smallPartition(m(), "R000", {"N00"}, 16, "J01", "T16"));
    EXPECT_EQ(test(second.get()), 0) << reasons();
    HeldPartition same(smallPartition(m(), "R000", {"N00"}, 16, "J00", "U16"));
    EXPECT_EQ(test(same.get()), 1);
    EXPECT_TRUE(listed("IONode \"J00\" of NC \"N00\" is busy.\n")) << reasons();
    // The first partition holds 16 nodes of N00 through J00. That leaves room for another 16
    // through J01, but a partition of 32 needs the whole card and is refused.
    HeldPartition whole(smallPartition(m(), "R000", {"N00"}, 32, nullptr, "W32"));
    EXPECT_EQ(test(whole.get()), 1);
    EXPECT_TRUE(listed("NodeCard \"N00\" of Quarter \"Q1\" BP \"R000\" is busy.\n")) << reasons();
    EXPECT_TRUE(listed("NodeCard \"N00\" of BP \"R000\" of Partition \"W32\" is not available.\n"))
        << reasons();
}

TEST_F(KsAvailability, ASmallPartitionOverABasePartitionThatIsNotUp) {
    bp("R000")->state = KS_BP_ERROR;
    HeldPartition small(smallPartition(m(), "R000", {"N01"}, 32, nullptr, "S32"));
    EXPECT_EQ(test(small.get()), 0) << reasons();
    // Unless the wires in error took the base partition out of use.
    bp("R000")->linkErrors = true;
    EXPECT_EQ(test(small.get()), 1);
    EXPECT_TRUE(listed("BP \"R000\" is not UP (state=\"ERROR\").\n")) << reasons();
    // The mark for wires in error is taken off again, which is the situation in which the small
    // partition passed. The large one is still refused, since it needs the base partition itself
    // to be up.
    HeldPartition p = large();
    bp("R000")->linkErrors = false;
    EXPECT_EQ(test(p.get()), 1);
    EXPECT_TRUE(listed("BP \"R000\" is not UP (state=\"ERROR\").\n")) << reasons();
    // With the states not looked at (a reservation's choice) it passes.
    EXPECT_EQ(test(p.get(), false, 1), 0) << reasons();
}

TEST_F(KsAvailability, AWireBusyAndDownIsReportedBusy) {
    HeldPartition p = large();
    cmKsWire* wire = m().findWire(string("X_R000>X_R100"));
    // The wire gets both faults at once to show which one is reported: the use hides the state.
    // Once the use is set back to 0, the same test gives the state as the reason.
    wire->exclusive.setReal(1);
    wire->state = KS_WIRE_DOWN;
    EXPECT_EQ(test(p.get()), 1);
    EXPECT_TRUE(listed("Wire \"X_R000>X_R100\" is busy.\n")) << reasons();
    EXPECT_FALSE(listed("Wire \"X_R000>X_R100\" is not UP (state = DOWN).\n")) << reasons();
    wire->exclusive.setReal(0);
    EXPECT_EQ(test(p.get()), 1);
    EXPECT_TRUE(listed("Wire \"X_R000>X_R100\" is not UP (state = DOWN).\n")) << reasons();
    // A switch that is down at the wire's end.
    wire->state = KS_WIRE_UP;
    // The wire is up again by now, so the refusal can come only from the switch.
    m().findSwitch(string("X_R100"))->state = KS_SWITCH_DOWN;
    EXPECT_EQ(test(p.get()), 1);
    EXPECT_TRUE(listed("Switch \"X_R100\" is not UP (state = DOWN).\n")) << reasons();
}

}  // namespace
