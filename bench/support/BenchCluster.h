// The large cluster of the benchmarks that run Quern_negotiator as a process
// of its own: node01 is the central manager's machine and the schedd's (a
// SimSchedd), and the machines m0, m1, ... are reported by one SimStartd,
// all on loopback. No class, user or group limit holds a step back.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "peers/SimMaster.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"

namespace bench {

std::string machineName(int i);

// Both peers listen on loopback ports of their own; false, the benchmark
// told why, when one cannot.
bool listen(benchmark::State& state, qwpeers::SimSchedd& schedd, qwpeers::SimStartd& startd);

// The schedd answers the central manager as scheddAnswer does and hands the
// steps it is told to start to the startd, each to run for runMs.
void answerOrders(qwpeers::SimSchedd& schedd, qwpeers::SimStartd& startd, int runMs);

// Job k + 1 of those submitAndFill sends: one step of an hour's limit,
// owned by user<k % 10>, submitted at stamp.
qwpeers::SimJob benchJob(int k, int64_t stamp);

// Writes that cluster's administration file over the one writeConfig wrote
// (keeping its masters' port): node01 the schedd at scheddPort, machines
// m0 .. m<count-1> at startdPort, then the extra stanzas of a benchmark's
// own.
void writeAdmin(e2e::NegotiatorFixture& n, int scheddPort, int startdPort, int count,
                const std::string& extra = "");

// Writes the configuration (the backfill scheduler, a cycle at least every
// second, no debug lines) and an administration file of count machines,
// starts the daemon, brings the schedd up and has every machine reported,
// each described by spec (the startd's machine line after the name), the
// daemon given the environment entries env (NAME=value) and the
// configuration the keywords besides. Empty on success, else what went
// wrong, with the daemon's log where it helps.
std::string startCluster(e2e::NegotiatorFixture& n, qwpeers::SimSchedd& schedd,
                         qwpeers::SimStartd& startd, int count, const std::string& spec,
                         const std::vector<std::string>& env = {},
                         const std::map<std::string, std::string>& keywords = {});

// Sends jobs one-step jobs (owners user0 .. user9, an hour's limit, one
// submit stamp each) in JobNew batches of batch, then waits up to ten
// minutes until min(jobs, machines) of them run. Empty on success, else what
// went wrong.
std::string submitAndFill(qwpeers::SimSchedd& schedd, int jobs, int batch, int machines);

// The schedd's answer to the central manager's orders: an empty job list
// to SendAllJobs, none to JobEligible, an acknowledgement to the others.
qwpeers::SimMaster::Answer scheddAnswer(const qwpeers::ReceivedConversation& c);

// The lengths in ms of the cycles that ended after the first `after` ones,
// from the daemon's own line at each cycle's end.
std::vector<double> cycleLengths(e2e::NegotiatorFixture& n, int after);

// The counters of the cycles that ended after the first `after` ones
// (cycles, cycle_median_ms, cycle_max_ms); the daemon's log is written to
// the file QW_BENCH_LOG names, if it names one.
void reportCycles(benchmark::State& state, e2e::NegotiatorFixture& n, int after);

// The value at fraction p of the sorted values (0 when there are none).
double percentile(std::vector<double> v, double p);

// A one-step job as wide as the cluster, run to its end: false when it was
// not taken or did not end within waitMs (two minutes by default).
bool runProbe(qwpeers::SimSchedd& schedd, int machines, int64_t waitMs = 120000);

// Resident memory (KiB) and threads of a process, from /proc (zero when
// it is gone).
struct ProcSample {
    long rssKb = 0;
    int threads = 0;
};
ProcSample procSample(pid_t pid);

// The seconds a timed benchmark measures: QW_BENCH_SECONDS (at least 1),
// else fallback.
int benchSeconds(int fallback);

// Runs client(k, end) on a thread of its own for k = 0 .. clients-1, end
// lying seconds from now, and waits for all of them (with no client, waits
// out the time). Answers the seconds that took.
double runClients(
    int clients, int seconds,
    const std::function<void(int k, std::chrono::steady_clock::time_point end)>& client);

}  // namespace bench
