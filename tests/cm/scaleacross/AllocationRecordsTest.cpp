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
