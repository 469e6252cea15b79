// Step sorters: the threshold comparison (covering candidates by increasing
// weight, then the others by decreasing weight), the shared tie-break, the
// partitions by rule type, user, group and schedd machine, the tasks-running
// orders (the preemptor's own user or group first), the node counts and the
// floating resources; and that every comparison is a strict weak order, as
// the sort needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cm/preempt/PreemptRules.h"
#include "cm/preempt/StepPosition.h"
#include "cm/preempt/StepSorters.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/TimelineWorld.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "model/Node.h"
#include "model/QwResourceReq.h"
#include "model/Task.h"

using timelinetest::Placement;
using timelinetest::TimelineWorld;
using Ids = std::vector<std::string>;

namespace {

// Candidate victims, each a running step's holder and its position.
struct Candidates {
    explicit Candidates(TimelineWorld& world) : w(world) {
        preemptor = w.step("p.0", 0, 0, {Placement{1, {{0, 1}}}}, Step::STATE_IDLE);
    }
    // A candidate of user u and class c whose one node runs inits tasks on
    // each of machines machines.
    cmStep* add(const std::string& id, int inits, int u = 1, int c = 1, int machines = 1) {
        Placement node{inits, {}};
        for (int m = 0; m < machines; ++m) node.machines.push_back({m % 3, 1});
        cmStep* s = w.step(id, u, c, {node});
        holders.push_back(std::make_unique<ResourceUpdatingCMStepContainer>(s, 0, 0, 1));
        owned.push_back(std::make_unique<StepPosition>(holders.back().get(),
                                                       static_cast<int>(positions.size())));
        positions.push_back(owned.back().get());
        return s;
    }
    // The ids of a sorter's list after sort().
    static Ids order(StepSorter& sorter) {
        sorter.sort();
        Ids out;
        for (auto it = sorter.begin(); it != sorter.end(); ++it)
            out.push_back((*it)->step->id().c_str());
        return out;
    }

