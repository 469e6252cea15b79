/*
 * Wraps each holder in a position, builds sorters for the limits that hold the step back and for
 * general preferences, and blends their orders into one written back to the holder list. The
 * constructor does the measuring, reading the ledgers at the current virtual space, so sort() only
 * orders and merges. The sorters point at the same position objects, so a taken mark set through
 * one sorter's cursor is seen through the others and no holder is placed twice. The marks are not
 * cleared afterwards, so one heuristic serves one sort.
 */
#include "cm/preempt/JobSortHeuristic.h"

#include <limits>
#include <memory>
#include <random>
#include <utility>

#include "cm/preempt/StepPosition.h"
#include "cm/preempt/StepSorters.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/QwResource.h"
#include "model/QwResourceReq.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/VirtualSpaces.h"
#include "thread/Clock.h"

namespace {

constexpr uint64_t kSorting = 0x20000;
constexpr uint64_t kSorters = 0x100000;

// The ledger's count at the current virtual space.
int now(ResourceAmount<int>& amount) {
    return amount.getVirtual(virtual_spaces().current());
}

// A limit (negative: none) that the count has reached.
bool reached(int count, int limit) {
    // A limit of 0 is reached by a count of 0, while -1 is never reached; with a limit of 5, a
    // count of 5 has reached it and 4 has not.
    return limit >= 0 && count >= limit;
}

// The task whose resource requirements stand for the step's: the first, in
// node and task order, that is not of kind 1; else the first task of the
// first node.
Task* representativeTask(cmStep* s) {
    for (int i = 0; i < s->nodeCount(); ++i) {
        Node* n = s->node(i);
        for (int t = 0; n && t < n->tasksCount(); ++t)
            if (Task* task = n->task(t); task && task->kind() != 1) return task;
    }
    Node* first = s->nodeCount() > 0 ? s->node(0) : nullptr;
    return first && first->tasksCount() > 0 ? first->task(0) : nullptr;
}

uint64_t times(uint64_t a, uint64_t b) {
    // Saturates at the maximum: the division tells beforehand whether a * b would overflow. A
    // wrapped product could come out small and hide a shortage from the caller.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        return std::numeric_limits<uint64_t>::max();
    return a * b;
}

}  // namespace

JobSortHeuristic::JobSortHeuristic(cmStep* s, std::vector<ResourceUpdatingContainer*>* list)
    : step(s), holders(list) {
    // A null step with two or more holders leaves positions empty; sort() notices the differing
    // sizes and leaves the list alone.
    if (!holders || holders->size() < 2 || !step) return;
    positions.reserve(holders->size());
    for (size_t i = 0; i < holders->size(); ++i)
        positions.push_back(new StepPosition((*holders)[i], static_cast<int>(i)));
    dprintfx(kSorting, "BF PR: JSH for %s:\n", step->id().c_str());
    // A coscheduled step gets this one sorter and returns before the user, group, machine and
    // floating resource limits are examined.
    if (step->stepVars().flags() & StepVars::COSCHEDULED) {
        sorters.push_back(new ALL_ENOUGH_Sorter(step, positions, 1));
        shareTieBreak();
        return;
    }
    addGlobalConstraintSorters();
    // Instances are summed, not node entries: two entries with maxInstances of 4 and 3 give 7.
    int nodes = 0;
    for (int i = 0; i < step->nodeCount(); ++i)
        if (Node* n = step->node(i)) nodes += n->maxInstances();
    sorters.push_back(new ALL_ENOUGH_Sorter(step, positions, 1));
    sorters.push_back(new NumberNodes_Sorter(step, positions, nodes));
    shareTieBreak();
}

void JobSortHeuristic::shareTieBreak() {
    // One reading of the steps for every sorter's ties.
    auto ranks = std::make_shared<const TieBreakRanks>(positions);
    // Has to run after the last sorter is added: one created later would build its own ranks on
    // first use.
    for (StepSorter* s : sorters)
        if (auto* impl = dynamic_cast<StepSorterImpl*>(s)) impl->shareTieBreak(ranks);
}

JobSortHeuristic::~JobSortHeuristic() {
    // The sorters go first because they hold pointers to the positions.
    for (StepSorter* s : sorters) delete s;
    for (StepPosition* p : positions) delete p;
}

