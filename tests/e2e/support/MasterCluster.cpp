/*
 * Builds a private cluster directory, writes the configuration, administration and option files
 * into it, and runs Quern_master and the command programs against them. SetUp() fills dir_ and
 * then calls the test's writeCluster(), which is where the write helpers are meant to be used,
 * before startMaster(). One Ports value has to go to all the helpers of a cluster, since the files
 * name each other's ports. The master's log is the record of what was started, and TearDown()
 * reads the pids to kill from it.
 */
#include "e2e/support/MasterCluster.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "e2e/support/NegotiatorFixture.h"
#include "peers/PrivateMunge.h"

namespace e2e {

MasterClusterTest::Ports MasterClusterTest::Ports::fresh() {
    Ports p;
    p.cm = freePort();
    p.collector = freePort();
    p.schedd = freePort();
    p.startd = freePort();
    p.master = freePort();
    return p;
}

void MasterClusterTest::SetUp() {
    // GTEST_SKIP returns from SetUp(), so on this path dir_ stays empty and writeCluster() is not
    // called.
    if (::geteuid() != 0) GTEST_SKIP() << "Quern_master runs only as root; this run is not root";
    std::string why;
    ASSERT_TRUE(qwpeers::PrivateMunge::authenticate(&why)) << why;
    dir_ = master_.dir() + "/local";
    // The empty entry makes dir_ itself and must stay first: mkdir makes one level at a time, so
    // the directories below it would fail without it.
    for (const char* d : {"", "/comm", "/cm", "/schedd", "/startd", "/log", "/spool"})
        ::mkdir((dir_ + d).c_str(), 0755);
    ::chmod((dir_ + "/comm").c_str(), 01777);
    // Comes last because the files are written into the directories made above.
    writeCluster();
}

void MasterClusterTest::TearDown() {
    // The master goes before its daemons, so that it cannot start one again while they are being
    // killed. SIGKILL leaves it no chance to stop them itself, hence the pass over the logged pids
    // below.
    if (master_.running()) {
        master_.signal(SIGKILL);
        master_.waitExit(10000);
    }
    // What a killed master leaves running; the pids of daemons that ended
    // may belong to other processes by now.
    for (int pid : daemonPids()) qwpeers::killIfItRunsWith(pid, "QW_CONFIG=" + dir_ + "/quern.cfg");
}

// The datagram and configuration ports are not part of Ports and are picked anew at each call, so
// two calls with the same p give different maps. A test that needs the values must keep the map it
// wrote.
std::map<std::string, std::string> MasterClusterTest::keywords(const Ports& p,
                                                               int restartsPerHour) const {
    const std::string bin = QW_BIN_DIR;
    return {
        {"ADMIN_FILE", dir_ + "/admin.cfg"},
        {"LOCAL_DIR", dir_},
        {"BIN", bin},
        {"NEGOTIATOR", bin + "/Quern_negotiator"},
        {"CM_LOG", dir_ + "/log/CMLog"},
        {"CM_DIR", dir_ + "/cm"},
        {"SCHEDD", bin + "/qw_sim_schedd"},
        {"SCHEDD_DIR", dir_ + "/schedd"},
        {"STARTD", bin + "/qw_sim_startd"},
        {"STARTD_DIR", dir_ + "/startd"},
        {"STARTER", bin + "/qw_sim_startd"},
        {"MAIL_SPOOL", dir_ + "/mail"},
        {"MUNGE_SOCKET", qwpeers::PrivateMunge::socket()},
        {"QUERN_ADMIN", "root"},
        {"CM_PORT", std::to_string(p.cm)},
        {"COLLECTOR_PORT", std::to_string(p.collector)},
        {"MASTER_STREAM_PORT", std::to_string(p.master)},
        {"MASTER_DGRAM_PORT", std::to_string(freePort())},
        {"MASTER_CONFIG_PORT", std::to_string(freePort())},
        {"SCHEDD_STREAM_PORT", std::to_string(p.schedd)},
        {"STARTD_STREAM_PORT", std::to_string(p.startd)},
        {"SCHEDULER_TYPE", "backfill"},
        {"MAX_CM_CYCLE_DELAY", "1"},
        {"MIN_CM_CYCLE_DELAY", "0"},
        {"CM_RESCAN_QUEUE_INTERVAL", "1"},
        {"MACHINE_UPDATE_INTERVAL", "60"},
        {"RESTARTS_PER_HOUR", std::to_string(restartsPerHour)},
        {"DAEMON_STOP_TIMEOUT", "10"},
    };
}

void MasterClusterTest::writeConfig(const std::map<std::string, std::string>& keywords) const {
    std::string cfg;
    for (auto& [k, v] : keywords) cfg += k + " = " + v + "\n";
    spill(dir_ + "/quern.cfg", cfg);
    spill(dir_ + "/Quern.cfg", "QuernUserid = root\nQuernGroupid = root\n");
}

// The startd's settings stand in the default stanza, so machine stanzas a test appends need to
// name only what differs. The text ends with a newline, ready for the next stanza.
std::string MasterClusterTest::adminHead(const Ports& p) {
    return "default: type = machine\n    address = 127.0.0.1\n    run_startd = true\n"
           "    startd_port = " + std::to_string(p.startd) +
           "\n    master_port = " + std::to_string(p.master) +
           "\nnode01: type = machine\n    central_manager = true\n    run_schedd = true\n"
           "    schedd_port = " + std::to_string(p.schedd) + "\n";
}

std::string MasterClusterTest::adminNoLimits() {
    return "default: type = class\n    maxjobs = -1\n"
           "default: type = user\n    maxqueued = -1\n    maxjobs = -1\n    maxidle = -1\n";
}

// The schedd is pointed at p.cm, whereas the startd's options below point at p.collector. A space
// already precedes rest here.
void MasterClusterTest::writeScheddOptions(const Ports& p, const std::string& scheddLog,
                                           const std::string& rest) const {
    spill(dir_ + "/schedd/options",
          "--name node01 --cm 127.0.0.1:" + std::to_string(p.cm) + " --listen " +
              std::to_string(p.schedd) + " --startd 127.0.0.1:" + std::to_string(p.startd) +
              " --log " + scheddLog + " --stay --munge-socket " +
              qwpeers::PrivateMunge::socket() + " --info-interval 1000 " + rest + "\n");
}

// Here rest follows the socket path directly, so a non-empty rest must begin with a space, or it
// would become part of that path.
void MasterClusterTest::writeStartdOptions(const Ports& p, int intervalMs,
                                           const std::string& startdLog,
                                           const std::string& rest) const {
    spill(dir_ + "/startd/options",
          "--cm 127.0.0.1:" + std::to_string(p.collector) + " --machines " + dir_ +
              "/machines.sim --listen " + std::to_string(p.startd) + " --interval " +
              std::to_string(intervalMs) + " --log " + startdLog + " --munge-socket " +
              qwpeers::PrivateMunge::socket() + rest + "\n");
}

// TearDown() builds the same QW_CONFIG string to recognise this cluster's daemons, so the two
// spellings must change together.
std::vector<std::string> MasterClusterTest::env() const {
    return {"QW_CONFIG=" + dir_ + "/quern.cfg", "QW_QUERN_CFG=" + dir_ + "/Quern.cfg",
            "QW_MACHINE_NAME=node01", "LANG=C", "TZ=UTC",
            "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat"};
}

bool MasterClusterTest::startMaster() {
    qwpeers::ChildProcess::Options o;
    o.program = std::string(QW_BIN_DIR) + "/Quern_master";
    o.args = {"-f"};
    o.env = env();
    return master_.start(o);
}

qwpeers::ProgramResult MasterClusterTest::run(const std::string& program,
                                              std::vector<std::string> args) const {
    qwpeers::ProgramRun::Options o;
    o.program = std::string(QW_BIN_DIR) + "/" + program;
    o.args = std::move(args);
    o.env = env();
    return qwpeers::runProgram(o, 60000);
}

std::string MasterClusterTest::masterLog() const {
    return slurp(dir_ + "/log/MasterLog");
}

// A daemon that was started again appears once for each start, and ended ones stay in the list. A
// log line with "started, pid = 4711" yields 4711; a log without such lines yields an empty list.
std::vector<int> MasterClusterTest::daemonPids() const {
    std::vector<int> out;
    static const std::regex started(R"(started, pid = ([0-9]+))");
    const std::string l = masterLog();
    for (auto it = std::sregex_iterator(l.begin(), l.end(), started); it != std::sregex_iterator();
         ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

}  // namespace e2e
