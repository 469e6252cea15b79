// The placement methods besides placement by nodes, each with a table of
// cases on a small cluster: by blocking (blocks of the factor in turn, one
// remainder block), by packing (most free slots first), by task geometry
// (rows filled in order, candidate slots for later rows, no machine serving
// two rows) and by host list (the named hosts, their pre-checks, another
// fabric only after adapter failures); each with its refusal text. The
// cluster's floating resources hold a multi-Node placement's machines
// together, however often it is tried.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/support/PlaceWorld.h"
#include "model/AdapterReq.h"
#include "model/Node.h"
#include "model/QwAdapter.h"
#include "model/QwResource.h"
#include "model/QwResourceReq.h"
#include "model/QwRunpolicy.h"
#include "model/StepVars.h"

namespace {

using placetest::NodeShape;
using placetest::PlaceWorld;

// A placement as the first fabric attempt of do_schedule_step makes it.
class Attempt {
  public:
    Attempt(PlaceWorld& w, cmStep* s) : acc_(new Accumulator(std::max(1, s->nodeCount()))) {
        acc_->get_ref("test");
        for (int n = 0; n < s->nodeCount(); ++n) {
            acc_->checkHistory[n] = new BitVector(w.hard.NumberOfBits);
            acc_->reusable[n] = new BitVector(w.hard.NumberOfBits);
        }
        acc_->unusable = new BitVector(w.hard.NumberOfBits);
    }
    ~Attempt() { acc_->rel_ref("test"); }
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    Accumulator* operator->() const { return acc_; }
    Accumulator* get() const { return acc_; }

  private:
    Accumulator* acc_;
};

using Placed = std::vector<std::pair<std::string, int>>;

// Node n's machines in runlist order, each with its count.
Placed placed(Accumulator* a, int n = 0) {
    Placed out;
    UiLink<Machine_Allocation>* cur = nullptr;
    while (Machine_Allocation* m = a->runlist[n]->next(cur))
        out.emplace_back(m->machine->name().c_str(), m->num_tasks);
    return out;
}

std::string reasons() {
    string got;
    SchedulingReasons::getReport(got);
    return got.c_str();
}

// A step of one Node asking for tasks tasks.
cmStep* taskStep(PlaceWorld& w, int tasks, int blocking) {
    cmStep* s = w.step("s.1.0", {NodeShape{tasks, tasks, 1}});
    s->setBlocking(blocking);
    w.hard.do_create_vector_map(s);
    s->max_cluster_tasks_virtual = INT_MAX;
    return s;
}

struct TaskCase {
    const char* what;
    int blocking;  // 1: packing
    int tasks;
    std::vector<int> slots;  // free task slots of m1, m2, ...
    int limit;               // max_cluster_tasks_virtual
    int rc;
    Placed placed;
    const char* reason;  // part of the reasons when not placed
};

TEST(PlaceByTasks, BlocksAndPacksTheTasksOverTheFreeSlots) {
    const std::vector<TaskCase> cases = {
        {"blocks of 4 in turn, then the remainder", 4, 10, {8, 8}, INT_MAX, 0,
         {{"m1", 6}, {"m2", 4}}, nullptr},
        {"blocks larger than every machine", 4, 10, {3, 3}, INT_MAX, 1, {},
         "Not enough satisfied task instances to start the complete step s.1.0, available = 0, "
         "needed = 10\n"},
        {"a factor that divides the tasks", 2, 6, {2, 2, 2}, INT_MAX, 0,
         {{"m1", 2}, {"m2", 2}, {"m3", 2}}, nullptr},
        {"the remainder on the next machine with room", 3, 7, {3, 3, 1}, INT_MAX, 0,
         {{"m1", 3}, {"m2", 3}, {"m3", 1}}, nullptr},
        {"blocking bounded by the cluster's tasks", 2, 6, {8, 8}, 4, 1, {},
         "Not enough satisfied task instances to start the complete step s.1.0, available = 4, "
         "needed = 6\n"},
        {"packing fills the most free machine first", 1, 10, {6, 4, 8}, INT_MAX, 0,
         {{"m3", 8}, {"m1", 2}}, nullptr},
        {"packing with too few slots", 1, 10, {3, 3}, INT_MAX, 1, {},
         "Not enough resources to run all tasks.\n"},
        {"packing bounded by the cluster's tasks", 1, 10, {8, 8}, 9, 1, {},
         "Not enough satisfied task instances to start step s.1.0 completely, available = 9, "
         "needed = 10\n"},
    };
    for (const TaskCase& c : cases) {
        SCOPED_TRACE(c.what);
        PlaceWorld w;
        for (size_t i = 0; i < c.slots.size(); ++i)
            w.machine("m" + std::to_string(i + 1), c.slots[i]);
        cmStep* s = taskStep(w, c.tasks, c.blocking);
        s->max_cluster_tasks_virtual = c.limit;
        Attempt a(w, s);
        SchedulingReasons::clear();
        const int rc = c.blocking == 1 ? w.hard.schedule_by_packing(s, a.get(), 0, 0)
                                       : w.hard.schedule_by_blocking(s, a.get(), 0, 0);
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_EQ(placed(a.get()), c.placed);
            EXPECT_EQ(a->taskCount(), c.tasks);
        } else {
            EXPECT_NE(reasons().find(c.reason), std::string::npos) << reasons();
        }
    }
}

