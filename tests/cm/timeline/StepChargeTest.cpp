// The kept charges (cm/timeline/StepCharge.h) against the ledger's own
// moves: on seeded random clusters (machines with run classes and a
// consumable, steps of several nodes and users, one machine named twice,
// shared end times, a floating licence), every move of the top-dog space's
// index and of a preempt space's index, and whole top-dog searches, leave
// every amount the ledger keeps (real and each virtual space) as the old
// holder-by-holder moves leave it, and the searches find the same starts.
// A step whose machines change, or a new cycle, reads its charge again; a
// step on chosen processors keeps none.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cm/preempt/ClusterAvailabilityPreemptSpace.h"
#include "cm/preempt/PreemptRules.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/TimelineWorld.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "cm/timeline/StepCharge.h"
#include "cm/timeline/TopDogSearch.h"
#include "cm/timeline/VirtualTimeline.h"
#include "model/CpuUsage.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/QwResourceReq.h"
#include "model/Task.h"
#include "model/VirtualSpaces.h"

using timelinetest::Placement;
using timelinetest::TimelineWorld;
using PRT = PreemptResourcesTracker;

namespace {

// Kept charges on or off for a scope.
struct Charges {
    explicit Charges(bool on) { StepCharge::setEnabled(on); }
    ~Charges() { StepCharge::setEnabled(true); }
};

std::string amount(ResourceAmount<int>& a) {
    return PRT::resourceAmountToString(a, 0).c_str();
}

std::string amount(QwResource::Amount& a) {
    return PRT::resourceAmountToString(a).c_str();
}

// Every amount the ledger keeps, real and per virtual space, one per line.
std::string ledger(TimelineWorld& w, const std::vector<cmMachine*>& machines) {
    std::ostringstream out;
    for (cmMachine* m : machines) {
        out << m->name().c_str() << " steps " << amount(m->steps_running) << " init "
            << amount(m->initiator_usage) << " dstg " << amount(m->dstg_initiator_usage)
            << " excl " << amount(m->exclusive_usage) << " sched " << amount(m->scheduled_jobs)
            << " vp " << m->virtual_preempted.value() << "\n";
        for (int c = 0; c < 2; ++c)
            out << "  rc" << c << " " << amount(m->get_runclass(w.cls(c))->count) << "\n";
        for (QwResource* r : m->resources().records()) out << "  " << amount(r->usage()) << "\n";
    }
    for (int c = 0; c < 2; ++c) {
        ClassRec* k = w.cls(c);
        out << "class" << c << " " << amount(k->steps_running) << " " << amount(k->cur_total_tasks)
            << " nodes " << amount(k->num_node_avail) << " inits " << amount(k->num_init_avail)
            << "\n";
    }
    for (int u = 0; u < 2; ++u) {
        out << "user" << u << " " << amount(w.user(u)->steps_running) << " "
            << amount(w.user(u)->cur_total_tasks) << " group " << amount(w.group(u)->steps_running)
            << " " << amount(w.group(u)->cur_total_tasks) << "\n";
        for (int c = 0; c < 2; ++c) {
            AuxClassRec* cu = w.user(u)->get_uclass(w.cls(c));
            out << "  cu" << c << " " << amount(cu->steps_running) << " "
                << amount(cu->cur_total_tasks) << "\n";
        }
    }
    out << "licence " << amount(w.floating()->usage()) << "\n";
    out << "idle " << amount(w.idle) << "\n";
    return out.str();
}

// A random cluster: six machines (eight starters, run classes of four to
// eight, a consumable "scratch" on every other one, the first the schedd),
// running steps charged really with their ends spread and shared, a few
// pending, some on one machine twice, some asking for the licence or for
// scratch, and the virtual spaces at the given instants.
struct RandomCluster {
    RandomCluster(uint32_t seed, int steps, const std::vector<int64_t>& spaces = {}) {
        std::mt19937 rnd(seed);
        auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<uint32_t>(n)); };
        for (int i = 3; i < 6; ++i) w.addMachine("m" + std::to_string(i + 1));
        for (int i = 0; i < 6; ++i) {
            cmMachine* m = w.machine(i);
            machines.push_back(m);
            m->initiator_usage.setReal(0);
            for (int c = 0; c < 2; ++c) m->get_runclass(w.cls(c))->max = 4 + pick(5);
            if (i % 2 == 1) m->resources().append(new QwResource(string("scratch"), 16));
        }
        for (int i = 0; i < steps; ++i) {
            std::vector<Placement> nodes;
            const int count = 1 + pick(2);
            for (int n = 0; n < count; ++n) {
                Placement p{1 + pick(2), {}};
                const int first = pick(6);
                p.machines.push_back({first, 1 + pick(2)});
                if (pick(4) == 0) p.machines.push_back({(first + 1 + pick(5)) % 6, 1});
                nodes.push_back(p);
            }
            // Now and then a machine both nodes name.
            if (count == 2 && pick(5) == 0) nodes[1].machines[0].first = nodes[0].machines[0].first;
            const bool pending = pick(8) == 0;
            cmStep* s = w.step("r" + std::to_string(i) + ".0", pick(2), pick(2), nodes,
                               pending ? Step::PENDING : Step::RUNNING, 100 + pick(4000));
            if (pick(3) == 0) addTaskReq(s, "licence", 1);
            if (pick(3) == 0) addTaskReq(s, "scratch", 1 + pick(2));
            if (pick(4) == 0) {
                w.machine(0)->get_ref("test");  // the step releases it
                s->scheddMachine = w.machine(0);
            }
            s->expected_end_time = TimelineWorld::kNow + 10 * (1 + pick(40));
            PRT::decreaseRealResourcesBy(s, PRT::TERMINATE);
            w.indexed.push_back(s);
        }
        for (int64_t t : spaces) VirtualTimeline::addVirtualSpace(t);
        virtual_spaces().setCurrentAndRangeEnd(0, 0);
    }
    static void addTaskReq(cmStep* s, const char* name, int perTask) {
        auto* task = new Task;
        task->addResourceReq(new QwResourceReq(string(name), perTask));
        s->node(0)->addTask(task);
    }
    std::string state() { return ledger(w, machines); }

    TimelineWorld w;
    std::vector<cmMachine*> machines;
};

