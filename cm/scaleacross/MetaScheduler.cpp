/*
 * Chooses the clusters that together can run one scale-across step and decides how many nodes and
 * tasks each one gets. schedule_step picks one of three strategies by the step's blocking. Each
 * strategy sorts the offers by total tasks, takes clusters from the front until the step's need is
 * met, and builds new records from emptyCopy; the node and blocking strategies first try to swap
 * chosen clusters for later ones. The offers are only read, and the caller's solution list is
 * added to only on success. Indexes of clusters in the logs and in the chosen lists are positions
 * in the sorted order.
 */
#include "cm/scaleacross/MetaScheduler.h"

#include <algorithm>

#include "cm/records/cmStep.h"
#include "cm/scaleacross/MetaResourceAllocation.h"
#include "cm/sched/Scheduler.h"
#include "log/Log.h"
#include "model/Node.h"

namespace {

constexpr long kAlways = 1;
constexpr long kDecision = 0x100000;
constexpr long kDetail = 0x20000;

// The last step for a record in all three strategies: the record is logged as part of the
// solution, then put at the end of the list, so the solution keeps the order in which the strategy
// built it.
void append(MetaScheduler::Offers& list, MetaResourceAllocation* m) {
    MetaScheduler::dprintf_MetaResourceAllocation(kDecision, m, "solution ");
    MetaScheduler::Offers::cursor_t cur = nullptr;
    list.insert_last(m, cur);
}

// The usable groups of an offer, in list order.
std::vector<TaskNodeAllocation*> usableGroups(const MetaResourceAllocation& m) {
    std::vector<TaskNodeAllocation*> out;
    // Dropping unusable groups here lets the callers divide by tasks per node and multiply counts
    // in long long without checks of their own.
    for (TaskNodeAllocation* g : m.groups())
        if (MetaResourceAllocation::usable(*g)) out.push_back(g);
    return out;
}

// Full blocks an offer can run, and whether one of its groups has room for
// the remainder.
long long blocksOf(const MetaResourceAllocation& m, int factor, int remainder,
                   bool* remainderRoom) {
    long long blocks = 0;
    for (TaskNodeAllocation* g : usableGroups(m)) {
        // A block never spans nodes, so the division is done per node. With 3 nodes of 10 tasks
        // and a factor of 4, each node holds 10 / 4 = 2 blocks, 6 in all, and has 10 % 4 = 2 tasks
        // of room left for a remainder. The factor must be at least 1.
        blocks += static_cast<long long>(g->_tasks_per_node / factor) * g->_node_count;
        // The flag is only ever raised, so the caller must set it to false beforehand.
        if (remainderRoom && remainder <= g->_tasks_per_node % factor) *remainderRoom = true;
    }
    return blocks;
}

// Turns one cluster's share of a dealt result into a record. The group's tasksPerNode is what was
// dealt to it, not what the node could hold; the capacity is left behind.
MetaResourceAllocation* recordOf(const MetaScheduler::DealtPart& part) {
    MetaResourceAllocation* m = part.offer->emptyCopy();
    for (const MetaScheduler::DealtGroup& g : part.groups)
        m->addGroup(g.nodes, g.tasksPerNode, g.nodeSetId);
    return m;
}

// One node type's needs and what the offers give it, per sorted cluster.
struct NodeTotals {
    // With a single node type t2 and n2 stay 0. a1 and a2 run parallel to the sorted offers, one
    // entry per cluster.
    int t1 = 0, n1Min = 0, n1Max = 0, t2 = 0, n2 = 0;
    std::vector<long long> a1, a2;
};

NodeTotals nodeTotals(const ScaleAcrossStepShape& step,
                      const std::vector<const MetaResourceAllocation*>& sorted, string& report) {
    NodeTotals t;
    t.t1 = step.nodes[0].tasksPerNode;
    t.n1Min = step.nodes[0].minInstances;
    t.n1Max = step.nodes[0].maxInstances;
    if (step.nodes.size() == 2) {
        t.t2 = step.nodes[1].tasksPerNode;
        t.n2 = step.nodes[1].maxInstances;
    }
    for (size_t i = 0; i < sorted.size(); ++i) {
        long long a1 = 0, a2 = 0;
        for (TaskNodeAllocation* g : usableGroups(*sorted[i])) {
            // Each node is counted once, under the more demanding type if it can serve it. With
            // one node type t2 is 0, so the smaller nodes land in a2, where
            // check_schedule_by_nodes treats them as leftover because n2 is 0 too.
            if (g->_tasks_per_node >= t.t1)
                a1 += g->_node_count;
            else if (g->_tasks_per_node >= t.t2)
                a2 += g->_node_count;
        }
        t.a1.push_back(a1);
        t.a2.push_back(a2);
        const string& name = sorted[i]->_cluster_name;
        // The totals are pushed before this test, so a cluster without a name loses only its log
        // and report lines and the indexes still match.
        if (name.empty()) continue;
        dprintfx(kDetail,
                 "SA: cluster[%d] = %2lld node for %2d task/node, %2lld node for %2d task/node [%s]\n",
                 static_cast<int>(i), a1, t.t1, a2, t.t2, name.c_str());
        report += qw_format("\nCluster %s: can provide %lld nodes with %d tasks per node",
                            name.c_str(), a1, t.t1);
        if (step.nodes.size() == 2)
            report += qw_format(", can provide %lld nodes with %d tasks per node", a2, t.t2);
    }
    return t;
}

// The solution's records for the chosen offers: type-2 nodes first from the
// groups that cannot run type-1 tasks, then type-1 nodes up to the maximum
// with the spare nodes of those groups going to type 2.
void buildByNodes(const NodeTotals& t, const std::vector<const MetaResourceAllocation*>& sorted,
                  const std::vector<int>& chosen, MetaScheduler::Offers& solution) {
    std::vector<MetaResourceAllocation*> records;
    // One record per chosen cluster, in the same order, so that u addresses both. The two passes
    // below add to the same records.
    for (int c : chosen) records.push_back(sorted[c]->emptyCopy());
    int g1 = 0, g2 = 0;
    for (size_t u = 0; u < chosen.size(); ++u) {
        for (TaskNodeAllocation* g : usableGroups(*sorted[chosen[u]])) {
            // Only the groups too small for type 1 but big enough for type 2 take part in this
            // pass; the pass after it handles the others.
            if (g->_tasks_per_node >= t.t1 || g->_tasks_per_node < t.t2) continue;
            const int x = std::min(g->_node_count, t.n2 - g2);
            g2 += x;
            if (x > 0) records[u]->addGroup(x, t.t2, g->_node_set_id);
        }
    }
    for (size_t u = 0; u < chosen.size(); ++u) {
        for (TaskNodeAllocation* g : usableGroups(*sorted[chosen[u]])) {
            if (g->_tasks_per_node < t.t1) continue;
            const int x1 = std::max(0, std::min(g->_node_count, t.n1Max - g1));
            // One offered group can be split over both types, giving two groups with the same node
            // set id. With 8 nodes, 6 still open for type 1 and 1 for type 2, x1 is 6, x2 is
            // min(2, 1) = 1, and one node stays unused.
            const int x2 = std::max(0, std::min(g->_node_count - x1, t.n2 - g2));
            g1 += x1;
            g2 += x2;
            if (x1 > 0) records[u]->addGroup(x1, t.t1, g->_node_set_id);
            if (x2 > 0) records[u]->addGroup(x2, t.t2, g->_node_set_id);
        }
    }
    for (MetaResourceAllocation* m : records) append(solution, m);
}

void reportNoNodes(const ScaleAcrossStepShape& step, const NodeTotals& t, string& report) {
    long long total1 = 0, total2 = 0;
    // The sums cover all the offers, since this is reached only after even the whole sorted list
    // proved too small.
    for (size_t i = 0; i < t.a1.size(); ++i) {
        total1 += t.a1[i];
        total2 += t.a2[i];
    }
    for (size_t j = 0; j < step.nodes.size(); ++j) {
        report += qw_format("\nRequirements of Node Type %d :\n", static_cast<int>(j));
        report += qw_format("   Minimum Instance(s) : %d\n", j == 0 ? t.n1Min : t.n2);
        report += qw_format("   Number of Initiator(s)/Task(s)  : %d\n", j == 0 ? t.t1 : t.t2);
        report += qw_format("   Number of machine(s) meeting requirements of Node Type %d: %lld\n",
                            static_cast<int>(j), j == 0 ? total1 : total2);
    }
    SchedulingReasons::addReason(report);
    dprintfx(kDecision, "SA: no solution found; n1_total = %lld, n2_total = %lld\n", total1,
             total2);
}

}  // namespace

