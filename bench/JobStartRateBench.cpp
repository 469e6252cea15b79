// The start rate of the whole road over loopback: a real Quern_negotiator
// with 1,000 machines a simulated startd reports, each with ten initiators,
// and a simulated schedd that sends 10,000 one-task jobs and acknowledges
// every job-start order without playing the runs. The time measured runs
// from the first JobNew to the last JobStart the schedd receives; the
// counter is job starts per second (the goal: well above 1,000).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "peers/RawRecord.h"
#include "peers/SimJobs.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string machineName(int i) {
    return "m" + std::to_string(i);
}

void BM_JobStartRate(benchmark::State& state) {
    const int jobs = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    const int batch = 500;  // jobs per JobNew
    for (auto _ : state) {
        qwpeers::SimSchedd schedd("node01");
        qwpeers::SimStartd startd;
        e2e::NegotiatorFixture n;
        if (!schedd.listen(0) || !startd.listen(0)) {
            state.SkipWithError("cannot listen");
            return;
        }
        schedd.setScript([](const qwpeers::ReceivedConversation& c) {
            qwpeers::SimMaster::Answer a;
            if (c.number() == 25) a.raw = qwpeers::frame(qwpeers::xdrInt(29) + qwpeers::xdrInt(-1));
            return a;
        });
        schedd.setPlayRuns(false);
        n.writeConfig({{"SCHEDULER_TYPE", "backfill"},
                       {"MAX_CM_CYCLE_DELAY", "1"},
                       {"MIN_CM_CYCLE_DELAY", "0"},
                       {"CM_DEBUG", "0"}});
        const std::string admin = n.child().dir() + "/quern_admin.cfg";
        std::smatch m;
        const std::string old = slurp(admin);
        std::string master = "0";
        if (std::regex_search(old, m, std::regex(R"(master_port\s*=\s*([0-9]+))"))) master = m[1];
        std::ostringstream a;
        a << "default: type = machine\n    address = 127.0.0.1\n    run_startd = true\n"
          << "    startd_port = " << startd.port() << "\n    master_port = " << master << "\n"
          << "node01: type = machine\n    central_manager = true\n    run_schedd = true\n"
          << "    run_startd = false\n    schedd_port = " << schedd.port() << "\n";
        for (int i = 0; i < machines; ++i) a << machineName(i) << ": type = machine\n";
        a << "default: type = class\n    maxjobs = -1\n"
          << "default: type = user\n    maxqueued = -1\n    maxjobs = -1\n    maxidle = -1\n"
          << "default: type = group\n    maxqueued = -1\n    maxjobs = -1\n";
        std::ofstream(admin) << a.str();
        std::string text;
        for (int i = 0; i < machines; ++i)
            text += machineName(i) + " cpus=16 max_starters=10 classes=No_Class:10\n";
        if (!startd.addMachines(text)) {
            state.SkipWithError("bad machines");
            return;
        }
        if (!n.start() || !n.waitListening()) {
            state.SkipWithError(("daemon did not start\n" + n.child().log()).c_str());
            return;
        }
        schedd.setCentralManager("127.0.0.1", n.cmPort());
        startd.setCentralManager("127.0.0.1", n.collectorPort());
        if (!schedd.scheddReset() || !n.waitLine("Schedd on machine node01 is up")) {
            state.SkipWithError(("schedd not up\n" + n.child().log()).c_str());
            return;
        }
        if (startd.reportAll() != machines) {
            state.SkipWithError("machines not reported");
            return;
        }
        std::vector<std::vector<qwpeers::SimJob>> batches;
        for (int i = 0; i < jobs; i += batch) {
            std::vector<qwpeers::SimJob> b;
            for (int k = i; k < std::min(jobs, i + batch); ++k) {
                qwpeers::SimJob j;
                j.scheddHost = "node01";
                j.number = k + 1;
                j.owner = "user" + std::to_string(k % 10);
                j.steps[0].wallHard = j.steps[0].wallSoft = 3600;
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
        schedd.waitForOrders(1, 600000);
        const auto first = std::chrono::steady_clock::now();
        const bool all = schedd.waitForOrders(static_cast<size_t>(jobs), 600000);
        const auto t1 = std::chrono::steady_clock::now();
        if (!all) {
            state.SkipWithError(
                ("only " + std::to_string(schedd.orders().size()) + " JobStarts").c_str());
            return;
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

BENCHMARK(BM_JobStartRate)
    ->Args({10000, 1000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