    TimelineWorld& w;
    cmStep* preemptor;
    std::vector<std::unique_ptr<ResourceUpdatingContainer>> holders;
    std::vector<std::unique_ptr<StepPosition>> owned;
    std::vector<StepPosition*> positions;
};

// Whether the sorter's comparison is irreflexive, asymmetric and
// transitive, with transitive incomparability, over all its positions, and
// whether its sort() (by keys) left them in the comparison's order.
::testing::AssertionResult strictWeakOrder(StepSorterImpl& s) {
    auto& ps = s.positions;
    auto lt = [&](StepPosition* a, StepPosition* b) { return s(a, b); };
    if (!std::is_sorted(ps.begin(), ps.end(), lt))
        return ::testing::AssertionFailure() << "sort() disagrees with the comparison";
    auto eq = [&](StepPosition* a, StepPosition* b) { return !lt(a, b) && !lt(b, a); };
    for (StepPosition* a : ps) {
        if (lt(a, a)) return ::testing::AssertionFailure() << "reflexive at " << a->index;
        for (StepPosition* b : ps) {
            if (lt(a, b) && lt(b, a))
                return ::testing::AssertionFailure() << "symmetric " << a->index << "," << b->index;
            for (StepPosition* c : ps) {
                if (lt(a, b) && lt(b, c) && !lt(a, c))
                    return ::testing::AssertionFailure()
                           << "not transitive " << a->index << b->index << c->index;
                if (eq(a, b) && eq(b, c) && !eq(a, c))
                    return ::testing::AssertionFailure() << "incomparability not transitive";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

struct ThresholdCase {
    std::vector<int> weights;
    int threshold;
    Ids order;
};

TEST(StepSorters, ThresholdComparisonPutsTheClosestCoveringFitFirst) {
    const std::vector<ThresholdCase> cases = {
        {{5, 2, 8}, 4, {"c0", "c2", "c1"}},
        {{1, 3, 2}, 10, {"c1", "c2", "c0"}},          // none covers: largest first
        {{7, 4, 9}, 4, {"c1", "c0", "c2"}},           // all cover: smallest first
        {{3, 3, 6, 1}, 2, {"c0", "c1", "c2", "c3"}},  // equal weights by the tie-break
    };
    for (const ThresholdCase& c : cases) {
        TimelineWorld w;
        Candidates t(w);
        for (size_t i = 0; i < c.weights.size(); ++i) t.add("c" + std::to_string(i), c.weights[i]);
        Global_initiators_Sorter s(t.preemptor, t.positions, c.threshold, true);
        EXPECT_EQ(Candidates::order(s), c.order) << "threshold " << c.threshold;
        EXPECT_TRUE(strictWeakOrder(s)) << "threshold " << c.threshold;
        EXPECT_EQ(s.getWeightString(t.positions[0]).c_str(), std::to_string(c.weights[0]));
    }
}

TEST(StepSorters, EqualWeightsGoByPreemptionsThenTheirAgeThenTheStepId) {
    TimelineWorld w;
    Candidates t(w);
    cmStep* twice = t.add("a.twice", 1);
    cmStep* recent = t.add("b.recent", 1);
    cmStep* old = t.add("c.old", 1);
    cmStep* never2 = t.add("e.never", 1);
    cmStep* never1 = t.add("d.never", 1);
    twice->preemptCount = 2;
    recent->preemptCount = old->preemptCount = 1;
    recent->setPreemptionTime(900);
    old->setPreemptionTime(100);
    (void)never1;
    (void)never2;
    Global_initiators_Sorter s(t.preemptor, t.positions, 1, true);
    EXPECT_EQ(Candidates::order(s), (Ids{"d.never", "e.never", "c.old", "b.recent", "a.twice"}));
    EXPECT_TRUE(strictWeakOrder(s));
    EXPECT_TRUE(greater_than_heuristic_2(never1, never2));
    EXPECT_FALSE(greater_than_heuristic_2(never1, never1));
}

TEST(StepSorters, PartitionsPutTheirCandidatesFirstEachGroupInTieBreakOrder) {
    TimelineWorld w;
    Candidates t(w);
    // The preemptor is alice's (group chem) from schedd m1; class short may
    // preempt long by ALL and allclasses by ENOUGH.
    t.preemptor->scheddMachine = w.machine(0);
    auto* rules = new PreemptClassRec;
    rules->add(string("long"), w.cls(1), preempt::ALL, preempt::SUSPEND, 0);
    rules->add(string("allclasses"), nullptr, preempt::ENOUGH, preempt::SUSPEND, 1);
    w.cls(0)->preempt_class = rules;
    t.add("a.0", 1, 1, 0);                                // bob, short: no rule (own class)
    t.add("b.0", 1, 0, 1)->scheddMachine = w.machine(0);  // alice, long, same schedd
    t.add("c.0", 1, 1, 1);                                // bob, long
    t.add("d.0", 1, 0, 0);                                // alice, short
    ALL_ENOUGH_Sorter all(t.preemptor, t.positions, 1);
    EXPECT_EQ(Candidates::order(all), (Ids{"b.0", "c.0", "a.0", "d.0"}));
    EXPECT_EQ(std::string(all.getWeightString(t.positions[1]).c_str()), "1");
    EXPECT_EQ(std::string(all.getWeightString(t.positions[0]).c_str()), "0");
    UserRec_stepsRunning_Sorter user(t.preemptor, t.positions, 1);
    EXPECT_EQ(Candidates::order(user), (Ids{"b.0", "d.0", "a.0", "c.0"}));
    GroupRec_stepsRunning_Sorter group(t.preemptor, t.positions, 1);
    EXPECT_EQ(Candidates::order(group), (Ids{"b.0", "d.0", "a.0", "c.0"}));
    Machine_stepsScheduled_Sorter schedd(t.preemptor, t.positions, 1);
    EXPECT_EQ(Candidates::order(schedd), (Ids{"b.0", "a.0", "c.0", "d.0"}));
    for (StepPosition* p : t.positions) p->step->scheddMachine = nullptr;
    t.preemptor->scheddMachine = nullptr;
    // A predicate that holds for none: pure tie-break order.
    EXPECT_EQ(Candidates::order(schedd), (Ids{"a.0", "b.0", "c.0", "d.0"}));
    for (StepSorterImpl* s : std::vector<StepSorterImpl*>{&all, &user, &group, &schedd})
        EXPECT_TRUE(strictWeakOrder(*s)) << s->sorterName().c_str();
}

TEST(StepSorters, TasksRunningOrdersPutTheOwnUsersOrGroupsStepsFirst) {
    TimelineWorld w;
    Candidates t(w);
    // alice (0) lacks 4 tasks; bob's (1) steps free none of them.
    t.add("a.0", 9, 1);
    t.add("b.0", 2, 0);
    t.add("c.0", 5, 1);
    t.add("d.0", 8, 0);
    t.add("e.0", 5, 0);
    t.add("f.0", 1, 1);
    UserRec_tasksRunning_Sorter user(t.preemptor, t.positions, 4);
    EXPECT_EQ(Candidates::order(user), (Ids{"e.0", "d.0", "b.0", "a.0", "c.0", "f.0"}));
    EXPECT_TRUE(strictWeakOrder(user));
    GroupRec_tasksRunning_Sorter group(t.preemptor, t.positions, 4);
    EXPECT_EQ(Candidates::order(group), (Ids{"e.0", "d.0", "b.0", "a.0", "c.0", "f.0"}));
    EXPECT_TRUE(strictWeakOrder(group));
    EXPECT_EQ(std::string(user.sorterName().c_str()), "UserRec_tasksRunning_Sorter req_inits=4");
}

TEST(StepSorters, NumberNodesPutsExactFitsFirstThenLargerThenSmaller) {
    TimelineWorld w;
    Candidates t(w);
    for (int m : {1, 4, 3, 2, 5, 3})
        t.add("m" + std::to_string(m) + "." + std::to_string(t.positions.size()), 1, 1, 1, m);
    NumberNodes_Sorter s(t.preemptor, t.positions, 3);
    EXPECT_EQ(Candidates::order(s), (Ids{"m3.2", "m3.5", "m4.1", "m5.4", "m2.3", "m1.0"}));
    EXPECT_TRUE(strictWeakOrder(s));
    EXPECT_EQ(std::string(s.sorterName().c_str()), "NumberNodes_Sorter req_nodes=3");
}

TEST(StepSorters, FloatingResourceSorterWeighsWhatEachCandidateHolds) {
    TimelineWorld w;
    Candidates t(w);
    // Per task: a 3, b none, c 1, d 2; tasks: 2, 5, 4, 3.
    const std::vector<std::pair<int, int>> shape = {{2, 3}, {5, 0}, {4, 1}, {3, 2}};
    for (size_t i = 0; i < shape.size(); ++i) {
        cmStep* s = t.add(std::string(1, static_cast<char>('a' + i)) + ".0", shape[i].first);
        if (!shape[i].second) continue;
        auto* task = new Task;
        task->addResourceReq(new QwResourceReq(string("licence"), shape[i].second));
        s->node(0)->addTask(task);
    }
    const string name("licence");
    QwResource_floating_Sorter s(t.preemptor, t.positions, &name, 5);
    EXPECT_EQ(s.amounts, (std::vector<uint64_t>{6, 0, 4, 6}));
    EXPECT_EQ(Candidates::order(s), (Ids{"a.0", "d.0", "c.0", "b.0"}));
    EXPECT_TRUE(strictWeakOrder(s));
    EXPECT_EQ(std::string(s.getWeightString(t.positions[1]).c_str()), "0");
    EXPECT_EQ(std::string(s.sorterName().c_str()), "QwResource_floating_Sorter name=licence req=5");
}

TEST(StepSorters, APositionIsMadeFromEachKindOfHolder) {
    TimelineWorld w;
    cmStep* a = w.step("a.0", 0, 0, {Placement{1, {{0, 1}}}});
    cmStep* b = w.step("b.0", 0, 0, {Placement{1, {{0, 1}}}});
    ResourceUpdatingCMStepContainer running(a, 0, 0, 1);
    StepPosition p(&running, 3);
    EXPECT_EQ(p.step, a);
    EXPECT_EQ(p.type, StepPosition::CM_STEP);
    EXPECT_EQ(p.index, 3);
    EXPECT_FALSE(p.taken);

    ResourceUpdatingContainerList list(0, 0);
    list.members.push_back(new ResourceUpdatingCMStepContainer(b, 0, 0, 1));
    list.members.push_back(new ResourceUpdatingCMStepContainer(a, 0, 0, 1));
    StepPosition q(&list, 0);
    EXPECT_EQ(q.step, b);
    EXPECT_EQ(q.type, StepPosition::CM_STEP);

    ResourceUpdatingContainerList empty(0, 0);
    StepPosition r(&empty, 1);
    EXPECT_EQ(r.step, nullptr);
}

}  // namespace