// Reduces the step to the few values the strategies need. A null node is left out, so positions in
// shape.nodes can differ from those in the step.
ScaleAcrossStepShape ScaleAcrossStepShape::of(const cmStep& step) {
    ScaleAcrossStepShape shape;
    for (int i = 0; i < step.nodeCount(); ++i) {
        const Node* n = step.node(i);
        if (n) shape.nodes.push_back({n->initiatorCount(), n->minInstances(), n->maxInstances()});
    }
    shape.hostList = step.stepVars().hostList().size() > 0;
    shape.taskGeometry = !step.taskGeometry().empty();
    shape.blocking = step.blocking();
    return shape;
}

// The pointers are borrowed from the offers list, which must keep its records while the result is
// in use.
std::vector<const MetaResourceAllocation*> MetaScheduler::sortedOffers(Offers& offers) {
    std::vector<const MetaResourceAllocation*> sorted;
    UiLink<MetaResourceAllocation>* cur = nullptr;
    while (MetaResourceAllocation* m = offers.list.next(cur)) sorted.push_back(m);
    // The order is by usable tasks, largest first, so that few clusters are needed. The stable
    // sort keeps offers with equal totals in the order they came in, which makes the choice
    // repeatable.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const MetaResourceAllocation* a, const MetaResourceAllocation* b) {
                         return a->computeTotalTasks() > b->computeTotalTasks();
                     });
    return sorted;
}

