// Job queries while the dispatch cycles run back to back: a real
// Quern_negotiator with 1,000 machines of one initiator each and 10,000
// one-task jobs (1,000 run, the rest wait, so every cycle walks them all),
// and clients that each ask for the whole job list in a loop over loopback
// for QW_BENCH_SECONDS (60 by default), with the query helper
// Quern_qryhelper answering them (helper 1) or the central manager itself
// (helper 0). Clients 0 is the same cluster without queries: the cycle
// length to compare with.
//
// Counters: the queries' latency (until the whole answer was read) p50 and
// p99, queries per second, the answers' size, and the cycles' median and
// longest length from the daemon's own line at each cycle's end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/CmdParms.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/ChildProcess.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"
#include "peers/SimCommandClient.h"
#include "peers/SimJobs.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"
#include "support/BenchCluster.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ClientTimes {
    std::vector<double> latency;  // ms until the whole answer
    double bytes = 0;             // of the last answer
    int failed = 0;
};

// Reads one whole record off the connection without keeping it (fifty
// answers of the whole queue at once would hold the memory of a few
// daemons); its size, or -1 when it did not come whole.
long long drainRecord(FileDesc& fd) {
    char buffer[65536];
    long long total = 0;
    for (;;) {
        unsigned char h[4];
        for (int got = 0; got < 4;) {
            int n = fd.read(h + got, 4 - got);
            if (n <= 0) return -1;
            got += n;
        }
        const bool last = (h[0] & 0x80) != 0;
        long long left = ((h[0] & 0x7fLL) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        total += left;
        while (left > 0) {
            int n = fd.read(buffer, static_cast<int>(std::min<long long>(left, sizeof buffer)));
            if (n <= 0) return -1;
            left -= n;
        }
        if (last) return total;
    }
}

bool startHelper(qwpeers::ChildProcess& helper, e2e::NegotiatorFixture& n) {
    qwpeers::ChildProcess::Options o;
    o.program = std::string(QW_BIN_DIR) + "/Quern_qryhelper";
    o.args = {"-f", n.configPath(), "-l", "-"};
    if (!helper.start(o)) return false;
    const std::string socket = n.localDir() + "/comm/qryhelper_unix_stream_socket";
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until && helper.running()) {
        if (qwpeers::PeerConversation::connectUnix(socket, 1000)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void BM_JobQueriesUnderCycles(benchmark::State& state) {
    const int jobs = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    const int clients = static_cast<int>(state.range(2));
    const bool withHelper = state.range(3) != 0;
    const int seconds = bench::benchSeconds(60);
    const int batch = 500;  // jobs per JobNew
    for (auto _ : state) {
        qwpeers::SimSchedd schedd("node01");
        qwpeers::SimStartd startd;
        e2e::NegotiatorFixture n;
        qwpeers::ChildProcess helper;
        if (!bench::listen(state, schedd, startd)) return;
        // The started steps run for longer than the measurement.
        bench::answerOrders(schedd, startd, 24 * 3600 * 1000);
        std::vector<std::string> env;
        if (withHelper) env.push_back("QRYHELPER_ENABLED=1");
        const std::string failed = bench::startCluster(
            n, schedd, startd, machines, "cpus=1 max_starters=1 classes=No_Class:1", env);
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        if (withHelper && !startHelper(helper, n)) {
            state.SkipWithError(("the query helper did not start\n" + helper.log()).c_str());
            return;
        }
        const std::string unfilled = bench::submitAndFill(schedd, jobs, batch, machines);
        if (!unfilled.empty()) {
            state.SkipWithError(unfilled.c_str());
            return;
        }
        // The helper's copy holds every job (its refresh comes every 5 s).
        if (withHelper) std::this_thread::sleep_for(std::chrono::seconds(6));

        qwpeers::SimRequester as;
        if (!qwpeers::SimRequester::lookup("root", as)) {
            state.SkipWithError("no user root");
            return;
        }
        const int cyclesBefore = n.countMatching("Do_hard_dispatching_time = ");
        std::vector<ClientTimes> times(clients);
        const double elapsed =
            bench::runClients(clients, seconds, [&](int k, Clock::time_point end) {
                qwpeers::SimCommandClient client("127.0.0.1", n.cmPort(), bench::machineName(k));
                ClientTimes& t = times[k];
                while (Clock::now() < end) {
                    QueryParms p;
                    p.setFlags(QueryParms::ALL);
                    long long size = -1;
                    const auto sent = Clock::now();
                    qwpeers::SimCommandReply r = client.ask(
                        as, AllCommands::QueryJobs, p,
                        [&](QwStream& s) {
                            size = drainRecord(*s.fileDesc());
                            return size >= 0;
                        },
                        120);
                    if (!r.answered) {
                        ++t.failed;
                        continue;
                    }
                    t.latency.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                    t.bytes = static_cast<double>(size);
                }
            });

        std::vector<double> latency;
        int failures = 0;
        double bytes = 0;
        for (const ClientTimes& t : times) {
            latency.insert(latency.end(), t.latency.begin(), t.latency.end());
            failures += t.failed;
            bytes = std::max(bytes, t.bytes);
        }
        state.SetIterationTime(elapsed);
        state.counters["queries_per_s"] = latency.size() / elapsed;
        state.counters["latency_p50_ms"] = bench::percentile(latency, 0.5);
        state.counters["latency_p99_ms"] = bench::percentile(latency, 0.99);
        state.counters["answer_bytes"] = bytes;
        state.counters["failed"] = failures;
        bench::reportCycles(state, n, cyclesBefore);
        startd.stop();
        schedd.stop();
    }
}

// Jobs, machines, clients, helper.
BENCHMARK(BM_JobQueriesUnderCycles)
    ->Args({10000, 1000, 0, 0})
    ->Args({10000, 1000, 50, 0})
    ->Args({10000, 1000, 50, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
