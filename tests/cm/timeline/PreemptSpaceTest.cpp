// The preempt space and the job sort heuristic: which top dogs, starting
// steps and running or pending steps a step's class rules let it preempt,
// with the preempt method each is charged by; the sorters the heuristic
// makes for the constraints that keep the step from starting; and the merge
// of their orders, a permutation of the holders that the same seed repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cm/preempt/ClusterAvailabilityPreemptSpace.h"
#include "cm/preempt/JobSortHeuristic.h"
#include "cm/preempt/PreemptRules.h"
#include "cm/preempt/StepPosition.h"
#include "cm/preempt/StepSorters.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/TimelineWorld.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "model/Node.h"
#include "model/QwResourceReq.h"
#include "model/StepVars.h"
#include "model/Task.h"

using timelinetest::Placement;
using timelinetest::TimelineWorld;
using PRT = PreemptResourcesTracker;
using Ids = std::vector<std::string>;
using Holders = std::vector<ResourceUpdatingContainer*>;

namespace {

// What a holder stands for: the step ids (a list's members, in order) and
// the method it is charged by.
std::string describe(ResourceUpdatingContainer* h) {
    switch (h->type()) {
        case ResourceUpdatingContainer::CM_STEP: {
            auto* c = static_cast<ResourceUpdatingCMStepContainer*>(h);
            return std::string("r:") + c->step()->id().c_str() +
                   (c->preemptMethod == PRT::SUSPEND ? "/S" : "/T");
        }
        case ResourceUpdatingContainer::STARTING_CM_STEP:
            return std::string("s:") + static_cast<ResourceUpdatingStartingCMStepContainer*>(h)
                                           ->record()
                                           ->step->id()
                                           .c_str();
        case ResourceUpdatingContainer::TOP_DOG:
            return std::string("t:") +
                   static_cast<ResourceUpdatingTopDogContainer*>(h)->topDog()->step->id().c_str();
        case ResourceUpdatingContainer::LIST: {
            std::string out = "l:";
            for (ResourceUpdatingContainer* m :
                 static_cast<ResourceUpdatingContainerList*>(h)->members)
                out += describe(m) + ";";
            return out;
        }
        default:
            return "?";
    }
}

// A world where class short (0) may preempt class long (1) by the rule
// given; the preemptor "p.0" is alice's, short, idle on m1.
struct Preempt {
    explicit Preempt(int type = preempt::ENOUGH, int method = preempt::SUSPEND) {
        auto* rules = new PreemptClassRec;
        rules->add(string("long"), w.cls(1), type, method, 0);
        w.cls(0)->preempt_class = rules;
        p = w.step("p.0", 0, 0, {Placement{1, {{0, 1}}}}, Step::STATE_IDLE);
    }
    ~Preempt() {
        for (auto& [job, steps] : jobs) {
            for (cmStep* s : steps) job->removeStep(s);
            job->rel_ref("preempttest");
        }
        w.allocations.clear();
        for (TopDog* d : dogs) delete d;
    }
    // A running step of bob's, class long, on m2, in the step index.
    cmStep* victim(const std::string& id, int state = Step::RUNNING, int cls = 1) {
        cmStep* s = w.step(id, 1, cls, {Placement{1, {{1, 1}}}}, state);
        w.indexed.push_back(s);
        return s;
    }
    void cosched(const std::vector<cmStep*>& steps) {
        auto* job = new cmJob;
        job->get_ref("preempttest");
        for (cmStep* s : steps) {
            s->stepVars().setFlags(s->stepVars().flags() | StepVars::COSCHEDULED);
            job->addStep(s);
        }
        jobs.emplace_back(job, steps);
    }
    // A top dog of the step, present at V0 when present is set.
    TopDog* topDog(cmStep* s, bool present = true) {
        auto* d = new TopDog;
        d->step = s;
        if (present) d->usage.increaseVirtual(1, 0, 0);
        w.allocations.insert(d);
        dogs.push_back(d);
        return d;
    }
    // The holders of p's preempt space.
    Ids gather() {
        ClusterAvailabilityPreemptSpace space(nullptr, p, &jc);
        space.initialize();
        Ids out;
        for (ResourceUpdatingContainer* h : *space.holders) out.push_back(describe(h));
        EXPECT_EQ(space.holder_count, static_cast<int>(out.size()));
        EXPECT_EQ(space.empty, out.empty() ? 1 : 0);
        EXPECT_EQ(space.current_index, -1);
        return out;
    }

