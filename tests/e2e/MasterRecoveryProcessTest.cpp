// The cluster survives the loss of its central manager: Quern_master starts
// Quern_negotiator, the simulated schedd and a simulated startd playing 200
// machines; while 2,000 jobs run, the central manager is killed with SIGKILL
// twice. The master starts it again, it learns the jobs again from the
// schedd (ScheddInfo, ScheddReset, SendAllJobs) and the machines from the
// startd, and every step runs to its end exactly once on machines that never
// hold more than they have. The time from each kill to the restarted
// daemon's first job start is printed, and their median.
//
// Not a threaded test: under ThreadSanitizer the daemon and the peers run
// many times slower, and 2,000 jobs on 200 machines would not end within a
// test's time; the threads of the daemon's recovery paths are run under it
// by the smaller process tests of the threaded program.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/Commands.h"
#include "e2e/support/MasterCluster.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/ChildProcess.h"
#include "peers/PrivateMunge.h"
#include "peers/RunProgram.h"

namespace {

using e2e::freePort;
using e2e::slurp;
using e2e::pollFor;

constexpr int kMachines = 200;  // node01 and m001..m199
constexpr int kSlots = 4;
constexpr int kJobs = 2000;
constexpr unsigned kSeed = 20261227;

// A simulated peer's log line without the time stamp it begins with.
std::string unstamped(const std::string& line) {
    static const std::regex stamp(R"(^\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d )");
    return std::regex_replace(line, stamp, "");
}

int countLinesStarting(const std::string& text, const std::string& prefix) {
    int n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (unstamped(l).compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The lines a log file gains: each call reads on from where the last one
// stopped, so that a poll does not read the whole file again.
class LogTail {
  public:
    explicit LogTail(std::string path) : path_(std::move(path)) {}
    void skipToEnd() {
        struct stat st {};
        at_ = ::stat(path_.c_str(), &st) == 0 ? st.st_size : 0;
        partial_.clear();
    }
    std::vector<std::string> newLines() {
        std::vector<std::string> out;
        std::ifstream in(path_, std::ios::binary);
        if (!in) return out;
        in.seekg(at_);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        at_ += static_cast<std::streamoff>(chunk.size());
        partial_ += chunk;
        size_t from = 0;
        for (size_t nl; (nl = partial_.find('\n', from)) != std::string::npos; from = nl + 1)
            out.push_back(partial_.substr(from, nl - from));
        partial_.erase(0, from);
        return out;
    }

  private:
    std::string path_;
    std::streamoff at_ = 0;
    std::string partial_;
};

class MasterRecovery : public e2e::MasterClusterTest {
  protected:
    void writeCluster() override {
        ports_ = Ports::fresh();
        std::map<std::string, std::string> kw = keywords(ports_, 12);
        kw["MASTER_DEBUG"] = "params";
        // Only what is always logged (the state changes among it): the
        // placement's own lines come to hundreds of megabytes a minute
        // at this size.
        kw["CM_DEBUG"] = "";
        kw["MAX_CM_LOG"] = "4294967296";
        kw["TRUNC_CM_LOG_ON_OPEN"] = "false";
        writeConfig(kw);

        std::ostringstream admin;
        admin << adminHead(ports_);
        std::string machines = "node01 cpus=4 max_starters=4 classes=No_Class:4\n";
        for (int i = 1; i < kMachines; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "m%03d", i);
            admin << name << ": type = machine\n";
            machines += std::string(name) + " cpus=" + std::to_string(kSlots) +
                        " max_starters=" + std::to_string(kSlots) +
                        " classes=No_Class:" + std::to_string(kSlots) + "\n";
        }
        admin << adminNoLimits()
              << "default: type = group\n    maxqueued = -1\n    maxjobs = -1\n    maxidle = -1\n";
        e2e::spill(dir_ + "/admin.cfg", admin.str());
        e2e::spill(dir_ + "/machines.sim", machines);

        // Seeded jobs of one to six seconds, most on one slot, some on up
        // to four machines.
        std::mt19937 rng(kSeed);
        std::string jobs;
        for (int j = 1; j <= kJobs; ++j) {
            const int run = std::uniform_int_distribution<int>(1000, 6000)(rng);
            const int wide = std::uniform_int_distribution<int>(1, 10)(rng) == 1
                                 ? std::uniform_int_distribution<int>(2, 4)(rng)
                                 : 1;
            jobs += std::to_string(j) + ",owner=u" + std::to_string(j % 10) + ",wall=120,run=" +
                    std::to_string(run) + ",instances=" + std::to_string(wide) + "\n";
        }
        e2e::spill(dir_ + "/jobs.sim", jobs);

        writeScheddOptions(ports_, scheddLog(),
                           "reset jobfile " + dir_ + "/jobs.sim waitruns " +
                               std::to_string(kJobs) + " 900 stats");
        writeStartdOptions(ports_, 2000, startdLog());
    }

    bool start() {
        qwpeers::ChildProcess::Options o;
        o.program = std::string(QW_BIN_DIR) + "/Quern_master";
        o.args = {"-f"};
        o.env = {"QW_CONFIG=" + dir_ + "/quern.cfg", "QW_QUERN_CFG=" + dir_ + "/Quern.cfg",
                 "QW_MACHINE_NAME=node01"};
        return master_.start(o);
    }

    qwpeers::ProgramResult qwq() const {
        return e2e::runCommand(dir_ + "/quern.cfg", "qwq");
    }

    std::string scheddLog() const { return dir_ + "/log/ScheddLog"; }
    std::string startdLog() const { return dir_ + "/log/StartdLog"; }

    // The central manager's pids, in the order the master started them.
    std::vector<int> cmPids() const {
        std::vector<int> out;
        static const std::regex started(R"("?Quern_negotiator"? started, pid = ([0-9]+))");
        const std::string l = masterLog();
        for (auto it = std::sregex_iterator(l.begin(), l.end(), started);
             it != std::sregex_iterator(); ++it)
            out.push_back(std::stoi((*it)[1]));
        return out;
    }
    int runsDone() const { return countLinesStarting(slurp(scheddLog()), "run "); }

    // Kills the running central manager; then, once the master has started
    // it again, the seconds from the kill to the first step the new daemon
    // decides to start (the step becomes Pending) and to the first of those
    // the schedd took (its JobStart answered: Starting). A step the old one
    // started can become Starting after the restart too, on its schedd's
    // report: that is no new start.
    std::pair<double, double> killAndTimeFirstStart() {
        const std::vector<int> before = cmPids();
        EXPECT_FALSE(before.empty());
        if (before.empty()) return {-1, -1};
        LogTail cm(dir_ + "/log/CMLog");
        cm.skipToEnd();
        const double killedAt = wallNow();
        EXPECT_EQ(::kill(before.back(), SIGKILL), 0);
        EXPECT_TRUE(pollFor([&] { return cmPids().size() > before.size(); }, 30000))
            << masterLog();
        // The killed daemon's last lines may still come in: the new one's
        // begin with its start-up banner.
        bool restarted = false;
        static const std::regex change(R"(QW: Step (\S+): state change .*->(\w+)\(new\))");
        std::set<std::string> decided;
        double pending = -1, starting = -1;
        pollFor(
            [&] {
                for (const std::string& line : cm.newLines()) {
                    if (!restarted) {
                        restarted = line.find("QUERN_NEGOTIATOR STARTING UP") != std::string::npos;
                        continue;
                    }
                    std::smatch m;
                    if (line.find("state change") == std::string::npos ||
                        !std::regex_search(line, m, change))
                        continue;
                    const double at = e2e::lineTime(line);
                    if (m[2] == "Pending") {
                        decided.insert(m[1]);
                        if (pending < 0) pending = at;
                    } else if (m[2] == "Starting" && decided.count(m[1])) {
                        starting = at;
                        return true;
                    }
                }
                return false;
            },
            120000, 50);
        EXPECT_GE(starting, 0) << "no step started after the restart";
        return {pending < 0 ? -1 : pending - killedAt, starting < 0 ? -1 : starting - killedAt};
    }

    Ports ports_;
};

}  // namespace

TEST_F(MasterRecovery, EveryStepRunsOnceThroughTwoKillsOfTheCentralManager) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(pollFor([&] { return slurp(scheddLog()).find("reply jobfile 2000") !=
                                     std::string::npos; },
                        120000))
        << masterLog() << "\n" << slurp(scheddLog());

