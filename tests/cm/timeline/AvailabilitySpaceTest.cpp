// The availability space of a cycle on a model cluster: gathered from the
// running steps, the starting steps, the allocations and the active
// reservations; sliding its index charges and frees only the holders
// crossed, only in the top-dog space; the solution test with a placement
// that answers by a table is monotone; holders added and removed; the
// holders' own ranges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/records/StepNeighbours.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/TimelineWorld.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/ReservationHolder.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "cm/timeline/SchedWindow.h"
#include "cm/timeline/VirtualTimeline.h"
#include "model/VirtualSpaces.h"

using timelinetest::Placement;
using timelinetest::TimelineWorld;
using PRT = PreemptResourcesTracker;

namespace {

std::string text(ResourceAmount<int>& a) {
    return PRT::resourceAmountToString(a, 0).c_str();
}

// Three running steps on m1 ending at 2000, 3000 and 3000 (expected end of
// a running step: its end time + 5), one task each, charged really.
struct Running {
    explicit Running(TimelineWorld& w) {
        const int64_t ends[] = {1995, 2995, 2995};
        for (int i = 0; i < 3; ++i) {
            cmStep* s = w.step("run." + std::to_string(i) + ".0", i % 2, 0, {Placement{1, {{0, 1}}}});
            s->expected_end_time = ends[i];
            PRT::decreaseRealResourcesBy(s, PRT::TERMINATE);
            w.indexed.push_back(s);
            steps.push_back(s);
        }
    }
    std::vector<cmStep*> steps;
};

TEST(AvailabilitySpace, AnEmptyClusterGivesAnEmptySpace) {
    TimelineWorld w;
    ClusterAvailabilityVSpace* cas = w.getClusterAvailabilityVSpace();
    EXPECT_EQ(cas->empty, 1);
    EXPECT_EQ(cas->holder_count, 0);
    cmStep* s = w.step("td.1.0", 0, 0, {Placement{1, {}}}, 0);
    cas->setStep(s);
    w.fits = [](cmStep*) { return true; };
    EXPECT_EQ(cas->solutionExistsAtCurrentIndex(), 0);
    EXPECT_EQ(w.placements, 0);
}

TEST(AvailabilitySpace, GathersEveryKindSortedByEnd) {
    TimelineWorld w;
    Running r(w);
    // A step in a state that holds nothing, and one without machines.
    cmStep* idle = w.step("idle.1.0", 0, 0, {Placement{1, {{1, 1}}}}, 0);
    w.indexed.push_back(idle);
    cmStep* bare = w.step("bare.1.0", 0, 0, {Placement{1, {}}}, 3);
    w.indexed.push_back(bare);
    // A starting step.
    JobStartPreemptCollection* jc = JobStartPreemptCollection::theInstance();
    cmStep* starting = w.step("st.1.0", 1, 1, {Placement{1, {{2, 1}}}}, 0, 100);
    jc->startingList().push_back(new StartingCMStepContainer(jc, starting, 1, TimelineWorld::kNow));
    // A top dog starting at 2500 in its own space.
    ASSERT_EQ(VirtualTimeline::addVirtualSpace(2500), 1);
    w.deleteClusterAvailabilityVSpace();
    cmStep* dogStep = w.step("td.1.0", 0, 1, {Placement{1, {{1, 1}}}}, 0, 1000);
    TopDog dog;
    dog.step = dogStep;
    dog.startTime = 2500;
    dog.virtualSpace = 1;
    w.allocations.insert(&dog);
    // An active reservation of m3 until 1800.
    SimpleVector<cmMachine*> ms(0, 5);
    ms.insert(w.machine(2));
    auto* ra = new ReservationAllocation(nullptr, "res.1.r", 1200, 100, 600, ms);
    w.reservationHolders.push_back(new ResourceUpdatingCMReservationContainer(ra, 1800, true));

    ClusterAvailabilityVSpace* cas = w.getClusterAvailabilityVSpace();
    ASSERT_EQ(cas->holder_count, 6);
    EXPECT_EQ(cas->total_count, 6);
    std::vector<int64_t> ends;
    for (ResourceUpdatingContainer* h : *cas->holders) ends.push_back(h->getExpectedEndTime());
    EXPECT_TRUE(std::is_sorted(ends.begin(), ends.end()));
    EXPECT_EQ(cas->future_holders.size(), 1u);  // the top dog starts after V0
    EXPECT_GE(cas->findCMStepContainer(r.steps[0]), 0);
    EXPECT_EQ(cas->findCMStepContainer(idle), -1);
    EXPECT_EQ(cas->findCMStepContainer(bare), -1);
    EXPECT_GE(cas->findStartingCMStepContainer(starting), 0);
    EXPECT_GE(cas->findTopDogContainer(&dog), 0);
    EXPECT_GE(cas->findCMReservationContainer(ra), 0);
    EXPECT_EQ(cas->computeIndexAtTime(1000), -1);
    EXPECT_EQ(cas->computeIndexAtTime(2000), 2);  // starting, reservation, run.0
    // Removing a future holder takes it out of both lists.
    const int at = cas->findTopDogContainer(&dog);
    EXPECT_EQ(cas->removeResourceContainer(at), 1);
    EXPECT_EQ(cas->future_holders.size(), 0u);
    EXPECT_EQ(cas->removeResourceContainer(99), 0);
    EXPECT_EQ(cas->holder_count, 5);

    w.deleteClusterAvailabilityVSpace();  // deletes the reservation's allocation too
    w.allocations.clear();
    delete jc->startingList().front();
    jc->startingList().clear();
}

// Sliding the top-dog space from V0 to the last end and back: only that
// space changes, by exactly the holders crossed.
TEST(AvailabilitySpace, SlidingFreesAndChargesOnlyTheTopDogSpace) {
    TimelineWorld w;
    Running r(w);
    ASSERT_EQ(VirtualTimeline::addVirtualSpace(10000), 1);  // another claim's space
    w.deleteClusterAvailabilityVSpace();
    cmMachine* m1 = w.machine(0);
    // The later space was charged only for what outlives it: nothing.
    EXPECT_EQ(text(m1->initiator_usage), "3,3,0");
    // The top-dog space, added at V0's time: V1.
    ASSERT_EQ(VirtualTimeline::addVirtualSpace(TimelineWorld::kNow), 1);
    ClusterAvailabilityVSpace* cas = w.getClusterAvailabilityVSpace();
    ASSERT_EQ(cas->holder_count, 3);
    VirtualSpaces& vs = virtual_spaces();
    vs.setCurrentAndRangeEnd(1, 1);
    const struct {
        int index;
        const char* tasks;  // m1's tasks: real, V0, top dog, the later claim
        int64_t time;
    } steps[] = {
        {0, "3,3,2,0", 2000},   // run.0 ended
        {1, "3,3,0,0", 3000},   // both ending at 3000 end together
        {2, "3,3,0,0", 3000},   // same end time: nothing moves
        {-1, "3,3,3,0", 1000},  // back to V0: everything is held again
    };
    for (const auto& s : steps) {
        cas->setCurrentIndex(ClusterAvailabilitySpaceIter{s.index, cas});
        EXPECT_EQ(text(m1->initiator_usage), s.tasks) << s.index;
        EXPECT_EQ(vs.instant(vs.current()), s.time) << s.index;
        EXPECT_EQ(vs.current(), 1);
    }
    // Past the later claim: the top-dog space moves after it.
    cas->setCurrentIndex(ClusterAvailabilitySpaceIter{2, cas}, 20000);
    EXPECT_EQ(vs.current(), 2);
    EXPECT_EQ(text(m1->initiator_usage), "3,3,0,0");
    vs.setCurrentAndRangeEnd(0, 0);
}

TEST(AvailabilitySpace, TheSolutionTestIsMonotone) {
    TimelineWorld w;
    Running r(w);
    ASSERT_EQ(VirtualTimeline::addVirtualSpace(TimelineWorld::kNow), 1);
    ClusterAvailabilityVSpace* cas = w.getClusterAvailabilityVSpace();
    cmStep* s = w.step("td.2.0", 0, 0, {Placement{1, {}}}, 0);
    cas->setStep(s);
    // The step fits once two of m1's three tasks are gone.
    cmMachine* m1 = w.machine(0);
    w.fits = [m1](cmStep*) { return m1->initiator_usage.getVirtual() <= 1; };
    virtual_spaces().setCurrentAndRangeEnd(1, 1);
    std::vector<int> answers;
    for (int i = -1; i < cas->holder_count; ++i)
        answers.push_back(*ClusterAvailabilitySpaceIter{i, cas});
    EXPECT_EQ(answers, (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(cas->best_index, 1);
    EXPECT_NE(cas->best_solution, nullptr);
    // Back down and up again: the answer at the best index is reused.
    EXPECT_EQ((*ClusterAvailabilitySpaceIter{0, cas}), 0);
    const int before = w.placements;
    EXPECT_EQ((*ClusterAvailabilitySpaceIter{1, cas}), 1);
    EXPECT_EQ(w.placements, before);
    cas->resetSchedulingState();
    EXPECT_EQ(cas->best_solution, nullptr);
    cas->setCurrentIndex(ClusterAvailabilitySpaceIter{-1, cas});
    virtual_spaces().setCurrentAndRangeEnd(0, 0);
}

TEST(AvailabilitySpace, AddedHoldersKeepTheOrderAndChargeNothing) {
    TimelineWorld w;
    Running r(w);
    ClusterAvailabilityVSpace* cas = w.getClusterAvailabilityVSpace();
    cmStep* s = w.step("late.1.0", 1, 1, {Placement{1, {{1, 1}}}});
    cas->addResourceContainer(new ResourceUpdatingCMStepContainer(s, TimelineWorld::kNow, 3000, 1));
    ASSERT_EQ(cas->holder_count, 4);
    // After the two that end at 3000 already.
    EXPECT_EQ(cas->findCMStepContainer(s), 3);
    EXPECT_EQ(text(w.machine(1)->initiator_usage), "0,0");
    EXPECT_TRUE(cas->future_holders.empty());
}

// The holders' default ranges: V0 (or their own space) to L(end).
TEST(Holders, DefaultRangesAndDisabledHolders) {
    TimelineWorld w;
    ASSERT_EQ(VirtualTimeline::addVirtualSpace(2000), 1);
    ASSERT_EQ(VirtualTimeline::addVirtualSpace(3000), 2);
    cmMachine* m1 = w.machine(0);
    cmStep* s = w.step("h.1.0", 0, 0, {Placement{1, {{0, 1}}}});
    const struct {
        int64_t end;
        const char* tasks;
    } cases[] = {{1500, "0,1,0,0"}, {2500, "0,1,1,0"}, {99999, "0,1,1,1"}};
    for (const auto& c : cases) {
        ResourceUpdatingCMStepContainer h(s, TimelineWorld::kNow, c.end, PRT::TERMINATE);
        h.decreaseVirtualResources();
        EXPECT_EQ(text(m1->initiator_usage), c.tasks) << c.end;
        h.increaseVirtualResources();
        EXPECT_EQ(text(m1->initiator_usage), "0,0,0,0") << c.end;
    }
    // A top dog whose own space lies after L(end): an empty range.
    TopDog dog;
    dog.step = s;
    dog.virtualSpace = 2;
    dog.startTime = 1000;
    s->stepVars().setWallClockLimits(100, 100);
    std::unique_ptr<ResourceUpdatingContainer> td(dog.createResourceUpdatingContainer());
    td->decreaseVirtualResources();
    EXPECT_EQ(text(m1->initiator_usage), "0,0,0,0");
    // Disabled: nothing.
    ResourceUpdatingCMStepContainer off(s, TimelineWorld::kNow, 99999, PRT::TERMINATE);
    off.enabled = false;
    off.decreaseVirtualResources();
    EXPECT_EQ(text(m1->initiator_usage), "0,0,0,0");
    // A reservation whose end passes 2147483647 reports 2147483647.
    SimpleVector<cmMachine*> none(0, 5);
    ReservationAllocation far(nullptr, "r.2.r", 2147483000LL, 0, 1000, none);
    EXPECT_EQ(far.expectedEndTime(), 2147483647);
    EXPECT_EQ(far.getStartTime(), 2147483000LL);
    // The running-step holder keeps a reference on its step.
    const int refs = s->display_ref();
    {
        ResourceUpdatingCMStepContainer held(s, TimelineWorld::kNow, 2000, 1);
        EXPECT_EQ(s->display_ref(), refs + 1);
    }
    EXPECT_EQ(s->display_ref(), refs);
}

// A window's allocation owns a space at its start and gives it back.
TEST(Holders, AWindowAllocationOwnsItsSpaceUntilItGoes) {
    TimelineWorld w;
    cmStep* s = w.step("w.1.0", 0, 0, {Placement{1, {{0, 1}}}}, 0, 500);
    auto* win = new SchedWindow(s, 4000);
    win->get_ref("test");
    EXPECT_EQ(s->schedWindow, win);
    EXPECT_EQ(win->assignStep(s), 0);
    EXPECT_EQ(win->endTime, 4505);
    {
        auto* a = new SchedWindowAllocation(win);
        a->virtualSpace = VirtualTimeline::addVirtualSpace(win->startTime);
        ASSERT_EQ(a->virtualSpace, 1);
        a->recordUsage();
        EXPECT_EQ(w.allocations.size(), 1);
        EXPECT_EQ(w.machine(0)->window_usage.count(), 1);
        ClusterAvailabilityVSpace* cas = w.getClusterAvailabilityVSpace();
        EXPECT_GE(cas->findSchedWindowAllocationContainer(a), 0);
        delete a;
        EXPECT_EQ(w.allocations.size(), 0);
        EXPECT_EQ(w.machine(0)->window_usage.count(), 0);
        EXPECT_EQ(virtual_spaces().count(), 1);
        EXPECT_EQ(cas->findSchedWindowAllocationContainer(a), -1);
    }
    const int refs = s->display_ref();
    win->rel_ref("test");
    EXPECT_EQ(s->display_ref(), refs - 1);
    EXPECT_EQ(s->schedWindow, nullptr);
}

}  // namespace