// A machine that cannot take the step at all (no run class of its class)
// leaves nothing to try on another fabric.
// Within a cycle, placement by packing ends its scan once machines found
// offer as many slots as any machine has for every task: on seeded clusters
// of machines of varied starters, initiators and load, it places what the
// whole scan (outside a cycle) places, and on some it looks at fewer
// machines.
TEST(PlaceByTasks, PackingEndsItsScanWithTheSamePlacementAsTheWholeScan) {
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    int fewer = 0;
    for (int shape = 0; shape < 60; ++shape) {
        SCOPED_TRACE(shape);
        PlaceWorld w;
        const int machines = 3 + static_cast<int>(next(10));
        for (int i = 0; i < machines; ++i) {
            const int starters = 2 * static_cast<int>(next(4));
            cmMachine* m = w.machine("m" + std::to_string(i + 1), starters,
                                     static_cast<float>(next(5)));
            // Mostly the class has the machine's starters; now and then fewer.
            if (next(4) == 0) m->get_runclass(w.cls("short"))->max = static_cast<int>(next(7));
            if (starters > 0 && next(2) == 0)
                m->initiator_usage.setReal(static_cast<int>(next(starters + 1)));
        }
        const int tasks = 1 + static_cast<int>(next(16));
        cmStep* s = taskStep(w, tasks, 1);
        auto run = [&](bool inCycle, Placed& out, int& rc, int& looked) {
            if (inCycle) w.hard.beginExamCycle();
            w.hard.do_create_vector_map(s);
            s->max_cluster_tasks_virtual = next(4) == 0 ? tasks - 1 : INT_MAX;
            Attempt a(w, s);
            SchedulingReasons::clear();
            rc = w.hard.schedule_by_packing(s, a.get(), 0, 0);
            out = placed(a.get());
            looked = a->checkHistory[0]->count();
            if (inCycle) w.hard.endExamCycle();
        };
        const uint32_t at = seed;
        Placed whole, cycle;
        int rcWhole = 0, rcCycle = 0, lookedWhole = 0, lookedCycle = 0;
        run(false, whole, rcWhole, lookedWhole);
        seed = at;  // the same limit for both
        run(true, cycle, rcCycle, lookedCycle);
        EXPECT_EQ(rcCycle, rcWhole);
        EXPECT_EQ(cycle, whole);
        EXPECT_LE(lookedCycle, lookedWhole);
        if (lookedCycle < lookedWhole) ++fewer;
    }
    EXPECT_GT(fewer, 0) << "no scan ended early";
}

TEST(PlaceByTasks, NoUsableMachineStopsTheFabrics) {
    for (int blocking : {1, 2}) {
        SCOPED_TRACE(blocking);
        PlaceWorld w;
        w.machine("m1", 0);
        cmStep* s = taskStep(w, 2, blocking);
        Attempt a(w, s);
        EXPECT_EQ(blocking == 1 ? w.hard.schedule_by_packing(s, a.get(), 0, 0)
                                : w.hard.schedule_by_blocking(s, a.get(), 0, 0),
                  -1);
    }
}

// Through the single entry: the placement's counts become the Nodes'
// instances, so a blocked step is charged its tasks where they run.
TEST(PlaceByTasks, AStepPlacedByBlockingIsAssignedItsTasksPerMachine) {
    PlaceWorld w;
    w.machine("m1", 8);
    w.machine("m2", 8);
    cmStep* s = taskStep(w, 10, 4);
    s->recordLock().pr_promote();
    Accumulator* acc = w.hard.schedule_step(s, 0);
    ASSERT_NE(acc, nullptr) << reasons();
    w.hard.virtual_assign_single_step(s, acc);
    Node* node = s->node(0);
    ASSERT_EQ(node->machineCount(), 2);
    EXPECT_EQ(node->usage(0)->tasks(), 6);
    EXPECT_EQ(node->usage(1)->tasks(), 4);
    w.hard.virtual_unassign_single_step(s);
    s->recordLock().v();
    acc->rel_ref("test");
}

