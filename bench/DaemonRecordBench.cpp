// The benchmark of record for the whole daemon: Quern_negotiator as its own
// process (the backfill scheduler, cycles back to back, the default debug
// level) with the simulated startd and schedd on loopback, on two shapes:
//
//   burst  1,000 machines x 4 slots and a burst of 10,000 one-task jobs of
//          an hour (distinct submit stamps, and again with one shared
//          stamp): the largest cycle after the burst, the wait for the
//          first start, starts per second until the 4,000 slots are full,
//          the steady cycle with the cluster full and 6,000 waiting (and
//          the log lines each such cycle writes), memory per queued job,
//          and 50 concurrent qwq against the 10,000 jobs: latency p50 and
//          p99 and the cycle under that load against the quiet one;
//          then 10,000 jobs of 200 ms on the same slots for the end-to-end
//          turnover.
//   commandfile  10 machines x 4 slots and eight jobs of 1,000 steps, each
//          from a job command file of about 1 MiB kept with the job (each
//          step's entry about 1 KB: its arguments), submitted one after
//          another: the daemon's resident memory before, after each job,
//          and per step held.
//   grid   256 machines x 4 slots and 10,000 serial jobs at once, their run
//          times heavy-tailed (median about 0.2 s, longest about 170 s): the
//          drain against the greedy makespan of the same jobs on the same
//          slots, Pending to Running at p95, the largest cycle.
//
//   scale  10,000 machines x 4 slots and 100,000 one-task jobs of an hour:
//          the time until every machine joined, the daemon's memory per
//          machine before any job and per queued job, the fill of the
//          40,000 slots (first start, starts per second, the time to the
//          last, the largest cycle), the steady cycle with the cluster
//          full and 60,000 waiting, the daemon's threads (median and most,
//          sampled every second), one qwq and 10 concurrent ones, and the
//          machines the daemon declared down (none may be). Its figures
//          against the burst's show how the daemon grows with the cluster.
//
// Every shape runs twice: with the machines reporting every 10 s and every
// 2 s (the figures of the second say "reports 2 s"); the scale shape every
// 10 s and every 60 s. Starts are counted as
// the simulated schedd receives the JobStart orders, not as the daemon
// decides them. Each shape ends the daemon with SIGTERM and gives the time
// it took to end (a kill after 60 s counts as 60).
//
// Each phase also prints the daemon's CPU, resident memory and threads and
// the CPU of this process, which plays the simulated peers (they must not
// be the limit). A watchdog dumps every thread's stack of the daemon (gdb)
// into the run's directory when no cycle has ended for 30 s while a phase
// waits for the daemon.
//
//   DaemonRecordBench [--runs N] [--shape SHAPE] [--keep DIR] [--qwq-seconds S]
//                     [--report-seconds S]
//
// SHAPE: all (the default: burst and grid), burst (steady, shared and
// turnover), grid, scale, commandfile (neither part of all), or one part of
// the burst alone: fill (to the full cluster only), steady (fill, steady
// cycle, memory and queries), shared, turnover.
// --report-seconds runs the shapes with that one report interval only.
// With several runs every figure is printed as min / median / max.
// scripts/bench_record.sh builds and runs it.
#include <sys/types.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "peers/RunProgram.h"
#include "peers/SimMix.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"
#include "support/BenchCluster.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               SteadyClock::now().time_since_epoch())
        .count();
}

// CPU seconds, resident memory and threads of a process, from /proc.
struct ProcStat {
    double cpuSeconds = 0;
    long rssKb = 0;
    int threads = 0;
};

