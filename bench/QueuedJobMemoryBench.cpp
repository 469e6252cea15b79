// What the central manager holds per queued job: one-task jobs as the
// benchmark of record submits them (an hour of wall clock, ten owners)
// taken through JobNew and admitted in the test process, the heap in use
// before and after, per job (goal: at most 8 KB). The second shape is one
// job of 1,000 steps, each naming a long environment and arguments of
// about 1 KB, as a 1 MiB job command file gives them: per step.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "cm/support/AdmissionWorld.h"
#include "log/Log.h"
#include "peers/SimJobs.h"

namespace {

size_t heapInUse() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

std::vector<qwpeers::SimJob> oneTaskJobs(admtest::AdmissionWorld& w, int count) {
    std::vector<qwpeers::SimJob> jobs;
    for (int k = 0; k < count; ++k) {
        qwpeers::SimJob j = w.job(k + 1, {qwpeers::SimStep{}}, "user" + std::to_string(k % 10));
        j.submitStamp = 1000 + k;
        j.steps[0].wallHard = j.steps[0].wallSoft = 3600;
        jobs.push_back(j);
    }
    return jobs;
}

void BM_QueuedOneTaskJobs(benchmark::State& state) {
    Printer::defPrinter().disablePrint();
    const int n = static_cast<int>(state.range(0));
    double perJob = 0;
    for (auto _ : state) {
        admtest::AdmissionWorld w(1, "", "");
        std::vector<qwpeers::SimJob> jobs = oneTaskJobs(w, n);
        const size_t before = heapInUse();
        for (size_t i = 0; i < jobs.size(); i += 500)
            w.jobNew(std::vector<qwpeers::SimJob>(
                jobs.begin() + static_cast<long>(i),
                jobs.begin() + static_cast<long>(std::min(jobs.size(), i + 500))));
        w.admit();
        const size_t after = heapInUse();
        perJob = (static_cast<double>(after) - static_cast<double>(before)) / n;
    }
    Printer::defPrinter().enablePrint();
    state.counters["bytes_per_job"] = perJob;
}
BENCHMARK(BM_QueuedOneTaskJobs)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