// Three rows of 3, 2 and 1 tasks; machines of 2, 3 and 1 starters in that
// order. The first fits only the second row: it is kept as that row's slot
// and placed as soon as the first row is filled by the second machine.
TEST(PlaceByGeometry, RowsAreFilledInOrderWithSlotsForLaterRows) {
    struct Case {
        const char* what;
        std::vector<int> starters;
        int rc;
        std::vector<std::string> machines;  // per Node
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a later row's machine waits as its slot", {2, 3, 1}, 0, {"m2", "m1", "m3"}, nullptr},
        {"machines in row order", {3, 2, 1}, 0, {"m1", "m2", "m3"}, nullptr},
        {"one machine never serves two rows", {3}, -1, {},
         "Not enough machines to start step s.1.0, available = 1, needed = 3\n"},
        {"no machine for the first row", {2, 2, 2}, -1, {},
         "Not enough machines to start step s.1.0, available = 0, needed = 3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlaceWorld w;
        for (size_t i = 0; i < c.starters.size(); ++i)
            w.machine("m" + std::to_string(i + 1), c.starters[i]);
        cmStep* s = w.step("s.1.0", {NodeShape{1, 1, 3}, NodeShape{1, 1, 2}, NodeShape{1, 1, 1}});
        s->setTaskGeometry("{(0,1,2) (3,4) (5)}");
        for (int n : {0, 1, 2}) s->tgOrdering.insert(n);
        w.hard.do_create_vector_map(s);
        s->max_cluster_tasks_virtual = INT_MAX;
        Attempt a(w, s);
        SchedulingReasons::clear();
        const int rc = w.hard.schedule_by_task_geometry(s, a.get(), 0, 0);
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            for (int n = 0; n < 3; ++n) {
                const Placed p = placed(a.get(), n);
                ASSERT_EQ(p.size(), 1u) << n;
                EXPECT_EQ(p[0].first, c.machines[n]) << n;
            }
            EXPECT_EQ(a->taskCount(), 6);
        } else {
            EXPECT_NE(reasons().find(c.reason), std::string::npos) << reasons();
        }
    }
}

// The host list names Node i's machine; the first host's test decides
// whether the later ones are tested at all.
TEST(PlaceByHostList, EachNodeRunsOnItsNamedHost) {
    struct Case {
        const char* what;
        std::vector<std::string> hosts;
        const char* mode;  // machine mode of h2
        bool interactive;
        int rc;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"both hosts", {"h2", "h1"}, "", false, 0, nullptr},
        {"a host not in the cluster", {"nohost", "h1"}, "", false, -1,
         "Machine nohost in hostlist is not in the cluster.\n"},
        {"a batch step on an interactive host", {"h2", "h1"}, "interactive", false, -1,
         "Batch step s.1.0 cannot run on machine h2, machine mode is interactive\n"},
        {"an interactive step on a batch host", {"h2", "h1"}, "batch", true, -1,
         "Interactive step cannot run on machine h2, machine mode is batch.\n"},
        {"a host named twice, with room for one node", {"h1", "h1"}, "", false, -1,
         "Machine h1 in hostlist is named for more than one node.\n"},
        {"a full host", {"h3", "h1"}, "", false, -1,
         "Machine h3 cannot be used: MAX_STARTERS = 0, 0 is in use, 0 is reserved, 1 is "
         "needed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlaceWorld w;
        w.indexedMachine("h1", 1);
        cmMachine* h2 = w.indexedMachine("h2", 1);
        w.indexedMachine("h3", 0);
        h2->runpolicy()->set_machine_mode(string(c.mode));
        cmStep* s = w.step("s.1.0", {NodeShape{}, NodeShape{}});
        for (const std::string& h : c.hosts) s->stepVars().hostList().insert(string(h.c_str()));
        w.job({s})->setInteractive(c.interactive ? 1 : 0);
        w.hard.do_create_vector_map(s);
        s->max_cluster_tasks_virtual = INT_MAX;
        Attempt a(w, s);
        SchedulingReasons::clear();
        const int rc = w.hard.schedule_by_hostlist(s, a.get(), 0, 0);
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_EQ(placed(a.get(), 0), (Placed{{c.hosts[0], 1}}));
            EXPECT_EQ(placed(a.get(), 1), (Placed{{c.hosts[1], 1}}));
        } else {
            EXPECT_NE(reasons().find(c.reason), std::string::npos) << reasons();
        }
    }
}