ProcStat procStat(pid_t pid) {
    ProcStat s;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream st(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream rest(text.substr(close + 2));
        std::vector<std::string> f;
        for (std::string w; rest >> w;) f.push_back(w);
        // Fields 14 and 15 of the line (utime, stime) are 11 and 12 here.
        if (f.size() > 12)
            s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / sysconf(_SC_CLK_TCK);
    }
    const bench::ProcSample memory = bench::procSample(pid);
    s.rssKb = memory.rssKb;
    s.threads = memory.threads;
    return s;
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double l = 0;
    in >> l;
    return l;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// The daemon's log read from where the last look ended: the cycles it
// ended (their durations) and how many lines it wrote.
class LogReader {
  public:
    explicit LogReader(std::string path) : path_(std::move(path)) {}
    struct Span {
        std::vector<double> cycles;  // seconds
        size_t lines = 0;
    };
    // What was written since the last call (or since mark()).
    Span next() {
        Span s;
        std::ifstream in(path_);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string l;
        while (std::getline(in, l)) {
            if (in.eof()) break;  // a line still being written
            offset_ += l.size() + 1;
            ++s.lines;
            const size_t at = l.find("Do_hard_dispatching_time = ");
            if (at != std::string::npos) s.cycles.push_back(std::atof(l.c_str() + at + 27));
        }
        return s;
    }
    void mark() { next(); }

  private:
    std::string path_;
    size_t offset_ = 0;
};

// Dumps the daemon's threads when no cycle has ended for 30 s while armed.
class Watchdog {
  public:
    Watchdog(pid_t pid, std::string log, std::string dumpDir)
        : pid_(pid), reader_(std::move(log)), dir_(std::move(dumpDir)),
          thread_([this] { loop(); }) {}
    ~Watchdog() {
        stop_ = true;
        thread_.join();
    }
    int dumps() const { return dumps_.load(); }

  private:
    void loop() {
        int64_t lastCycle = nowMs();
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (!reader_.next().cycles.empty()) lastCycle = nowMs();
            if (nowMs() - lastCycle < 30000) continue;
            const std::string out = dir_ + "/stacks." + std::to_string(++dumps_) + ".txt";
            qwpeers::ProgramRun::Options p;
            p.program = "/usr/bin/gdb";
            p.args = {"-batch", "-p", std::to_string(pid_), "-ex", "thread apply all bt"};
            qwpeers::ProgramResult r = qwpeers::runProgram(p, 120000);
            std::ofstream(out) << r.out << r.err;
            std::printf("  WATCHDOG: no cycle for 30 s; the daemon's stacks are in %s\n",
                        out.c_str());
            std::fflush(stdout);
            lastCycle = nowMs();
        }
    }
    pid_t pid_;
    LogReader reader_;
    std::string dir_;
    std::atomic<bool> stop_{false};
    std::atomic<int> dumps_{0};
    std::thread thread_;
};

// The figures of one run, by row name, in the order they were first given.
class Figures {
  public:
    void add(const std::string& row, double v) {
        if (!values_.count(row)) order_.push_back(row);
        values_[row].push_back(v);
        std::printf("  %-58s %12.3f\n", row.c_str(), v);
        std::fflush(stdout);
    }
    void print() const {
        std::printf("\n%-58s %12s %12s %12s\n", "figure", "min", "median", "max");
        for (const std::string& row : order_) {
            std::vector<double> v = values_.at(row);
            std::sort(v.begin(), v.end());
            std::printf("%-58s %12.3f %12.3f %12.3f\n", row.c_str(), v.front(), v[v.size() / 2],
                        v.back());
        }
    }

  private:
    std::vector<std::string> order_;
    std::map<std::string, std::vector<double>> values_;
};

// CPU of the daemon and of this process (the peers) over one phase.
class PhaseCpu {
  public:
    explicit PhaseCpu(pid_t daemon)
        : daemon_(daemon), t0_(nowMs()), d0_(procStat(daemon).cpuSeconds),
          p0_(procStat(getpid()).cpuSeconds) {}
    void report(Figures& f, const std::string& phase) const {
        const double wall = std::max(1e-3, (nowMs() - t0_) / 1000.0);
        const ProcStat d = procStat(daemon_);
        const double peers = procStat(getpid()).cpuSeconds - p0_;
        f.add(phase + ": daemon CPU (cores)", (d.cpuSeconds - d0_) / wall);
        f.add(phase + ": peers' CPU (cores)", peers / wall);
        f.add(phase + ": daemon RSS (MB)", d.rssKb / 1024.0);
        f.add(phase + ": daemon threads", d.threads);
    }
    // The daemon's CPU seconds since the phase began: on a loaded machine
    // a cycle's wall time says more of the others than of the daemon.
    double daemonCpu() const { return procStat(daemon_).cpuSeconds - d0_; }

  private:
    pid_t daemon_;
    int64_t t0_;
    double d0_, p0_;
};

// The daemon and the simulated peers of one cluster.
class Cluster {
  public:
    Cluster() : schedd_("node01") {}
    ~Cluster() { stop(); }

