// `qwctl reconfig`, again and again, on a cluster whose steps run: the real
// Quern_master starts Quern_negotiator, the simulated schedd and the
// simulated startd; while steps run, twenty reconfigurations in a row each
// reach every daemon (SIGHUP) and change nothing else: no daemon dies or is
// started again, no obituary is mailed, and every step that ran before still
// runs after, then ends once.
//
// Not a threaded test: the master, the central manager and both peers are
// processes of their own; their threads are run under ThreadSanitizer by the
// threaded tests of each.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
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

constexpr int kMachines = 4;  // node01 and m1..m3, two slots each
constexpr int kSlots = 2;
constexpr int kLong = kMachines * kSlots;  // steps that run through the reconfigurations
constexpr int kReconfigs = 20;

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class MasterReconfig : public e2e::MasterClusterTest {
  protected:
    void writeCluster() override {
        const Ports p = Ports::fresh();
        // A death in every second reconfiguration would pass it.
        std::map<std::string, std::string> kw = keywords(p, 10);
        kw["MASTER_DEBUG"] = "params";
        writeConfig(kw);

        std::ostringstream admin;
        admin << adminHead(p);
        std::string machines;
        for (int i = 0; i < kMachines; ++i) {
            const std::string name = i == 0 ? "node01" : "m" + std::to_string(i);
            if (i > 0) admin << name << ": type = machine\n";
            machines += name + " cpus=" + std::to_string(kSlots) + " max_starters=" +
                        std::to_string(kSlots) + " classes=No_Class:" + std::to_string(kSlots) +
                        "\n";
        }
        admin << adminNoLimits();
        e2e::spill(dir_ + "/admin.cfg", admin.str());
        e2e::spill(dir_ + "/machines.sim", machines);

        // One step per slot that runs far longer than the reconfigurations
        // take; the test ends them with the master.
        std::string jobs;
        for (int j = 1; j <= kLong; ++j)
            jobs += std::to_string(j) + ",owner=u" + std::to_string(j % 3) +
                    ",wall=7200,run=3600000\n";
        e2e::spill(dir_ + "/jobs.sim", jobs);

        writeScheddOptions(p, scheddLog(), "reset jobfile " + dir_ + "/jobs.sim");
        writeStartdOptions(p, 2000, startdLog());
    }
    // The steps qwq lists as running (state R).
    std::set<std::string> runningSteps() const {
        static const std::regex row(R"(^(node01\.\d+\.\d+)\s+\S+\s+\S+\s+\S+\s+R\s)");
        std::set<std::string> out;
        std::istringstream in(run("qwq", {}).out);
        std::smatch m;
        for (std::string l; std::getline(in, l);)
            if (std::regex_search(l, m, row)) out.insert(m[1]);
        return out;
    }

    std::string scheddLog() const { return dir_ + "/log/ScheddLog"; }
    std::string startdLog() const { return dir_ + "/log/StartdLog"; }
    size_t mails() const {
        size_t n = 0;
        if (DIR* d = ::opendir((dir_ + "/mail").c_str())) {
            while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
            ::closedir(d);
        }
        return n;
    }
};

}  // namespace