// A class that needs a master: only a master machine serves Node 0, whether
// its row comes first or second, and a worker the scan reaches before the
// master takes the other row.
TEST(PlaceByGeometry, OnlyAMasterMachineServesTheMastersNode) {
    for (const std::vector<int>& rows : {std::vector<int>{0, 1}, std::vector<int>{1, 0}}) {
        SCOPED_TRACE(rows[0]);
        PlaceWorld w;
        w.cls("short")->flags |= ClassRec::MASTER_NODE;
        w.machine("w1", 2, 3);
        w.machine("w2", 2, 2);
        cmMachine* master = w.machine("master", 2, 1);
        master->set_master_node_exclusive(1);
        cmStep* s = w.step("s.1.0", {NodeShape{1, 1, 1}, NodeShape{1, 1, 1}});
        s->setTaskGeometry(rows[0] == 0 ? "{(0) (1)}" : "{(1) (0)}");
        for (int n : rows) s->tgOrdering.insert(n);
        w.hard.do_create_vector_map(s);
        s->max_cluster_tasks_virtual = INT_MAX;
        Attempt a(w, s);
        ASSERT_EQ(w.hard.schedule_by_task_geometry(s, a.get(), 0, 0), 0) << reasons();
        EXPECT_EQ(placed(a.get(), 0), (Placed{{"master", 1}}));
        EXPECT_EQ(placed(a.get(), 1), (Placed{{"w1", 1}}));
    }
}

// A later row keeps as many candidate machines as rows lie between it and
// the top row, and one more: row 1 of a scan whose top row no machine can
// fill keeps two of the four that fit it.
TEST(PlaceByGeometry, ALaterRowKeepsOneCandidatePerRowFromTheTop) {
    PlaceWorld w;
    for (int i = 1; i <= 4; ++i) w.machine("m" + std::to_string(i), 1);
    cmStep* s = w.step("s.1.0", {NodeShape{1, 1, 3}, NodeShape{1, 1, 1}});
    s->setTaskGeometry("{(0,1,2) (3)}");
    for (int n : {0, 1}) s->tgOrdering.insert(n);
    w.hard.do_create_vector_map(s);
    s->max_cluster_tasks_virtual = INT_MAX;
    Attempt a(w, s);
    EXPECT_NE(w.hard.schedule_by_task_geometry(s, a.get(), 0, 0), 0);
    EXPECT_EQ(a->num_slot[1], 2);
    std::vector<std::string> kept;
    for (Slot* slot = a->slots[1]; slot; slot = slot->next)
        kept.push_back(slot->machine->name().c_str());
    EXPECT_EQ(kept, (std::vector<std::string>{"m1", "m2"}));
}

