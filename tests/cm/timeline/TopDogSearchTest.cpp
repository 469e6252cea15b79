// The top-dog search on a model cluster whose placement answers by a table
// of instants: the earliest holder end at which the step fits, the cut into
// sub-intervals at the start of a future claim, a failed or interrupted
// search leaving no virtual space behind, a preempted step, the top dog's
// record and withdrawal, and the restore of persistent top dogs with their
// fudge.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/TimelineWorld.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/TopDogSearch.h"
#include "cm/timeline/VirtualTimeline.h"
#include "model/VirtualSpaces.h"

using timelinetest::Placement;
using timelinetest::TimelineWorld;
using PRT = PreemptResourcesTracker;

namespace {

constexpr int64_t kLongest = 5000;

// Steps running on m1 that end (expected) at 2000, 3000, 3000 and 4000,
// charged really, and the idle step to search for ("td.0", one task on m1,
// 1000 s of wall clock: 1005 s expected).
struct Cluster {
    Cluster() {
        const int64_t ends[] = {2000, 3000, 3000, 4000};
        for (int i = 0; i < 4; ++i) {
            cmStep* s = w.step("run." + std::to_string(i), 1, 1, {Placement{1, {{0, 1}}}});
            s->expected_end_time = ends[i] - 5;
            PRT::decreaseRealResourcesBy(s, PRT::TERMINATE);
            w.indexed.push_back(s);
        }
        step = w.step("td.0", 0, 0, {Placement{1, {{0, 1}}}}, Step::STATE_IDLE, 1000);
    }
    ~Cluster() {
        w.deleteClusterAvailabilityVSpace();
        for (int i = 0; i < w.allocations.size(); ++i) {
            if (w.allocations[i]->step) w.allocations[i]->step->topDog = nullptr;
            delete w.allocations[i];
        }
    }
    // The placement fits at the instants the rule gives.
    void fitsWhen(std::function<bool(int64_t)> rule) {
        w.fits = [rule](cmStep*) {
            VirtualSpaces& vs = virtual_spaces();
            return rule(vs.instant(vs.current()));
        };
    }
    TopDogSearch::Result search(cmStep* s = nullptr) {
        return TopDogSearch::computeTopDogStartTime(s ? s : step, kLongest);
    }
    int m1At(int space) { return w.machine(0)->initiator_usage.getVirtual(space); }