bool MetaScheduler::schedule_step(cmStep* step, Offers& offers, Offers& solution) {
    return schedule_step(ScaleAcrossStepShape::of(*step), offers, solution);
}

bool MetaScheduler::schedule_step(const ScaleAcrossStepShape& step, Offers& offers,
                                  Offers& solution) {
    dprintfx(kAlways, "SA: MetaScheduler::schedule_step()\n");
    if (step.hostList || step.taskGeometry) {
        // No cluster could place its part: the placement by host list or
        // geometry needs the whole step.
        SchedulingReasons::addReason(
            "A scale-across step cannot have a host list or a task geometry.\n");
        return false;
    }
    // The two special blocking values must be tested first; whatever remains is taken as a real
    // blocking factor, and schedule_by_blocking refuses it if it is below 1.
    if (step.blocking == ScaleAcrossStepShape::kNoBlocking)
        return schedule_by_nodes(step, offers, solution);
    if (step.blocking == ScaleAcrossStepShape::kUnlimited)
        return schedule_by_packing(step, offers, solution);
    return schedule_by_blocking(step, offers, solution);
}

// n1Total counts nodes fit for both types, n2Total those fit for type 2 only. Type 2 takes its own
// nodes first and draws the shortfall d2 from the larger ones; s1 and s2 are what then stays idle.
// With totals 10 and 3, n1Min 4, n1Max 6 and n2 5: d2 = 2, s1 = 10 - 6 - 2 = 2, s2 = 0, so
// assigned = 11 and leftover = 2. The outputs are left untouched when the answer is false.
bool MetaScheduler::check_schedule_by_nodes(long long n1Total, long long n2Total, int n1Min,
                                            int n1Max, int n2, long long& assigned,
                                            long long& leftover) {
    if (n1Total < n1Min || (n1Total - n1Min) + n2Total < n2) return false;
    const long long s2 = std::max<long long>(n2Total - n2, 0);
    const long long d2 = std::max<long long>(n2 - n2Total, 0);
    const long long s1 = std::max<long long>(n1Total - n1Max - d2, 0);
    assigned = n1Total + n2Total - s2 - s1;
    leftover = s1 + s2;
    return true;
}

