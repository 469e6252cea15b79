// qwstatus of 10,000 machines: a real Quern_negotiator (its own process)
// whose machines a simulated startd reports over loopback.
//
//   BM_QwstatusProcess   the program as a user runs it, end to end: start,
//                        configuration, the cluster query, the machine
//                        query, the records, the sorted standard listing
//                        (to a pipe), exit
//   BM_MachineAnswer     the daemon's answer alone, asked from this process
//                        through the public interface: the machine query's
//                        conversation and the decoding of its 10,000 records
//   BM_StandardListing   the printing alone: the short records of those
//                        records, their sort and the standard listing,
//                        written to /dev/null
//
// QW_BENCH_MACHINES changes the count (10,000 by default).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/QwPrinter.h"
#include "api/QwQuery.h"
#include "commands/lib/status/StatusListing.h"
#include "commands/lib/status/StatusRecords.h"
#include "e2e/support/NegotiatorFixture.h"
#include "model/QwMachine.h"
#include "peers/RunProgram.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"
#include "support/BenchCluster.h"
#include "thread/Clock.h"

namespace {

int machineCount() {
    const char* n = getenv("QW_BENCH_MACHINES");
    return n && atoi(n) > 0 ? atoi(n) : 10000;
}

// The cluster, started once for every benchmark of the run.
struct Cluster {
    e2e::NegotiatorFixture n;
    qwpeers::SimSchedd schedd{"node01"};
    qwpeers::SimStartd startd;
    std::string error;

    Cluster() {
        if (!schedd.listen(0) || !startd.listen(0)) {
            error = "no ports";
            return;
        }
        error = bench::startCluster(n, schedd, startd, machineCount(),
                                    "cpus=8 memory=16384 load=0.5 classes=small:8:0:2");
        if (!error.empty()) return;
        setenv("QW_CONFIG", n.configPath().c_str(), 1);
        setenv("QW_MACHINE_NAME", "node01", 1);
        unsetenv("QW_CLUSTER_LIST");
        QwMachine::register_factories();
        // Until the daemon lists every machine.
        int64_t deadline = Clock::nowMillis() + 60000;
        while (answered() < machineCount() && Clock::nowMillis() < deadline) Clock::sleepFor(200);
        if (answered() < machineCount()) error = "not every machine was listed";
    }

    int answered() {
        QwQueryMachines q;
        q.setRequest(QueryParms::ALL, nullptr, nullptr, 0);
        int count = 0, code = 0;
        q.getObjs(QW_CM, nullptr, &count, &code);
        // node01, the schedd's machine, is listed besides.
        return count - 1;
    }
};

Cluster& cluster() {
    // Made at the first benchmark; its end at exit stops the daemon.
    static Cluster c;
    return c;
}

void BM_QwstatusProcess(benchmark::State& state) {
    Cluster& c = cluster();
    if (!c.error.empty()) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        qwpeers::ProgramRun::Options o;
        o.program = std::string(QW_BIN_DIR) + "/qwstatus";
        o.env = {"QW_CONFIG=" + c.n.configPath(), "QW_MACHINE_NAME=node01"};
        qwpeers::ProgramResult r = qwpeers::runProgram(o, 60000);
        if (r.status != 0) {
            state.SkipWithError(("qwstatus ended with " + std::to_string(r.status)).c_str());
            return;
        }
        bytes = r.out.size();
    }
    state.counters["machines"] = machineCount();
    state.counters["output_kb"] = static_cast<double>(bytes) / 1024;
}

void BM_MachineAnswer(benchmark::State& state) {
    Cluster& c = cluster();
    if (!c.error.empty()) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    int count = 0;
    for (auto _ : state) count = c.answered() + 1;
    state.counters["records"] = count;
}

void BM_StandardListing(benchmark::State& state) {
    Cluster& c = cluster();
    if (!c.error.empty()) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    QwQueryMachines q;
    q.setRequest(QueryParms::ALL, nullptr, nullptr, 0);
    int count = 0, code = 0;
    q.getObjs(QW_CM, nullptr, &count, &code);
    auto* sink = new QwPrinter(new PrinterToFile("/dev/null", "w"), 1);
    QwPrinter::setDefPrinter(sink);
    for (auto _ : state) {
        std::vector<MACH_STATUS_SHORT*> records;
        for (Element* e : q.objects()) {
            auto* m = dynamic_cast<QwMachine*>(e);
            if (!m) continue;
            auto* r = new MACH_STATUS_SHORT{};
            CreateMachStatusShort(m, r, "", 0);
            records.push_back(r);
        }
        std::stable_sort(records.begin(), records.end(),
                         [](const MACH_STATUS_SHORT* a, const MACH_STATUS_SHORT* b) {
                             return std::string(a->name) < std::string(b->name);
                         });
        qwstatus::Set_ShortFormat_Flags(records.data(), static_cast<int>(records.size()));
        qwstatus::init_default_disp_recs();
        qwstatus::DisplayShortFormat(1, nullptr);
        for (MACH_STATUS_SHORT* r : records) qwstatus::DisplayShortFormat(4, r);
        for (MACH_STATUS_SHORT* r : records) {
            Free_MACH_STATUS_SHORT(r);
            delete r;
        }
    }
    QwPrinter::setDefPrinter(nullptr);
    state.counters["records"] = count;
}

BENCHMARK(BM_QwstatusProcess)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MachineAnswer)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StandardListing)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
