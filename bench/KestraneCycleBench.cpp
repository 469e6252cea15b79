// A dispatch cycle with 1,000 Kestrane steps, on the whole road over
// loopback: a real Quern_negotiator with Kestrane support whose Kestrane
// machine is the simulated control system (4x4x8 base partitions of 512
// compute nodes, folded X rings, split wires), four front-end machines a
// simulated startd reports, and a simulated schedd that sends the steps and
// plays each one it is ordered to start for an hour. The steps ask for 128,
// 512, 1,024 and 4,096 compute nodes in turn: the first cycles define and
// boot the partitions of as many as fit, and every later cycle decides the
// rest again (each placed by size over the whole machine, the first of
// them the top dog).
//
// The iteration time is the median length of the cycles that follow once
// the machine is full, from the daemon's own line at each cycle's end
// (counters: cycles, cycle_median_ms, cycle_max_ms; running, the steps
// started). Goal: at most 0.5 s per cycle with the 1,000 steps.
// QW_BENCH_LOG=path keeps the daemon's log.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "model/Step.h"
#include "peers/SimJobs.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"
#include "support/BenchCluster.h"

namespace {

const char* const kMachine =
    "machine_id = KS-BENCH\nsize = 4 4 8\nsplit_wires = true\nx_ring = 0 1 3 2\n";

// The cycles the daemon has ended so far.
size_t cyclesEnded(e2e::NegotiatorFixture& n) {
    return bench::cycleLengths(n, 0).size();
}

bool waitCycles(e2e::NegotiatorFixture& n, size_t count, int timeoutSeconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (cyclesEnded(n) < count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

void BM_KestraneCycle(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    for (auto _ : state) {
        qwpeers::SimSchedd schedd("node01");
        qwpeers::SimStartd startd;
        e2e::NegotiatorFixture n;
        if (!bench::listen(state, schedd, startd)) return;
        bench::answerOrders(schedd, startd, 3600 * 1000);
        const std::string desc = n.child().dir() + "/machine.desc";
        std::ofstream(desc) << kMachine;
        const std::string failed = bench::startCluster(
            n, schedd, startd, 4, "cpus=64 max_starters=256 classes=No_Class:256", {},
            {{"KESTRANE_SUPPORT", "true"}, {"KESTRANE_SIMULATOR", desc}});
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        const int sizes[] = {128, 512, 1024, 4096};
        std::vector<qwpeers::SimJob> jobs;
        for (int i = 0; i < steps; ++i) {
            qwpeers::SimJob j;
            j.scheddHost = "node01";
            j.number = i + 1;
            j.owner = "user" + std::to_string(i % 10);
            j.submitStamp = 1000 + i;
            j.steps[0].jobType = Step::JOB_KESTRANE;
            j.steps[0].ksSize = sizes[i % 4];
            j.steps[0].wallHard = j.steps[0].wallSoft = 3 * 3600;
            jobs.push_back(j);
        }
        qwpeers::SimSchedd::Options o;
        o.replyTimeoutSeconds = 120;
        const size_t before = cyclesEnded(n);
        for (size_t at = 0; at < jobs.size(); at += 250) {
            std::vector<qwpeers::SimJob> batch(jobs.begin() + static_cast<long>(at),
                                               jobs.begin() + static_cast<long>(std::min(
                                                                  jobs.size(), at + 250)));
            if (schedd.jobNew(batch, o).ack() != 1) {
                state.SkipWithError("JobNew not accepted");
                return;
            }
        }
        // The first cycles fill the machine (partitions defined and booted);
        // the ones after it decide the steps left.
        if (!waitCycles(n, before + 10, 600)) {
            state.SkipWithError("the cycles did not come");
            return;
        }
        const size_t full = cyclesEnded(n);
        if (!waitCycles(n, full + 10, 600)) {
            state.SkipWithError("the cycles did not come");
            return;
        }
        const std::vector<double> cycles = bench::cycleLengths(n, static_cast<int>(full));
        state.SetIterationTime(bench::percentile(cycles, 0.5) / 1000.0);
        bench::reportCycles(state, n, static_cast<int>(full));
        state.counters["running"] = static_cast<double>(schedd.runs().size());
    }
}

BENCHMARK(BM_KestraneCycle)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