bool MetaScheduler::schedule_by_nodes(const ScaleAcrossStepShape& step, Offers& offers,
                                      Offers& solution) {
    // nodeTotals reads nodes[0] without a check and knows at most two types, so other shapes must
    // stop here.
    if (step.nodes.empty() || step.nodes.size() > 2) return false;
    std::vector<const MetaResourceAllocation*> sorted = sortedOffers(offers);
    string report;
    const NodeTotals t = nodeTotals(step, sorted, report);
    dprintfx(kDecision, "SA: MetaScheduler::schedule_by_nodes(t1=%d, n1_min=%d, n1_max=%d, t2=%d, n2=%d)\n",
             t.t1, t.n1Min, t.n1Max, t.t2, t.n2);
    long long n1 = 0, n2 = 0, assigned = 0, leftover = 0;
    // k is the number of clusters taken from the front, and 0 means that no prefix is enough yet,
    // which also keeps the loop running.
    size_t k = 0;
    for (size_t i = 0; i < sorted.size() && k == 0; ++i) {
        n1 += t.a1[i];
        n2 += t.a2[i];
        if (check_schedule_by_nodes(n1, n2, t.n1Min, t.n1Max, t.n2, assigned, leftover)) k = i + 1;
    }
    if (k == 0) {
        reportNoNodes(step, t, report);
        return false;
    }
    dprintfx(kDecision,
             "SA: solution found w/ %d clusters; n1_total = %lld, n2_total = %lld, assigned = %lld, "
             "leftover = %lld\n",
             static_cast<int>(k), n1, n2, assigned, leftover);
    std::vector<int> chosen;
    std::vector<bool> used(sorted.size(), false);
    for (size_t i = 0; i < k; ++i) {
        chosen.push_back(static_cast<int>(i));
        used[i] = true;
    }
    // A cluster beyond the first k that serves at least as well takes the
    // place of a chosen one, from the smallest chosen up.
    for (int p = static_cast<int>(k) - 1; p >= 0; --p) {
        for (size_t c = k; c < sorted.size(); ++c) {
            if (used[c]) continue;
            // The totals are adjusted by the difference between the two clusters instead of being
            // summed again, so n1 and n2 must be kept in step with chosen after each swap.
            const long long n1x = n1 - t.a1[chosen[p]] + t.a1[c];
            const long long n2x = n2 - t.a2[chosen[p]] + t.a2[c];
            long long a = 0, l = 0;
            // A tie is accepted. As the sort is by falling total tasks, equal results move the
            // choice towards clusters further down the list, with no more tasks than those before
            // them.
            if (!check_schedule_by_nodes(n1x, n2x, t.n1Min, t.n1Max, t.n2, a, l) || a < assigned ||
                l > leftover)
                continue;
            dprintfx(kDetail,
                     "SA: replace cluster %d with %d;     n1_total = %lld, n2_total = %lld, "
                     "assigned = %lld, leftover = %lld\n",
                     chosen[p], static_cast<int>(c), n1x, n2x, a, l);
            // A cluster swapped in earlier and now replaced becomes available to the places still
            // to be tried. One of the first k does not return, because c starts at k.
            used[chosen[p]] = false;
            chosen[p] = static_cast<int>(c);
            used[c] = true;
            n1 = n1x, n2 = n2x, assigned = a, leftover = l;
        }
    }
    buildByNodes(t, sorted, chosen, solution);
    return true;
}