    std::string start(int machines, int slots, const std::string& keep, int reportMs,
                      int64_t probeMs = 120000) {
        schedd_.setRecordOrders(false);
        schedd_.setPlayThreads(16);
        if (!schedd_.listen(0) || !startd_.listen(0)) return "cannot listen";
        schedd_.setStartd(&startd_);
        n_.writeConfig({{"SCHEDULER_TYPE", "backfill"},
                        {"MAX_CM_CYCLE_DELAY", "1"},
                        {"MIN_CM_CYCLE_DELAY", "0"},
                        {"CM_RESCAN_QUEUE_INTERVAL", "1"},
                        {"CM_REMOVE_COMPLETED_INTERVAL", "10"},
                        {"MACHINE_UPDATE_INTERVAL", "60"},
                        {"CM_DEBUG", "0"},
                        {"MAX_CM_LOG", "4294967296"}});
        bench::writeAdmin(n_, schedd_.port(), startd_.port(), machines);
        std::string text;
        const std::string s = std::to_string(slots);
        for (int i = 0; i < machines; ++i)
            text += bench::machineName(i) + " cpus=" + s + " max_starters=" + s +
                    " classes=No_Class:" + s + "\n";
        if (!startd_.addMachines(text)) return "bad machines";
        qwpeers::ChildProcess::Options o;
        o.program = e2e::NegotiatorFixture::program();
        o.args = {"-f", n_.configPath(), "-b", "127.0.0.1"};
        if (!n_.child().start(o) || !n_.waitListening()) return "daemon did not start";
        log_ = n_.localDir() + "/log/CMLog";
        std::printf("  daemon pid %d, log %s\n", static_cast<int>(n_.child().pid()), log_.c_str());
        std::fflush(stdout);
        watchdog_ = std::make_unique<Watchdog>(n_.child().pid(), log_,
                                               keep.empty() ? n_.child().dir() : keep);
        schedd_.setCentralManager("127.0.0.1", n_.cmPort());
        startd_.setCentralManager("127.0.0.1", n_.collectorPort());
        schedd_.startScheddInfo(20000);
        if (!schedd_.scheddReset()) return "schedd reset not delivered";
        startd_.startReporting(reportMs);
        // Every machine has joined once a probe as wide as the cluster ran.
        if (!bench::runProbe(schedd_, machines, probeMs)) return "the probe did not run";
        return {};
    }
    // The seconds the daemon took to end after SIGTERM, the peers still
    // there (as when an operator stops a busy daemon); 60 when it had to be
    // killed.
    double stop() {
        if (stopped_) return 0;
        stopped_ = true;
        watchdog_.reset();
        const int64_t t0 = nowMs();
        n_.child().signal(SIGTERM);
        const bool ended = n_.child().waitExit(60000).has_value();
        const double took = ended ? (nowMs() - t0) / 1000.0 : 60;
        startd_.stop();
        schedd_.stop();
        return took;
    }
    void keepLog(const std::string& dir, const std::string& name) const {
        if (dir.empty()) return;
        std::filesystem::copy_file(log_, dir + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    qwpeers::SimSchedd& schedd() { return schedd_; }
    e2e::NegotiatorFixture& fixture() { return n_; }
    pid_t pid() { return n_.child().pid(); }
    const std::string& log() const { return log_; }

  private:
    qwpeers::SimSchedd schedd_;
    qwpeers::SimStartd startd_;
    e2e::NegotiatorFixture n_;
    std::string log_;
    std::unique_ptr<Watchdog> watchdog_;
    bool stopped_ = false;
};

std::vector<qwpeers::SimJob> oneTaskJobs(int count, bool sharedStamp, int runMs) {
    std::vector<qwpeers::SimJob> jobs;
    for (int k = 0; k < count; ++k) {
        qwpeers::SimJob j;
        j.scheddHost = "node01";
        j.number = k + 1;
        j.owner = "user" + std::to_string(k % 10);
        j.submitStamp = sharedStamp ? 1000 : 1000 + k;
        j.steps[0].wallHard = j.steps[0].wallSoft = 3600;
        j.steps[0].runMs = runMs;
        jobs.push_back(j);
    }
    return jobs;
}

// The times the schedd took JobStart orders, counted as they end (the
// schedd's own record of its runs is copied whole by runs(), too dear to
// poll while thousands play).
class StartOrders {
  public:
    explicit StartOrders(qwpeers::SimSchedd& schedd) {
        schedd.setOrderObserver([this](const qwpeers::ReceivedConversation& c) {
            if (c.number() != AllCommands::JobStart) return;
            std::lock_guard<std::mutex> g(m_);
            times_.push_back(nowMs());
            cv_.notify_all();
        });
    }
    // The time the n-th order after `after` came; -1 on time-out.
    int64_t waitFor(size_t n, int64_t after, int64_t timeoutMs) {
        std::unique_lock<std::mutex> lk(m_);
        const size_t base = countBefore(after);
        if (!cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                          [&] { return times_.size() >= base + n; }))
            return -1;
        return times_[base + n - 1];
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m_);
        return times_.size();
    }

