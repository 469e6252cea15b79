// A local cluster's placement as the offer it sends the main cluster, and the
// main cluster's assignment taken back out of that offer as a placement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/MetaResourceAllocation.h"
#include "cm/support/PlaceWorld.h"
#include "model/Node.h"
#include "model/QwResourceReq.h"
#include "model/Task.h"

namespace {

using placetest::NodeShape;
using placetest::PlaceWorld;

struct Placed {
    int node;
    const char* machine;
    int tasks;
};

// An assignment as the main cluster's order holds it: counted, so that the
// placement trimmed from it can keep it.
class Assignment {
  public:
    Assignment() : m_(new MetaResourceAllocation) { m_->get_ref("test"); }
    ~Assignment() { m_->rel_ref("test"); }
    Assignment(const Assignment&) = delete;
    Assignment& operator=(const Assignment&) = delete;
    MetaResourceAllocation* operator->() const { return m_; }
    MetaResourceAllocation* get() const { return m_; }

  private:
    MetaResourceAllocation* m_;
};

class AllocationRecords : public ::testing::Test {
  protected:
    // A placement of the step with the machines on their nodes.
    Accumulator* placement(cmStep* step, const std::vector<Placed>& placed) {
        auto* p = new Accumulator(step->nodeCount());
        p->get_ref("test");
        p->fabric = 3;
        for (const Placed& x : placed) {
            Machine_Allocation* a = newMachineAllocation(w.machine(x.machine), "test");
            a->num_tasks = x.tasks;
            p->runlist[x.node]->insert_last(a);
        }
        placements_.push_back(p);
        return p;
    }
    ~AllocationRecords() override {
        for (Accumulator* p : placements_) p->rel_ref("test");
    }
    // "tasks:machine machine|..." per group of the offer.
    static std::string groups(const MetaResourceAllocation& m) {
        std::string out;
        for (TaskNodeAllocation* g : m.groups()) {
            if (!out.empty()) out += "|";
            out += std::to_string(g->_tasks_per_node) + "/" + std::to_string(g->_node_set_id) + ":";
            for (int i = 0; i < g->machineCount(); ++i)
                out += (i ? " " : "") + std::string(g->machineName(i).c_str());
            EXPECT_EQ(g->_node_count, g->machineCount());
        }
        return out;
    }
    // Per node "machine*tasks ..." of a placement.
    static std::string nodes(Accumulator& p) {
        std::string out;
        for (int n = 0; n < p.max_nodes; ++n) {
            if (n) out += "|";
            UiLink<Machine_Allocation>* cur = nullptr;
            bool first = true;
            while (Machine_Allocation* a = p.runlist[n]->next(cur)) {
                out += (first ? "" : " ") + std::string(a->machine->name().c_str()) + "*" +
                       std::to_string(a->num_tasks);
                first = false;
            }
        }
        return out;
    }

    PlaceWorld w;
    std::vector<Accumulator*> placements_;
};

TEST_F(AllocationRecords, APlacementBecomesGroupsByTasksPerNode) {
    struct Row {
        const char* what;
        std::vector<NodeShape> nodes;
        int blocking;
        std::vector<Placed> placed;
        std::string groups;
    };
    const std::vector<Row> rows = {
        {"two node types with equal tasks per node share one group",
         {NodeShape(1, 2, 2), NodeShape(1, 1, 2)}, 0,
         {{0, "m1", 1}, {0, "m2", 1}, {1, "m3", 1}}, "2/2:m1 m2 m3"},
        {"two node types with different tasks per node give a group each",
         {NodeShape(1, 1, 4), NodeShape(1, 1, 2)}, 0, {{0, "m1", 1}, {1, "m2", 1}},
         "4/4:m1|2/2:m2"},
        {"with blocking each machine's own task count makes its group", {NodeShape(1, 8, 1)}, 4,
         {{0, "m1", 4}, {0, "m2", 3}, {0, "m3", 4}}, "4/4:m1 m3|3/3:m2"},
    };
    int i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmStep* step = w.step("ar.1." + std::to_string(i++), r.nodes);
        step->setBlocking(r.blocking);
        MetaResourceAllocation* m = MetaResourceAllocation::createMap(step, placement(step, r.placed));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(groups(*m), r.groups);
        EXPECT_EQ(m->_start_time_delta, 0);
        // The placement keeps the offer made from it.
        EXPECT_EQ(placements_.back()->metaResourceAllocation(), m);
    }
}

TEST_F(AllocationRecords, AnAssignmentTakesDifferentMachinesEachTimeAndSkipsWhatTheOfferCannotGive) {
    cmStep* step = w.step("ar.2.0", {NodeShape(1, 4, 2), NodeShape(1, 4, 1)});
    Accumulator* p =
        placement(step, {{0, "m1", 1}, {0, "m2", 1}, {0, "m3", 1}, {1, "m4", 1}, {1, "m5", 1}});
    MetaResourceAllocation* offer = MetaResourceAllocation::createMap(step, p);
    ASSERT_NE(offer, nullptr);
    ASSERT_EQ(groups(*offer), "2/2:m1 m2 m3|1/1:m4 m5");
    Assignment assigned;
    assigned->addGroup(1, 2, 2);  // m1
    assigned->addGroup(1, 2, 2);  // m2: the same group again, another machine
    assigned->addGroup(2, 2, 2);  // more than is left: skipped
    assigned->addGroup(1, 1, 9);  // no such group: skipped
    assigned->addGroup(1, 1, 1);  // m4, to node 2 by its tasks per node
    Accumulator* t = assigned->trim(step, p);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(nodes(*t), "m1*1 m2*1|m4*1");
    EXPECT_EQ(t->taskCount(), 3);
    EXPECT_EQ(t->fabric, 3u);
    EXPECT_EQ(groups(*offer), "2/2:m3|1/1:m5");
    // The trimmed placement stands for the assignment.
    EXPECT_EQ(t->metaResourceAllocation(), assigned.get());
    t->rel_ref("trim");
}