void JobSortHeuristic::addGlobalConstraintSorters() {
    const size_t before = sorters.size();
    const int need = StepSorterImpl::initiatorCount(step);
    dprintfx(kSorting, "BF PR: JSH - Need in total %d initiators\n", need);
    UserRec* user = step->userRec;
    GroupRec* group = step->groupRec;
    cmMachine* schedd = step->scheddMachine;
    // The step and job counts ask for a single slot, hence the threshold of 1 here and in the next
    // two tests; the task counts further down pass on the number of tasks lacking.
    if (user && reached(now(user->steps_running), user->max_steps_running)) {
        dprintfx(kSorting, "BF PR: JSH - too many user_rec->steps_running\n");
        sorters.push_back(new UserRec_stepsRunning_Sorter(step, positions, 1));
    }
    if (group && reached(now(group->steps_running), group->max_steps_running)) {
        dprintfx(kSorting, "BF PR: JSH - too many group_rec->steps_running\n");
        sorters.push_back(new GroupRec_stepsRunning_Sorter(step, positions, 1));
    }
    if (schedd && reached(now(schedd->scheduled_jobs), schedd->max_jobs_scheduled)) {
        dprintfx(kSorting, "BF PR: JSH - too many cm_machine->steps_scheduled\n");
        sorters.push_back(new Machine_stepsScheduled_Sorter(step, positions, 1));
    }
    // The tasks the record lacks, taken in 64 bits so that a large limit or
    // count does not wrap into a lack; a sorter for them when it lacks any.
    auto lacking = [&](auto* rec, const char* what, auto make) {
        if (!rec || rec->max_total_tasks < 0) return;
        // With a need of 8, a limit of 20 and 15 tasks counted, 8 - 20 + 15 = 3 tasks must be
        // released. With 12 counted the result is 0, the step just fits and no sorter is added.
        const int64_t more =
            static_cast<int64_t>(need) - rec->max_total_tasks + now(rec->cur_total_tasks);
        if (more <= 0) return;
        dprintfx(kSorting, "BF PR: JSH - too many %s->cur_total_tasks (need %d more)\n", what,
                 static_cast<int>(more));
        sorters.push_back(make(static_cast<int>(more)));
    };
    lacking(user, "user_rec", [&](int more) -> StepSorter* {
        return new UserRec_tasksRunning_Sorter(step, positions, more);
    });
    lacking(group, "group_rec", [&](int more) -> StepSorter* {
        return new GroupRec_tasksRunning_Sorter(step, positions, more);
    });
    addFloatingResourceSorters(need);
    if (sorters.size() == before) dprintfx(kSorting, "BF PR: JSH - no global constraints found\n");
}

void JobSortHeuristic::addFloatingResourceSorters(int need) {
    Task* task = representativeTask(step);
    // A need of zero or less has to stop here, before the cast to unsigned below would turn a
    // negative one into a huge amount.
    if (!task || need <= 0) return;
    QwResourceList& floating = ClusterResources::floating();
    for (int i = 0; i < task->resourceReqCount(); ++i) {
        QwResourceReq* req = task->resourceReq(i);
        if (!req) continue;
        QwResource* r = floating.find(req->name());
        // A requirement whose name is not among the floating resources is no cluster-wide
        // constraint and is passed over.
        if (!r) continue;
        const int64_t perTask = req->amount();
        if (perTask <= 0) continue;
        const uint64_t needed = times(static_cast<uint64_t>(need), static_cast<uint64_t>(perTask));
        const uint64_t total = r->initial();
        // usage(0) is asked for only when mplCount() is not zero; otherwise nothing counts as
        // used.
        const uint64_t used = r->mplCount() == 0 ? 0 : r->usage(0).getVirtual();
        // Usage above the total counts as nothing available, since the unsigned subtraction would
        // wrap. For example, 4 initiators at 3 each need 12; with a total of 10 and 5 used, 5 are
        // available and the sorter is told to find 7.
        const uint64_t available = used > total ? 0 : total - used;
        if (available >= needed) continue;
        dprintfx(kSorting,
                 "BF PR: JSH - too many QwResource(%s) used (need %lld, but %lld is available)\n",
                 req->name().c_str(), static_cast<long long>(needed),
                 static_cast<long long>(available));
        sorters.push_back(
            new QwResource_floating_Sorter(step, positions, &req->name(), needed - available));
    }
}

void JobSortHeuristic::sort() {
    sort(static_cast<uint32_t>(Clock::now()));
}

void JobSortHeuristic::sort(uint32_t seed) {
    if (!holders || holders->size() < 2 || positions.size() != holders->size()) return;
    dprintfx(kSorting, "BF PR: JSH - sorting %d steps for each of %d resource(s)\n",
             static_cast<int>(positions.size()), static_cast<int>(sorters.size()));
    std::vector<std::pair<StepSorter*, StepSorter::iterator>> active;
    active.reserve(sorters.size());
    for (StepSorter* s : sorters) {
        dprintfx(kSorters, "BF PR: JSH - StepSorter = %s\n", s->sorterName().c_str());
        // The cursor is taken after the sort, which rearranges the positions it will walk.
        s->sort();
        active.emplace_back(s, s->begin());
    }

    std::minstd_rand pick(seed);
    std::vector<StepPosition*> merged;
    merged.reserve(positions.size());
    size_t n = active.size();
    // Take two sorters with the orders A B C and B A C, and picks 0, 1, 0. The first gives A, the
    // second B, and the first then finds B taken and moves on to C. An exhausted sorter adds
    // nothing in its round, but n shrinks, so the loop ends.
    while (merged.size() < positions.size() && n > 0) {
        // The pick is an index into the sorters in creation order, so changing that order changes
        // the result for the same seed. With one sorter left no number is drawn.
        const size_t k = n > 1 ? pick() % n : 0;
        auto& [sorter, cursor] = active[k];
        while (cursor != sorter->end() && (*cursor)->taken) ++cursor;
        if (cursor == sorter->end()) {
            // Exhausted: swapped out, so that no later pick lands on it.
            std::swap(active[k], active[n - 1]);
            --n;
            continue;
        }
        (*cursor)->taken = true;
        merged.push_back(*cursor);
        ++cursor;
    }
    // A position that no sorter delivered is appended in its original order, so that no holder is
    // lost when the list is rewritten.
    for (StepPosition* p : positions) {
        if (p->taken) continue;
        p->taken = true;
        merged.push_back(p);
    }
    // The holders' names are made only when the line is shown.
    const bool show = dprintf_flag_is_set(kSorting);
    for (size_t i = 0; i < merged.size(); ++i) {
        (*holders)[i] = merged[i]->container;
        if (show)
            dprintfx(kSorting, "BF PR: JSH [%d] = %s\n", static_cast<int>(i),
                     (*holders)[i]->name().c_str());
    }
}
