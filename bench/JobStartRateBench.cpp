// The start rate of the whole road over loopback: a real Quern_negotiator
// with 1,000 machines a simulated startd reports, each with ten initiators,
// and a simulated schedd that sends 10,000 one-task jobs and acknowledges
// every job-start order without playing the runs. The time measured runs
// from the first JobNew to the last JobStart the schedd receives; the
// counter is job starts per second (the goal: well above 1,000). With the
// fourth argument 1 every machine also has four switch adapters of 64
// windows and every job asks for a user-space adapter on every switch
// network, so that each placement counts windows and each start takes them.
//
// The daemon applies machine reports on threads of their own that wait for
// the server path, which a cycle holds; so before the clock starts, a probe
// job with one instance on every machine is run to its end: once it has
// started, every machine has joined, and once it has completed, every
// initiator is free again.
//
// QW_BENCH_TIMELINE=path writes the JobStarts and the JobEligible orders
// per 100 ms to path ("<ms> ms <starts> <eligibles>"), the
// conversations the schedd received by number to path.numbers and the
// daemon's log to path.log.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "peers/RawRecord.h"
#include "peers/SimJobs.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"
#include "support/BenchCluster.h"

namespace {

// Arrival times of the JobStarts the schedd's script sees, and of the
// JobEligible orders, which share the schedd's queue with them.
class Arrivals {
  public:
    using Clock = std::chrono::steady_clock;
    void add() {
        std::lock_guard<std::mutex> g(m_);
        times_.push_back(Clock::now());
        cv_.notify_all();
    }
    void addEligible() {
        std::lock_guard<std::mutex> g(m_);
        eligibles_.push_back(Clock::now());
    }
    size_t count() const {
        std::lock_guard<std::mutex> g(m_);
        return times_.size();
    }
    bool waitFor(size_t n, int64_t timeoutMs) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                            [&] { return times_.size() >= n; });
    }
    Clock::time_point first() const {
        std::lock_guard<std::mutex> g(m_);
        return times_.empty() ? Clock::now() : times_.front();
    }
    // Starts and eligibles per 100 ms from t0, one line each, to look at the waves.
    void writeTimeline(const std::string& path, Clock::time_point t0) const {
        std::lock_guard<std::mutex> g(m_);
        std::vector<int> slots[2];
        size_t n = 0;
        for (int k = 0; k < 2; ++k)
            for (const auto& t : k == 0 ? times_ : eligibles_) {
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count();
                const size_t slot = ms < 0 ? 0 : static_cast<size_t>(ms / 100);
                if (slots[k].size() <= slot) slots[k].resize(slot + 1);
                ++slots[k][slot];
                n = std::max(n, slot + 1);
            }
        for (auto& s : slots) s.resize(n);
        std::ofstream out(path);
        for (size_t i = 0; i < n; ++i)
            out << i * 100 << " ms " << slots[0][i] << " " << slots[1][i] << "\n";
    }

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Clock::time_point> times_;
    std::vector<Clock::time_point> eligibles_;
};