  private:
    size_t countBefore(int64_t t) const {
        return static_cast<size_t>(std::lower_bound(times_.begin(), times_.end(), t) - times_.begin());
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<int64_t> times_;
};

double maxOf(const std::vector<double>& v) {
    return v.empty() ? -1 : *std::max_element(v.begin(), v.end());
}

// 50 clients asking qwq for the whole queue over and over for seconds;
// their latencies in seconds.
std::vector<double> queryLoad(e2e::NegotiatorFixture& n, int clients, int seconds) {
    std::mutex m;
    std::vector<double> lat;
    const int64_t until = nowMs() + seconds * 1000LL;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            while (nowMs() < until) {
                qwpeers::ProgramRun::Options p;
                p.program = std::string(QW_BIN_DIR) + "/qwq";
                p.env = {"QW_CONFIG=" + n.configPath(), "QW_MACHINE_NAME=node01", "TZ=UTC",
                         "QW_MUNGE_SOCKET=" + n.mungeSocket()};
                const int64_t t0 = nowMs();
                qwpeers::ProgramResult r = qwpeers::runProgram(p, 120000);
                const double s = (nowMs() - t0) / 1000.0;
                std::lock_guard<std::mutex> g(m);
                lat.push_back(r.ended && r.status == 0 ? s : 1e9);
            }
        });
    for (auto& t : threads) t.join();
    return lat;
}

struct BurstOptions {
    bool sharedStamp = false;
    bool steadyAndQueries = true;
    int qwqSeconds = 20;
};

// The words that tell a run's figures with the faster reports apart.
std::string reportTag(int reportMs) {
    return reportMs == 10000 ? std::string() : " (reports " + std::to_string(reportMs / 1000) + " s)";
}

// Ends the cluster's daemon and gives the time it took.
void stopAndReport(Figures& f, Cluster& c, const std::string& tag) {
    f.add(tag + ": daemon's end after SIGTERM (s)", c.stop());
}

