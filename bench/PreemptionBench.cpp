// Ordering the candidate victims of one preemption on the model cluster of
// the timeline's tests: P running steps (1k, 4k, 16k) of two users with
// spread task and machine counts, for a preemptor whose user is at its
// running-step and task limits and whose floating resource is short, so that
// the job sort heuristic builds five sorters (the user's steps, the user's
// tasks, the licence, the ALL-first and the node-count orders). Measured:
// building the heuristic and sorting (every sorter, the merge and the
// rewrite of the holder list), building it alone, and gathering the preempt
// space from the step index before both. "per_victim" is the time per candidate, so a P log P
// growth shows as a slowly rising figure. BM_WholeDecision times the whole
// preemption decision of the backfill scheduler over the same candidates
// (gather, the test of the full release, the sort, the prefix search, the
// sparing tests and the hand-over to the job-start coordination), with a
// placement that fits once the released candidates free enough tasks on the
// first machine.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/preempt/ClusterAvailabilityPreemptSpace.h"
#include "cm/preempt/JobSortHeuristic.h"
#include "cm/preempt/PreemptRules.h"
#include "cm/records/ClassRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Hard.h"
#include "cm/support/TimelineWorld.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "cm/timeline/StepContainers.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/QwResource.h"
#include "model/QwResourceReq.h"
#include "model/Task.h"

using timelinetest::Placement;
using timelinetest::TimelineWorld;

namespace {

struct Cluster {
    explicit Cluster(int victims) {
        auto* rules = new PreemptClassRec;
        rules->add(string("long"), w.cls(1), preempt::ENOUGH, preempt::SUSPEND, 0);
        w.cls(0)->preempt_class = rules;
        p = w.step("p.0", 0, 0, {Placement{4, {{0, 1}}}}, Step::STATE_IDLE);
        addLicence(p, 2);
        w.user(0)->max_steps_running = 1;
        w.user(0)->steps_running.increaseVirtual(1, 0, 0);
        w.user(0)->max_total_tasks = 4;
        w.user(0)->cur_total_tasks.increaseVirtual(3, 0, 0);
        w.floating()->usage(0).increaseVirtual(9, 0, 0);
        for (int i = 0; i < victims; ++i) {
            Placement node{1 + i % 8, {}};
            for (int m = 0; m <= i % 4; ++m) node.machines.push_back({m % 3, 1});
            cmStep* s = w.step("v." + std::to_string(i) + ".0", i % 2, 1, {node});
            s->preemptCount = i % 3;
            s->expected_end_time = TimelineWorld::kNow + 60 + i;
            if (i % 5 == 0) addLicence(s, 1);
            w.indexed.push_back(s);
        }
    }
    static void addLicence(cmStep* s, int perTask) {
        auto* task = new Task;
        task->addResourceReq(new QwResourceReq(string("licence"), perTask));
        s->node(0)->addTask(task);
    }
    TimelineWorld w;
    JobStartPreemptCollection jc;
    cmStep* p;
};

void BM_SortVictims(benchmark::State& state) {
    Printer::defPrinter().disablePrint();
    const int n = static_cast<int>(state.range(0));
    Cluster c(n);
    ClusterAvailabilityPreemptSpace space(nullptr, c.p, &c.jc);
    space.initialize();
    const std::vector<ResourceUpdatingContainer*> gathered = *space.holders;
    size_t sorters = 0;
    for (auto _ : state) {
        std::vector<ResourceUpdatingContainer*> holders = gathered;
        JobSortHeuristic h(c.p, &holders);
        h.sort(1);
        sorters = h.sorters.size();
        benchmark::DoNotOptimize(holders.data());
    }
    state.counters["victims"] = static_cast<double>(gathered.size());
    state.counters["sorters"] = static_cast<double>(sorters);
    state.counters["per_victim"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_SortVictims)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

// The heuristic's construction alone (positions, weights, tie-break ranks):
// what BM_SortVictims spends beyond it is the sorters' sorts and the merge.
void BM_BuildSorters(benchmark::State& state) {
    Printer::defPrinter().disablePrint();
    const int n = static_cast<int>(state.range(0));
    Cluster c(n);
    ClusterAvailabilityPreemptSpace space(nullptr, c.p, &c.jc);
    space.initialize();
    for (auto _ : state) {
        JobSortHeuristic h(c.p, space.holders);
        benchmark::DoNotOptimize(h.sorters.data());
    }
    state.counters["per_victim"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildSorters)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

void BM_GatherAndSortVictims(benchmark::State& state) {
    Printer::defPrinter().disablePrint();
    const int n = static_cast<int>(state.range(0));
    Cluster c(n);
    for (auto _ : state) {
        ClusterAvailabilityPreemptSpace space(nullptr, c.p, &c.jc);
        space.initialize();
        JobSortHeuristic h(c.p, space.holders);
        h.sort(1);
        benchmark::DoNotOptimize(space.holders->data());
    }
    state.counters["per_victim"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_GatherAndSortVictims)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

// The daemon's parts (step index, machine index) the decision reaches, the
// model cluster installed over its timeline services, and the scheduler.
struct DecisionCluster {
    explicit DecisionCluster(int victims) : c(victims) {}
    cm daemon;
    Cluster c;
    Hard hard;
};

// What one decision leaves in the job-start coordination goes, so that the
// next one starts from the same place.
void forget(JobStartPreemptCollection& jc) {
    while (!jc.startingList().empty())
        jc.removeStartingCMStep(jc.startingList().front(), jc.startingList().begin());
    jc.toBePreemptedList().clear();
    for (PreemptPendingCMStepContainer* v : jc.preemptPendingSet()) delete v;
    jc.preemptPendingSet().clear();
}

void BM_WholeDecision(benchmark::State& state) {
    Printer::defPrinter().disablePrint();
    const int n = static_cast<int>(state.range(0));
    DecisionCluster d(n);
    cmStep* p = d.c.p;
    cmMachine* first = d.c.w.machine(0);
    // Every candidate holds tasks on the first machine: the placement fits
    // once the released ones free 40 there (a prefix of about ten).
    const int base = first->initiator_usage.getVirtual();
    d.c.w.fits = [&](cmStep*) { return std::abs(first->initiator_usage.getVirtual() - base) >= 40; };
    JobStartPreemptCollection& jc = *JobStartPreemptCollection::theInstance();
    int64_t decided = 0;
    for (auto _ : state) {
        // As the cycle calls it: the step held for promotable read.
        p->recordLock().pr_promote();
        const bool preempting = d.hard.schedule_step_using_preemption(p);
        p->recordLock().v();
        state.PauseTiming();
        if (!preempting) {
            state.SkipWithError("the decision found no preemption");
            break;
        }
        decided += static_cast<int64_t>(jc.preemptPendingSet().size());
        forget(jc);
        // The victims were suspended at once and gave their resources up:
        // the next decision finds them running with their resources again.
        for (cmStep* s : d.c.w.indexed) {
            if (s->state() == Step::PREEMPT_PENDING) s->Step::state(Step::RUNNING);
            s->usedResourcesPreempted = 0;
        }
        d.c.w.suspended.clear();
        state.ResumeTiming();
    }
    state.counters["victims"] = static_cast<double>(n);
    state.counters["preempted"] =
        benchmark::Counter(static_cast<double>(decided), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WholeDecision)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
