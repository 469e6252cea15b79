// The local cluster's scripts: the wait for the central manager ends as
// soon as the daemon listens, and when the daemon cannot start it says so
// at once with the daemon's own words, instead of waiting out its time; a
// start while a cluster runs says so and touches nothing; every script reads
// its arguments before it builds or starts anything.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/ChildProcess.h"
#include "peers/RunProgram.h"

namespace {

// What a command of the scripts prints (its first line), run from the source tree.
std::string scriptOutput(const std::string& command) {
    std::string out;
    FILE* p = popen(("cd '" + std::string(QW_SOURCE_DIR) + "' && bash -c '" + command + "'").c_str(),
                    "r");
    if (!p) return out;
    char buf[256];
    if (fgets(buf, sizeof buf, p)) out = buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The local cluster starts its peers on the ports the example configuration
// gives them: the one startd on node01's, where the master sends its orders.
TEST(LocalClusterScript, ThePeersListenWhereTheExampleConfigurationSays) {
    QwConfig cfg;
    ASSERT_TRUE(cfg.readFiles(std::string(QW_SOURCE_DIR) + "/examples/quern.cfg"))
        << cfg.lastError().text();
    auto* node01 = static_cast<MachineStanza*>(cfg.stanza("node01", config_type::MACHINE));
    ASSERT_NE(node01, nullptr);
    const std::string source = ". scripts/local_cluster.sh && ";
    EXPECT_EQ(scriptOutput(source + "stanza_value examples/quern_admin.cfg node01 startd_port"),
              std::to_string(node01->startd_port()));
    EXPECT_EQ(scriptOutput(source + "stanza_value examples/quern_admin.cfg node01 schedd_port"),
              std::to_string(node01->schedd_port()));
    EXPECT_EQ(scriptOutput(source + "config_value examples/quern.cfg CM_PORT"),
              std::to_string(cfg.cluster()->cm_port()));
    node01->rel_ref("test");
}

// A master's version listing runs every daemon program with -v: each
// answers its version line and nothing else, and starts nothing.
TEST(LocalClusterScript, EveryDaemonAndPeerProgramAnswersTheVersionOption) {
    for (const char* program : {"Quern_negotiator", "Quern_qryhelper", "qw_sim_schedd",
                                "qw_sim_startd", "qw_fake_daemon"}) {
        SCOPED_TRACE(program);
        std::string out;
        FILE* p = popen((std::string(QW_BIN_DIR) + "/" + program + " -v 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        const int st = pclose(p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
        const std::string name(program);
        EXPECT_EQ(out.rfind(name + std::string(16 - name.size(), ' ') + " 1.0.0.0  ", 0), 0u)
            << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

struct Outcome {
    int status = -1;
    std::string output;
    double seconds = 0;
};

// Runs wait_for_daemon on the log with the given text, waiting up to `wait` s.
Outcome waitFor(const std::string& logText, int wait) {
    qwpeers::PrivateDir dir;
    const std::string log = dir.file("CMLog");
    std::ofstream(log) << logText;
    const std::string command = "cd '" + std::string(QW_SOURCE_DIR) +
                                "' && . scripts/wait_daemon.sh && wait_for_daemon '" + log + "' " +
                                std::to_string(wait) + " 'listening on TCP port 19614' 2>&1";
    Outcome o;
    const auto t0 = std::chrono::steady_clock::now();
    FILE* p = popen(("bash -c \"" + command + "\"").c_str(), "r");
    if (!p) return o;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) o.output += buf;
    const int st = pclose(p);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return o;
}

TEST(LocalClusterScript, TheWaitForTheDaemonEndsAtOnceAndShowsWhyItCannotStart) {
    struct Case {
        const char* what;
        std::string log;
        int status;
        const char* shown;  // in what the script says
    };
    const Case cases[] = {
        {"it listens", "12/27 08:11:20.418 NetProcess: stream listener: listening on TCP port 19614.\n",
         0, ""},
        {"its port is taken",
         "12/27 08:11:20.418 NetProcess: stream listener: cannot listen on TCP port 19614: Address "
         "already in use.\n12/27 08:11:20.418 Quern_negotiator: cannot listen for transactions; "
         "the daemon ends.\n",
         1, "cannot listen on TCP port 19614: Address already in use."},
        {"its configuration is bad",
         "12/27 08:11:20.418 Quern_negotiator: cannot read the configuration: quern.cfg:3: bad "
         "line\n",
         1, "cannot read the configuration: quern.cfg:3: bad line"},
    };
    // It may wait a minute: ending well within it is ending at once, also
    // where a loaded machine is slow to start the shell and its greps.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = waitFor(c.log, 60);
        EXPECT_EQ(o.status, c.status) << o.output;
        EXPECT_NE(o.output.find(c.shown), std::string::npos) << o.output;
        EXPECT_LT(o.seconds, 30) << o.output;
    }
    // Nothing at all: it waits its time and shows the last lines.
    Outcome o = waitFor("12/27 08:11:20.418 starting\n", 1);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.output.find("no \"listening on TCP port 19614\""), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("starting"), std::string::npos) << o.output;
}

// A script run from the source tree. As root it runs as nobody: a script
// that went past its checks then stops at its own test for root instead of
// starting a cluster on this machine.
qwpeers::ProgramResult runScript(const std::string& script, std::vector<std::string> args,
                                 std::vector<std::string> env = {}) {
    qwpeers::ProgramRun::Options o;
    o.program = std::string(QW_SOURCE_DIR) + "/" + script;
    o.args = std::move(args);
    if (::geteuid() == 0) {
        o.args.insert(o.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                                       o.program});
        o.program = "/usr/bin/setpriv";
    }
    o.env = std::move(env);
    o.env.push_back("QW_BUILD_DIR=" QW_BUILD_DIR);
    return qwpeers::runProgram(o, 120000);
}

// A process that stands for a daemon of a running cluster: a copy of sleep
// under the daemon's program name, with the cluster's configuration in its
// environment (as root, of nobody, as runScript's scripts are).
class StandIn {
  public:
    StandIn(const std::string& name, const std::string& config) {
        ::chmod(dir_.path().c_str(), 0755);
        const std::string copy = dir_.file(name);
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream(copy, std::ios::binary) << in.rdbuf();
        ::chmod(copy.c_str(), 0755);
        qwpeers::ChildProcess::Options o;
        o.program = copy;
        o.args = {"600"};
        if (::geteuid() == 0) {
            o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", copy, "600"};
            o.program = "/usr/bin/setpriv";
        }
        o.env = {"QW_CONFIG=" + config};
        started_ = process_.start(o);
    }
    bool started() const { return started_; }
    pid_t pid() const { return process_.pid(); }

  private:
    qwpeers::PrivateDir dir_{"standin"};
    qwpeers::ChildProcess process_;
    bool started_ = false;
};

TEST(LocalClusterScript, AStartWhileTheClusterRunsSaysSoAndTouchesNothing) {
    // One stands for the example's master (of any checkout: they share the
    // cluster's directory and ports), one for a master of another cluster.
    StandIn example("Quern_master", "/srv/elsewhere/examples/quern.cfg");
    StandIn other("Quern_master", "/srv/elsewhere/other.cfg");
    ASSERT_TRUE(example.started() && other.started());
    // The stand-ins have run their exec when their program is what /proc says.
    ASSERT_TRUE(e2e::pollFor([&] {
        char buf[512] = {};
        return ::readlink(("/proc/" + std::to_string(example.pid()) + "/exe").c_str(), buf,
                          sizeof buf - 1) > 0 &&
               std::string(buf).find("Quern_master") != std::string::npos;
    }));

    qwpeers::ProgramRun::Options o;
    o.program = "/bin/bash";
    o.args = {"-c", "cd '" QW_SOURCE_DIR "' && . scripts/local_cluster.sh && local_cluster_pids"};
    const std::string pids = "\n" + qwpeers::runProgram(o, 60000).out;
    EXPECT_NE(pids.find("\n" + std::to_string(example.pid()) + " Quern_master\n"),
              std::string::npos)
        << pids;
    EXPECT_EQ(pids.find("\n" + std::to_string(other.pid()) + " "), std::string::npos) << pids;

    const qwpeers::ProgramResult r = runScript("scripts/cluster.sh", {"start"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("the local cluster runs already: Quern_master (pid " +
                         std::to_string(example.pid()) + ")"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nothing was started"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("run this as root"), std::string::npos) << "it went on: " << r.err;
}

// Arguments are read first: a wrong one ends the script before anything is
// built (build.sh's cmake is a stand-in here that notes each call).
TEST(LocalClusterScript, TheBenchmarkScriptReadsItsArgumentsBeforeItBuilds) {
    qwpeers::PrivateDir tools("tools");
    ::chmod(tools.path().c_str(), 0777);
    const std::string called = tools.file("cmake.called");
    e2e::spill(tools.file("cmake"), "#!/bin/sh\necho \"$@\" >> " + called + "\nexit 3\n");
    ::chmod(tools.file("cmake").c_str(), 0755);
    struct Case {
        std::vector<std::string> args;
        int status;
        bool builds;
    } cases[] = {
        {{"--help"}, 0, false},
        {{"-h"}, 0, false},
        {{"--runs"}, 2, false},  // a lone last option, once skipped
        {{"--shape", "grid", "--keep"}, 2, false},
        {{"--runs", "x"}, 2, false},
        {{"--shape", "nosuch"}, 2, false},
        {{"--qwq-seconds", "0"}, 2, false},
        {{"--bogus"}, 2, false},
        {{"--runs", "2", "--shape", "grid"}, 3, true},  // on to the build, which fails here
    };
    for (const Case& c : cases) {
        std::string words;
        for (const std::string& a : c.args) words += a + " ";
        SCOPED_TRACE(words);
        ::unlink(called.c_str());
        const qwpeers::ProgramResult r =
            runScript("scripts/bench_record.sh", c.args,
                      {"PATH=" + tools.path() + ":/usr/sbin:/usr/bin:/sbin:/bin"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(::access(called.c_str(), F_OK) == 0, c.builds) << r.out << r.err;
        if (!c.builds) {
            EXPECT_NE(r.err.find("usage: scripts/bench_record.sh"), std::string::npos) << r.err;
        }
    }
}

// The failover script needs root and network namespaces for its machines;
// its words are read before it asks for either.
TEST(LocalClusterScript, TheFailoverScriptRefusesAWrongCommandBeforeItNeedsRoot) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* said;
    } cases[] = {
        {{}, 2, "usage: scripts/failover.sh"},
        {{"bogus"}, 2, "usage: scripts/failover.sh"},
        {{"start", "extra"}, 2, "usage: scripts/failover.sh"},
        // runScript's scripts run without root: a right command stops there.
        {{"status"}, 1, "needs root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        const qwpeers::ProgramResult r = runScript("scripts/failover.sh", c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

}  // namespace