TEST_F(AllocationRecords, WithBlockingTheAssignedTasksPerNodeGoToTheFirstNode) {
    cmStep* step = w.step("ar.3.0", {NodeShape(1, 8, 1)});
    step->setBlocking(4);
    Accumulator* p = placement(step, {{0, "m1", 4}, {0, "m2", 4}});
    MetaResourceAllocation* offer = MetaResourceAllocation::createMap(step, p);
    ASSERT_NE(offer, nullptr);
    Assignment assigned;
    assigned->addGroup(2, 2, 4);
    Accumulator* t = assigned->trim(step, p);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(nodes(*t), "m1*2 m2*2");
    EXPECT_EQ(t->taskCount(), 4);
    t->rel_ref("trim");
}

// A requirement with its states per virtual space; the current space is mpl.
QwResourceReq* requirement(const char* name, const std::vector<int>& states, int mpl = 0) {
    auto* r = new QwResourceReq(string(name), 1);
    for (size_t v = 0; v < states.size(); ++v) r->setReqState(static_cast<int>(v), states[v]);
    r->set_mpl_id(mpl);
    return r;
}

// The states of a requirement, "s0 s1 ...".
std::string states(const QwResourceReq* r) {
    std::string out;
    for (int v = 0; v < r->reqStateCount(); ++v) out += (v ? " " : "") + std::to_string(r->reqState(v));
    return out;
}

TEST_F(AllocationRecords, NodeTwoGivenMachinesOnlyByTheAssignmentTakesTheStatesOfNodeOnesRequirements) {
    struct Row {
        const char* what;
        int blocking;
        std::vector<Placed> placed;  // the local placement the offer came from
        int assignedTasksPerNode;    // 1 sends the machine to node 2, 2 to node 1
        bool aligned;
    };
    const std::vector<Row> rows = {
        {"the offer was all node 1's and node 2 gets a machine", 0, {{0, "m1", 2}, {0, "m2", 2}}, 1,
         true},
        {"node 2 had machines of its own in the placement", 0, {{0, "m1", 2}, {1, "m2", 1}}, 1,
         false},
        {"the assignment gives node 2 nothing", 0, {{0, "m1", 2}, {0, "m2", 2}}, 2, false},
        {"with blocking every machine is node 1's", 2, {{0, "m1", 2}, {0, "m2", 2}}, 1, false},
    };
    int i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmStep* step = w.step("ar.5." + std::to_string(i++), {NodeShape(1, 4, 2), NodeShape(1, 4, 1)});
        step->setBlocking(r.blocking);
        Node* first = step->node(0);
        Node* second = step->node(1);
        // Node 1: what was found of its requirements in each space.
        first->addResourceReq(requirement("ConsumableMemory", {0, 3, 2}));
        first->addResourceReq(requirement("licA", {2, 1, 3}));
        // Its first task asks for nothing; the second is the one node 2's
        // first task follows.
        first->addTask(new Task);
        auto* firstTask = new Task;
        firstTask->addResourceReq(requirement("ConsumableCpus", {0, 3}));
        first->addTask(firstTask);
        // Node 2, in its current space 1; "other" node 1 does not ask for.
        QwResourceReq* memory = requirement("consumablememory", {}, 1);
        QwResourceReq* lic = requirement("LICA", {}, 1);
        QwResourceReq* other = requirement("other", {0, 2}, 1);
        second->addResourceReq(memory);
        second->addResourceReq(lic);
        second->addResourceReq(other);
        auto* secondTask = new Task;
        QwResourceReq* cpus = requirement("ConsumableCpus", {}, 1);
        secondTask->addResourceReq(cpus);
        second->addTask(secondTask);

        Accumulator* p = placement(step, r.placed);
        ASSERT_NE(MetaResourceAllocation::createMap(step, p), nullptr);
        Assignment assigned;
        assigned->addGroup(1, r.assignedTasksPerNode, 2);
        Accumulator* t = assigned->trim(step, p);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->taskCount(), r.blocking ? 1 : 2);
        if (r.aligned) {
            EXPECT_EQ(states(memory), "0 2");  // 2 and 3 found: 2
            EXPECT_EQ(states(lic), "0 1");     // 1 found in any space wins
            EXPECT_EQ(states(cpus), "0 3");
        } else {
            EXPECT_EQ(states(memory), "");
            EXPECT_EQ(states(lic), "");
            EXPECT_EQ(states(cpus), "");
        }
        EXPECT_EQ(states(other), "0 2");  // no requirement of node 1 names it
        t->rel_ref("trim");
    }
}

TEST_F(AllocationRecords, AStepWithAHostListOrATaskGeometryGetsNoRecordAndNoPlacement) {
    cmStep* listed = w.step("ar.4.0");
    listed->stepVars().hostList().insert(string("m1"));
    cmStep* shaped = w.step("ar.4.1");
    shaped->setTaskGeometry("{(0)}");
    for (cmStep* step : {listed, shaped}) {
        Accumulator* p = placement(step, {{0, "m1", 1}});
        EXPECT_EQ(MetaResourceAllocation::createMap(step, p), nullptr);
        Assignment assigned;
        EXPECT_EQ(assigned->trim(step, p), nullptr);
    }
}

}  // namespace
