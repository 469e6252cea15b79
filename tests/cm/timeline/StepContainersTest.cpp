// The job-start collection's graph of starting steps and victims: the
// independence tests, every detach operation, the victims' locks, the
// preemption of one victim, the wait list and the extra charge of a
// starting step net of its victims.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/TimelineWorld.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/StepContainers.h"
#include "model/VirtualSpaces.h"

using timelinetest::Placement;
using timelinetest::TimelineWorld;
using PRT = PreemptResourcesTracker;

namespace {

// A collection with starting steps S0, S1 and victims V0 (direct of S0,
// indirect of S1), V1 (direct of S0), V2 (direct of S1).
struct Graph {
    explicit Graph(TimelineWorld& w) {
        for (int i = 0; i < 2; ++i)
            s.push_back(w.step("s." + std::to_string(i) + ".0", 0, 0, {Placement{1, {{0, 1}}}}, 0));
        for (int i = 0; i < 3; ++i)
            v.push_back(w.step("v." + std::to_string(i) + ".0", 1, 1, {Placement{1, {{0, 1}}}}, 3));
        for (cmStep* x : s) sp.push_back(jc.startingList().insert(
                                jc.startingList().end(), new StartingCMStepContainer(&jc, x, 1, 0)));
        for (cmStep* x : v) vp.push_back(jc.preemptPendingSet().insert(new PreemptPendingCMStepContainer(&jc, x)).first);
        direct(0, 0);
        direct(0, 1);
        direct(1, 2);
        (*sp[1])->indirectDependencies.push_back(vp[0]);
        (*vp[0])->indirectPreemptors.push_back(sp[1]);
    }
    void direct(int si, int vi) {
        (*sp[si])->directDependencies.push_back(vp[vi]);
        (*vp[vi])->directPreemptor = sp[si];
    }
    JobStartPreemptCollection jc;
    std::vector<cmStep*> s, v;
    std::vector<StartingPosition> sp;
    std::vector<PreemptPendingPosition> vp;
};

TEST(StepContainers, IndependenceFollowsTheVictimsAndTheState) {
    TimelineWorld w;
    Graph g(w);
    StartingCMStepContainer* s0 = *g.sp[0];
    StartingCMStepContainer* s1 = *g.sp[1];
    EXPECT_EQ(s0->isIndependent(), 0);
    const struct {
        int victim;
        int state;
        int s0, s1;
    } steps[] = {
        {0, Step::COMPLETED, 0, 0},  // an ended victim counts as preempted
        {1, Step::PREEMPTED, 1, 0},  // all of S0's
        {2, Step::VACATED, 1, 1},
    };
    for (const auto& c : steps) {
        g.v[static_cast<size_t>(c.victim)]->Step::state(static_cast<Step::state_code>(c.state));
        EXPECT_EQ(s0->isIndependent(), c.s0) << c.victim;
        EXPECT_EQ(s1->isIndependent(), c.s1) << c.victim;
    }
    // Not Idle or Preempted: never independent.
    g.s[0]->Step::state(Step::PENDING);
    EXPECT_EQ(s0->isIndependent(), 0);
    // The reported mark alone is enough too.
    g.v[2]->Step::state(Step::RUNNING);
    (*g.vp[2])->preempted = true;
    EXPECT_EQ(s1->isIndependentDirectly(), 1);
    // No victims at all.
    StartingCMStepContainer lone(&g.jc, g.s[1], 1, 0);
    EXPECT_EQ(lone.isIndependent(), 1);
    Vector<string> wait;
    s0->buildPreemptWaitList(wait);
    ASSERT_EQ(wait.size(), 2);
    EXPECT_EQ(std::string(wait[0].c_str()), "v.0.0");
    EXPECT_EQ(std::string(wait[1].c_str()), "v.1.0");
}

// A preempted victim goes from the set and, when it waited to be
// preempted, from the to-be-preempted list: its start report must not find
// a freed container.
TEST(StepContainers, RemovingPreemptedVictimsDetachesThemEverywhere) {
    TimelineWorld w;
    Graph g(w);
    g.v[0]->Step::state(Step::STARTING);
    (*g.vp[0])->preempt(nullptr);
    (*g.vp[0])->preempt(nullptr);  // queued once
    EXPECT_EQ(g.jc.toBePreemptedList().size(), 1u);
    g.v[0]->Step::state(Step::PREEMPTED);
    (*g.sp[0])->removePreemptSuccessDirectDependencies();
    EXPECT_EQ((*g.sp[0])->directDependencies.size(), 1u);  // V1 still runs
    EXPECT_TRUE(g.jc.toBePreemptedList().empty());
    EXPECT_EQ(g.jc.preemptPendingSet().size(), 2u);
    EXPECT_EQ(g.jc.findPreemptPending(g.v[0]), g.jc.preemptPendingSet().end());
    // S1 no longer waits for it indirectly.
    EXPECT_TRUE((*g.sp[1])->indirectDependencies.empty());
    // Absent: logged, nothing changes.
    (*g.sp[1])->removeIndirectDependency(g.vp[1]);
    (*g.vp[1])->removeIndirectDependency(g.sp[1]);
    EXPECT_EQ((*g.sp[1])->directDependencies.size(), 1u);
}

TEST(StepContainers, RemoveAllDependenciesLeavesUnpreemptedVictimsWithoutAPreemptor) {
    TimelineWorld w;
    Graph g(w);
    (*g.vp[1])->preempted = true;
    (*g.sp[0])->removeAllDependencies(g.sp[0]);
    EXPECT_TRUE((*g.sp[0])->directDependencies.empty());
    EXPECT_TRUE((*g.sp[0])->indirectDependencies.empty());
    EXPECT_EQ(g.jc.findPreemptPending(g.v[1]), g.jc.preemptPendingSet().end());
    PreemptPendingPosition v0 = g.jc.findPreemptPending(g.v[0]);
    ASSERT_NE(v0, g.jc.preemptPendingSet().end());
    EXPECT_EQ((*v0)->directPreemptor, g.jc.startingList().end());
    // S1's indirect link to V0 stays: it is S1's.
    EXPECT_EQ((*v0)->indirectPreemptors.size(), 1u);
    (*g.sp[1])->removeAllDependencies(g.sp[1]);
    EXPECT_TRUE((*v0)->indirectPreemptors.empty());
}

TEST(StepContainers, PreemptByMethodAndState) {
    TimelineWorld w;
    Graph g(w);
    PreemptPendingCMStepContainer* v = *g.vp[1];
    const struct {
        int state;
        int method;
        int after;
    } cases[] = {
        {Step::RUNNING, 0, Step::PREEMPT_PENDING},  // suspended through its schedd
        {Step::PENDING, 1, Step::VACATE_PENDING},
        {Step::RUNNING, 2, Step::REMOVE_PENDING},
        {Step::RUNNING, 9, Step::RUNNING},  // no such method: nothing
        {Step::STATE_IDLE, 1, Step::STATE_IDLE},  // not preemptable: only logged
    };
    for (const auto& c : cases) {
        g.v[1]->Step::state(static_cast<Step::state_code>(c.state));
        v->preemptMethod = c.method;
        v->preempt(nullptr);
        EXPECT_EQ(g.v[1]->state(), c.after) << c.method;
        EXPECT_EQ(g.v[1]->recordLock().value(), 1);
    }
    EXPECT_EQ(w.suspended, (std::vector<std::string>{"v.1.0"}));
    EXPECT_EQ(std::string(g.v[1]->preemptingStepId().c_str()), "s.0.0");
    EXPECT_EQ(v->getPreemptMethod(), 1);
    v->preemptMethod = 0;
    EXPECT_EQ(v->getPreemptMethod(), 0);
}

TEST(StepContainers, VictimLocksSkipTheOneTheCallerHolds) {
    TimelineWorld w;
    Graph g(w);
    StartingCMStepContainer* s0 = *g.sp[0];
    s0->lock_p_steps(g.v[1]);
    EXPECT_EQ(g.v[0]->recordLock().value(), 0);
    EXPECT_EQ(g.v[1]->recordLock().value(), 1);
    s0->unlock_p_steps(g.v[1]);
    EXPECT_EQ(g.v[0]->recordLock().value(), 1);
}

// The starting step's extra need: its own tasks less what its direct
// victims free on the same machine.
TEST(StepContainers, TheExtraChargeIsNetOfTheDirectVictims) {
    TimelineWorld w;
    Graph g(w);
    StartingCMStepContainer* s0 = *g.sp[0];
    cmMachine* m1 = w.machine(0);
    // S0 needs 1 task on m1; its two victims each free 1 there.
    virtual_spaces().setCurrentAndRangeEnd(0, 0);
    PRT::decreaseVirtualResourcesWithLockingByExtra(s0, PRT::TERMINATE, nullptr);
    EXPECT_EQ(m1->initiator_usage.getVirtual(0), 0);  // a negative need charges nothing
    EXPECT_EQ(m1->steps_running.getVirtual(0), 0);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(g.v[static_cast<size_t>(i)]->recordLock().value(), 1);
    EXPECT_EQ(g.s[0]->recordLock().value(), 1);
    EXPECT_EQ(m1->recordLock().value(), 1);
    // Without victims the whole need is charged.
    (*g.sp[1])->directDependencies.clear();
    PRT::decreaseVirtualResourcesByExtra(*g.sp[1]);
    EXPECT_EQ(m1->initiator_usage.getVirtual(0), 1);
}

}  // namespace
