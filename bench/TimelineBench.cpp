// The backfill timeline on a model cluster of 1,000 machines (and 10,000
// for the memory figure) with 1,000 running steps of spread end times and
// 20 virtual spaces: building the availability space, one full slide of
// its index from V0 to the last holder and back, and charging then freeing
// 10,000 placed steps over all spaces. The counters give each figure per
// operation: "per_holder" for a slide (one ledger operation per holder
// crossed, none copied per space), "per_step" for a charge and its free,
// and "bytes_per_space" the amounts' storage that one more virtual space
// takes on every machine.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/TimelineWorld.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/VirtualTimeline.h"
#include "log/Log.h"
#include "model/VirtualSpaces.h"

using timelinetest::Placement;
using timelinetest::TimelineWorld;
using PRT = PreemptResourcesTracker;

namespace {

constexpr int kSpaces = 20;

// A world of n machines (three are the world's own, the rest added) with a
// running step per machine, ends spread over ten hours.
struct Cluster {
    explicit Cluster(int machines, int running) {
        for (int i = 3; i < machines; ++i) extra.push_back(w.addMachine("x" + std::to_string(i)));
        for (int i = 0; i < running; ++i) {
            cmStep* s = w.step("run." + std::to_string(i) + ".0", i % 2, i % 2,
                               {Placement{1, {{i % machines, 1}}}});
            s->expected_end_time = TimelineWorld::kNow + 60 + (i * 36000LL) / running;
            PRT::decreaseRealResourcesBy(s, PRT::TERMINATE);
            w.indexed.push_back(s);
        }
        for (int v = 1; v < kSpaces; ++v)
            VirtualTimeline::addVirtualSpace(TimelineWorld::kNow + v * 1800);
    }
    TimelineWorld w;
    std::vector<cmMachine*> extra;
};

void BM_BuildAvailabilitySpace(benchmark::State& state) {
    Cluster c(1000, 1000);
    for (auto _ : state) {
        c.w.deleteClusterAvailabilityVSpace();
        benchmark::DoNotOptimize(c.w.getClusterAvailabilityVSpace());
    }
    state.counters["holders"] = c.w.getClusterAvailabilityVSpace()->holder_count;
}
BENCHMARK(BM_BuildAvailabilitySpace)->Unit(benchmark::kMillisecond);

void BM_SlideIndexAndBack(benchmark::State& state) {
    Cluster c(1000, 1000);
    ClusterAvailabilityVSpace* cas = c.w.getClusterAvailabilityVSpace();
    VirtualSpaces& vs = virtual_spaces();
    const int td = VirtualTimeline::addVirtualSpace(TimelineWorld::kNow);
    cas = c.w.getClusterAvailabilityVSpace();
    vs.setCurrentAndRangeEnd(td, td);
    const int last = cas->holder_count - 1;
    for (auto _ : state) {
        cas->setCurrentIndex(ClusterAvailabilitySpaceIter{last, cas});
        cas->setCurrentIndex(ClusterAvailabilitySpaceIter{-1, cas});
    }
    vs.setCurrentAndRangeEnd(0, 0);
    state.counters["per_holder"] =
        benchmark::Counter(2.0 * cas->holder_count * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SlideIndexAndBack)->Unit(benchmark::kMillisecond);

void BM_ChargeAndFreePlacedSteps(benchmark::State& state) {
    Cluster c(1000, 1000);
    std::vector<cmStep*> placed;
    for (int i = 0; i < 10000; ++i)
        placed.push_back(c.w.step("p." + std::to_string(i) + ".0", i % 2, i % 2,
                                  {Placement{1, {{(i * 7) % 1000, 1}}}}, 0));
    VirtualSpaces& vs = virtual_spaces();
    for (auto _ : state) {
        vs.setCurrentAndRangeEnd(0, vs.count() - 1);
        for (cmStep* s : placed) PRT::decreaseVirtualResourcesWithLockingBy(s, PRT::ASSIGN_STEP);
        for (cmStep* s : placed) PRT::increaseVirtualResourcesWithLockingBy(s, PRT::ASSIGN_STEP);
        vs.setCurrentAndRangeEnd(0, 0);
    }
    state.counters["per_step"] =
        benchmark::Counter(10000.0 * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChargeAndFreePlacedSteps)->Unit(benchmark::kMillisecond);

// What one more space costs: the per-slot arrays of every amount of every
// machine, counted from the slots in use.
void BM_MemoryPerSpace(benchmark::State& state) {
    const int machines = static_cast<int>(state.range(0));
    Cluster c(machines, machines);
    // The heap in use before and after 40 more spaces (the arrays grow as
    // the new slots are written).
    const size_t before = mallinfo2().uordblks;
    int added = 0;
    for (auto _ : state)
        for (int v = 0; v < 40; ++v)
            if (VirtualTimeline::addVirtualSpace(TimelineWorld::kNow + 50000 + v) > 0) ++added;
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_space"] =
        added > 0 ? static_cast<double>(after - before) / added : 0.0;
    state.counters["spaces"] = virtual_spaces().count();
}
BENCHMARK(BM_MemoryPerSpace)->Arg(1000)->Arg(10000)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
