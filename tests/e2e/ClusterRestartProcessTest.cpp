// A cluster that is restarted keeps its work: the real Quern_master starts
// Quern_negotiator, the simulated schedd (with its spool, as the local
// cluster runs it) and the simulated startd. Jobs are submitted with
// qwsubmit (one held, one that waits Idle for a class no machine offers,
// one deferred to a start date far ahead) and a reservation is made with
// qwmkres. After `qwctl recycle` (the master ends and starts its daemons)
// and after `qwctl stop` and a new start of the master, the central manager
// has every step again in its state and the reservation, the schedd numbers
// new jobs and reservations on from where it was, and a step released after
// the restart runs to its end.
//
// Not a threaded test: the master, the central manager and both peers are
// processes of their own.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/MasterCluster.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/ChildProcess.h"
#include "peers/PrivateMunge.h"
#include "peers/RunProgram.h"

namespace {

using e2e::freePort;
using e2e::pollFor;
using e2e::slurp;

constexpr int64_t kWaitMs = 120000;

class ClusterRestart : public e2e::MasterClusterTest {
  protected:
    void writeCluster() override {
        const Ports p = Ports::fresh();
        const int node02Master = freePort();
        std::map<std::string, std::string> kw = keywords(p, 10);
        kw["RESERVATION_SETUP_TIME"] = "0";
        kw["RESERVATION_MIN_ADVANCE_TIME"] = "0";
        writeConfig(kw);
        e2e::spill(dir_ + "/admin.cfg",
                   adminHead(p) + "node02: type = machine\n    master_port = " +
                       std::to_string(node02Master) + "\n"
                       "default: type = class\n    maxjobs = -1\n"
                       "small: type = class\n"
                       "# No machine offers it: its steps wait.\n"
                       "lonely: type = class\n"
                       "default: type = user\n    maxqueued = -1\n    maxjobs = -1\n"
                       "    maxidle = -1\n"
                       "root: type = user\n    max_reservations = 10\n");
        e2e::spill(dir_ + "/machines.sim",
                   "node01 cpus=2 max_starters=2 classes=small:2\n"
                   "node02 cpus=2 max_starters=2 classes=small:2\n");
        writeScheddOptions(p, dir_ + "/log/ScheddLog",
                           "--spool " + dir_ + "/spool --submissions --first-job 101 --config " +
                               dir_ + "/quern.cfg reset");
        writeStartdOptions(p, 1000, dir_ + "/log/StartdLog",
                           " --master node02=" + std::to_string(node02Master));
        auto job = [&](const std::string& name, const std::string& lines) {
            e2e::spill(dir_ + "/" + name,
                       "executable = /bin/sleep\narguments = 1\nwall_clock_limit = 00:10:00\n" +
                           lines);
        };
        job("held.cmd", "class = small\nhold = user\n");
        job("idle.cmd", "class = lonely\n");
        job("deferred.cmd", "class = small\nstartdate = 2037-12-31 23:00\n");
        job("short.cmd", "class = small\n");
    }

