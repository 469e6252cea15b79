/*
 * Sets up a simulated cluster around a real daemon process, loads it with jobs and measures it.
 * The peers have to listen before startCluster runs, because their ports go into the
 * administration file the daemon reads. After that submitAndFill or runProbe sends work through
 * the schedd, and reportCycles turns the daemon's log into counters. Setup helpers answer an error
 * text, empty on success, so a benchmark can pass the reason on.
 */
#include "support/BenchCluster.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "peers/RawRecord.h"

namespace bench {

std::string machineName(int i) {
    return "m" + std::to_string(i);
}

void writeAdmin(e2e::NegotiatorFixture& n, int scheddPort, int startdPort, int count,
                const std::string& extra) {
    // The old file is read in full before the stream at the end truncates it, since master_port
    // exists nowhere else here. Without a match the port is written as 0.
    const std::string admin = n.adminPath();
    std::smatch m;
    const std::string old = e2e::slurp(admin);
    std::string master = "0";
    if (std::regex_search(old, m, std::regex(R"(master_port\s*=\s*([0-9]+))"))) master = m[1];
    std::ostringstream a;
    // The default machine stanza turns run_startd on for m0, m1 and so on; node01 turns it off for
    // itself, so that it does not count among the reporting machines.
    a << "default: type = machine\n    address = 127.0.0.1\n    run_startd = true\n"
      << "    startd_port = " << startdPort << "\n    master_port = " << master << "\n"
      << "node01: type = machine\n    central_manager = true\n    run_schedd = true\n"
      << "    run_startd = false\n    schedd_port = " << scheddPort << "\n";
    for (int i = 0; i < count; ++i) a << machineName(i) << ": type = machine\n";
    a << "default: type = class\n    maxjobs = -1\n"
      << "default: type = user\n    maxqueued = -1\n    maxjobs = -1\n    maxidle = -1\n"
      << "default: type = group\n    maxqueued = -1\n    maxjobs = -1\n"
      << extra;
    std::ofstream(admin) << a.str();
}

std::string startCluster(e2e::NegotiatorFixture& n, qwpeers::SimSchedd& schedd,
                         qwpeers::SimStartd& startd, int count, const std::string& spec,
                         const std::vector<std::string>& env,
                         const std::map<std::string, std::string>& keywords) {
    // These are defaults only: the loop below lets an entry of keywords replace one of the same
    // name, so a benchmark can choose another scheduler or cycle delay.
    std::map<std::string, std::string> all = {{"SCHEDULER_TYPE", "backfill"},
                                              {"MAX_CM_CYCLE_DELAY", "1"},
                                              {"MIN_CM_CYCLE_DELAY", "0"},
                                              {"CM_DEBUG", "0"}};
    for (const auto& [k, v] : keywords) all[k] = v;
    // Has to come before writeAdmin, which takes the masters' port from the file this writes and
    // then replaces that file.
    n.writeConfig(all);
    writeAdmin(n, schedd.port(), startd.port(), count);
    std::string text;
    for (int i = 0; i < count; ++i) text += machineName(i) + " " + spec + "\n";
    if (!startd.addMachines(text)) return "bad machines";
    if (!n.start({}, env) || !n.waitListening()) return "daemon did not start\n" + n.child().log();
    // The peers learn the daemon's ports only now, once it listens, and need them before the
    // schedd's reset and the machine reports that follow.
    schedd.setCentralManager("127.0.0.1", n.cmPort());
    startd.setCentralManager("127.0.0.1", n.collectorPort());
    if (!schedd.scheddReset() || !n.waitLine("Schedd on machine node01 is up"))
        return "schedd not up\n" + n.child().log();
    if (startd.reportAll() != count) return "machines not reported";
    return {};
}

bool listen(benchmark::State& state, qwpeers::SimSchedd& schedd, qwpeers::SimStartd& startd) {
    // The startd is not tried when the schedd fails. SkipWithError does not leave the benchmark
    // function, so the caller must return on false.
    if (schedd.listen(0) && startd.listen(0)) return true;
    state.SkipWithError("cannot listen");
    return false;
}

void answerOrders(qwpeers::SimSchedd& schedd, qwpeers::SimStartd& startd, int runMs) {
    schedd.setScript(scheddAnswer);
    schedd.setStartd(&startd);
    schedd.setDefaultRunMs(runMs);
}

qwpeers::SimJob benchJob(int k, int64_t stamp) {
    qwpeers::SimJob j;
    j.scheddHost = "node01";
    // Numbers start at 1 while owners repeat every ten jobs: k = 12 gives job 13 of user2.
    j.number = k + 1;
    j.owner = "user" + std::to_string(k % 10);
    j.submitStamp = stamp;
    j.steps[0].wallHard = j.steps[0].wallSoft = 3600;
    return j;
}

std::string submitAndFill(qwpeers::SimSchedd& schedd, int jobs, int batch, int machines) {
    qwpeers::SimSchedd::Options o;
    o.replyTimeoutSeconds = 120;
    // The last batch may be short: 25 jobs in batches of 10 go out as 10, 10 and 5. batch must be
    // above 0, or i would not advance.
    for (int i = 0; i < jobs; i += batch) {
        std::vector<qwpeers::SimJob> b;
        for (int k = i; k < std::min(jobs, i + batch); ++k) {
            b.push_back(benchJob(k, 1000 + k));
        }
        if (schedd.jobNew(b, o).ack() != 1) return "JobNew not accepted";
    }
    // With 25 jobs on 10 machines the wait is for 10 runs, as the other 15 jobs have no machine to
    // start on.
    const size_t want = static_cast<size_t>(std::min(jobs, machines));
    const auto filled = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (schedd.runs().size() < want && std::chrono::steady_clock::now() < filled)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop ends on success or on timeout, so the count is asked again to tell which it was.
    if (schedd.runs().size() < want) return "the machines were not filled";
    return "";
}

qwpeers::SimMaster::Answer scheddAnswer(const qwpeers::ReceivedConversation& c) {
    qwpeers::SimMaster::Answer a;
    if (c.number() == AllCommands::SendAllJobs)
        a.raw = qwpeers::frame(qwpeers::xdrInt(29) + qwpeers::xdrInt(-1));
    if (c.number() == AllCommands::JobEligible) a.ack.reset();
    return a;
}

// Reads the whole log again on each call and counts the matching lines, so `after` is a count of
// cycles and not a time. With after = 2 the third match is the first one kept, and 0.25 seconds
// becomes 250.
std::vector<double> cycleLengths(e2e::NegotiatorFixture& n, int after) {
    std::vector<double> out;
    std::istringstream log(n.child().log());
    std::regex timeLine(R"(Do_hard_dispatching_time = ([0-9.]+) seconds)");
    std::smatch m;
    int seen = 0;
    for (std::string line; std::getline(log, line);) {
        if (!std::regex_search(line, m, timeLine)) continue;
        if (++seen > after) out.push_back(std::stod(m[1]) * 1000);
    }
    return out;
}

void reportCycles(benchmark::State& state, e2e::NegotiatorFixture& n, int after) {
    const std::vector<double> cycles = cycleLengths(n, after);
    state.counters["cycles"] = static_cast<double>(cycles.size());
    state.counters["cycle_median_ms"] = percentile(cycles, 0.5);
    state.counters["cycle_max_ms"] = percentile(cycles, 1.0);
    if (const char* path = std::getenv("QW_BENCH_LOG")) std::ofstream(path) << n.child().log();
}

// Picks the nearest rank without interpolating. Four values at p = 0.5 give 0.5 * 3 + 0.5 = 2, so
// the third smallest is answered. The empty case must return first, as v.size() - 1 would wrap
// around. The vector is taken by value, so sorting leaves the caller's order alone.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

bool runProbe(qwpeers::SimSchedd& schedd, int machines, int64_t waitMs) {
    qwpeers::SimJob probe;
    probe.scheddHost = "node01";
    // Far above the numbers benchJob gives out from 1, so the probe does not collide with the jobs
    // of a usual load.
    probe.number = 1000000;
    probe.owner = "probe";
    probe.steps[0].wallHard = probe.steps[0].wallSoft = 3600;
    probe.steps[0].runMs = 1;
    // Equal minimum and maximum leave no narrower placement: the probe asks for exactly `machines`
    // instances.
    probe.steps[0].nodes[0].minInstances = probe.steps[0].nodes[0].maxInstances = machines;
    return schedd.jobNew({probe}).ack() == 1 && schedd.waitRunsDone(1, waitMs);
}

ProcSample procSample(pid_t pid) {
    ProcSample s;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    // Each turn reads the first word of a line, takes the number if the key is wanted, and skips
    // the rest, such as the unit after VmRSS. For a process that is gone the open fails, the loop
    // never runs and the zeros stay.
    while (in >> key) {
        if (key == "VmRSS:") in >> s.rssKb;
        if (key == "Threads:") in >> s.threads;
        in.ignore(1 << 20, '\n');
    }
    return s;
}

int benchSeconds(int fallback) {
    const char* s = std::getenv("QW_BENCH_SECONDS");
    // atoi gives 0 for text that is no number, which max raises to 1; the fallback serves only
    // when the variable is not set.
    return s ? std::max(1, std::atoi(s)) : fallback;
}

double runClients(
    int clients, int seconds,
    const std::function<void(int k, std::chrono::steady_clock::time_point end)>& client) {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    // k is captured by value because the loop goes on changing it; client may be captured by
    // reference because all threads are joined before this returns. Nothing stops a client at
    // `end`: it has to watch the time itself.
    for (int k = 0; k < clients; ++k) threads.emplace_back([&client, k, end] { client(k, end); });
    if (clients == 0) std::this_thread::sleep_until(end);
    for (std::thread& th : threads) th.join();
    // Measured after the joins, so a client that overruns `end` lengthens the result; rates should
    // be divided by this and not by `seconds`.
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace bench
