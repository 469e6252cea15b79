// The submission rate of the user's road over loopback: clients submit a
// one-step job command file through the public submit call to a simulated
// schedd, which numbers each job and hands the accepted jobs on to a real
// Quern_negotiator (its own process) with JobNew, a batch at a time. The
// time runs from the first submission to the central manager's
// acknowledgement of the last job; the counter is jobs the central manager
// accepted per second (the goal: at least 2,000 with 8 clients).
//
//   BM_SubmitRate/<clients>/<jobs>/<programs>/<schedd>
//     programs 0: clients are threads calling qw_submit_xtnd
//              1: clients run the qwsubmit program, one job each
//     schedd   0: the simulated schedd plays in the benchmark's process
//              1: it is a process of its own (qw_sim_schedd), as in the
//                 local cluster
//
// QW_BENCH_LOG=path writes the daemon's log to path.
//
// Where the time goes: the clients' mean time per submission (read and
// parse the file, connect, send the job, read the answer), the forwarding
// thread's JobNew conversations (how many, and their time in all), and,
// apart, the parse of the file alone and one client's submission with the
// central manager left out (BM_ParseJobCommandFile, BM_SubmitOneClient).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/ApiProcess.h"
#include "api/JobCommandFile.h"
#include "api/QwApi.h"
#include "e2e/support/NegotiatorFixture.h"
#include "model/Job.h"
#include "peers/ChildProcess.h"
#include "peers/RawRecord.h"
#include "peers/RunProgram.h"
#include "peers/SimSchedd.h"
#include "peers/SimSubmissions.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* kJob =
    "# one serial step\n"
    "executable = /opt/sim/report\n"
    "arguments = --fast\n"
    "wall_clock_limit = 00:10:00\n"
    "environment = MODE=batch\n";

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Writes the configuration of a cluster whose schedd is node01 on the
// simulated schedd's port and that has no machine to run on: the jobs stay
// queued, so what is measured is their way in.
void writeAdmin(e2e::NegotiatorFixture& n, int scheddPort) {
    std::ofstream(n.adminPath())
        << "default: type = machine\n    address = 127.0.0.1\n"
        << "node01: type = machine\n    central_manager = true\n    run_schedd = true\n"
        << "    run_startd = false\n    schedd_port = " << scheddPort << "\n"
        << "default: type = user\n    maxqueued = -1\n    maxjobs = -1\n    maxidle = -1\n"
        << "default: type = group\n    maxqueued = -1\n    maxjobs = -1\n"
        << "default: type = class\n    maxjobs = -1\n";
}

// The simulated schedd node01 of a run: in this process, or as a program.
class RoadSchedd {
  public:
    explicit RoadSchedd(bool ownProcess) : ownProcess_(ownProcess) {}

    // Takes its port (before the daemon's configuration is written).
    bool listen() {
        if (ownProcess_) {
            port_ = e2e::freePort();
            return port_ > 0;
        }
        schedd_ = std::make_unique<qwpeers::SimSchedd>("node01");
        if (!schedd_->listen(0)) return false;
        port_ = schedd_->port();
        schedd_->setScript([](const qwpeers::ReceivedConversation& c) {
            qwpeers::SimMaster::Answer a;
            if (c.number() == AllCommands::SendAllJobs)
                a.raw = qwpeers::frame(qwpeers::xdrInt(29) + qwpeers::xdrInt(-1));
            if (c.number() == AllCommands::JobEligible) a.ack.reset();
            return a;
        });
        subs_ = std::make_unique<qwpeers::SimSubmissions>(*schedd_);
        return true;
    }
    int port() const { return port_; }

    // Announces the schedd to the central manager; the program is told how
    // many jobs to wait for.
    bool up(e2e::NegotiatorFixture& n, int jobs, std::string* why) {
        if (ownProcess_) {
            qwpeers::ChildProcess::Options o;
            o.program = std::string(QW_BIN_DIR) + "/qw_sim_schedd";
            o.args = {"--name", "node01", "--cm", "127.0.0.1:" + std::to_string(n.cmPort()),
                      "--listen", std::to_string(port_), "--submissions", "reset",
                      "waitforwarded", std::to_string(jobs), "600"};
            if (!child_.start(o) || !child_.waitForLine("^listening ", 30000)) {
                *why = "schedd did not start\n" + child_.log();
                return false;
            }
        } else {
            schedd_->setCentralManager("127.0.0.1", n.cmPort());
            if (!schedd_->scheddReset()) {
                *why = "schedd not up";
                return false;
            }
        }
        if (!n.waitLine("Schedd on machine node01 is up")) {
            *why = "schedd not up\n" + n.child().log();
            return false;
        }
        return true;
    }

    // Waits until the central manager acknowledged every job; the JobNew
    // conversations and their time in all.
    bool waitForwarded(int jobs, double* batches, double* seconds, std::string* why) {
        if (ownProcess_) {
            auto m = child_.waitForLine("^reply waitforwarded( none| ([0-9]+) ([0-9]+) ([0-9]+))$",
                                        600000);
            if (!m || (*m)[2].empty()) {
                *why = "jobs not acknowledged\n" + child_.log().substr(0, 4000);
                return false;
            }
            *batches = std::stod((*m)[3]);
            *seconds = std::stod((*m)[4]) / 1000;
            return true;
        }
        if (!subs_->waitForwarded(static_cast<size_t>(jobs), 600000)) {
            *why = std::to_string(subs_->forwarded()) + " jobs acknowledged";
            return false;
        }
        *batches = static_cast<double>(subs_->forwardBatches());
        *seconds = subs_->forwardSeconds();
        return true;
    }

    void stop() {
        if (schedd_) schedd_->stop();
    }

