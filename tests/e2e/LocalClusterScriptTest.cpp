// The local cluster script's wait for the central manager: it ends as soon
// as the daemon listens, and when the daemon cannot start it says so at
// once with the daemon's own words, instead of waiting out its time.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "peers/ChildProcess.h"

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

}  // namespace
