// The job-start collection: admission with and without victims, the start
// of the steps that no longer wait, the events of the schedd's reports, the
// stuck-step rule, the to-be-preempted list and the persistent top dogs a
// step's end takes off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/records/StepNeighbours.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/StepResources.h"
#include "cm/support/TimelineWorld.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "model/VirtualSpaces.h"
#include "thread/Clock.h"

using timelinetest::Placement;
using timelinetest::TimelineWorld;
using PRT = PreemptResourcesTracker;
using Steps = std::vector<cmStep*>;
using Ids = std::vector<std::string>;

namespace {

// A world with an idle step to start ("p.0") on machine m1 and victims
// running on m2 ("v.0", "v.1") and on m3 ("v.2").
struct Start {
    Start() {
        p = w.step("p.0", 0, 0, {Placement{1, {{0, 1}}}}, Step::STATE_IDLE);
        for (int i = 0; i < 3; ++i)
            v.push_back(w.step("v." + std::to_string(i), 1, 1,
                               {Placement{1, {{i < 2 ? 1 : 2, 1}}}}, Step::RUNNING));
    }
    // Admits p with the given victims; the caller's locks as the cycle's.
    void admit(Steps direct, Steps indirect = {}, cmStep* step = nullptr) {
        cmStep* s = step ? step : p;
        Steps handed;
        s->recordLock().pr_promote();
        jc.addStartingCMStep(s, direct, indirect, handed);
        s->recordLock().v();
    }
    // What the report handlers are called with: the step in its new state,
    // write-locked.
    void preempted(cmStep* s) {
        s->Step::state(Step::PREEMPTED);
        s->recordLock().p();
        jc.preemptSuccessEventHandler(s);
        s->recordLock().v();
    }
    void ended(cmStep* s) {
        s->Step::state(Step::COMPLETED);
        s->recordLock().p();
        JobStartPreemptCollection::Position at = jc.terminateSuccessEventHandler(s);
        jc.postTerminateSuccessEventHandler(s, at);
        s->recordLock().v();
    }
    int m1Virtual() { return w.machine(0)->initiator_usage.getVirtual(0); }