// Another fabric is asked for only when every Node that found no place
// failed on adapter resources alone.
TEST(PlaceByHostList, OnlyAdapterFailuresOnEveryNodeAskForAnotherFabric) {
    struct Case {
        const char* what;
        std::vector<std::string> hosts;
        int rc;
    };
    const std::vector<Case> cases = {
        {"both hosts short of windows", {"a1", "a2"}, 1},
        {"one host short of windows, the other full", {"a1", "full"}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlaceWorld w;
        for (const char* name : {"a1", "a2", "full"}) {
            cmMachine* m = w.indexedMachine(name, std::string(name) == "full" ? 0 : 2);
            auto* sw = new QwSwitchAdapter("sw0", 7, 1);
            // The one window of a1 and a2 is in use; the full host has it free.
            if (std::string(name) != "full") sw->windowIds().allocate(1);
            m->adapters().append(sw);
        }
        cmStep* s = w.step("s.1.0", {NodeShape{}, NodeShape{}});
        auto* req = new AdapterReq;
        req->setName("sn_all");
        req->setCommMode(AdapterReq::USER_SPACE);
        s->addAdapterReq(req);
        for (const std::string& h : c.hosts) s->stepVars().hostList().insert(string(h.c_str()));
        w.job({s});
        w.hard.do_create_vector_map(s);
        s->max_cluster_tasks_virtual = INT_MAX;
        Attempt a(w, s);
        SchedulingReasons::clear();
        EXPECT_EQ(w.hard.schedule_by_hostlist(s, a.get(), 0, 0), c.rc) << reasons();
    }
}

// The cluster's floating licences for one test, gone at its end.
struct Licences {
    explicit Licences(uint64_t n) {
        ClusterResources::floating().clear();
        ClusterResources::floating().append(new QwResource(string("licence"), n));
    }
    ~Licences() { ClusterResources::floating().clear(); }
};

// Two Nodes of one task each, each task taking its Node's licences: the
// four licences hold both Nodes only when their licences add up to four.
// Each method is asked twice, as a later cycle or fabric asks again, and
// answers the same: what one attempt resolved is not taken as resolved by
// the next. (The cycle's global check bounds the tasks by the licences
// first; the methods hold on their own.)
TEST(FloatingResolution, EveryMethodHoldsTheNodesTogetherWithinTheFloatingUnits) {
    struct Case {
        const char* what;
        const char* method;
        int64_t first, second;  // licences per task of Node 0 and Node 1
        int rc;
    };
    const std::vector<Case> cases = {
        {"host list, both fit", "hostlist", 2, 2, 0},
        {"host list, each alone but not together", "hostlist", 3, 2, -1},
        {"by nodes, both fit", "nodes", 2, 2, 0},
        {"by nodes, each alone but not together", "nodes", 3, 2, -1},
        {"task geometry, both fit", "geometry", 1, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlaceWorld w;
        Licences licences(4);
        cmMachine* h1 = w.indexedMachine("h1", 1);
        cmMachine* h2 = w.indexedMachine("h2", 1);
        cmStep* s = w.step("s.1.0", {NodeShape{1, 1, 1, "", {{"licence", c.first}}},
                                     NodeShape{1, 1, 1, "", {{"licence", c.second}}}});
        const std::string method = c.method;
        if (method == "hostlist") {
            s->stepVars().hostList().insert(string("h1"));
            s->stepVars().hostList().insert(string("h2"));
        } else if (method == "geometry") {
            s->setTaskGeometry("{(0) (1)}");
            for (int n : {0, 1}) s->tgOrdering.insert(n);
        }
        w.hard.do_create_vector_map(s);
        // The map counts the licences too: here each Node may have either
        // machine (as a map made while more were free would say), so that
        // the method itself must hold the Nodes together.
        for (int n = 0; method == "nodes" && n < 2; ++n)
            for (cmMachine* m : {h1, h2}) s->nodeMachineMaps[n]->set(m->machine_number);
        s->max_cluster_tasks_virtual = INT_MAX;
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            Attempt a(w, s);
            SchedulingReasons::clear();
            int rc = 0;
            if (method == "hostlist")
                rc = w.hard.schedule_by_hostlist(s, a.get(), 0, 0);
            else if (method == "nodes")
                rc = w.hard.schedule_by_nodes(s, a.get(), 0, 0);
            else
                rc = w.hard.schedule_by_task_geometry(s, a.get(), 0, 0);
            const std::string why = reasons();
            EXPECT_EQ(rc, c.rc) << why;
            if (c.rc != 0) {
                EXPECT_NE(why.find("Floating consumable resources are not sufficient.\n"),
                          std::string::npos)
                    << why;
            }
        }
        // Nothing is left taken for the next step's resolution.
        EXPECT_EQ(ClusterResources::floating().find("licence")->resolved(), 0u);
    }
}

// The resolution of one Node: each requirement of a floating resource takes
// its units once, a requirement that does not fit is marked short and takes
// nothing, and an undo gives back what this resolution took.
TEST(FloatingResolution, ARequirementIsResolvedOnceAndItsUndoGivesItsUnitsBack) {
    PlaceWorld w;
    Licences licences(4);
    cmStep* s = w.step("s.1.0", {NodeShape{1, 1, 1, "", {{"licence", 1}, {"local", 5}}},
                                 NodeShape{1, 1, 1, "", {{"licence", 2}}}});
    Node* a = s->node(0);
    Node* b = s->node(1);
    QwResource* lic = ClusterResources::floating().find("licence");
    ClusterResources::floating().initResolveResources();
    ClusterResources::initializeResourceReqState(a);
    ClusterResources::initializeResourceReqState(b);
    // Three tasks of a take three licences; asked again, a takes none more.
    EXPECT_EQ(ClusterResources::resolveResources(a, 3), 1);
    EXPECT_EQ(lic->resolved(), 3u);
    EXPECT_EQ(ClusterResources::resolveResources(a, 3), 0);
    EXPECT_EQ(lic->resolved(), 3u);
    // One licence is left: b's task needs two.
    EXPECT_EQ(ClusterResources::resolveResources(b, 1), -1);
    EXPECT_EQ(b->resourceReq(0)->reqState(), QwResourceReq::REQ_SHORT);
    EXPECT_EQ(lic->resolved(), 3u);
    ClusterResources::undoResolveResources(a, 3);
    EXPECT_EQ(lic->resolved(), 0u);
    EXPECT_EQ(a->resourceReq(0)->reqState(), QwResourceReq::REQ_NOT_RESOLVED);
    EXPECT_EQ(ClusterResources::resolveResources(b, 1), 1);
}

}  // namespace
