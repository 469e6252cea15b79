// The drain of a realistic workload over loopback: a real Quern_negotiator
// (its own process, the backfill scheduler) with machines of four slots that
// a simulated startd reports, and a simulated schedd that submits a mix
// from the generator of the simulated peers (peers/SimMix.h: seeded,
// heavy-tailed run times from milliseconds to minutes, 1 to 64 tasks, 25
// users in two groups, wall-clock limits of one to three times the run)
// in waves over time, plays every step the daemon starts and reports it to
// its end.
//
// Measured per run (the iteration time is the drain):
//   drain_s        first JobNew sent to the last JobCompleted answered
//   greedy_s       the greedy list schedule of the same mix on the same
//                  slots, and bound_s the larger of work over slots and the
//                  longest job (release times of the waves included)
//   drain_ratio    drain over greedy
//   p2r_p50_s, p2r_p95_s
//                  Pending to Running per step, from the daemon's own
//                  state-change lines (their times to the millisecond)
//   o<N>_per_step  orders of number N the schedd received per step on
//                  average, o<N>_most the most about one step
//   rss_before_mb  the daemon's resident memory once the machines and the
//                  schedd are up, before any job; rss_peak_mb, and
//                  rss_after_mb once every job has been dropped after the
//                  remove-completed interval; after_ratio = after / before
//   threads_peak   the daemon's most threads at once
//
// Runs: 500, 2,000 and 10,000 jobs on 256 machines (the largest with run
// times of two minutes at most), and a small one for a quick look
// (--benchmark_filter=BM_Drain/50/). QW_DRAIN_KEEP=dir keeps
// the daemon's log and the mix there. QW_DRAIN_WRAP="program args" runs
// the daemon under a profiler (such as a heap profiler), which sees its
// orderly end; the memory figures are then the profiler's process's.
#include <benchmark/benchmark.h>

#include <sys/types.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"
#include "peers/SimMix.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"
#include "support/BenchCluster.h"

namespace {

using e2e::slurp;
using Clock = std::chrono::steady_clock;

using bench::ProcSample;

// Watches the daemon's memory and threads until stopped.
class Watch {
  public:
    explicit Watch(pid_t pid) : pid_(pid), thread_([this] { loop(); }) {}
    ~Watch() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    long peakRssKb() const { return peakRss_.load(); }
    int peakThreads() const { return peakThreads_.load(); }