bool MetaScheduler::assign_schedule_by_blocking(
    int tasks, int factor, const std::vector<const MetaResourceAllocation*>& offers,
    const std::vector<int>& chosen, Dealt& result) {
    dprintfx(kDetail,
             "SA: MetaScheduler::assign_schedule_by_blocking(tasks_requested = %d, blocking_factor = "
             "%d)\n",
             tasks, factor);
    result.clear();
    // The factor divides the task count below, so zero has to be refused first.
    if (factor < 1) return false;
    Dealt work;
    for (int c : chosen) {
        DealtPart part{offers[c], {}};
        // Every group starts with 0 tasks per node; its offered tasks per node become the capacity
        // that the dealing may not exceed.
        for (TaskNodeAllocation* g : usableGroups(*offers[c]))
            part.groups.push_back({g->_node_count, 0, g->_node_set_id, g->_tasks_per_node});
        work.push_back(std::move(part));
    }
    int q = tasks / factor, r = tasks % factor;
    dprintfx(kDetail, "SA: blocks_to_assign = %d, remainder = %d\n", q, r);
    bool changed = true;
    // Each visit gives a group at most one block per node, so the tasks spread over the nodes
    // before any node gets a second block. A pass that deals nothing means no group has room, and
    // the loop ends; otherwise q or r has shrunk, so it cannot run forever.
    while ((q > 0 || r > 0) && changed) {
        changed = false;
        for (DealtPart& part : work) {
            // Groups split off in this pass are dealt to in it too.
            for (size_t gi = 0; gi < part.groups.size() && (q > 0 || r > 0); ++gi) {
                DealtGroup& w = part.groups[gi];
                const int spare = w.capacity - w.tasksPerNode;
                int x = 0, add = 0;
                if (q >= 1 && spare >= factor) {
                    x = std::min(q, w.nodes);
                    q -= x;
                    add = factor;
                } else if (r > 0 && r <= spare) {
                    x = 1;
                    add = r;
                    r = 0;
                } else {
                    continue;
                }
                changed = true;
                // Only part of the group got tasks, so those nodes become a group of their own.
                // With 10 tasks, factor 4 and 3 nodes of capacity 6: two nodes get 4 each and
                // split off, then one of these takes the remainder of 2, leaving nodes with 0, 4
                // and 6 tasks.
                if (x < w.nodes) {
                    w.nodes -= x;
                    DealtGroup split{x, w.tasksPerNode + add, w.nodeSetId, w.capacity};
                    // push_back may move the vector's storage and leave w dangling, so w is
                    // updated and read before this and not used after it.
                    part.groups.push_back(split);
                } else {
                    w.tasksPerNode += add;
                }
            }
        }
        dprintfx(kDetail, "SA: blocks_to_assign = %d, remainder = %d\n", q, r);
    }
    if (q > 0 || r > 0) {
        dprintfx(kDetail, "SA: no solution found.\n");
        return false;
    }
    dprintfx(kDetail, "SA: solution found.\n");
    for (DealtPart& part : work) {
        DealtPart kept{part.offer, {}};
        // Nodes that were dealt nothing are dropped, and a cluster left with no groups drops out
        // as well, so the result can name fewer clusters than were chosen.
        for (const DealtGroup& g : part.groups)
            if (g.tasksPerNode > 0) kept.groups.push_back(g);
        if (!kept.groups.empty()) result.push_back(std::move(kept));
    }
    return true;
}

// Lower is better: many tasks on few nodes cost most. Two nodes with 4 tasks each in one group
// weigh 16 / 2 = 8, while one node with 8 tasks weighs 64.
double MetaScheduler::compute_schedule_by_blocking_weight(const Dealt& parts) {
    double w = 0;
    for (const DealtPart& p : parts)
        for (const DealtGroup& g : p.groups)
            if (g.nodes > 0)
                w += static_cast<double>(g.tasksPerNode) * g.tasksPerNode / g.nodes;
    return w;
}