    // Two moments of the run, drawn from the seed: one in the first third
    // of the jobs, one in the second.
    std::mt19937 rng(kSeed + 1);
    const int kills[] = {std::uniform_int_distribution<int>(kJobs / 10, kJobs / 3)(rng),
                         std::uniform_int_distribution<int>(kJobs / 2, 2 * kJobs / 3)(rng)};
    std::vector<std::pair<double, double>> toFirstStart;
    for (int at : kills) {
        ASSERT_TRUE(pollFor([&] { return runsDone() >= at; }, 300000, 50))
            << runsDone() << " of " << at << " runs done\n" << slurp(scheddLog());
        toFirstStart.push_back(killAndTimeFirstStart());
    }
    // The schedd's last command prints its figures after the wait's reply.
    ASSERT_TRUE(pollFor([&] { return slurp(scheddLog()).find("reply stats") !=
                                     std::string::npos; },
                        600000, 200))
        << runsDone() << " runs done";
    const std::string schedd = slurp(scheddLog());
    EXPECT_NE(schedd.find("reply waitruns " + std::to_string(kJobs)), std::string::npos)
        << schedd.substr(schedd.size() > 4000 ? schedd.size() - 4000 : 0);

    // Every step ran once: one run each, one JobStart each.
    std::map<std::string, int> runs;
    std::istringstream in(schedd);
    for (std::string l; std::getline(in, l);)
        if (l = unstamped(l); l.compare(0, 4, "run ") == 0) ++runs[l.substr(4, l.find(' ', 4) - 4)];
    EXPECT_EQ(runs.size(), static_cast<size_t>(kJobs));
    for (const auto& [step, n] : runs) EXPECT_EQ(n, 1) << step;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(schedd, m, std::regex(R"(stats orders 3 total (\d+) steps (\d+) most (\d+))")))
        << schedd.substr(schedd.size() > 4000 ? schedd.size() - 4000 : 0);
    EXPECT_EQ(std::stoi(m[2]), kJobs);
    EXPECT_EQ(std::stoi(m[3]), 1) << "a step was sent JobStart more than once";

    // The central manager learned the end of every step: none of those it
    // still lists is waiting, pending, running, held or preempted (a step
    // it took for running after a restart although the step had ended
    // would hold its machine for ever).
    static const std::regex settled(
        R"(\d+ job step\(s\) in queue, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted)");
    qwpeers::ProgramResult listing;
    const bool allEnded = pollFor(
        [&] {
            listing = qwq();
            return listing.out.find("There is currently no job status to report.") !=
                       std::string::npos ||
                   std::regex_search(listing.out, settled);
        },
        60000, 500);
    std::string unsettled;
    {
        std::istringstream lines(listing.out);
        for (std::string l; std::getline(lines, l);)
            if (l.compare(0, 7, "node01.") == 0 && l.find(" C ") == std::string::npos)
                unsettled += l + "\n";
    }
    EXPECT_TRUE(allEnded) << unsettled.substr(0, 4000) << listing.err
                          << listing.out.substr(listing.out.rfind('\n', listing.out.size() - 2));

    // The master restarted the central manager after each kill, without an
    // obituary, and ends everything in order.
    const std::string ml = masterLog();
    int deaths = 0;
    for (size_t at = ml.find("died due to signal 9"); at != std::string::npos;
         at = ml.find("died due to signal 9", at + 1))
        ++deaths;
    EXPECT_EQ(deaths, 2) << ml;
    ASSERT_TRUE(master_.signal(SIGTERM));
    auto st = master_.waitExit(60000);
    ASSERT_TRUE(st.has_value());
    // No machine ever held more than it has.
    const std::string startd = slurp(startdLog());
    EXPECT_EQ(startd.find("overcommit "), std::string::npos) << startd;
    EXPECT_NE(startd.find("overcommits 0"), std::string::npos)
        << startd.substr(startd.size() > 4000 ? startd.size() - 4000 : 0);

    std::vector<double> starts;
    for (size_t i = 0; i < toFirstStart.size(); ++i) {
        std::printf("kill %zu at %d runs done: %.3f s to the first start decided, %.3f s to the "
                    "first start the schedd took\n",
                    i + 1, kills[i], toFirstStart[i].first, toFirstStart[i].second);
        RecordProperty("kill" + std::to_string(i + 1) + "_to_first_start_ms",
                       static_cast<int>(toFirstStart[i].second * 1000));
        starts.push_back(toFirstStart[i].second);
    }
    std::sort(starts.begin(), starts.end());
    const double median = starts.size() % 2 ? starts[starts.size() / 2]
                                            : (starts[starts.size() / 2 - 1] + starts[starts.size() / 2]) / 2;
    std::printf("kill to the first start, median over %zu kills: %.3f s\n", starts.size(), median);
}