    TimelineWorld w;
    JobStartPreemptCollection jc;
    cmStep* p;
    std::vector<std::pair<cmJob*, std::vector<cmStep*>>> jobs;
    std::vector<TopDog*> dogs;
};

TEST(PreemptSpace, RunningAndPendingStepsQualifyByRuleStateAndMarks) {
    Preempt t;
    t.victim("a.run");
    t.victim("b.pending", Step::PENDING);
    t.victim("c.completing", Step::COMPLETE_PENDING);  // not running: ended, never suspended
    t.victim("d.idle", Step::STATE_IDLE);
    t.victim("e.own", Step::RUNNING, 0);  // p's own class
    t.victim("f.fixed")->setPreemptable(0);
    t.victim("g.bound")->setReservationId(string("r.1"));
    t.victim("h.released")->usedResourcesPreempted = 1;
    t.victim("i.stiff")->suspendable = 0;
    t.victim("j.across")->stepVars().setFlags(StepVars::SCALE_ACROSS);
    EXPECT_EQ(t.gather(), (Ids{"r:a.run/S", "r:b.pending/S", "r:c.completing/T"}));

    // A rule that ends its victims takes a step that cannot be suspended.
    Preempt u(preempt::ALL, preempt::VACATE);
    u.victim("a.run");
    u.victim("i.stiff")->suspendable = 0;
    EXPECT_EQ(u.gather(), (Ids{"r:a.run/T", "r:i.stiff/T"}));
}

TEST(PreemptSpace, ARunningHolderEndsAfterTheStepsEndItsFudgeAndFiveSeconds) {
    Preempt t;
    cmStep* v = t.victim("a.run");
    v->expected_end_time = 5000;
    v->runTimeAllowance = 30;
    ClusterAvailabilityPreemptSpace space(nullptr, t.p, &t.jc);
    space.initialize();
    ASSERT_EQ(space.holder_count, 1);
    EXPECT_EQ((*space.holders)[0]->getExpectedEndTime(), 5035);
    EXPECT_EQ((*space.holders)[0]->getStartTime(), TimelineWorld::kNow);
}

TEST(PreemptSpace, TopDogsThenStartingStepsThenRunningSteps) {
    Preempt t;
    t.victim("z.run");
    // A starting step of class long that waits for a Starting victim: the
    // victim is on the to-be-preempted list and no longer a candidate.
    cmStep* starting = t.w.step("s.0", 1, 1, {Placement{1, {{2, 1}}}}, Step::STATE_IDLE);
    cmStep* onList = t.victim("y.starting", Step::STARTING);
    std::vector<cmStep*> direct{onList}, indirect, handed;
    starting->recordLock().pr_promote();
    t.jc.addStartingCMStep(starting, direct, indirect, handed);
    starting->recordLock().v();
    ASSERT_EQ(t.jc.toBePreemptedList().size(), 1u);

    cmStep* dogStep = t.w.step("d.0", 1, 1, {Placement{1, {{2, 1}}}}, Step::STATE_IDLE);
    t.topDog(dogStep);
    cmStep* away = t.w.step("e.0", 1, 1, {Placement{1, {{2, 1}}}}, Step::STATE_IDLE);
    t.topDog(away, false);  // not in the way
    cmStep* own = t.w.step("f.0", 1, 0, {Placement{1, {{2, 1}}}}, Step::STATE_IDLE);
    t.topDog(own);  // p's own class: no rule
    EXPECT_EQ(t.gather(), (Ids{"t:d.0", "s:s.0", "r:z.run/S"}));
}

TEST(PreemptSpace, ACoscheduledJobIsOneListOfItsStepsThatQualify) {
    Preempt t;
    cmStep* a = t.victim("j.0");
    cmStep* b = t.victim("j.1");
    b->suspendable = 0;  // the suspend rule cannot take this one
    cmStep* c = t.victim("j.2");
    t.cosched({a, b, c});
    t.victim("k.0");
    EXPECT_EQ(t.gather(), (Ids{"l:r:j.0/S;r:j.2/S;", "r:k.0/S"}));

    // A rule is asked for over every pair of the two sets: a step of the
    // preemptor's own class keeps the whole job out, and so does one bound
    // to a reservation.
    Preempt o;
    cmStep* f = o.victim("j.0");
    cmStep* g = o.victim("j.1", Step::RUNNING, 0);
    o.cosched({f, g});
    EXPECT_EQ(o.gather(), Ids{});
    // One step bound to a reservation keeps the whole job out.
    Preempt u;
    cmStep* d = u.victim("j.0");
    cmStep* e = u.victim("j.1");
    e->setReservationId(string("r.1"));
    u.cosched({d, e});
    EXPECT_EQ(u.gather(), Ids{});
}

// Called as the decision calls it (the collection read-locked, the step
// promotable read-locked), the gathering takes them back in the order step
// index, collection, step: the collection for write, the step as before.
TEST(PreemptSpace, GatheringRetakesTheCollectionForWriteAndTheStepAsItWas) {
    Preempt t;
    t.victim("a.run");
    const char* fn = "PreemptSpaceTest";
    t.jc.lock().read(fn);
    t.p->recordLock().pr_promote();
    EXPECT_EQ(t.gather(), Ids{"r:a.run/S"});
    EXPECT_TRUE(t.jc.lock().is_locked());
    t.jc.lock().release(fn);
    EXPECT_FALSE(t.jc.lock().is_locked());
    // Write-lockable at once: no reader is left behind.
    t.jc.lock().write(fn);
    t.jc.lock().release(fn);
    t.p->recordLock().v();
    EXPECT_EQ(t.p->recordLock().value(), 1);
}

// ---------------------------------------------------------------- the heuristic

// Holders of running steps for the heuristic, with their ids.
struct Victims {
    explicit Victims(Preempt& world) : t(world) {}
    ~Victims() {
        for (ResourceUpdatingContainer* h : holders) delete h;
    }
    cmStep* add(const std::string& id, int inits = 1, int user = 1, int machines = 1) {
        Placement node{inits, {}};
        for (int m = 0; m < machines; ++m) node.machines.push_back({m % 3, 1});
        cmStep* s = t.w.step(id, user, 1, {node});
        holders.push_back(new ResourceUpdatingCMStepContainer(s, 0, 0, PRT::SUSPEND));
        return s;
    }
    Ids ids() const {
        Ids out;
        for (ResourceUpdatingContainer* h : holders)
            out.push_back(static_cast<ResourceUpdatingCMStepContainer*>(h)->step()->id().c_str());
        return out;
    }
    Preempt& t;
    Holders holders;
};

std::vector<std::string> sorterNames(const JobSortHeuristic& h) {
    std::vector<std::string> out;
    for (StepSorter* s : h.sorters) out.push_back(s->sorterName().c_str());
    return out;
}

struct ConstraintCase {
    const char* what;
    std::function<void(Preempt&)> set;
    std::vector<std::string> sorters;
};

TEST(JobSortHeuristic, ASorterForEachConstraintThatKeepsTheStepFromStarting) {
    const std::string all = "ALL_ENOUGH_Sorter req=1";
    const std::string nodes = "NumberNodes_Sorter req_nodes=1";
    const std::vector<ConstraintCase> cases = {
        {"none", [](Preempt&) {}, {all, nodes}},
        {"the user's running steps",
         [](Preempt& t) {
             t.w.user(0)->max_steps_running = 2;
             t.w.user(0)->steps_running.increaseVirtual(2, 0, 0);
         },
         {"UserRec_stepsRunning_Sorter req=1", all, nodes}},
        {"a limit not reached",
         [](Preempt& t) { t.w.user(0)->max_steps_running = 3; },
         {all, nodes}},
        {"the group's running steps",
         [](Preempt& t) { t.w.group(0)->max_steps_running = 0; },
         {"GroupRec_stepsRunning_Sorter req=1", all, nodes}},
        {"the schedd machine's scheduled steps",
         [](Preempt& t) {
             t.p->scheddMachine = t.w.machine(2);
             t.w.machine(2)->max_jobs_scheduled = 1;
             t.w.machine(2)->scheduled_jobs.increaseVirtual(1, 0, 0);
         },
         {"Machine_stepsScheduled_Sorter req=1", all, nodes}},
        {"the user's tasks: 3 needed, 4 of 5 running",
         [](Preempt& t) {
             t.p->node(0)->setInitiatorCount(3);
             t.w.user(0)->max_total_tasks = 5;
             t.w.user(0)->cur_total_tasks.increaseVirtual(4, 0, 0);
         },
         {"UserRec_tasksRunning_Sorter req_inits=2", all, nodes}},
        {"the group's tasks",
         [](Preempt& t) { t.w.group(0)->max_total_tasks = 0; },
         {"GroupRec_tasksRunning_Sorter req_inits=1", all, nodes}},
        {"a floating resource short: 2 tasks of 4 licences, 3 of 10 free",
         [](Preempt& t) {
             t.p->node(0)->setInitiatorCount(2);
             auto* task = new Task;
             task->addResourceReq(new QwResourceReq(string("licence"), 4));
             t.p->node(0)->addTask(task);
             t.w.floating()->usage(0).increaseVirtual(7, 0, 0);
         },
         {"QwResource_floating_Sorter name=licence req=5", all, nodes}},
    };
    for (const ConstraintCase& c : cases) {
        Preempt t;
        c.set(t);
        Victims v(t);
        v.add("a.0");
        v.add("b.0");
        JobSortHeuristic h(t.p, &v.holders);
        EXPECT_EQ(sorterNames(h), c.sorters) << c.what;
        EXPECT_EQ(h.positions.size(), 2u) << c.what;
        t.p->scheddMachine = nullptr;  // not counted here
    }

    // A coscheduled step: the ALL-first order alone.
    Preempt t;
    t.cosched({t.p});
    t.w.user(0)->max_steps_running = 0;
    Victims v(t);
    v.add("a.0");
    v.add("b.0");
    JobSortHeuristic h(t.p, &v.holders);
    EXPECT_EQ(sorterNames(h), std::vector<std::string>{all});
}

TEST(JobSortHeuristic, FewerThanTwoHoldersBuildNothingAndKeepTheirPlace) {
    Preempt t;
    Victims v(t);
    v.add("a.0");
    JobSortHeuristic one(t.p, &v.holders);
    EXPECT_TRUE(one.positions.empty());
    EXPECT_TRUE(one.sorters.empty());
    one.sort();
    EXPECT_EQ(v.ids(), Ids{"a.0"});
    JobSortHeuristic none(t.p, nullptr);
    none.sort();
    EXPECT_TRUE(none.sorters.empty());
}

TEST(JobSortHeuristic, OneSortersOrderIsTheMergedOrder) {
    // A coscheduled preemptor has the ALL-first order only: the ALL-rule
    // victims first, each group in tie-break order.
    Preempt t(preempt::ENOUGH);
    auto* rules = t.w.cls(0)->preempt_class;
    rules->add(string("allclasses"), nullptr, preempt::ALL, preempt::SUSPEND, 1);
    t.cosched({t.p});
    Victims v(t);
    v.add("d.0");
    cmStep* own = v.add("c.0");
    own->classRec = t.w.cls(0);  // no rule: weight 0
    cmStep* other = v.add("b.0");
    auto* third = new ClassRec("third");  // allclasses: ALL
    other->classRec = third;
    v.add("a.0");
    JobSortHeuristic h(t.p, &v.holders);
    h.sort(7);
    EXPECT_EQ(v.ids(), (Ids{"b.0", "a.0", "c.0", "d.0"}));
    other->classRec = t.w.cls(1);
    delete third;
}

TEST(JobSortHeuristic, TheMergeIsAPermutationThatTheSameSeedRepeats) {
    Preempt t;
    t.w.user(0)->max_steps_running = 0;  // a third sorter: alice's steps first
    Victims v(t);
    for (int i = 0; i < 12; ++i)
        v.add("v." + std::to_string(10 + i), 1 + i % 4, i % 3 == 0 ? 0 : 1, 1 + i % 3);
    const Ids before = v.ids();
    Ids sorted = before;
    std::sort(sorted.begin(), sorted.end());

    std::vector<Ids> orders;
    for (uint32_t seed : {1u, 1u, 99u}) {
        Holders copy = v.holders;
        JobSortHeuristic h(t.p, &copy);
        ASSERT_EQ(h.sorters.size(), 3u);
        h.sort(seed);
        for (StepPosition* p : h.positions) EXPECT_TRUE(p->taken);
        Ids ids;
        for (ResourceUpdatingContainer* c : copy)
            ids.push_back(static_cast<ResourceUpdatingCMStepContainer*>(c)->step()->id().c_str());
        Ids check = ids;
        std::sort(check.begin(), check.end());
        EXPECT_EQ(check, sorted);
        orders.push_back(ids);
    }
    EXPECT_EQ(orders[0], orders[1]);

    // sort() seeds with the current second: two sorts in one second agree.
    Holders a = v.holders, b = v.holders;
    JobSortHeuristic ha(t.p, &a), hb(t.p, &b);
    ha.sort();
    hb.sort();
    EXPECT_EQ(a, b);
}

}  // namespace