    TimelineWorld w;
    cmStep* step;
};

TEST(TopDogSearch, TheTopDogStartsAtTheEarliestHolderEndAtWhichItFits) {
    const struct {
        int64_t from;   // the placement fits from this instant on
        int64_t start;  // the top dog's start; 0: none
    } cases[] = {
        {2000, 2000},
        {2500, 3000},  // two holders end at 3000 together
        {3000, 3000},
        {4000, 4000},
        {4001, 0},  // never, within the holders
    };
    for (const auto& c : cases) {
        Cluster k;
        k.fitsWhen([&](int64_t t) { return t >= c.from; });
        const TopDogSearch::Result r = k.search();
        EXPECT_FALSE(r.interrupted);
        VirtualSpaces& vs = virtual_spaces();
        EXPECT_EQ(vs.current(), 0) << c.from;  // restored
        if (c.start == 0) {
            EXPECT_EQ(r.dog, nullptr) << c.from;
            EXPECT_EQ(vs.count(), 1) << c.from;  // no space left behind
            EXPECT_EQ(k.w.allocations.size(), 0) << c.from;
            EXPECT_TRUE(k.w.assigned.empty());
            continue;
        }
        ASSERT_NE(r.dog, nullptr) << c.from;
        EXPECT_EQ(r.dog->startTime, c.start) << c.from;
        EXPECT_EQ(vs.instant(r.dog->virtualSpace), c.start) << c.from;
        EXPECT_EQ(r.dog->v0Time, TimelineWorld::kNow);
        EXPECT_EQ(k.step->topDog, r.dog);
        EXPECT_EQ(k.step->topDogSearched, 0);
        EXPECT_EQ(k.w.assigned, std::vector<std::string>{"td.0"});
        ASSERT_EQ(k.w.allocations.size(), 1);
        EXPECT_EQ(k.w.allocations[0], r.dog);
        EXPECT_EQ(k.step->classRec->top_dogs, 1);
        EXPECT_EQ(k.w.machine(0)->topdog_usage.count(), 1);
        // In its space the ended holders are free and the top dog holds its
        // task; V0 keeps what runs now.
        int running = 0;
        for (int64_t end : {2000, 3000, 3000, 4000}) running += end > c.start ? 1 : 0;
        EXPECT_EQ(k.m1At(r.dog->virtualSpace), running + 1) << c.from;
        EXPECT_EQ(k.m1At(0), 4);
        // A lower-bound search: a few placements, not one per holder.
        EXPECT_LE(k.w.placements, 3) << c.from;
    }
}

// A claim that starts at 3500 (another top dog on m3) cuts the holders: a
// start at 2000 would end before it, one at 3000 would not. With the placement
// fitting at 2000 and from 4000 on but not at 3000 (the claim is in the way),
// the first sub-interval finds 2000, which one search over all holders would
// have missed.
TEST(TopDogSearch, AClaimStartingInTheWindowCutsTheSearchIntoSubIntervals) {
    Cluster k;
    cmStep* other = k.w.step("other.0", 1, 1, {Placement{1, {{2, 1}}}}, Step::STATE_IDLE, 2495);
    ASSERT_EQ(VirtualTimeline::addVirtualSpace(3500), 1);
    auto* claim = new TopDog;
    claim->step = other;
    claim->startTime = 3500;
    claim->virtualSpace = 1;
    k.w.allocations.insert(claim);
    k.fitsWhen([](int64_t t) { return t == 2000 || t >= 4000; });
    const TopDogSearch::Result r = k.search();
    ASSERT_NE(r.dog, nullptr);
    EXPECT_EQ(r.dog->startTime, 2000);
    // The claim still owns its space, now behind the top dog's.
    EXPECT_EQ(virtual_spaces().instant(claim->virtualSpace), 3500);
    EXPECT_LT(r.dog->virtualSpace, claim->virtualSpace);

    // Once 2000 no longer fits, the later sub-interval is searched.
    Cluster l;
    cmStep* other2 = l.w.step("other.0", 1, 1, {Placement{1, {{2, 1}}}}, Step::STATE_IDLE, 2495);
    ASSERT_EQ(VirtualTimeline::addVirtualSpace(3500), 1);
    auto* claim2 = new TopDog;
    claim2->step = other2;
    claim2->startTime = 3500;
    claim2->virtualSpace = 1;
    l.w.allocations.insert(claim2);
    l.fitsWhen([](int64_t t) { return t >= 4000; });
    const TopDogSearch::Result r2 = l.search();
    ASSERT_NE(r2.dog, nullptr);
    EXPECT_EQ(r2.dog->startTime, 4000);
}

TEST(TopDogSearch, NoHoldersOrAnInterruptGiveNoTopDogAndNoSpace) {
    {
        TimelineWorld w;
        cmStep* s = w.step("td.0", 0, 0, {Placement{1, {{0, 1}}}}, Step::STATE_IDLE, 1000);
        w.fits = [](cmStep*) { return true; };
        EXPECT_EQ(TopDogSearch::computeTopDogStartTime(s, kLongest).dog, nullptr);
        EXPECT_EQ(virtual_spaces().count(), 1);
        w.deleteClusterAvailabilityVSpace();
    }
    Cluster k;
    k.fitsWhen([](int64_t t) { return t >= 3000; });
    int asked = 0;
    k.w.interrupt = [&] { return ++asked > 2; };
    const TopDogSearch::Result r = k.search();
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ(r.dog, nullptr);
    EXPECT_EQ(virtual_spaces().count(), 1);
    EXPECT_EQ(k.w.allocations.size(), 0);
    EXPECT_EQ(k.step->topDogSearched, 0);
}

// A preempted step keeps the machines it was suspended on: no new placement
// is written, and it is charged as a suspended step.
TEST(TopDogSearch, APreemptedStepBecomesATopDogWithoutANewPlacement) {
    Cluster k;
    k.step->Step::state(Step::PREEMPTED);
    k.fitsWhen([](int64_t t) { return t >= 3000; });
    const TopDogSearch::Result r = k.search();
    ASSERT_NE(r.dog, nullptr);
    EXPECT_EQ(r.dog->startTime, 3000);
    EXPECT_TRUE(k.w.assigned.empty());
}

TEST(TopDogSearch, AWithdrawnTopDogLeavesEverythingItEntered) {
    Cluster k;
    k.fitsWhen([](int64_t t) { return t >= 3000; });
    TopDog* dog = k.search().dog;
    ASSERT_NE(dog, nullptr);
    ClusterAvailabilityVSpace* space = k.w.getClusterAvailabilityVSpace();
    ASSERT_GE(space->findTopDogContainer(dog), 0);
    const int at = dog->virtualSpace;
    EXPECT_EQ(k.m1At(at), 2);
    TopDogSearch::removeTopDogConsumer(dog);
    EXPECT_EQ(space->findTopDogContainer(dog), -1);
    EXPECT_EQ(k.w.allocations.size(), 0);
    EXPECT_EQ(k.step->classRec->top_dogs, 0);
    EXPECT_EQ(k.w.machine(0)->topdog_usage.count(), 0);
    EXPECT_EQ(k.step->topDog, nullptr);
    EXPECT_EQ(virtual_spaces().count(), 1);  // its space went with it
    EXPECT_EQ(k.w.unassigned, std::vector<std::string>{"td.0"});
    delete dog;
}

// Persistent top dogs at a cycle's start (V0 = 1000): one still ahead keeps
// its start; one whose start passed by less than its fudge starts a second
// after V0 with the rest of the fudge; one that passed by more is dropped,
// even with nothing in its way.
TEST(TopDogSearch, PersistentTopDogsAreRestoredWithinTheirFudge) {
    TimelineWorld w;
    const struct {
        int64_t start;
        int fudge;
        bool kept;
        int64_t restored;
        int fudgeAfter;
    } cases[] = {
        {1500, 0, true, 1500, 0},
        {950, 120, true, 1001, 69},  // needs 51 s of it
        {800, 120, false, 800, 0},   // needs 201 s
    };
    std::vector<TopDog*> dogs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        cmStep* s = w.step("p." + std::to_string(i), 0, 0, {Placement{1, {{static_cast<int>(i), 1}}}},
                           Step::STATE_IDLE, 600);
        s->runTimeAllowance = cases[i].fudge;
        auto* d = new TopDog;
        d->step = s;
        d->startTime = cases[i].start;
        d->flag = 1;
        s->topDog = d;
        dogs.push_back(d);
        w.persistent.insert(d);
    }
    TopDogSearch::initializePersistentTopDogs();
    EXPECT_EQ(w.persistent.size(), 0);
    EXPECT_EQ(w.allocations.size(), 2);
    EXPECT_EQ(virtual_spaces().count(), 3);
    EXPECT_EQ(virtual_spaces().current(), 0);
    for (size_t i = 0; i < dogs.size(); ++i) {
        const auto& c = cases[i];
        TopDog* d = dogs[i];
        EXPECT_EQ(d->startTime, c.restored) << i;
        EXPECT_EQ(d->step->runTimeAllowance, c.fudgeAfter) << i;
        EXPECT_EQ(d->flag, c.kept ? 1 : 0) << i;
        EXPECT_EQ(d->step->topDog, c.kept ? d : nullptr) << i;
        if (c.kept) {
            EXPECT_EQ(virtual_spaces().instant(d->virtualSpace), c.restored) << i;
            // Charged from its own space on.
            EXPECT_EQ(w.machine(static_cast<int>(i))->initiator_usage.getVirtual(d->virtualSpace), 1)
                << i;
            EXPECT_EQ(w.machine(static_cast<int>(i))->initiator_usage.getVirtual(0), 0) << i;
        }
    }
    EXPECT_EQ(w.unassigned, std::vector<std::string>{"p.2"});
    w.deleteClusterAvailabilityVSpace();
    for (TopDog* d : dogs) {
        d->step->topDog = nullptr;
        delete d;
    }
    w.allocations.clear();
}

}  // namespace
