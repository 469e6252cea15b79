// Job-control commands while the dispatch cycles run back to back: a real
// Quern_negotiator with 1,000 machines of one initiator each and 10,000
// one-task jobs (1,000 run, the rest wait, so every cycle walks them all),
// and 8 clients that each hold and release a step of their own over
// loopback for QW_BENCH_SECONDS (60 by default).
//
// A command is answered before it takes the Queues lock, which the cycle
// holds from its start to its end; so two times are measured per command:
// until its answer (reply_*), and until the schedd has the JobFlags order
// that the change sends (applied_*). A client sends its next command once
// the order of the last one came, so each release finds its hold applied.
// The counters also give the commands per second and the cycles' length.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/JobControlParms.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/RawRecord.h"
#include "peers/SimCommandClient.h"
#include "peers/SimJobs.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"
#include "stream/QwStream.h"
#include "support/BenchCluster.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string stepOf(int job) {
    return "node01." + std::to_string(job) + ".0";
}

// The JobFlags orders the schedd received, counted per step, so that a
// client can wait for the order its command sent.
class FlagOrders {
  public:
    void add(const std::string& step) {
        std::lock_guard<std::mutex> g(m_);
        ++count_[step];
        cv_.notify_all();
    }
    size_t count(const std::string& step) {
        std::lock_guard<std::mutex> g(m_);
        return count_[step];
    }
    bool waitFor(const std::string& step, size_t n, Clock::time_point until) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_until(lk, until, [&] { return count_[step] >= n; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, size_t> count_;
};

std::string stepOfOrder(const qwpeers::ReceivedConversation& c) {
    if (c.records.empty()) return {};
    qwpeers::MemoryReader r(qwpeers::frame(c.records.front()));
    QwStream& s = r.stream();
    s.decode();
    string id;
    if (!s.route(id)) return {};
    return id.str();
}

struct ClientTimes {
    std::vector<double> reply;    // ms until the answer
    std::vector<double> applied;  // ms until the schedd had the order
    int refused = 0;              // an answer other than 0, or none
    int lost = 0;                 // no order within the wait
};

void BM_HoldReleaseUnderCycles(benchmark::State& state) {
    const int jobs = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    const int clients = static_cast<int>(state.range(2));
    const int seconds = bench::benchSeconds(60);
    const int batch = 500;  // jobs per JobNew
    for (auto _ : state) {
        qwpeers::SimSchedd schedd("node01");
        qwpeers::SimStartd startd;
        e2e::NegotiatorFixture n;
        if (!bench::listen(state, schedd, startd)) return;
        FlagOrders flagOrders;
        schedd.setScript([&flagOrders](const qwpeers::ReceivedConversation& c) {
            qwpeers::SimMaster::Answer a = bench::scheddAnswer(c);
            if (c.number() == AllCommands::JobFlags) flagOrders.add(stepOfOrder(c));
            return a;
        });
        schedd.setStartd(&startd);
        // The started steps run for longer than the measurement.
        schedd.setDefaultRunMs(24 * 3600 * 1000);
        const std::string failed = bench::startCluster(n, schedd, startd, machines,
                                                       "cpus=1 max_starters=1 classes=No_Class:1");
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        const std::string unfilled = bench::submitAndFill(schedd, jobs, batch, machines);
        if (!unfilled.empty()) {
            state.SkipWithError(unfilled.c_str());
            return;
        }

        qwpeers::SimRequester as;
        if (!qwpeers::SimRequester::lookup("root", as)) {
            state.SkipWithError("no user root");
            return;
        }
        const int cyclesBefore = n.countMatching("Do_hard_dispatching_time = ");
        std::vector<ClientTimes> times(clients);
        const double elapsed =
            bench::runClients(clients, seconds, [&](int k, Clock::time_point end) {
                // A waiting step at the end of the queue, one per client.
                const std::string step = stepOf(jobs - k);
                qwpeers::SimCommandClient client("127.0.0.1", n.cmPort(), bench::machineName(k));
                ClientTimes& t = times[k];
                for (int i = 0; Clock::now() < end; ++i) {
                    QwHoldParms p;
                    p.setHoldType(i % 2 == 0 ? QwHoldParms::USER_HOLD : QwHoldParms::RELEASE);
                    p.steps().insert(step);
                    const size_t want = flagOrders.count(step) + 1;
                    const auto sent = Clock::now();
                    qwpeers::SimCommandReply r = client.send(as, AllCommands::Hold, p);
                    const auto answered = Clock::now();
                    if (!r.answered || r.value != 0) {
                        ++t.refused;
                        continue;
                    }
                    t.reply.push_back(
                        std::chrono::duration<double, std::milli>(answered - sent).count());
                    if (!flagOrders.waitFor(step, want, sent + std::chrono::seconds(60))) {
                        ++t.lost;
                        continue;
                    }
                    t.applied.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                }
            });

        std::vector<double> reply, applied;
        int refused = 0, lost = 0;
        for (const ClientTimes& t : times) {
            reply.insert(reply.end(), t.reply.begin(), t.reply.end());
            applied.insert(applied.end(), t.applied.begin(), t.applied.end());
            refused += t.refused;
            lost += t.lost;
        }
        state.SetIterationTime(elapsed);
        state.counters["commands_per_s"] = applied.size() / elapsed;
        state.counters["reply_median_ms"] = bench::percentile(reply, 0.5);
        state.counters["reply_p99_ms"] = bench::percentile(reply, 0.99);
        state.counters["applied_median_ms"] = bench::percentile(applied, 0.5);
        state.counters["applied_p99_ms"] = bench::percentile(applied, 0.99);
        state.counters["refused"] = refused;
        state.counters["lost"] = lost;
        bench::reportCycles(state, n, cyclesBefore);
        startd.stop();
        schedd.stop();
    }
}

// Jobs, machines, clients.
BENCHMARK(BM_HoldReleaseUnderCycles)
    ->Args({10000, 1000, 8})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
