// Filing a burst of one user's new one-step jobs as the admission files
// them (add_to_user, enqueue_step), with one submission stamp for all or
// each job stamped after the last. With one stamp the user's order follows
// the step ids as text, unlike the order the jobs came in, so each new step
// passes many of the user's earlier steps to reach its place; the counter
// is steps filed per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "cm/support/QueueWorld.h"
#include "peers/SimJobs.h"

using queuetest::QueueWorld;

namespace {

void BM_FileUserBurst(benchmark::State& state) {
    const int jobs = static_cast<int>(state.range(0));
    const bool sharedStamp = state.range(1) != 0;
    for (auto _ : state) {
        QueueWorld w;
        if (!w.ok()) {
            state.SkipWithError(w.error().c_str());
            return;
        }
        std::vector<qwpeers::SimJob> burst;
        for (int k = 0; k < jobs; ++k) {
            qwpeers::SimJob j = w.job({qwpeers::SimStep{}});
            j.number = k + 1;
            j.submitStamp = sharedStamp ? 1000 : 1000 + k;
            burst.push_back(j);
        }
        std::vector<cmJob*> admitted = w.admit(burst, false);
        const auto t0 = std::chrono::steady_clock::now();
        for (cmJob* j : admitted) w.file(QueueWorld::step(j, 0));
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        state.counters["filed_per_s"] = jobs / s;
    }
}

// Jobs, and whether they share one submission stamp.
BENCHMARK(BM_FileUserBurst)
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