// The index moves of the top-dog space over a random cluster, the ledger
// after each.
std::vector<std::string> topDogSpaceMoves(uint32_t seed, bool charges) {
    Charges on(charges);
    RandomCluster k(seed, 40);
    ClusterAvailabilityVSpace* cas = k.w.getClusterAvailabilityVSpace();
    VirtualSpaces& vs = virtual_spaces();
    const int td = VirtualTimeline::addVirtualSpace(vs.instant(0));
    vs.setCurrentAndRangeEnd(td, td);
    cas->setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter{-1, cas});
    std::vector<std::string> out;
    std::mt19937 rnd(seed * 7 + 1);
    for (int move = 0; move < 30; ++move) {
        const int to = static_cast<int>(rnd() % static_cast<uint32_t>(cas->holder_count + 1)) - 1;
        cas->setCurrentIndex(ClusterAvailabilitySpaceIter{to, cas});
        out.push_back("to " + std::to_string(to) + " at V" + std::to_string(vs.current()) + "\n" +
                      k.state());
    }
    cas->setCurrentIndex(ClusterAvailabilitySpaceIter{-1, cas});
    out.push_back(k.state());
    return out;
}

TEST(StepCharge, TheTopDogSpaceMovesLeaveTheLedgerAsTheHolderByHolderMoves) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        const std::vector<std::string> old = topDogSpaceMoves(seed, false);
        const std::vector<std::string> kept = topDogSpaceMoves(seed, true);
        ASSERT_EQ(old.size(), kept.size());
        for (size_t i = 0; i < old.size(); ++i)
            ASSERT_EQ(old[i], kept[i]) << "seed " << seed << ", move " << i;
    }
}

// Two top-dog searches (the second meets the first as a future claim) with
// a placement that reads the ledger at the top-dog space: the free starters
// of the machines and the licences left.
std::vector<std::string> twoSearches(uint32_t seed, bool charges) {
    Charges on(charges);
    RandomCluster k(seed, 30);
    std::vector<std::string> out;
    k.w.fits = [&](cmStep* s) {
        VirtualSpaces& vs = virtual_spaces();
        int free = 0;
        for (cmMachine* m : k.machines) free += std::max(0, m->max_starters - m->initiator_usage.getVirtual(vs.current()));
        const int licences = 10 - static_cast<int>(k.w.floating()->usage().getVirtual(vs.current()));
        const int want = s->id() == string("td1.0") ? 30 : 20;
        return free >= want && licences >= 2;
    };
    for (const char* id : {"td1.0", "td2.0"}) {
        cmStep* s = k.w.step(id, 0, 1, {Placement{1, {{0, 1}}}}, Step::STATE_IDLE, 500);
        const TopDogSearch::Result r = TopDogSearch::computeTopDogStartTime(s, 5000);
        out.push_back(std::string(id) + " " +
                      (r.dog ? std::to_string(r.dog->startTime) + " V" +
                                   std::to_string(r.dog->virtualSpace)
                             : std::string("none")) +
                      " placements " + std::to_string(k.w.placements) + "\n" + k.state());
    }
    k.w.deleteClusterAvailabilityVSpace();
    for (int i = 0; i < k.w.allocations.size(); ++i) {
        if (k.w.allocations[i]->step) k.w.allocations[i]->step->topDog = nullptr;
        delete k.w.allocations[i];
    }
    k.w.allocations.clear();
    return out;
}

TEST(StepCharge, TopDogSearchesFindTheSameStartsAndLeaveTheSameLedger) {
    int found = 0;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        const std::vector<std::string> old = twoSearches(seed, false);
        const std::vector<std::string> kept = twoSearches(seed, true);
        ASSERT_EQ(old, kept) << "seed " << seed;
        for (const std::string& s : kept) found += s.find(" none ") == std::string::npos ? 1 : 0;
    }
    // The shapes give starts, not only failed searches.
    EXPECT_GT(found, 6);
}