TEST_F(MasterReconfig, TwentyReconfigurationsReachEveryDaemonAndLoseNoRunningStep) {
    ASSERT_TRUE(startMaster());
    std::set<std::string> before;
    ASSERT_TRUE(pollFor([&] { return (before = runningSteps()).size() == kLong; }, 120000))
        << before.size() << " running\n" << masterLog() << slurp(scheddLog());
    ASSERT_EQ(daemonPids().size(), 3u) << masterLog();

    for (int k = 1; k <= kReconfigs; ++k) {
        const qwpeers::ProgramResult r = run("qwctl", {"reconfig"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // This reconfiguration's own SIGHUP, numbered, reached both peers
        // before the next one is asked.
        const std::string mark = "reconfiguration " + std::to_string(k) + ":";
        ASSERT_TRUE(pollFor([&] {
            return slurp(scheddLog()).find(mark) != std::string::npos &&
                   slurp(startdLog()).find(mark) != std::string::npos;
        }, 60000))
            << "reconfiguration " << k << "\n" << masterLog() << slurp(scheddLog());
    }

    // Nothing died, nothing was started again, nobody was mailed.
    const std::string log = masterLog();
    // A normal start is no error, and the central manager's start-up notice
    // (an empty record) is read as one.
    EXPECT_EQ(countOf(log, "ERROR LOG"), 0) << log;
    EXPECT_EQ(countOf(log, "NetStream: the message ended"), 0) << log;
    EXPECT_EQ(countOf(log, "Notification received from local CM"), 1) << log;
    EXPECT_EQ(countOf(log, "died"), 0) << log;
    EXPECT_EQ(countOf(log, "attempting to restart"), 0) << log;
    EXPECT_EQ(daemonPids().size(), 3u) << log;
    EXPECT_EQ(mails(), 0u);
    EXPECT_TRUE(master_.running());
    // Every step that ran before still runs, and was started once.
    EXPECT_EQ(runningSteps(), before);
    const std::string schedd = slurp(scheddLog());
    EXPECT_EQ(countOf(schedd, "reconfiguration "), kReconfigs) << "each reached it once\n"
                                                                << schedd;
    EXPECT_EQ(countOf(slurp(startdLog()), "reconfiguration "), kReconfigs);

    // The master ends its cluster in order and says so with status 0.
    ASSERT_TRUE(master_.signal(SIGTERM));
    const auto st = master_.waitExit(60000);
    ASSERT_TRUE(st && WIFEXITED(*st)) << masterLog();
    EXPECT_EQ(WEXITSTATUS(*st), 0);
}

// The simulated peers on their own, as any user runs them: each SIGHUP is a
// reconfiguration they log and go on from; SIGTERM still ends them in order.
TEST(PeerReconfig, EachSighupIsAReconfigurationAndSigtermStillEndsThePeer) {
    const std::string munge = qwpeers::PrivateMunge::socket();
    ASSERT_FALSE(munge.empty());
    qwpeers::PrivateDir dir("peerhup");
    // Nobody listens where they report: a peer goes on without its central
    // manager.
    const std::string cm = "127.0.0.1:" + std::to_string(freePort());
    e2e::spill(dir.file("quern.cfg"), "c1: type = class\n");
    struct Peer {
        const char* program;
        std::vector<std::string> args;
    } peers[] = {
        {"qw_sim_startd", {"--cm", cm, "--machine", "m1 cpus=1", "--interval", "0"}},
        {"qw_sim_schedd",
         {"--cm", cm, "--info-interval", "0", "--submissions", "--config", dir.file("quern.cfg"),
          "--stay", "--listen", "0"}},
    };
    for (const Peer& peer : peers) {
        SCOPED_TRACE(peer.program);
        const std::string log = dir.file(std::string(peer.program) + ".log");
        qwpeers::ChildProcess p;
        qwpeers::ChildProcess::Options o;
        o.program = std::string(QW_BIN_DIR) + "/" + peer.program;
        o.args = peer.args;
        o.args.insert(o.args.end(), {"--log", log, "--munge-socket", munge});
        ASSERT_TRUE(p.start(o));
        // The peer blocks its signals before it writes its log.
        ASSERT_TRUE(pollFor([&] { return !slurp(log).empty(); }, 60000)) << p.log();
        for (int k = 1; k <= kReconfigs; ++k) {
            ASSERT_TRUE(p.signal(SIGHUP));
            const std::string mark = "reconfiguration " + std::to_string(k) + ":";
            ASSERT_TRUE(pollFor([&] { return slurp(log).find(mark) != std::string::npos; }, 60000))
                << k << "\n" << slurp(log) << p.log();
        }
        EXPECT_TRUE(p.running());
        ASSERT_TRUE(p.signal(SIGTERM));
        const auto st = p.waitExit(60000);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st << "\n" << slurp(log);
    }
}