void BM_JobStartRate(benchmark::State& state) {
    const int jobs = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    const bool sharedStamp = state.range(2) != 0;
    const bool adapters = state.range(3) != 0;
    const int batch = 500;  // jobs per JobNew
    for (auto _ : state) {
        qwpeers::SimSchedd schedd("node01");
        qwpeers::SimStartd startd;
        e2e::NegotiatorFixture n;
        if (!bench::listen(state, schedd, startd)) return;
        // The JobStarts of the timed jobs, as they arrive.
        Arrivals arrivals;
        const std::string probeId = "node01." + std::to_string(jobs + 1) + ".0";
        schedd.setScript([&arrivals, &probeId](const qwpeers::ReceivedConversation& c) {
            qwpeers::SimMaster::Answer a;
            if (c.number() == AllCommands::SendAllJobs)
                a.raw = qwpeers::frame(qwpeers::xdrInt(29) + qwpeers::xdrInt(-1));
            // The JobEligible order reads no answer: a schedd sends none.
            if (c.number() == AllCommands::JobEligible) {
                a.ack.reset();
                arrivals.addEligible();
            }
            if (c.number() == AllCommands::JobStart && !c.records.empty() &&
                c.records.front().find(probeId) == std::string::npos)
                arrivals.add();
            return a;
        });
        schedd.setStartd(&startd);
        schedd.setDefaultRunMs(1);
        const std::string failed = bench::startCluster(
            n, schedd, startd, machines,
            std::string("cpus=16 max_starters=10 classes=No_Class:10") +
                (adapters ? " adapters=eth0,sw0/switch/1/64,sw1/switch/2/64,sw2/switch/3/64,"
                            "sw3/switch/4/64"
                          : ""));
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        // The probe: played to its end, then the schedd only acknowledges.
        qwpeers::SimJob probe;
        probe.scheddHost = "node01";
        probe.number = jobs + 1;
        probe.owner = "probe";
        probe.steps[0].wallHard = probe.steps[0].wallSoft = 3600;
        probe.steps[0].nodes[0].minInstances = probe.steps[0].nodes[0].maxInstances = machines;
        if (schedd.jobNew({probe}).ack() != 1 || !schedd.waitRunsDone(1, 600000) ||
            !n.waitLine("QW: Step " + probeId + ": state change \\S*->Completed", 600000)) {
            state.SkipWithError(("the probe did not run\n" + n.child().log()).c_str());
            return;
        }
        schedd.setPlayRuns(false);
        std::vector<std::vector<qwpeers::SimJob>> batches;
        for (int i = 0; i < jobs; i += batch) {
            std::vector<qwpeers::SimJob> b;
            for (int k = i; k < std::min(jobs, i + batch); ++k) {
                // One stamp for all, or each job submitted after the last.
                qwpeers::SimJob j = bench::benchJob(k, sharedStamp ? 1000 : 1000 + k);
                if (adapters) j.steps[0].adapters = {qwpeers::SimAdapter{}};
                b.push_back(j);
            }
            batches.push_back(std::move(b));
        }
        qwpeers::SimSchedd::Options o;
        o.replyTimeoutSeconds = 120;

        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& b : batches)
            if (schedd.jobNew(b, o).ack() != 1) {
                state.SkipWithError("JobNew not accepted");
                return;
            }
        const auto sent = std::chrono::steady_clock::now();
        const bool all = arrivals.waitFor(static_cast<size_t>(jobs), 600000);
        const auto t1 = std::chrono::steady_clock::now();
        if (!all) {
            state.SkipWithError(
                ("only " + std::to_string(arrivals.count()) + " JobStarts").c_str());
            return;
        }
        const auto first = arrivals.first();
        if (const char* path = std::getenv("QW_BENCH_TIMELINE")) {
            arrivals.writeTimeline(path, t0);
            std::map<int, int> byNumber;
            for (const auto& c : schedd.orders()) ++byNumber[number_of(c.number())];
            std::ofstream out(std::string(path) + ".numbers");
            for (auto& [k, v] : byNumber) out << k << " " << v << "\n";
            std::ofstream(std::string(path) + ".log") << n.child().log();
        }
        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(seconds);
        state.counters["starts_per_s"] = jobs / seconds;
        // Where the time goes: until every JobNew is answered, until the
        // first JobStart arrives, and from the first to the last.
        state.counters["jobnew_s"] = std::chrono::duration<double>(sent - t0).count();
        state.counters["first_start_s"] = std::chrono::duration<double>(first - t0).count();
        state.counters["start_spread_s"] = std::chrono::duration<double>(t1 - first).count();
        startd.stop();
        schedd.stop();
    }
}

// Jobs, machines, whether the jobs share one submission stamp, and whether
// they ask for switch windows. With one
// stamp a user's steps are ordered by their ids, which as text do not follow
// the order they came in: each new step then trades places with the later
// ids of its user, and every step so re-filed sends its schedd a JobEligible
// order ahead of the JobStarts.
BENCHMARK(BM_JobStartRate)
    ->Args({10000, 1000, 0, 0})
    ->Args({10000, 1000, 1, 0})
    ->Args({10000, 1000, 0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