    TimelineWorld w;
    JobStartPreemptCollection jc;
    cmStep* p;
    Steps v;
};

TEST(JobStartCollection, AStepWithNothingToPreemptStartsAtOnce) {
    Start t;
    t.admit({});
    EXPECT_EQ(t.w.started, Ids{"p.0"});
    EXPECT_EQ(t.jc.startingCount(), 0);
    EXPECT_EQ(t.p->startingMark, 0);
    EXPECT_EQ(t.p->recordLock().value(), 1);
}

TEST(JobStartCollection, AStepThatMayBePreemptedInTheCycleWaitsUntilItsEnd) {
    Start t;
    t.p->mayBePreemptedInCycle = true;
    t.admit({});
    EXPECT_TRUE(t.w.started.empty());
    ASSERT_EQ(t.jc.startingCount(), 1);
    EXPECT_EQ(t.p->startingMark, 1);
    t.jc.startStartableCMSteps();
    EXPECT_EQ(t.w.started, Ids{"p.0"});
    EXPECT_EQ(t.jc.startingCount(), 0);
    EXPECT_EQ(t.p->startingMark, 0);
}

TEST(JobStartCollection, AdmissionPreemptsTheVictimsAndChargesWhatTheyDoNotFree) {
    Start t;
    t.admit({t.v[0], t.v[1]});
    EXPECT_TRUE(t.w.started.empty());
    EXPECT_EQ(t.w.suspended, (Ids{"v.0", "v.1"}));
    EXPECT_EQ(t.p->startingMark, 1);
    EXPECT_EQ(t.p->preemptWaitListDone, 0);
    ASSERT_EQ(t.jc.startingCount(), 1);
    StartingCMStepContainer* c = t.jc.startingList().front();
    EXPECT_EQ(c->preemptMethod, PRT::TERMINATE);
    EXPECT_EQ(c->directDependencies.size(), 2u);
    // The victims run on m2: p's task on m1 is charged in full.
    EXPECT_EQ(t.m1Virtual(), 1);
    EXPECT_EQ(t.jc.buildPreemptWaitList(t.p), 2);
    EXPECT_EQ(t.p->preemptWaitListDone, 1);
    for (cmStep* s : {t.p, t.v[0], t.v[1]}) EXPECT_EQ(s->recordLock().value(), 1);
    EXPECT_EQ(t.w.machine(0)->recordLock().value(), 1);

    // A preempted step admitted again frees by suspension.
    Start u;
    u.p->Step::state(Step::PREEMPTED);
    u.admit({u.v[0]});
    EXPECT_EQ(u.jc.startingList().front()->preemptMethod, PRT::SUSPEND);
}

TEST(JobStartCollection, AStartingHolderGoesWithTheCyclesAvailabilitySpace) {
    Start t;
    ClusterAvailabilityVSpace* space = t.w.getClusterAvailabilityVSpace();
    const int before = space->holder_count;
    t.admit({t.v[0]});
    EXPECT_GE(space->findStartingCMStepContainer(t.p), 0);
    EXPECT_EQ(space->holder_count, before + 1);
    t.jc.removeStartingCMStep(t.jc.startingList().front());
    EXPECT_EQ(space->findStartingCMStepContainer(t.p), -1);
    EXPECT_EQ(t.p->startingMark, 0);
    // Outside a cycle nothing touches a holder.
    t.w.deleteClusterAvailabilityVSpace();
    t.admit({t.v[1]});
    t.jc.removeStartingCMStep(t.jc.startingList().front());
    EXPECT_EQ(t.jc.startingCount(), 0);
}

// Two victims of one preemptor: the first report leaves it waiting with a
// stale wait list, the second starts it.
TEST(JobStartCollection, APreemptorStartsWhenItsLastVictimIsPreempted) {
    Start t;
    t.admit({t.v[0], t.v[1]});
    t.preempted(t.v[0]);
    EXPECT_TRUE(t.w.started.empty());
    EXPECT_EQ(t.p->preemptWaitListDone, 0);
    t.preempted(t.v[1]);
    EXPECT_EQ(t.w.started, Ids{"p.0"});
    EXPECT_EQ(t.jc.startingCount(), 0);
    EXPECT_TRUE(t.jc.preemptPendingSet().empty());
    EXPECT_EQ(t.m1Virtual(), 0);  // the extra charge was refunded
    for (cmStep* s : {t.p, t.v[0], t.v[1]}) EXPECT_EQ(s->recordLock().value(), 1);
}

// A victim that ends instead: the preemptor's extra is refunded and charged
// again for the victim left; the last one's end dispatches it.
TEST(JobStartCollection, TheEndOfAVictimRechargesOrDispatchesItsPreemptor) {
    Start t;
    t.admit({t.v[0], t.v[2]});
    t.ended(t.v[0]);
    EXPECT_TRUE(t.w.started.empty());
    StartingCMStepContainer* c = t.jc.startingList().front();
    EXPECT_EQ(c->directDependencies.size(), 1u);
    EXPECT_EQ(t.jc.findPreemptPendingStep(t.v[0]), t.jc.preemptPendingSet().end());
    EXPECT_EQ(t.m1Virtual(), 1);
    t.ended(t.v[2]);
    EXPECT_EQ(t.w.started, Ids{"p.0"});
    EXPECT_EQ(t.m1Virtual(), 0);
    EXPECT_TRUE(t.jc.preemptPendingSet().empty());
}

// A victim that only indirect preemptors wait for goes at its report; an
// indirect preemptor still waiting for another victim stays.
TEST(JobStartCollection, AnIndirectVictimLeavesItsPreemptorsAtItsReport) {
    Start t;
    cmStep* q = t.w.step("q.0", 0, 0, {Placement{1, {{0, 1}}}}, Step::STATE_IDLE);
    t.admit({t.v[0]});               // p preempts v.0 itself
    t.admit({t.v[2]}, {t.v[1]}, q);  // q waits for v.2 and for v.1 (nobody's direct)
    t.preempted(t.v[1]);
    EXPECT_EQ(t.jc.findPreemptPendingStep(t.v[1]), t.jc.preemptPendingSet().end());
    StartingCMStepContainer* qc = *t.jc.findStartingStep(q);
    EXPECT_TRUE(qc->indirectDependencies.empty());
    EXPECT_EQ(q->preemptWaitListDone, 0);
    EXPECT_TRUE(t.w.started.empty());
    t.preempted(t.v[2]);
    EXPECT_EQ(t.w.started, Ids{"q.0"});
}

TEST(JobStartCollection, AWaitingStepThatEndsOrIsPreemptedIsDropped) {
    for (bool preempt : {false, true}) {
        Start t;
        t.admit({t.v[0]});
        if (preempt) {
            t.p->usedResourcesPreempted = 1;
            t.preempted(t.p);
        } else {
            t.ended(t.p);
        }
        EXPECT_EQ(t.jc.startingCount(), 0) << preempt;
        EXPECT_EQ(t.m1Virtual(), 0) << preempt;
        EXPECT_EQ(t.p->startingMark, 0) << preempt;
        // A preempted step's placement went with its preemption.
        EXPECT_EQ(t.w.unassigned, preempt ? Ids{} : Ids{"p.0"});
        // The victim stays without a preemptor.
        PreemptPendingPosition v = t.jc.findPreemptPendingStep(t.v[0]);
        ASSERT_NE(v, t.jc.preemptPendingSet().end());
        EXPECT_EQ((*v)->directPreemptor, t.jc.startingList().end());
    }
}

TEST(JobStartCollection, ReportsOfStepsItDoesNotKnowChangeNothing) {
    Start t;
    t.admit({t.v[0]});
    t.jc.startSuccessEventHandler(t.v[2]);
    t.preempted(t.v[2]);
    t.ended(t.v[1]);
    EXPECT_EQ(t.jc.startingCount(), 1);
    EXPECT_EQ(t.jc.preemptPendingSet().size(), 1u);
    EXPECT_TRUE(t.w.started.empty());
}

// A victim that was Starting is preempted when it reports it runs; it is
// listed once however often it is asked for.
TEST(JobStartCollection, AStartingVictimIsPreemptedOnItsStartReport) {
    Start t;
    t.v[0]->Step::state(Step::STARTING);
    t.admit({t.v[0]});
    EXPECT_TRUE(t.w.suspended.empty());
    ASSERT_EQ(t.jc.toBePreemptedList().size(), 1u);
    t.jc.addToBePreemptedStep(t.jc.toBePreemptedList().front());
    EXPECT_EQ(t.jc.toBePreemptedList().size(), 1u);
    t.v[0]->Step::state(Step::RUNNING);
    t.jc.startSuccessEventHandler(t.v[0]);
    EXPECT_EQ(t.w.suspended, Ids{"v.0"});
    EXPECT_TRUE(t.jc.toBePreemptedList().empty());
}

TEST(JobStartCollection, PreemptingAStartingStepDependsOnItsState) {
    const struct {
        int state;
        bool usesPreemptedWindows;
        int after;
    } cases[] = {
        {Step::STATE_IDLE, false, Step::STATE_IDLE},
        // Already dispatched: preempted too, by suspension, unless it uses
        // windows of the steps it preempted, which it cannot keep: then by
        // vacating.
        {Step::PENDING, false, Step::PREEMPT_PENDING},
        {Step::PENDING, true, Step::VACATE_PENDING},
        {Step::COMPLETED, false, Step::COMPLETED},  // logged, only removed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        Start t;
        t.admit({t.v[0]});
        t.p->Step::state(static_cast<Step::state_code>(c.state));
        t.p->usingPreemptedWindows = c.usesPreemptedWindows ? 1 : 0;
        t.jc.preemptStartingCMStep(t.jc.startingList().front());
        EXPECT_EQ(t.jc.startingCount(), 0);
        EXPECT_EQ(t.p->state(), c.after);
    }
}

TEST(JobStartCollection, AStepWaitingLongerThanHalfAnHourIsDropped) {
    Start t;
    t.admit({t.v[0]});
    Clock::advance(JobStartPreemptCollection::STUCK_SECONDS * 1000);
    t.jc.removeStuckStartingCMSteps();
    EXPECT_EQ(t.jc.startingCount(), 1);
    Clock::advance(1000);
    t.jc.removeStuckStartingCMSteps();
    EXPECT_EQ(t.jc.startingCount(), 0);
    EXPECT_EQ(t.p->startingMark, 0);
    EXPECT_EQ(t.m1Virtual(), 0);
    EXPECT_TRUE(t.w.started.empty());
    EXPECT_EQ(t.p->state(), Step::STATE_IDLE);
}

// At a cycle's start the victims that are gone are dropped and the extra is
// charged again for the rest.
TEST(JobStartCollection, TheCycleStartDropsTheVictimsThatAreGone) {
    Start t;
    t.admit({t.v[0], t.v[2]});
    t.v[0]->Step::state(Step::PREEMPTED);
    t.jc.removePreemptSuccessCMSteps();
    StartingCMStepContainer* c = t.jc.startingList().front();
    EXPECT_EQ(c->directDependencies.size(), 1u);
    EXPECT_EQ(t.p->preemptWaitListDone, 0);
    EXPECT_EQ(t.m1Virtual(), 1);
    t.v[2]->Step::state(Step::PREEMPTED);
    t.jc.removePreemptSuccessCMSteps();
    EXPECT_EQ(t.w.started, Ids{"p.0"});
}

// A step dispatched while victims still point at it (a scale-across step
// starts on its own mark): they are detached first, and their later reports
// find no erased position.
TEST(JobStartCollection, DispatchingDetachesEveryVictimFirst) {
    Start t;
    cmStep* q = t.w.step("q.0", 0, 0, {Placement{1, {{0, 1}}}}, Step::STATE_IDLE);
    t.admit({t.v[0]}, {t.v[1]});
    t.admit({t.v[2]}, {t.v[1]}, q);
    t.jc.dispatchStartableCMStep(t.jc.findStartingStep(t.p));
    EXPECT_EQ(t.w.started, Ids{"p.0"});
    PreemptPendingPosition v0 = t.jc.findPreemptPendingStep(t.v[0]);
    PreemptPendingPosition v1 = t.jc.findPreemptPendingStep(t.v[1]);
    ASSERT_NE(v0, t.jc.preemptPendingSet().end());
    ASSERT_NE(v1, t.jc.preemptPendingSet().end());
    EXPECT_EQ((*v0)->directPreemptor, t.jc.startingList().end());
    ASSERT_EQ((*v1)->indirectPreemptors.size(), 1u);
    EXPECT_EQ(*(*v1)->indirectPreemptors.front(), *t.jc.findStartingStep(q));
    t.preempted(t.v[0]);
    t.preempted(t.v[1]);
    t.preempted(t.v[2]);
    EXPECT_EQ(t.w.started, (Ids{"p.0", "q.0"}));
}

TEST(JobStartCollection, AStepThatFailsItsStartCheckStaysIdle) {
    Start t;
    t.w.onServerPath = false;
    t.p->mayBePreemptedInCycle = true;
    t.admit({});
    t.jc.startStartableCMSteps();
    EXPECT_TRUE(t.w.started.empty());
    EXPECT_EQ(t.w.unassigned, Ids{"p.0"});
    EXPECT_EQ(t.jc.startingCount(), 0);
    EXPECT_EQ(t.p->state(), Step::STATE_IDLE);
}

// The dispatch of a step that waits for nothing: an Idle step is started,
// a Preempted one resumed on the machines it kept (its preemptor forgotten);
// both become holders of the cycle's availability space.
struct DispatchCase {
    const char* name;
    Step::state_code from;
    Ids started, resumed;
    Step::state_code to;
};

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, StartsAnIdleStepAndResumesAPreemptedOne) {
    const DispatchCase& c = GetParam();
    Start t;
    t.p->Step::state(c.from);
    t.p->setPreemptingStepId(string("other.1.0"));
    ClusterAvailabilityVSpace* space = t.w.getClusterAvailabilityVSpace();
    ASSERT_LT(space->findCMStepContainer(t.p), 0);
    t.admit({});
    EXPECT_EQ(t.w.started, c.started);
    EXPECT_EQ(t.w.resumed, c.resumed);
    EXPECT_EQ(t.p->state(), c.to);
    EXPECT_GE(space->findCMStepContainer(t.p), 0);
    EXPECT_EQ(t.jc.startingCount(), 0);
    if (!c.resumed.empty()) {
        EXPECT_STREQ(t.p->preemptingStepId().c_str(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    JobStartCollection, Dispatch,
    ::testing::Values(DispatchCase{"Idle", Step::STATE_IDLE, {"p.0"}, {}, Step::PENDING},
                      DispatchCase{"Preempted", Step::PREEMPTED, {}, {"p.0"},
                                   Step::RESUME_PENDING}),
    [](const ::testing::TestParamInfo<DispatchCase>& i) { return std::string(i.param.name); });

// A preempted step whose machine left the server path is not resumed: it
// stays Preempted on the machines it kept, with no placement to take back.
TEST(JobStartCollection, APreemptedStepWhoseMachinesAreGoneIsNotResumed) {
    Start t;
    t.w.onServerPath = false;
    t.p->Step::state(Step::PREEMPTED);
    t.admit({});
    EXPECT_TRUE(t.w.resumed.empty());
    EXPECT_TRUE(t.w.unassigned.empty());
    EXPECT_EQ(t.p->state(), Step::PREEMPTED);
    EXPECT_EQ(t.p->startingMark, 0);
}

// A resumed step takes the real charge of its machines again when its
// preemption gave it back, and is not charged twice when it still holds it.
TEST(JobStartCollection, AResumedStepIsChargedOnceOnTheMachinesItKept) {
    Start t;
    t.p->Step::state(Step::PREEMPTED);
    cmMachine* m1 = t.w.machine(0);
    t.admit({});
    EXPECT_EQ(m1->initiator_usage.getReal(), 1);
    EXPECT_TRUE(StepResources::hasRealResources(t.p));

    cmStep* q = t.w.step("q.0", 0, 0, {Placement{1, {{0, 1}}}}, Step::PREEMPTED);
    t.admit({}, {}, q);
    EXPECT_EQ(t.w.resumed, (Ids{"p.0", "q.0"}));
    EXPECT_EQ(m1->initiator_usage.getReal(), 2);
    t.p->Step::state(Step::PREEMPTED);
    t.admit({});
    EXPECT_EQ(m1->initiator_usage.getReal(), 2);
}

// A persistent top dog whose step ends leaves the persistent list (the last
// entry takes its place) and is no longer persistent, so that the end of the
// cycle deletes it.
TEST(JobStartCollection, AnEndingStepLeavesThePersistentTopDogs) {
    Start t;
    std::vector<TopDog*> dogs;
    for (cmStep* s : {t.v[0], t.p, t.v[1]}) {
        auto* d = new TopDog;
        d->step = s;
        d->flag = 1;
        s->topDog = d;
        dogs.push_back(d);
        t.w.persistent.insert(d);
    }
    t.p->Step::state(Step::HOLD);
    t.p->recordLock().p();
    t.jc.postTerminateSuccessEventHandler(t.p, t.jc.terminateSuccessEventHandler(t.p));
    t.p->recordLock().v();
    ASSERT_EQ(t.w.persistent.size(), 2);
    EXPECT_EQ(t.w.persistent[0], dogs[0]);
    EXPECT_EQ(t.w.persistent[1], dogs[2]);
    EXPECT_EQ(dogs[1]->flag, 0);
    EXPECT_EQ(t.p->topDog, nullptr);
    EXPECT_TRUE(t.w.unassigned.empty());  // not Idle: its placement stays
    // An Idle one loses its placement too.
    t.v[0]->Step::state(Step::STATE_IDLE);
    t.jc.terminateSuccessEventHandler(t.v[0]);
    EXPECT_EQ(t.w.unassigned, Ids{"v.0"});
    for (TopDog* d : dogs) {
        d->step->topDog = nullptr;
        delete d;
    }
}

}  // namespace