    // The job id qwsubmit names ("node01.101").
    std::string submit(const std::string& file) {
        qwpeers::ProgramResult r = run("qwsubmit", {dir_ + "/" + file});
        static const std::regex id(R"re(job "([^"]+)" has been submitted)re");
        std::smatch m;
        EXPECT_EQ(r.status, 0) << r.out << r.err << scheddLog();
        return std::regex_search(r.out, m, id) ? m[1].str() : "";
    }
    // Each step qwq lists with its ST code.
    std::map<std::string, std::string> listed() const {
        static const std::regex row(R"(^(node01\.\d+\.\d+)\s+\S+\s+\S+\s+\S+\s+(\S+)\s)");
        std::map<std::string, std::string> out;
        std::istringstream in(run("qwq", {}).out);
        std::smatch m;
        for (std::string l; std::getline(in, l);)
            if (std::regex_search(l, m, row)) out[m[1]] = m[2];
        return out;
    }
    std::string reservations() const { return run("qwqres", {}).out; }

    std::string scheddLog() const { return slurp(dir_ + "/log/ScheddLog"); }
    std::string log() const {
        return "--- MasterLog\n" + masterLog() + "--- ScheddLog\n" + scheddLog() + "--- qwq\n" +
               run("qwq", {}).out;
    }
    // node01's schedd is up, and both machines' startds have reported.
    bool machinesUp() const {
        static const std::regex upRow(R"(^node0[12]\s+(\S+)\s+\d+\s+\d+\s+(Idle|Run|Busy)\s)");
        std::istringstream in(run("qwstatus", {"node01", "node02"}).out);
        int up = 0, avail = 0;
        std::smatch row;
        for (std::string l; std::getline(in, l);)
            if (std::regex_search(l, row, upRow)) {
                ++up;
                avail += row[1] == "Avail" ? 1 : 0;
            }
        return up == 2 && avail == 1;
    }
    // The masters that ended in order.
    int ends() const {
        const std::string l = masterLog();
        int n = 0;
        for (size_t at = l.find("ending with status 0"); at != std::string::npos;
             at = l.find("ending with status 0", at + 1))
            ++n;
        return n;
    }
    // The schedd of this start has read its spool and is known up again.
    int scheddStarts() const {
        const std::string l = scheddLog();
        int n = 0;
        for (size_t at = l.find(" spool "); at != std::string::npos; at = l.find(" spool ", at + 1))
            ++n;
        return n;
    }
};

TEST_F(ClusterRestart, HeldIdleDeferredAndReservedWorkComesBackAfterEachRestart) {
    ASSERT_TRUE(startMaster());
    // The schedd is up and both machines have reported.
    ASSERT_TRUE(pollFor([&] { return scheddStarts() == 1 && machinesUp(); }, kWaitMs))
        << log() << run("qwstatus", {}).out;
    // node01's master told node02's, which the startd plays, of the central
    // manager: no connection was refused.
    EXPECT_TRUE(pollFor([&] {
        return slurp(dir_ + "/log/StartdLog").find("master of node02: central manager is node01") !=
               std::string::npos;
    }, kWaitMs))
        << slurp(dir_ + "/log/StartdLog");
    // The startd that plays node02's master is started by this master, beside
    // the central manager: under load the first notice may come before it
    // listens. One refusal at the most, not one for every notice.
    {
        const std::string l = masterLog(), refused = "cannot connect to the master of node02";
        int refusals = 0;
        for (size_t at = l.find(refused); at != std::string::npos; at = l.find(refused, at + 1))
            ++refusals;
        EXPECT_LE(refusals, 1) << l;
    }

    const std::string held = submit("held.cmd") + ".0", idle = submit("idle.cmd") + ".0",
                      deferred = submit("deferred.cmd") + ".0";
    const std::map<std::string, std::string> want = {{held, "H"}, {idle, "I"}, {deferred, "D"}};
    ASSERT_TRUE(pollFor([&] { return listed() == want; }, kWaitMs)) << log();

    // A reservation of one machine, from two hours on.
    char when[32];
    const time_t start = ::time(nullptr) + 2 * 3600;
    std::strftime(when, sizeof when, "%m/%d/%Y %H:%M", std::gmtime(&start));
    std::string w = when;
    qwpeers::ProgramResult made =
        run("qwmkres", {"-t", w.substr(0, 10), w.substr(11), "-d", "60", "-n", "1"});
    ASSERT_EQ(made.status, 0) << made.out << made.err << log();
    static const std::regex madeId(R"(reservation (\S+) has been)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(made.out, m, madeId)) << made.out;
    const std::string rid = m[1];
    ASSERT_NE(reservations().find(rid), std::string::npos) << reservations();
    // The schedd holds what it was told of it.
    ASSERT_TRUE(pollFor([&] {
        return slurp(dir_ + "/spool/job_queue").find("reservations ") != std::string::npos;
    }, kWaitMs));

    // qwctl stop, and a new start of the master; then qwctl recycle: the
    // master ends its daemons and starts itself again (in the background,
    // as a master restarted with -r does: the process this test started
    // ends, and the new master is reached by its port).
    for (const char* how : {"qwctl stop", "qwctl recycle"}) {
        SCOPED_TRACE(how);
        const int starts = scheddStarts();
        if (std::string(how) == "qwctl stop") {
            const qwpeers::ProgramResult stop = run("qwctl", {"stop"});
            ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
            const auto st = master_.waitExit(kWaitMs);
            ASSERT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << masterLog();
            ASSERT_TRUE(startMaster());
        } else {
            const qwpeers::ProgramResult recycle = run("qwctl", {"recycle"});
            ASSERT_EQ(recycle.status, 0) << recycle.out << recycle.err;
        }
        // The schedd started again and read its spool; the central manager
        // asked it for its jobs and reservations.
        ASSERT_TRUE(pollFor([&] { return scheddStarts() == starts + 1; }, kWaitMs)) << log();
        EXPECT_NE(scheddLog().find("spool " + dir_ + "/spool: 3 jobs, 1 reservations held"),
                  std::string::npos)
            << scheddLog();
        std::map<std::string, std::string> now;
        EXPECT_TRUE(pollFor([&] { return (now = listed()) == want; }, kWaitMs)) << log();
        std::string res;
        EXPECT_TRUE(pollFor([&] { return (res = reservations()).find(rid) != std::string::npos; },
                            kWaitMs))
            << res << log();
    }

    // Numbers go on: the next job and the next reservation are new ones.
    ASSERT_TRUE(pollFor([&] { return machinesUp(); }, kWaitMs)) << run("qwstatus", {}).out;
    const std::string next = submit("short.cmd");
    EXPECT_EQ(next, "node01.104") << log();
    qwpeers::ProgramResult again =
        run("qwmkres", {"-t", w.substr(0, 10), w.substr(11), "-d", "30", "-n", "1"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.out.find(rid + " "), std::string::npos) << again.out;

    // The held step, released, runs and ends; the new one too.
    qwpeers::ProgramResult release = run("qwhold", {"-r", held});
    EXPECT_EQ(release.status, 0) << release.out << release.err;
    EXPECT_TRUE(pollFor([&] {
        const auto l = listed();
        return !l.count(held) || l.at(held) == "C";
    }, kWaitMs))
        << log();

    // The master of the recycle ends as asked.
    const qwpeers::ProgramResult stop = run("qwctl", {"stop"});
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_TRUE(pollFor([&] { return ends() == 2; }, kWaitMs)) << masterLog();
}

}  // namespace