// The index moves of a preempt space (each holder over its own range: V0
// to the last space before its end, with spaces at 1100, 1200 and 1300).
std::vector<std::string> preemptSpaceMoves(uint32_t seed, bool charges) {
    Charges on(charges);
    RandomCluster k(seed, 40, {1100, 1200, 1300});
    auto* rules = new PreemptClassRec;
    rules->add(string("short"), k.w.cls(0), preempt::ENOUGH, preempt::SUSPEND, 0);
    rules->add(string("long"), k.w.cls(1), preempt::ENOUGH, preempt::SUSPEND, 0);
    k.w.cls(0)->preempt_class = rules;
    cmStep* p = k.w.step("p.0", 0, 0, {Placement{2, {{1, 1}}}}, Step::STATE_IDLE, 250);
    JobStartPreemptCollection jc;
    std::vector<std::string> out;
    {
        ClusterAvailabilityPreemptSpace space(nullptr, p, &jc);
        space.initialize();
        std::mt19937 rnd(seed * 13 + 5);
        for (int move = 0; move < 30; ++move) {
            const int to =
                static_cast<int>(rnd() % static_cast<uint32_t>(space.holder_count + 1)) - 1;
            space.setCurrentIndex(ClusterAvailabilitySpaceIter{to, &space});
            out.push_back("to " + std::to_string(to) + "\n" + k.state());
        }
        space.reset();
        out.push_back(k.state());
    }
    k.w.cls(0)->preempt_class = nullptr;
    delete rules;
    return out;
}

TEST(StepCharge, ThePreemptSpaceMovesLeaveTheLedgerAsTheHolderByHolderMoves) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        const std::vector<std::string> old = preemptSpaceMoves(seed, false);
        const std::vector<std::string> kept = preemptSpaceMoves(seed, true);
        ASSERT_EQ(old.size(), kept.size());
        for (size_t i = 0; i < old.size(); ++i)
            ASSERT_EQ(old[i], kept[i]) << "seed " << seed << ", move " << i;
    }
}

// A step's charge is read once and kept from cycle to cycle; read again
// when its machines change, one of them counts a change or the
// configuration is read again, and what it moves then is its new charge.
TEST(StepCharge, AStepIsReadAgainWhenItsMachinesChangeOrTheConfigurationIsReadAgain) {
    TimelineWorld w;
    cmStep* s = w.step("r.0", 0, 0, {Placement{1, {{0, 2}}}});
    const std::shared_ptr<const StepCharge> first = StepCharge::kept(s, PRT::TERMINATE);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(StepCharge::kept(s, PRT::TERMINATE), first);
    ASSERT_EQ(first->machines.size(), 1u);
    EXPECT_EQ(first->machines[0].machine, w.machine(0));
    EXPECT_NE(StepCharge::kept(s, PRT::SUSPEND), first);  // a method of its own

    // Moved to m2: the charge read again names m2, and moving the holder
    // frees m2, not m1.
    s->node(0)->removeMachine();
    s->node(0)->addMachine(w.machine(1), 2);
    const std::shared_ptr<const StepCharge> moved = StepCharge::kept(s, PRT::TERMINATE);
    ASSERT_NE(moved, first);
    EXPECT_EQ(moved->machines[0].machine, w.machine(1));
    {
        ResourceUpdatingCMStepContainer h(s, TimelineWorld::kNow, 2000, PRT::TERMINATE);
        w.machine(1)->initiator_usage.setReal(2);
        h.increaseVirtualResources(0, 0);
        EXPECT_EQ(w.machine(1)->initiator_usage.getVirtual(0), 0);
        EXPECT_EQ(w.machine(0)->initiator_usage.getVirtual(0), 0);
    }

    // A new cycle keeps it; a change its machine counts (a report, a run
    // class made) reads it again, and so does a new configuration.
    virtual_spaces().reset(TimelineWorld::kNow);
    EXPECT_EQ(StepCharge::kept(s, PRT::TERMINATE), moved);
    w.machine(1)->noteChange();
    const std::shared_ptr<const StepCharge> reported = StepCharge::kept(s, PRT::TERMINATE);
    EXPECT_NE(reported, moved);
    EXPECT_EQ(StepCharge::kept(s, PRT::TERMINATE), reported);
    w.machine(0)->noteChange();  // not one of its machines
    EXPECT_EQ(StepCharge::kept(s, PRT::TERMINATE), reported);
    StepCharge::forgetAll();
    EXPECT_NE(StepCharge::kept(s, PRT::TERMINATE), reported);

    // On chosen processors the step moves the machines' processor managers:
    // it keeps no charge and moves through the ledger.
    auto* cpus = new CpuUsage;
    s->node(0)->usage(0)->assignAffinityUsages({cpus});
    EXPECT_EQ(StepCharge::kept(s, PRT::TERMINATE), nullptr);
    s->node(0)->usage(0)->unassignAffinityUsages();
    EXPECT_NE(StepCharge::kept(s, PRT::TERMINATE), nullptr);

    // Off: no charge is kept, and holders move through the ledger.
    Charges off(false);
    EXPECT_EQ(StepCharge::kept(s, PRT::TERMINATE), nullptr);
}

}  // namespace