  private:
    bool ownProcess_;
    int port_ = 0;
    std::unique_ptr<qwpeers::SimSchedd> schedd_;
    std::unique_ptr<qwpeers::SimSubmissions> subs_;
    qwpeers::ChildProcess child_;
};

void BM_SubmitRate(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const int jobs = static_cast<int>(state.range(1));
    const bool programs = state.range(2) != 0;
    const bool scheddProcess = state.range(3) != 0;
    for (auto _ : state) {
        RoadSchedd schedd(scheddProcess);
        if (!schedd.listen()) {
            state.SkipWithError("cannot listen");
            return;
        }
        e2e::NegotiatorFixture n;
        n.writeConfig({{"SCHEDULER_TYPE", "backfill"},
                       {"MAX_CM_CYCLE_DELAY", "1"},
                       {"MIN_CM_CYCLE_DELAY", "0"},
                       {"CM_DEBUG", "0"}});
        writeAdmin(n, schedd.port());
        if (!n.start() || !n.waitListening()) {
            state.SkipWithError(("daemon did not start\n" + n.child().log()).c_str());
            return;
        }
        std::string why;
        if (!schedd.up(n, jobs, &why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        qwpeers::PrivateDir dir("qwbench");
        const std::string file = dir.file("job.cmd");
        std::ofstream(file) << kJob;
        setenv("QW_CONFIG", n.configPath().c_str(), 1);
        setenv("QW_MACHINE_NAME", "node01", 1);
        unsetenv("QW_CLUSTER_LIST");
        unsetenv("QW_CLUSTER_OPTION");
        ApiProcess::destroy();
        ApiProcess::create(1);

        std::atomic<int> next{0};
        std::atomic<int> failed{0};
        std::atomic<int64_t> callNanos{0};
        auto client = [&] {
            for (int i = next.fetch_add(1); i < jobs; i = next.fetch_add(1)) {
                const auto t = Clock::now();
                int rc = 0;
                if (programs) {
                    qwpeers::ProgramRun::Options o;
                    o.program = std::string(QW_BIN_DIR) + "/qwsubmit";
                    o.args = {"-q", file};
                    rc = qwpeers::runProgram(o, 60000).status;
                } else {
                    JobManagement* jm = nullptr;
                    Job* job = nullptr;
                    QwError* error = nullptr;
                    rc = qw_submit_xtnd(file.c_str(), &jm, &job, nullptr, nullptr, 10, nullptr,
                                        &error, 1);
                    delete error;
                    delete jm;
                }
                callNanos +=
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
                if (rc != 0) ++failed;
            }
        };
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) threads.emplace_back(client);
        for (auto& t : threads) t.join();
        const double submitted = secondsSince(t0);
        double batches = 0, jobNewSeconds = 0;
        const bool all = failed == 0 && schedd.waitForwarded(jobs, &batches, &jobNewSeconds, &why);
        const double seconds = secondsSince(t0);
        if (!all) {
            state.SkipWithError(
                (std::to_string(failed.load()) + " submissions failed; " + why).c_str());
            return;
        }
        if (const char* path = std::getenv("QW_BENCH_LOG")) std::ofstream(path) << n.child().log();
        state.SetIterationTime(seconds);
        state.counters["jobs_per_s"] = jobs / seconds;
        state.counters["submitted_s"] = submitted;
        state.counters["call_ms"] = callNanos.load() / 1e6 / jobs;
        state.counters["jobnew_batches"] = batches;
        state.counters["jobnew_s"] = jobNewSeconds;
        ApiProcess::destroy();
        schedd.stop();
    }
}

BENCHMARK(BM_SubmitRate)
    ->Args({8, 5000, 0, 0})
    ->Args({8, 20000, 0, 0})
    ->Args({1, 5000, 0, 0})
    ->Args({8, 5000, 0, 1})
    ->Args({8, 2000, 1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The parse of the job command file alone.
void BM_ParseJobCommandFile(benchmark::State& state) {
    const std::string text = kJob;
    for (auto _ : state) {
        std::string why;
        std::unique_ptr<Job> job(JobCommandFile::parse("job.cmd", text, &why));
        benchmark::DoNotOptimize(job.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseJobCommandFile);

// One client's submissions to a schedd that keeps the jobs: the library
// and the schedd's side without the central manager.
void BM_SubmitOneClient(benchmark::State& state) {
    qwpeers::SimSchedd schedd("node01");
    if (!schedd.listen(0)) {
        state.SkipWithError("cannot listen");
        return;
    }
    qwpeers::SimSubmissions subs(schedd);
    subs.setForward(false);
    qwpeers::PrivateDir dir("qwbench");
    std::ofstream(dir.file("quern.cfg")) << "ADMIN_FILE = admin.cfg\n";
    std::ofstream(dir.file("admin.cfg"))
        << "node01: type = machine\n    run_schedd = true\n    address = 127.0.0.1\n"
        << "    schedd_port = " << schedd.port() << "\n";
    std::ofstream(dir.file("job.cmd")) << kJob;
    setenv("QW_CONFIG", dir.file("quern.cfg").c_str(), 1);
    setenv("QW_MACHINE_NAME", "node01", 1);
    ApiProcess::destroy();
    ApiProcess::create(1);
    const std::string file = dir.file("job.cmd");
    for (auto _ : state) {
        JobManagement* jm = nullptr;
        Job* job = nullptr;
        QwError* error = nullptr;
        if (qw_submit_xtnd(file.c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &error, 1) != 0)
            state.SkipWithError("refused");
        delete error;
        delete jm;
    }
    state.SetItemsProcessed(state.iterations());
    ApiProcess::destroy();
    schedd.stop();
}
BENCHMARK(BM_SubmitOneClient)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