bool MetaScheduler::schedule_by_blocking(const ScaleAcrossStepShape& step, Offers& offers,
                                         Offers& solution) {
    if (step.nodes.size() != 1) return false;
    const int b = step.blocking;
    // For this strategy the node's minimum instances are the number of tasks to place.
    const int t = step.nodes[0].minInstances;
    dprintfx(kDecision,
             "SA: MetaScheduler::schedule_by_blocking(tasks_requested = %d, blocking_factor = %d)\n",
             t, b);
    if (b < 1) {
        SchedulingReasons::addReason(qw_format("The blocking factor %d is not valid.\n", b));
        return false;
    }
    std::vector<const MetaResourceAllocation*> sorted = sortedOffers(offers);
    const int q = t / b, r = t % b;
    long long blocks = 0;
    bool remainder = false;
    size_t k = 0;
    for (size_t i = 0; i < sorted.size() && k == 0; ++i) {
        for (TaskNodeAllocation* g : usableGroups(*sorted[i])) {
            blocks += static_cast<long long>(g->_tasks_per_node / b) * g->_node_count;
            // The remainder fits either in a block left over beyond q, as r is smaller than b, or
            // beside the full blocks on a node. For 10 tasks in blocks of 4, q and r are 2: two
            // nodes of 6 tasks give 2 blocks with 2 tasks of room each, which is enough, but one
            // node of 8 gives 2 blocks and no room.
            if (q < blocks || r <= g->_tasks_per_node % b) remainder = true;
        }
        if (blocks >= q && remainder) k = i + 1;
    }
    if (k == 0) {
        string report;
        for (const MetaResourceAllocation* m : sorted) {
            // Reset for each cluster, as blocksOf does not clear it.
            bool room = false;
            const long long f = blocksOf(*m, b, r, &room);
            report += qw_format("\nCluster %s: can run %lld full blocks with %d tasks per block",
                                m->_cluster_name.c_str(), f, b);
            if (room) report += ", and the remainder block";
        }
        report += qw_format(
            "\nblocks_requested = %d, blocks_available = %lld, remainder = %d, remainder_available "
            "= "
            "%s\n",
            q, blocks, r, remainder ? "TRUE" : "FALSE");
        dprintfx(kDecision, "SA: no solution found; %s", report.c_str());
        SchedulingReasons::addReason(report);
        return false;
    }
    dprintfx(kDecision, "SA: solution found w/ %d clusters\n", static_cast<int>(k));
    std::vector<int> chosen;
    std::vector<bool> used(sorted.size(), false);
    for (size_t i = 0; i < k; ++i) {
        chosen.push_back(static_cast<int>(i));
        used[i] = true;
    }
    Dealt best;
    // The loop above only counts blocks; this deals them out to nodes. The result in best points
    // into the caller's offers and owns no records.
    if (!assign_schedule_by_blocking(t, b, sorted, chosen, best)) {
        dprintfx(kAlways,
                 "SA: MetaScheduler::schedule_by_blocking() - ERROR: Solution w/ %d clusters found, "
                 "but assign_schedule_by_blocking couldn't find the assignment\n",
                 static_cast<int>(k));
        return false;
    }
    double weight = compute_schedule_by_blocking_weight(best);
    dprintfx(kDecision, "SA: solution gives   weight %.2f\n", weight);
    // A cluster beyond the first k that spreads the blocks strictly better
    // takes a chosen one's place.
    for (size_t p = 0; p < k; ++p) {
        for (size_t c = k; c < sorted.size(); ++c) {
            if (used[c]) continue;
            const int old = chosen[p];
            // The swap is made in place and has to be undone when the trial fails or is no better.
            // When it is kept, the next c is measured against the new cluster and the new weight.
            chosen[p] = static_cast<int>(c);
            Dealt trial;
            if (!assign_schedule_by_blocking(t, b, sorted, chosen, trial)) {
                dprintfx(kDecision, "SA: swap(%d, %d) gives weight INFT (NO SOLUTION)\n", old,
                         static_cast<int>(c));
                chosen[p] = old;
                continue;
            }
            const double w = compute_schedule_by_blocking_weight(trial);
            dprintfx(kDecision, "SA: swap(%d, %d) gives weight %.2f\n", old, static_cast<int>(c), w);
            // Unlike the swap in schedule_by_nodes, a tie keeps the cluster already chosen.
            if (w < weight) {
                best = std::move(trial);
                weight = w;
                used[old] = false;
                used[c] = true;
                dprintfx(kDecision, "SA: replace cluster %d with %d\n", old, static_cast<int>(c));
            } else {
                chosen[p] = old;
            }
        }
    }
    for (const DealtPart& part : best) append(solution, recordOf(part));
    return true;
}