  private:
    void loop() {
        while (!stop_.load()) {
            ProcSample s = bench::procSample(pid_);
            peakRss_.store(std::max(peakRss_.load(), s.rssKb));
            peakThreads_.store(std::max(peakThreads_.load(), s.threads));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peakRss_{0};
    std::atomic<int> peakThreads_{0};
    std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// Pending to Running per step from the daemon's state-change lines, which
// start with "MM/DD hh:mm:ss.mmm".
std::vector<double> pendingToRunning(const std::string& log) {
    static const std::regex line(
        R"((\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)\.(\d\d\d) QW: Step (\S+): state change \S*->\S*->(Pending|Running)\(new\))");
    std::map<std::string, double> pending;
    std::vector<double> out;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        if (l.find("state change") == std::string::npos) continue;
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        // The match begins with the line's time.
        const double at = e2e::lineTime(m.str(0));
        const std::string step = m[7];
        if (m[8] == "Pending") {
            pending.emplace(step, at);
        } else {
            auto it = pending.find(step);
            if (it == pending.end()) continue;
            out.push_back(at - it->second);
            pending.erase(it);
        }
    }
    return out;
}

// Writes the configuration (the backfill scheduler, cycles back to back,
// completed jobs dropped after removeCompleted seconds) and the machines of
// the startd, and starts the daemon (under QW_DRAIN_WRAP's command when it
// is set): "" when it listens, else what went wrong.
std::string startDaemon(e2e::NegotiatorFixture& n, qwpeers::SimSchedd& schedd,
                        qwpeers::SimStartd& startd, int machines, int slots, int removeCompleted) {
    n.writeConfig({{"SCHEDULER_TYPE", "backfill"},
                   {"MAX_CM_CYCLE_DELAY", "1"},
                   {"MIN_CM_CYCLE_DELAY", "0"},
                   {"CM_RESCAN_QUEUE_INTERVAL", "1"},
                   {"CM_REMOVE_COMPLETED_INTERVAL", std::to_string(removeCompleted)},
                   {"MACHINE_UPDATE_INTERVAL", "60"},
                   {"CM_DEBUG", "0"},
                   {"MAX_CM_LOG", "4294967296"}});
    bench::writeAdmin(n, schedd.port(), startd.port(), machines,
                      "g1: type = group\ng2: type = group\n");
    std::string text;
    for (int i = 0; i < machines; ++i)
        text += bench::machineName(i) + " cpus=" + std::to_string(slots) +
                " max_starters=" + std::to_string(slots) +
                " classes=No_Class:" + std::to_string(slots) + "\n";
    if (!startd.addMachines(text)) return "bad machines";
    qwpeers::ChildProcess::Options o;
    o.program = e2e::NegotiatorFixture::program();
    o.args = {"-f", n.configPath(), "-b", "127.0.0.1"};
    if (const char* wrap = std::getenv("QW_DRAIN_WRAP")) {
        std::istringstream words(wrap);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (!w.empty()) {
            o.args.insert(o.args.begin(), o.program);
            o.args.insert(o.args.begin(), w.begin() + 1, w.end());
            o.program = w[0];
        }
    }
    if (!n.child().start(o) || !n.waitListening())
        return "daemon did not start\n" + n.child().log();
    return "";
}

// The orders per step of each number since before (the counters "oN_per_step"
// and "oN_most"), and their text for the summary.
std::string orderCounters(benchmark::State& state, qwpeers::SimSchedd& schedd,
                          const std::map<AllCommands, qwpeers::SimOrderTally>& ordersBeforeTally,
                          int jobs) {
    std::ostringstream orders;
    for (const auto& [number, t] : schedd.orderTally()) {
        size_t earlier = 0, earlierMost = 0;
        auto it = ordersBeforeTally.find(number);
        if (it != ordersBeforeTally.end()) {
            earlier = it->second.total;
            earlierMost = it->second.mostPerStep;
        }
        const double perStep = static_cast<double>(t.total - earlier) / jobs;
        state.counters["o" + std::to_string(number_of(number)) + "_per_step"] = perStep;
        state.counters["o" + std::to_string(number_of(number)) + "_most"] =
            static_cast<double>(std::max(t.mostPerStep, earlierMost));
        orders << " " << number_of(number) << ":" << perStep << "(most " << t.mostPerStep << ")";
    }
    return orders.str();
}

void BM_Drain(benchmark::State& state) {
    const int jobs = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    const int waves = static_cast<int>(state.range(2));
    const int spacingMs = static_cast<int>(state.range(3));
    const int maxRunMs = static_cast<int>(state.range(4));
    constexpr int kSlots = 4;
    constexpr int kRemoveCompleted = 10;  // seconds
    const char* keep = std::getenv("QW_DRAIN_KEEP");

    for (auto _ : state) {
        qwpeers::SimMixOptions mo;
        mo.seed = 20240601;
        mo.jobs = jobs;
        mo.waves = waves;
        mo.waveSpacingMs = spacingMs;
        mo.maxTasks = std::min(64, machines);
        if (maxRunMs > 0) mo.maxRunMs = maxRunMs;
        const std::vector<qwpeers::SimMixJob> mix = qwpeers::makeSimMix(mo);
        const qwpeers::SimMixIdeal ideal = qwpeers::idealMakespan(mix, machines * kSlots);

        qwpeers::SimSchedd schedd("node01");
        qwpeers::SimStartd startd;
        e2e::NegotiatorFixture n;
        schedd.setRecordOrders(false);
        if (!bench::listen(state, schedd, startd)) return;
        schedd.setStartd(&startd);
        if (const std::string failed =
                startDaemon(n, schedd, startd, machines, kSlots, kRemoveCompleted);
            !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        const std::string logPath = n.localDir() + "/log/CMLog";
        schedd.setCentralManager("127.0.0.1", n.cmPort());
        startd.setCentralManager("127.0.0.1", n.collectorPort());
        // The schedd's machine runs no startd: it tells its state itself.
        schedd.startScheddInfo(20000);
        if (!schedd.scheddReset()) {
            state.SkipWithError("schedd reset not delivered");
            return;
        }
        startd.startReporting(10000);
        // Every machine has joined once a probe as wide as the cluster ran.
        if (!bench::runProbe(schedd, machines)) {
            state.SkipWithError(("the probe did not run\n" + slurp(logPath)).c_str());
            return;
        }
        // Settled: the probe's job dropped after the remove-completed interval.
        std::this_thread::sleep_for(std::chrono::seconds(kRemoveCompleted + 3));
        const ProcSample before = bench::procSample(n.child().pid());
        Watch watch(n.child().pid());
        const size_t ordersBefore = schedd.ordersReceived();
        const auto ordersBeforeTally = schedd.orderTally();

        // The waves, each at its time, while the earlier ones run.
        const auto t0 = Clock::now();
        std::atomic<size_t> taken{0};
        std::thread submitter([&] {
            for (int w = 0; w < waves; ++w) {
                std::vector<qwpeers::SimJob> wave;
                for (const auto& j : mix)
                    if (j.wave == w) wave.push_back(j.job);
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(
                                                       static_cast<int64_t>(w) * spacingMs));
                qwpeers::SimSchedd::Options so;
                so.replyTimeoutSeconds = 120;
                taken += schedd.submit(wave, 200, so);
            }
        });
        const int64_t limitMs = static_cast<int64_t>(
            std::max(600.0, 20 * ideal.greedySeconds + waves * spacingMs / 1000.0) * 1000);
        const bool drained = schedd.waitRunsDone(static_cast<size_t>(jobs) + 1, limitMs);
        submitter.join();
        int64_t lastMs = 0;
        for (const auto& r : schedd.runs()) lastMs = std::max(lastMs, r.completedMs);
        const double drain =
            std::chrono::duration<double>(
                std::chrono::steady_clock::time_point(std::chrono::milliseconds(lastMs)) - t0)
                .count();
        if (!drained) {
            watch.stop();
            state.SkipWithError(("not drained: " + std::to_string(schedd.runsDone() - 1) + " of " +
                                 std::to_string(jobs) + " runs done, " +
                                 std::to_string(taken.load()) + " jobs taken")
                                    .c_str());
            if (keep) std::filesystem::copy_file(logPath, std::string(keep) + "/CMLog",
                                                 std::filesystem::copy_options::overwrite_existing);
            return;
        }
        // Every job is dropped once the remove-completed interval has passed
        // (the inactive queue looks every second); then what the daemon holds
        // is what it held before the jobs came.
        std::this_thread::sleep_for(std::chrono::seconds(2 * kRemoveCompleted + 5));
        const ProcSample after = bench::procSample(n.child().pid());
        watch.stop();

        const std::string log = slurp(logPath);
        std::vector<double> p2r = pendingToRunning(log);
        state.SetIterationTime(drain);
        state.counters["drain_s"] = drain;
        state.counters["greedy_s"] = ideal.greedySeconds;
        state.counters["bound_s"] = ideal.lowerBoundSeconds;
        state.counters["drain_ratio"] = drain / std::max(ideal.greedySeconds, 1e-9);
        state.counters["p2r_p50_s"] = percentile(p2r, 0.5);
        state.counters["p2r_p95_s"] = percentile(p2r, 0.95);
        state.counters["rss_before_mb"] = before.rssKb / 1024.0;
        state.counters["rss_peak_mb"] = watch.peakRssKb() / 1024.0;
        state.counters["rss_after_mb"] = after.rssKb / 1024.0;
        state.counters["after_ratio"] = static_cast<double>(after.rssKb) / std::max(1L, before.rssKb);
        state.counters["threads_before"] = before.threads;
        state.counters["threads_peak"] = watch.peakThreads();
        const std::string orders = orderCounters(state, schedd, ordersBeforeTally, jobs);
        size_t resends = 0;
        for (const auto& r : schedd.runs()) resends += static_cast<size_t>(r.resends);
        std::printf(
            "drain %d jobs on %d machines x %d slots, %d waves %d ms apart:\n"
            "  drain %.1f s; greedy %.1f s (ratio %.2f); work/slots %.1f s, longest %.1f s\n"
            "  pending->running p50 %.3f s, p95 %.3f s (%zu steps)\n"
            "  orders per step by number:%s (%zu orders in all)\n"
            "  daemon memory %.1f MB before, %.1f MB peak, %.1f MB after (%.2fx); threads %d "
            "before, %d peak; %zu reports sent again\n",
            jobs, machines, kSlots, waves, spacingMs, drain, ideal.greedySeconds,
            drain / std::max(ideal.greedySeconds, 1e-9), ideal.workOverSlotsSeconds,
            ideal.longestJobSeconds, percentile(p2r, 0.5), percentile(p2r, 0.95), p2r.size(),
            orders.c_str(), schedd.ordersReceived() - ordersBefore, before.rssKb / 1024.0,
            watch.peakRssKb() / 1024.0, after.rssKb / 1024.0,
            static_cast<double>(after.rssKb) / std::max(1L, before.rssKb), before.threads,
            watch.peakThreads(), resends);
        std::fflush(stdout);
        if (keep) {
            std::ofstream(std::string(keep) + "/CMLog") << log;
            std::ofstream jobsOut(std::string(keep) + "/mix.jobs");
            for (const auto& j : mix) jobsOut << qwpeers::simJobText(j) << "\n";
        }
        startd.stop();
        schedd.stop();
        // The orderly end, which a profiler around the daemon waits for.
        n.child().signal(SIGTERM);
        n.child().waitExit(60000);
    }
}

// How many orders a second the simulated schedd takes (orders recorded off,
// as its program runs): JobEligible-like notices about distinct steps from
// several senders at once, as the daemon's four delivery connections send
// them; and the schedd's own memory (resident set) before and after.
void BM_SimScheddOrders(benchmark::State& state) {
    const int orders = static_cast<int>(state.range(0));
    const int senders = static_cast<int>(state.range(1));
    for (auto _ : state) {
        qwpeers::SimSchedd schedd("node01");
        schedd.setRecordOrders(false);
        schedd.setScript([](const qwpeers::ReceivedConversation&) {
            qwpeers::SimMaster::Answer a;
            a.ack.reset();  // a notice reads no answer
            return a;
        });
        if (!schedd.listen(0)) {
            state.SkipWithError("cannot listen");
            return;
        }
        const long before = bench::procSample(getpid()).rssKb;
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int k = 0; k < senders; ++k)
            threads.emplace_back([&, k] {
                for (int i = k; i < orders; i += senders) {
                    auto c = qwpeers::PeerConversation::connectTcp("127.0.0.1", schedd.port());
                    if (!c || !c->sendHeader(AllCommands::JobEligible, "cm", "node01")) continue;
                    c->sendRecord(qwpeers::xdrString("node01." + std::to_string(i) + ".0") +
                                  qwpeers::xdrInt(1000));
                }
            });
        for (auto& t : threads) t.join();
        const bool all = schedd.waitForOrders(static_cast<size_t>(orders), 120000);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const long after = bench::procSample(getpid()).rssKb;
        if (!all) {
            state.SkipWithError("not every order arrived");
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["orders_per_s"] = orders / seconds;
        state.counters["rss_growth_mb"] = (after - before) / 1024.0;
        state.counters["tallied"] = static_cast<double>(schedd.orderTally()[AllCommands::JobEligible].steps);
        schedd.stop();
    }
}

BENCHMARK(BM_SimScheddOrders)
    ->Args({100000, 4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// jobs, machines, waves, milliseconds between waves, the longest run time
// (milliseconds; 0: the mix's three minutes). The largest mix runs for two
// minutes at most and comes in ten waves, so that its greedy makespan, and
// with it each case, stays within a few minutes.
BENCHMARK(BM_Drain)
    ->Args({50, 16, 2, 1000, 0})
    ->Args({500, 256, 5, 2000, 0})
    ->Args({2000, 256, 10, 3000, 0})
    ->Args({10000, 256, 10, 3000, 120000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