// The burst on 1,000 x 4: figures under "burst" (or "burst, shared stamp").
bool runBurst(Figures& f, const BurstOptions& bo, const std::string& keep, int reportMs) {
    constexpr int kMachines = 1000, kSlots = 4, kJobs = 10000;
    const std::string tag =
        (bo.sharedStamp ? "burst, shared stamp" : "burst") + reportTag(reportMs);
    Cluster c;
    if (std::string why = c.start(kMachines, kSlots, keep, reportMs); !why.empty()) {
        std::printf("%s: %s\n", tag.c_str(), why.c_str());
        return false;
    }
    LogReader log(c.log());
    std::this_thread::sleep_for(std::chrono::seconds(13));  // the probe's job dropped
    log.mark();
    const ProcStat before = procStat(c.pid());
    PhaseCpu fillCpu(c.pid());
    qwpeers::SimSchedd::Options so;
    so.replyTimeoutSeconds = 120;
    StartOrders starts(c.schedd());
    const int64_t t0 = nowMs();
    const size_t taken = c.schedd().submit(oneTaskJobs(kJobs, bo.sharedStamp, 3600000), 500, so);
    const int64_t full = starts.waitFor(kMachines * kSlots, t0, 300000);
    if (taken != kJobs || full < 0) {
        std::printf("%s: %zu jobs taken, %zu started\n", tag.c_str(), taken, starts.count());
        c.keepLog(keep, "CMLog." + tag);
        return false;
    }
    const int64_t first = starts.waitFor(1, t0, 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    LogReader::Span fill = log.next();
    f.add(tag + ": largest cycle after the burst (s)", maxOf(fill.cycles));
    f.add(tag + ": first start after the first JobNew (s)", (first - t0) / 1000.0);
    f.add(tag + ": starts per second (fill of 4,000)", 4000.0 / std::max<int64_t>(1, full - t0) * 1000);
    fillCpu.report(f, tag + " fill");
    if (!bo.steadyAndQueries) {
        stopAndReport(f, c, tag);
        return true;
    }

    PhaseCpu steadyCpu(c.pid());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    LogReader::Span steady = log.next();
    const double quiet = percentile(steady.cycles, 0.5);
    f.add(tag + ": steady cycle, full, 6,000 waiting: median (ms)", quiet * 1000);
    f.add(tag + ": steady cycle: largest (ms)", maxOf(steady.cycles) * 1000);
    f.add(tag + ": steady: daemon CPU per cycle, all threads (ms)",
          steadyCpu.daemonCpu() * 1000 / std::max<size_t>(1, steady.cycles.size()));
    f.add(tag + ": steady log lines per cycle",
          static_cast<double>(steady.lines) / std::max<size_t>(1, steady.cycles.size()));
    steadyCpu.report(f, tag + " steady");
    const ProcStat held = procStat(c.pid());
    f.add(tag + ": daemon memory with 10,000 jobs (MB)", held.rssKb / 1024.0);
    f.add(tag + ": memory per queued job (KB)",
          static_cast<double>(held.rssKb - before.rssKb) / kJobs);

    PhaseCpu queryCpu(c.pid());
    std::vector<double> lat = queryLoad(c.fixture(), 50, bo.qwqSeconds);
    LogReader::Span loaded = log.next();
    f.add(tag + ": 50 concurrent qwq: p50 (s)", percentile(lat, 0.5));
    f.add(tag + ": 50 concurrent qwq: p99 (s)", percentile(lat, 0.99));
    f.add(tag + ": 50 concurrent qwq: answers", static_cast<double>(lat.size()));
    f.add(tag + ": cycle under query load / quiet",
          percentile(loaded.cycles, 0.5) / std::max(1e-6, quiet));
    queryCpu.report(f, tag + " queries");
    c.keepLog(keep, "CMLog." + tag);
    stopAndReport(f, c, tag);
    return true;
}

// 10,000 jobs of 200 ms on 1,000 x 4: jobs per second end to end.
bool runTurnover(Figures& f, const std::string& keep, int reportMs) {
    constexpr int kJobs = 10000;
    const std::string tag = "turnover" + reportTag(reportMs);
    Cluster c;
    if (std::string why = c.start(1000, 4, keep, reportMs); !why.empty()) {
        std::printf("turnover: %s\n", why.c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(13));
    PhaseCpu cpu(c.pid());
    qwpeers::SimSchedd::Options so;
    so.replyTimeoutSeconds = 120;
    const int64_t t0 = nowMs();
    c.schedd().submit(oneTaskJobs(kJobs, false, 200), 500, so);
    if (!c.schedd().waitRunsDone(kJobs + 1, 600000)) {
        std::printf("turnover: %zu of %d runs done\n", c.schedd().runsDone() - 1, kJobs);
        c.keepLog(keep, "CMLog.turnover");
        return false;
    }
    int64_t last = 0;
    for (const auto& r : c.schedd().runs()) last = std::max(last, r.completedMs);
    f.add(tag + ": 10,000 jobs of 200 ms on 4,000 slots (jobs/s)",
          kJobs / std::max(1e-3, (last - t0) / 1000.0));
    cpu.report(f, tag);
    c.keepLog(keep, "CMLog." + tag);
    stopAndReport(f, c, tag);
    return true;
}

// 10,000 serial heavy-tailed jobs at once on 256 x 4.
bool runGrid(Figures& f, const std::string& keep, int reportMs) {
    const std::string g = "grid" + reportTag(reportMs);
    constexpr int kMachines = 256, kSlots = 4, kJobs = 10000;
    qwpeers::SimMixOptions mo;
    mo.seed = 20240601;
    mo.jobs = kJobs;
    mo.maxTasks = 1;
    mo.minRunMs = 20;
    mo.maxRunMs = 170000;
    const std::vector<qwpeers::SimMixJob> mix = qwpeers::makeSimMix(mo);
    const qwpeers::SimMixIdeal ideal = qwpeers::idealMakespan(mix, kMachines * kSlots);
    std::vector<double> runs;
    std::vector<qwpeers::SimJob> jobs;
    for (const auto& j : mix) {
        runs.push_back(j.runMs / 1000.0);
        jobs.push_back(j.job);
    }
    Cluster c;
    if (std::string why = c.start(kMachines, kSlots, keep, reportMs); !why.empty()) {
        std::printf("grid: %s\n", why.c_str());
        return false;
    }
    LogReader log(c.log());
    std::this_thread::sleep_for(std::chrono::seconds(13));
    log.mark();
    PhaseCpu cpu(c.pid());
    qwpeers::SimSchedd::Options so;
    so.replyTimeoutSeconds = 120;
    StartOrders starts(c.schedd());
    const int64_t t0 = nowMs();
    c.schedd().submit(jobs, 500, so);
    const int64_t limitMs = static_cast<int64_t>(std::max(600.0, 5 * ideal.greedySeconds) * 1000);
    if (!c.schedd().waitRunsDone(kJobs + 1, limitMs)) {
        std::printf("grid: %zu of %d runs done\n", c.schedd().runsDone() - 1, kJobs);
        c.keepLog(keep, "CMLog.grid");
        return false;
    }
    int64_t last = 0;
    std::vector<double> p2r;
    for (const auto& r : c.schedd().runs()) {
        if (r.orderedMs < t0) continue;
        last = std::max(last, r.completedMs);
        p2r.push_back((r.startedMs - r.orderedMs) / 1000.0);
    }
    const double drain = (last - t0) / 1000.0;
    LogReader::Span span = log.next();
    f.add(g + ": run times: median (s)", percentile(runs, 0.5));
    f.add(g + ": run times: longest (s)", maxOf(runs));
    f.add(g + ": greedy makespan (s)", ideal.greedySeconds);
    f.add(g + ": drain (s)", drain);
    f.add(g + ": drain / greedy makespan", drain / std::max(1e-3, ideal.greedySeconds));
    f.add(g + ": first start after the first JobNew (s)", (starts.waitFor(1, t0, 0) - t0) / 1000.0);
    f.add(g + ": Pending to Running p95 (s)", percentile(p2r, 0.95));
    f.add(g + ": largest cycle (s)", maxOf(span.cycles));
    f.add(g + ": log lines per cycle",
          static_cast<double>(span.lines) / std::max<size_t>(1, span.cycles.size()));
    cpu.report(f, g);
    c.keepLog(keep, "CMLog." + g);
    stopAndReport(f, c, g);
    return true;
}

// The daemon's threads, sampled every second while a phase runs.
class ThreadSampler {
  public:
    explicit ThreadSampler(pid_t pid) : pid_(pid), thread_([this] { loop(); }) {}
    ~ThreadSampler() { stop(); }
    std::vector<double> stop() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> g(m_);
        return samples_;
    }

  private:
    void loop() {
        std::unique_lock<std::mutex> lk(m_);
        while (!stop_) {
            lk.unlock();
            const double t = procStat(pid_).threads;
            lk.lock();
            samples_.push_back(t);
            cv_.wait_for(lk, std::chrono::seconds(1), [&] { return stop_; });
        }
    }
    pid_t pid_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::vector<double> samples_;
    std::thread thread_;
};

// Lines of the daemon's log that declare a machine down.
size_t machinesDeclaredDown(const std::string& log) {
    std::ifstream in(log);
    size_t n = 0;
    for (std::string l; std::getline(in, l);)
        if (l.find("cm_machine ") != std::string::npos && l.size() > 5 &&
            l.compare(l.size() - 5, 5, " down") == 0)
            ++n;
    return n;
}

// 10,000 machines x 4 slots and 100,000 jobs of an hour.
bool runScale(Figures& f, const std::string& keep, int reportMs, int qwqSeconds) {
    constexpr int kMachines = 10000, kSlots = 4, kJobs = 100000;
    const std::string tag = "scale, reports " + std::to_string(reportMs / 1000) + " s";
    Cluster c;
    const int64_t t00 = nowMs();
    if (std::string why = c.start(kMachines, kSlots, keep, reportMs, 900000); !why.empty()) {
        std::printf("%s: %s (%zu machines declared down)\n", tag.c_str(), why.c_str(),
                    machinesDeclaredDown(c.log()));
        c.keepLog(keep, "CMLog." + tag);
        return false;
    }
    f.add(tag + ": every machine joined, from the daemon's start (s)", (nowMs() - t00) / 1000.0);
    LogReader log(c.log());
    std::this_thread::sleep_for(std::chrono::seconds(13));  // the probe's job dropped
    log.mark();
    const ProcStat empty = procStat(c.pid());
    f.add(tag + ": daemon memory with no job, per machine (KB)",
          static_cast<double>(empty.rssKb) / kMachines);
    PhaseCpu fillCpu(c.pid());
    auto fillThreads = std::make_unique<ThreadSampler>(c.pid());
    qwpeers::SimSchedd::Options so;
    so.replyTimeoutSeconds = 300;
    StartOrders starts(c.schedd());
    const int64_t t0 = nowMs();
    const size_t taken = c.schedd().submit(oneTaskJobs(kJobs, false, 3600000), 500, so);
    const int64_t full = starts.waitFor(kMachines * kSlots, t0, 900000);
    std::vector<double> threadsFill = fillThreads->stop();
    if (taken != kJobs || full < 0) {
        std::printf("%s: %zu jobs taken, %zu started, %zu machines declared down\n", tag.c_str(),
                    taken, starts.count(), machinesDeclaredDown(c.log()));
        c.keepLog(keep, "CMLog." + tag);
        return false;
    }
    const int64_t first = starts.waitFor(1, t0, 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    LogReader::Span fill = log.next();
    f.add(tag + ": first start after the first JobNew (s)", (first - t0) / 1000.0);
    f.add(tag + ": all 40,000 slots filled after the first JobNew (s)", (full - t0) / 1000.0);
    f.add(tag + ": starts per second (fill of 40,000)",
          40000.0 / std::max<int64_t>(1, full - t0) * 1000);
    f.add(tag + ": largest cycle in the fill (s)", maxOf(fill.cycles));
    f.add(tag + " fill: daemon threads, most", maxOf(threadsFill));
    fillCpu.report(f, tag + " fill");

    PhaseCpu steadyCpu(c.pid());
    auto steadyThreads = std::make_unique<ThreadSampler>(c.pid());
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::vector<double> threadsSteady = steadyThreads->stop();
    LogReader::Span steady = log.next();
    f.add(tag + ": steady cycle, full, 60,000 waiting: median (ms)",
          percentile(steady.cycles, 0.5) * 1000);
    f.add(tag + ": steady cycle: largest (ms)", maxOf(steady.cycles) * 1000);
    f.add(tag + ": steady: daemon CPU per cycle, all threads (ms)",
          steadyCpu.daemonCpu() * 1000 / std::max<size_t>(1, steady.cycles.size()));
    f.add(tag + " steady: daemon threads, median", percentile(threadsSteady, 0.5));
    f.add(tag + " steady: daemon threads, most", maxOf(threadsSteady));
    steadyCpu.report(f, tag + " steady");
    const ProcStat held = procStat(c.pid());
    f.add(tag + ": memory per queued job (KB)",
          static_cast<double>(held.rssKb - empty.rssKb) / kJobs);

    std::vector<double> one;
    for (int i = 0; i < 3; ++i) {
        std::vector<double> l = queryLoad(c.fixture(), 1, 1);
        one.insert(one.end(), l.begin(), l.end());
    }
    f.add(tag + ": one qwq of 100,000 jobs: median (s)", percentile(one, 0.5));
    PhaseCpu queryCpu(c.pid());
    std::vector<double> ten = queryLoad(c.fixture(), 10, qwqSeconds);
    f.add(tag + ": 10 concurrent qwq: p50 (s)", percentile(ten, 0.5));
    f.add(tag + ": 10 concurrent qwq: p99 (s)", percentile(ten, 0.99));
    queryCpu.report(f, tag + " queries");
    f.add(tag + ": machines declared down", static_cast<double>(machinesDeclaredDown(c.log())));
    c.keepLog(keep, "CMLog." + tag);
    stopAndReport(f, c, tag);
    return true;
}

// Eight jobs of 1,000 steps from job command files of about 1 MiB (each
// step's entry about 1 KB) on 10 x 4: the daemon's memory per step held.
bool runCommandFiles(Figures& f, const std::string& keep, int reportMs) {
    constexpr int kJobs = 8, kSteps = 1000;
    const std::string tag = "command files" + reportTag(reportMs);
    Cluster c;
    if (std::string why = c.start(10, 4, keep, reportMs); !why.empty()) {
        std::printf("%s: %s\n", tag.c_str(), why.c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(13));  // the probe's job dropped
    qwpeers::SimSchedd::Options so;
    so.replyTimeoutSeconds = 120;
    const ProcStat before = procStat(c.pid());
    f.add(tag + ": daemon RSS before (MB)", before.rssKb / 1024.0);
    ProcStat after = before;
    for (int k = 0; k < kJobs; ++k) {
        qwpeers::SimJob j;
        j.scheddHost = "node01";
        j.number = k + 1;
        j.owner = "user1";
        j.submitStamp = 1000 + k;
        j.steps.clear();
        std::string file = "#!/bin/sh\n";
        for (int i = 0; i < kSteps; ++i) {
            qwpeers::SimStep st;
            st.name = "s" + std::to_string(i);
            st.wallHard = st.wallSoft = 3600;
            st.runMs = 3600000;
            st.executable = "/bin/sleep";
            for (int a = 0; st.arguments.size() < 960; ++a)
                st.arguments += "argument" + std::to_string(i) + "_" + std::to_string(a) + " ";
            file += "# @ step_name = " + st.name + "\n# @ executable = /bin/sleep\n# @ arguments = " +
                    st.arguments + "\n# @ queue\n";
            j.steps.push_back(st);
        }
        j.commandFile = file;
        if (c.schedd().submit({j}, 1, so) != 1) {
            std::printf("%s: job %d not taken\n", tag.c_str(), k + 1);
            c.keepLog(keep, "CMLog." + tag);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        after = procStat(c.pid());
        if (k == 0) {
            f.add(tag + ": command file (KB)", file.size() / 1024.0);
            f.add(tag + ": daemon RSS after the first job (MB)", after.rssKb / 1024.0);
            f.add(tag + ": first job: per step (KB)",
                  static_cast<double>(after.rssKb - before.rssKb) / kSteps);
        }
    }
    f.add(tag + ": daemon RSS after 8 jobs (MB)", after.rssKb / 1024.0);
    f.add(tag + ": per step held (KB)",
          static_cast<double>(after.rssKb - before.rssKb) / (kJobs * kSteps));
    c.keepLog(keep, "CMLog." + tag);
    stopAndReport(f, c, tag);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 1, qwqSeconds = 20, reportSeconds = 0;
    std::string shape = "all", keep;
    auto usage = [](FILE* to) {
        std::fprintf(to,
                     "usage: DaemonRecordBench [--runs N] "
                     "[--shape all|burst|grid|scale|fill|steady|shared|turnover|commandfile] "
                     "[--keep DIR] [--qwq-seconds S] [--report-seconds S]\n");
    };
    auto positive = [](const char* text, int* out) {
        char* end = nullptr;
        const long v = std::strtol(text, &end, 10);
        if (*text == '\0' || *end != '\0' || v < 1 || v > 1000000) return false;
        *out = static_cast<int>(v);
        return true;
    };
    static const std::set<std::string> shapes = {"all",    "burst",  "grid",     "scale",      "fill",
                                                 "steady", "shared", "turnover", "commandfile"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
        // Every option takes a value: one without it (the last word alone)
        // is an error, not skipped.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = v != nullptr;
        if (ok && a == "--runs") ok = positive(v, &runs);
        else if (ok && a == "--shape") ok = shapes.count(shape = v) > 0;
        else if (ok && a == "--keep") ok = !(keep = v).empty();
        else if (ok && a == "--qwq-seconds") ok = positive(v, &qwqSeconds);
        else if (ok && a == "--report-seconds") ok = positive(v, &reportSeconds);
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "DaemonRecordBench: bad or incomplete argument \"%s\"\n",
                         a.c_str());
            usage(stderr);
            return 2;
        }
        ++i;
    }
    if (!keep.empty()) std::filesystem::create_directories(keep);
    std::signal(SIGPIPE, SIG_IGN);
    Figures f;
    bool ok = true;
    std::vector<int> reports = {10000, 2000};
    if (shape == "scale") reports = {10000, 60000};
    if (reportSeconds > 0) reports = {reportSeconds * 1000};
    for (int r = 0; r < runs; ++r) {
        std::printf("run %d of %d, load %.1f\n", r + 1, runs, loadAverage());
        std::fflush(stdout);
        f.add("load average at the start", loadAverage());
        for (const int reportMs : reports) {
            const bool burst = shape == "burst" || shape == "all";
            BurstOptions bo;
            bo.qwqSeconds = qwqSeconds;
            bo.steadyAndQueries = shape != "fill";
            if (burst || shape == "fill" || shape == "steady")
                ok = runBurst(f, bo, keep, reportMs) && ok;
            bo.sharedStamp = true;
            bo.steadyAndQueries = false;
            if (burst || shape == "shared") ok = runBurst(f, bo, keep, reportMs) && ok;
            if (burst || shape == "turnover") ok = runTurnover(f, keep, reportMs) && ok;
            if (shape == "grid" || shape == "all") ok = runGrid(f, keep, reportMs) && ok;
            if (shape == "scale") ok = runScale(f, keep, reportMs, qwqSeconds) && ok;
            if (shape == "commandfile") ok = runCommandFiles(f, keep, reportMs) && ok;
        }
        f.add("load average at the end", loadAverage());
    }
    f.print();
    return ok ? 0 : 1;
}