bool MetaScheduler::schedule_by_packing(const ScaleAcrossStepShape& step, Offers& offers,
                                        Offers& solution) {
    if (step.nodes.size() != 1) return false;
    // Here the node's maximum instances are the number of tasks to place.
    const int t = step.nodes[0].maxInstances;
    dprintfx(kDecision, "SA: MetaScheduler::schedule_by_packing(tasks_requested = %d)\n", t);
    std::vector<const MetaResourceAllocation*> sorted = sortedOffers(offers);
    std::vector<MetaResourceAllocation*> records;
    long long given = 0;
    for (size_t i = 0; i < sorted.size() && given < t; ++i) {
        const MetaResourceAllocation& offer = *sorted[i];
        std::vector<TaskNodeAllocation*> groups = usableGroups(offer);
        // Groups with the most tasks per node are filled first, so that the tasks sit on fewer
        // nodes.
        std::stable_sort(groups.begin(), groups.end(),
                         [](const TaskNodeAllocation* a, const TaskNodeAllocation* b) {
                             return a->_tasks_per_node > b->_tasks_per_node;
                         });
        MetaResourceAllocation* m = offer.emptyCopy();
        records.push_back(m);
        long long capacity = 0;
        auto give = [&](int nodes, int tasks, int set) {
            m->addGroup(nodes, tasks, set);
            given += static_cast<long long>(nodes) * tasks;
            dprintfx(kDetail, "SA: cluster[%d] = %2d node with %2d task assigned, node_set_id %d [%s]\n",
                     static_cast<int>(i), nodes, tasks, set, offer._cluster_name.c_str());
        };
        for (TaskNodeAllocation* g : groups) {
            const int p = g->_tasks_per_node;
            const long long c = static_cast<long long>(g->_node_count) * p;
            capacity += c;
            // The group gives all it has or just what is still missing, so given never passes t
            // and the value fits an int.
            const int want = static_cast<int>(std::min(c, t - given));
            // The loop goes on after the step is satisfied, so that capacity covers the whole
            // cluster for the reason text.
            if (want <= 0) continue;
            // Full nodes first, then one node for the rest. If 50 tasks are wanted from 4 nodes of
            // 16, this gives 3 nodes with 16 and 1 node with 2.
            if (want / p > 0) give(want / p, p, g->_node_set_id);
            if (want % p > 0) give(1, want % p, g->_node_set_id);
        }
        // Added for each cluster tried, before the outcome is known, so these reasons are there
        // after a success too.
        SchedulingReasons::addReason(
            qw_format("Cluster %s: can run %lld tasks\n", offer._cluster_name.c_str(), capacity));
    }
    if (given >= t) {
        dprintfx(kDecision, "SA: solution found w/ %d clusters\n", static_cast<int>(records.size()));
        for (MetaResourceAllocation* m : records) append(solution, m);
        return true;
    }
    // The records were not yet given to the solution list, so they are still owned here and must
    // be freed.
    for (MetaResourceAllocation* m : records) delete m;
    const string reason = qw_format("tasks_requested = %d, tasks_available = %lld\n", t, given);
    dprintfx(kDecision, "SA: no solution found: %s", reason.c_str());
    SchedulingReasons::addReason(reason);
    return false;
}

void MetaScheduler::dprintf_MetaResourceAllocation(long mask, const MetaResourceAllocation* record,
                                                   const char* prefix) {
    // Prints the groups as they are held, unusable ones included; a record without groups prints
    // nothing.
    for (TaskNodeAllocation* g : record->groups())
        dprintfx(mask, "SA: %sTNA %2d node, %2d task/node, node_set_id %d [%s]\n", prefix,
                 g->_node_count, g->_tasks_per_node, g->_node_set_id, record->_cluster_name.c_str());
}
