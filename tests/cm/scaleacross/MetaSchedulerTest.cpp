// The distribution of a scale-across step's tasks over the clusters that
// offered them: by nodes, by blocking and by packing, what each leaves in the
// step's reasons when it finds nothing, and that groups another cluster may
// send with no node or no task per node count for nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/scaleacross/MetaResourceAllocation.h"
#include "cm/scaleacross/MetaScheduler.h"
#include "cm/sched/Scheduler.h"

namespace {

// One group on offer: so many nodes, the tasks each can take, and the node set's id. In the tables
// the set often equals the tasks per node, which makes it easy to see in a solution where a group
// came from.
struct G {
    int nodes, tasks, set;
};
struct O {
    std::string cluster;
    std::vector<G> groups;
};

using Shape = ScaleAcrossStepShape;

// Owns the offers and the solution for one case.
struct Case {
    MetaScheduler::Offers offers, solution;
    explicit Case(const std::vector<O>& spec) {
        // The records are made with new and never deleted here; with reference counting on, the
        // lists look after them.
        offers.setRefcount(true);
        solution.setRefcount(true);
        for (const O& o : spec) {
            auto* m = new MetaResourceAllocation;
            m->_cluster_name = o.cluster.c_str();
            // The two times differ from each other and from 0, so shown() can check that every
            // record of a solution has taken over both from its offer, each in the right field.
            m->_start_time_delta = 30;
            m->_index_start_time_delta = 20;
            for (const G& g : o.groups) m->addGroup(g.nodes, g.tasks, g.set);
            MetaScheduler::Offers::cursor_t cur = nullptr;
            offers.insert_last(m, cur);
        }
        // The reasons are static and shared by all cases. They are cleared before and after each
        // one, so a text found in them comes from the case at hand.
        SchedulingReasons::clear();
    }
    ~Case() { SchedulingReasons::clear(); }
    // "a:2x4/4 1x2/2|b:..." : per record its groups, nodes x tasks / set.
    std::string shown() {
        std::string out;
        // The walk starts with a null cursor, and next() moves it on until it returns null.
        UiLink<MetaResourceAllocation>* cur = nullptr;
        while (MetaResourceAllocation* m = solution.list.next(cur)) {
            if (!out.empty()) out += "|";
            out += std::string(m->_cluster_name.c_str()) + ":";
            std::string gs;
            for (TaskNodeAllocation* g : m->groups())
                gs += (gs.empty() ? "" : " ") + std::to_string(g->_node_count) + "x" +
                      std::to_string(g->_tasks_per_node) + "/" + std::to_string(g->_node_set_id);
            out += gs;
            EXPECT_EQ(m->_start_time_delta, 30);
            EXPECT_EQ(m->_index_start_time_delta, 20);
        }
        return out;
    }
    // The entries are joined without a separator, so an expected text may run across two of them.
    static std::string reasons() {
        std::string out;
        for (const string& r : SchedulingReasons::reasons) out += r.c_str();
        return out;
    }
};

// One node type: at least min and at most max nodes, with this many tasks on each.
Shape nodes(int tasks, int min, int max) {
    Shape s;
    s.nodes.push_back({tasks, min, max});
    return s;
}

// Adds a second node type whose count is fixed, with n2 as both minimum and maximum; only the
// first type has a range.
Shape twoNodes(int t1, int n1Min, int n1Max, int t2, int n2) {
    Shape s = nodes(t1, n1Min, n1Max);
    s.nodes.push_back({t2, n2, n2});
    return s;
}

// Describes a number of tasks, not of nodes: one task per node and the count as both minimum and
// maximum. The blocking factor is the size of a block, so blocked(4, 6) is one full block of 4 and
// a remainder of 2. A factor of 1 leads to the packing method instead.
Shape blocked(int blocking, int tasks) {
    Shape s = nodes(1, tasks, tasks);
    s.blocking = blocking;
    return s;
}

struct Row {
    const char* what;
    Shape step;
    std::vector<O> offers;
    bool found;
    std::string solution;
    std::string inReasons;  // a text the reasons hold ("" : none asked)
};

// Runs one row on a Case of its own, so nothing is left from the row before. The reasons are
// checked whenever a text is given, even for a step that was placed.
void run(const Row& r) {
    SCOPED_TRACE(r.what);
    Case c(r.offers);
    EXPECT_EQ(MetaScheduler::schedule_step(r.step, c.offers, c.solution), r.found);
    EXPECT_EQ(c.shown(), r.solution);
    if (!r.inReasons.empty()) {
        EXPECT_NE(Case::reasons().find(r.inReasons), std::string::npos) << Case::reasons();
    }
    if (!r.found) {
        EXPECT_EQ(c.solution.count(), 0);
    }
}

TEST(MetaScheduler, ByNodes) {
    // The choice among clusters goes by the nodes left over. With two nodes wanted, a cluster of
    // four leaves 2 and one of two leaves 0, so the smaller wins; on equal terms the later offer
    // wins, so the order of the offers matters. With two node types, weaker nodes go to type 2
    // first: of one node for 4 tasks and two for 2, type 1 gets the former and type 2 the others.
    const std::vector<Row> rows = {
        {"four nodes fit only across both clusters", nodes(4, 4, 4),
         {{"a", {{2, 4, 4}}}, {"b", {{2, 4, 4}}}}, true, "a:2x4/4|b:2x4/4", ""},
        {"a smaller cluster that leaves nothing over replaces the largest", nodes(4, 2, 2),
         {{"a", {{4, 4, 4}}}, {"b", {{2, 4, 4}}}}, true, "b:2x4/4", ""},
        {"groups with fewer tasks per node than asked do not count", nodes(4, 1, 1),
         {{"a", {{4, 2, 2}}}}, false, "",
         "\nCluster a: can provide 0 nodes with 4 tasks per node"},
        {"no offers", nodes(4, 1, 1), {}, false, "",
         "Number of machine(s) meeting requirements of Node Type 0: 0\n"},
        {"type-2 nodes come from the groups that cannot run type-1 tasks",
         twoNodes(4, 1, 1, 2, 2), {{"a", {{1, 4, 4}, {2, 2, 2}}}}, true, "a:2x2/2 1x4/4", ""},
        {"type-2 with more tasks than type 1 is served by spare type-1 nodes",
         twoNodes(2, 1, 1, 4, 1), {{"a", {{2, 4, 4}}}}, true, "a:1x2/4 1x4/4", ""},
        {"a later cluster exactly as good replaces the chosen one", nodes(4, 2, 2),
         {{"a", {{2, 8, 8}}}, {"b", {{2, 4, 4}}}}, true, "b:2x4/4", ""},
        {"three node types have no method", [] {
             // The lambda is called on the spot, because the helpers build two node types at most
             // and the row needs a third.
             Shape s = twoNodes(1, 1, 1, 1, 1);
             s.nodes.push_back({1, 1, 1});
             return s;
         }(),
         {{"a", {{9, 4, 4}}}}, false, "", ""},
        {"groups with no node or no task per node count for nothing", nodes(4, 2, 2),
         {{"a", {{5, 0, 0}, {-3, 4, 4}, {0, 4, 4}, {2, 4, 4}, {2, -1, 1}}}}, true, "a:2x4/4", ""},
        {"a group beyond the largest count another cluster may send counts for nothing",
         nodes(1, 1, 1), {{"a", {{MetaResourceAllocation::kMaxGroupCount + 1, 1, 1}}}}, false,
         "", ""},
    };
    for (const Row& r : rows) run(r);
}

// n1 counts the nodes fit for type 1, n2 those fit for type 2 only. In the third row two of the
// four nodes serve type 1 and the other two type 2, so 4 are assigned and 0 left. In the fourth,
// one of two nodes must stay with type 1, and the one left cannot cover a need of 2.
TEST(MetaScheduler, CheckByNodes) {
    struct C {
        long long n1, n2;
        int n1Min, n1Max, n2Need;
        bool ok;
        long long assigned, leftover;
    };
    const C rows[] = {
        {3, 0, 2, 2, 0, true, 2, 1},   // one node type: the nodes beyond the maximum are left
        {1, 0, 2, 2, 0, false, -1, -1},  // fewer than the minimum
        {4, 0, 1, 2, 2, true, 4, 0},   // type-1 nodes beyond the minimum stand in for type 2
        {2, 0, 1, 2, 2, false, -1, -1},  // ... but not below it
        {2, 5, 1, 2, 2, true, 4, 3},   // spare of both types left over
    };
    for (const C& c : rows) {
        // Rows that fail expect these starting values back, so a caller must not take a result
        // from a failed check.
        long long a = -1, l = -1;
        EXPECT_EQ(MetaScheduler::check_schedule_by_nodes(c.n1, c.n2, c.n1Min, c.n1Max, c.n2Need, a,
                                                         l),
                  c.ok)
            << c.n1 << "," << c.n2;
        EXPECT_EQ(a, c.assigned) << c.n1 << "," << c.n2;
        EXPECT_EQ(l, c.leftover) << c.n1 << "," << c.n2;
    }
}

// Blocks are spread over nodes where possible: two blocks of 2 go to a cluster with two small
// nodes and not to one node with room for 8 tasks. Unlike the choice by nodes, a tie keeps the
// cluster chosen first.
TEST(MetaScheduler, ByBlocking) {
    // For 6 tasks in blocks of 4, one node takes the full block and the other the remaining 2,
    // giving 1x2 and 1x4. For 12 tasks three blocks are needed and two nodes of 4 hold only two,
    // so nothing is placed. A group with 0 tasks per node holds no block.
    const std::vector<Row> rows = {
        {"four blocks fit only across both clusters", blocked(4, 16),
         {{"a", {{2, 4, 4}}}, {"b", {{2, 4, 4}}}}, true, "a:2x4/4|b:2x4/4", ""},
        {"the remainder goes to the first node with room for it", blocked(4, 6),
         {{"a", {{2, 4, 4}}}}, true, "a:1x2/4 1x4/4", ""},
        {"a swap that spreads the blocks better replaces the cluster", blocked(2, 4),
         {{"a", {{1, 8, 8}}}, {"b", {{2, 2, 2}}}}, true, "b:2x2/2", ""},
        {"a swap that ties in weight is undone", blocked(4, 8),
         {{"a", {{4, 8, 8}}}, {"b", {{2, 4, 4}}}}, true, "a:2x4/8", ""},
        {"no offers", blocked(2, 4), {}, false, "",
         "blocks_requested = 2, blocks_available = 0, remainder = 0, remainder_available = FALSE\n"},
        {"too few blocks", blocked(4, 12), {{"a", {{2, 4, 4}}}}, false, "",
         "\nCluster a: can run 2 full blocks with 4 tasks per block, and the remainder block"},
        {"a group with no task per node gives no block and is never divided by", blocked(2, 2),
         {{"a", {{3, 0, 0}, {1, 2, 2}}}}, true, "a:1x2/2", ""},
        {"a blocking factor below one is refused", blocked(-2, 4), {{"a", {{4, 4, 4}}}}, false,
         "", "The blocking factor -2 is not valid.\n"},
    };
    for (const Row& r : rows) run(r);
}

// Clusters are taken by the tasks they can run, not in the order offered. For 10 tasks, a with 2 x
// 4 = 8 comes before b although it is listed second, and b gets the 2 that remain. Asking for no
// tasks succeeds with an empty solution even without offers.
TEST(MetaScheduler, ByPacking) {
    const std::vector<Row> rows = {
        {"ten tasks fill the largest offer first, then the next", blocked(1, 10),
         {{"b", {{1, 4, 4}}}, {"a", {{2, 4, 4}}}}, true, "a:2x4/4|b:1x2/4",
         "Cluster a: can run 8 tasks\n"},
        {"within a cluster the nodes that take the most tasks come first", blocked(1, 5),
         {{"a", {{2, 2, 2}, {1, 4, 4}}}}, true, "a:1x4/4 1x1/2", ""},
        {"no tasks asked and no offers", blocked(1, 0), {}, true, "", ""},
        {"tasks asked and no offers", blocked(1, 3), {}, false, "",
         "tasks_requested = 3, tasks_available = 0\n"},
        {"too few tasks on offer", blocked(1, 9), {{"a", {{2, 4, 4}, {7, 0, 0}}}}, false, "",
         "tasks_requested = 9, tasks_available = 8\n"},
    };
    for (const Row& r : rows) run(r);
}

TEST(MetaScheduler, TheStepsShapeChoosesTheMethodAndRefusesWhatNoClusterCanPlace) {
    // One node with one task would fit the offer easily, so only the host list can be the cause of
    // the refusal. The geometry below is likewise one block of 2 on a node for 4.
    Shape hostList = nodes(1, 1, 1);
    hostList.hostList = true;
    Shape geometry = blocked(2, 2);
    geometry.taskGeometry = true;
    // The result shows which method ran: with a factor of 2, four tasks become 2x2 over two nodes,
    // though one node could take all four.
    const std::vector<Row> rows = {
        {"no blocking: by nodes (one node of four tasks)", nodes(4, 1, 1), {{"a", {{1, 4, 4}}}},
         true, "a:1x4/4", ""},
        {"unlimited blocking: by packing (four tasks on one node)", blocked(1, 4),
         {{"a", {{1, 4, 4}}}}, true, "a:1x4/4", ""},
        {"a blocking factor: by blocking (two blocks of two)", blocked(2, 4), {{"a", {{2, 4, 4}}}},
         true, "a:2x2/4", ""},
        {"a host list is refused with a reason", hostList, {{"a", {{1, 4, 4}}}}, false, "",
         "A scale-across step cannot have a host list or a task geometry.\n"},
        {"a task geometry is refused even with blocking", geometry, {{"a", {{1, 4, 4}}}}, false,
         "", "A scale-across step cannot have a host list or a task geometry.\n"},
    };
    for (const Row& r : rows) run(r);
}

TEST(MetaResourceAllocationText, HeaderLinesThenEachGroupUnderTheLongerIndent) {
    MetaResourceAllocation m;
    m._cluster_name = "east";
    m._start_time_delta = 60;
    m._index_start_time_delta = 30;
    string out, indent("\t>>");
    // The indent is changed for the caller as well: format() leaves it longer by "\t>>>", ready
    // for the groups. With no groups, only the four header lines are written.
    m.format(out, indent);
    EXPECT_STREQ(out.c_str(),
                 "\t>>>>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<\n"
                 "\t>>Cluster Name          = east\n"
                 "\t>>Start time            = 60\n"
                 "\t>>Index start time      = 30\n");
    EXPECT_STREQ(indent.c_str(), "\t>>\t>>>");
    m.addGroup(2, 4, 7);
    out = "";
    // Put back to its first value, or the second call would start from the longer indent the first
    // one left.
    indent = "\t>>";
    m.format(out, indent);
    EXPECT_NE(std::string(out.c_str())
                  .find("\t>>\t>>>NodeSetId    = 7\n\t>>\t>>>TasksPerNode = 4\n"
                        "\t>>\t>>>NodeCount    = 2\n\n"),
              std::string::npos)
        << out.c_str();
    // The group has 2 nodes with 4 tasks each, so the nodes count 2 and the tasks 2 x 4 = 8; the
    // set id of 7 enters neither.
    EXPECT_EQ(m.getNodeCount(), 2);
    EXPECT_EQ(m.computeTotalTasks(), 8);
}

}  // namespace
