// Machines reporting to a real Quern_negotiator process over loopback: two
// hundred machines played by one qw_sim_startd process, and the server path
// the daemon builds from their reports (by MACHPRIO, ties by name) and
// re-sorts when their load changes; a schedd's reset answered with the
// resynchronisation orders in the order its protocol version asks for; the
// shutdown notices of a schedd and a startd; senders that are not machines
// of the cluster, which are refused while the daemon goes on; machines that
// report alike sharing a group; and machines that fall silent, declared down
// by the daemon's own monitoring interval, with the schedd of their step told.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "peers/ChildProcess.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"
#include "peers/SimJobs.h"
#include "peers/SimMaster.h"
#include "peers/SimStartd.h"

using e2e::NegotiatorFixture;
using qwpeers::PeerConversation;
using AC = AllCommands;

namespace {

// A schedd with no jobs and no reservations: the send-all order reads the
// jobs (none); a schedd of version 133 or later answers the reservations'
// order with its reservations (none), an older one's answer is read as its
// acknowledgement.
qwpeers::SimMaster::Answer emptySchedd(const qwpeers::ReceivedConversation& rc) {
    qwpeers::SimMaster::Answer a;
    if (rc.number() == AllCommands::SendAllJobs)
        a.raw = qwpeers::jobNewBytes(std::vector<qwpeers::SimJob>{});
    if (rc.number() == AllCommands::SendAllReservations)
        a.raw = qwpeers::frame(qwpeers::xdrInt(29) + qwpeers::xdrInt(-1));
    return a;
}

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

void appendStanzas(NegotiatorFixture& n, const std::string& stanzas) {
    std::ofstream out(n.child().dir() + "/quern_admin.cfg", std::ios::app);
    out << "\n" << stanzas;
}

// Writes the configuration with the extra machine stanzas and keywords and
// starts the daemon; the banners of the handlers are shown.
void startDaemon(NegotiatorFixture& n, const std::string& stanzas,
                 std::map<std::string, std::string> keywords = {}) {
    keywords.emplace("CM_DEBUG", "params dispatch timer");
    n.writeConfig(keywords);
    appendStanzas(n, stanzas);
    ASSERT_TRUE(n.start());
    ASSERT_TRUE(n.waitListening()) << n.child().log();
}

std::string startdStanzas(const std::string& prefix, int count, int startdPort) {
    std::string s;
    char name[32];
    for (int i = 1; i <= count; ++i) {
        std::snprintf(name, sizeof name, "%s%03d", prefix.c_str(), i);
        s += std::string(name) +
             ": type = machine\n    startd_port = " + std::to_string(startdPort) + "\n";
    }
    return s;
}

struct Entry {
    std::string name;
    double prio;
};

// One server-list dump: the machine lines that follow a "Server list
// reordered" line up to the blank line that closes the dump (lines of other
// threads may stand between them); complete says whether that line came.
std::vector<Entry> parseServerList(const std::string& block, bool* complete) {
    static const std::regex entry(R"(machine (\S+)\s+priority=(-?[0-9.]+)\s+loadavg=)");
    // An empty line, after the log's time stamp.
    static const std::regex blank(R"(^([0-9]{2}/[0-9]{2} [0-9:]{8}(\.[0-9]{3})?)?\s*$)");
    std::vector<Entry> out;
    std::istringstream lines(block);
    std::string l;
    *complete = false;
    std::getline(lines, l);  // the heading
    while (std::getline(lines, l)) {
        if (l.find("machine ") != std::string::npos && l.find("priority=") != std::string::npos) {
            std::smatch m;
            if (std::regex_search(l, m, entry)) out.push_back({m[1].str(), std::stod(m[2].str())});
        } else if (!out.empty() && (std::regex_match(l, blank) ||
                                    l.find("Released lock for serverpath") != std::string::npos)) {
            *complete = true;
            break;
        }
    }
    return out;
}

// The last complete server-list dump of the log that lists exactly count
// machines (any number for 0), in the order the daemon holds them; empty
// when there is none. Dumps are looked at from the end of the log.
std::vector<Entry> lastServerList(const std::string& log, size_t count) {
    const std::string heading = "Server list reordered";
    size_t end = std::string::npos;
    for (int looked = 0; looked < 64; ++looked) {
        size_t at = log.rfind(heading, end);
        if (at == std::string::npos) break;
        size_t stop = end == std::string::npos ? log.size() : end;
        bool complete = false;
        std::vector<Entry> list = parseServerList(log.substr(at, stop - at), &complete);
        if (complete && (count == 0 || list.size() == count)) return list;
        if (at == 0) break;
        end = at - 1;
    }
    return {};
}

// The names as the daemon must order them for MACHPRIO = 0 - (LoadAvg).
std::vector<std::string> expectedOrder(const std::map<std::string, double>& loads) {
    std::vector<std::pair<std::string, double>> v(loads.begin(), loads.end());
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second < b.second;
        return a.first < b.first;
    });
    std::vector<std::string> names;
    for (auto& [n, l] : v) names.push_back(n);
    return names;
}

std::vector<std::string> names(const std::vector<Entry>& list) {
    std::vector<std::string> out;
    for (auto& e : list) out.push_back(e.name);
    return out;
}

bool waitFor(const std::function<bool()>& done, int64_t timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void control(const std::string& path, const std::string& line) {
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

}  // namespace

TEST(MachineReportsProcess, TwoHundredMachinesFillTheServerPathInMachprioOrder) {
    constexpr int kMachines = 200;
    NegotiatorFixture n;
    // The startd's own listener port is chosen before the daemon starts, so
    // that the machine stanzas can name it.
    const int startdPort = e2e::freePort();
    startDaemon(n, startdStanzas("sim", kMachines, startdPort));

    // Loads with many ties: 0, 0.5, ..., 3.5.
    std::map<std::string, double> loads;
    std::ostringstream machines;
    char name[32];
    for (int i = 1; i <= kMachines; ++i) {
        std::snprintf(name, sizeof name, "sim%03d", i);
        double load = ((i * 37) % 8) * 0.5;
        loads[name] = load;
        machines << name << " cpus=4 classes=small:4 load=" << load << "\n";
    }
    qwpeers::PrivateDir dir("qwsimstartd");
    {
        std::ofstream out(dir.file("machines"));
        out << machines.str();
    }
    const std::string controlFile = dir.file("control");
    { std::ofstream touch(controlFile); }

    qwpeers::ChildProcess startd;
    qwpeers::ChildProcess::Options o;
    o.program = std::string(QW_BIN_DIR) + "/qw_sim_startd";
    o.args = {"--cm",       "127.0.0.1:" + std::to_string(n.collectorPort()),
              "--machines", dir.file("machines"),
              "--listen",   std::to_string(startdPort),
              "--control",  controlFile};
    ASSERT_TRUE(startd.start(o));
    ASSERT_TRUE(startd.waitForLine("playing 200 machines", kWait)) << startd.log();
    // Two hundred authenticated reports, and the daemon's sorting of them,
    // take a sanitized build on a busy machine many seconds.
    constexpr int64_t kRoundWait = 4 * kWait;
    ASSERT_TRUE(startd.waitForLine("round 1: 200 reports delivered", kRoundWait))
        << startd.log() << n.child().log().substr(0, 4000);

    std::vector<std::string> want = expectedOrder(loads);
    std::vector<Entry> got;
    ASSERT_TRUE(waitFor(
        [&] {
            got = lastServerList(n.child().log(), kMachines);
            return names(got) == want;
        },
        kRoundWait))
        << "the daemon's server list: " << names(got).size() << " machines\n"
        << n.child().log().substr(0, 4000);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].prio, got[i].prio);

    // Loads change: the busiest machine becomes idle and two idle ones busy.
    std::vector<std::pair<std::string, double>> changes;
    for (auto& [nm, l] : loads) {
        if (changes.empty() && l == 3.5) changes.push_back({nm, 0.0});
    }
    int busied = 0;
    for (auto& [nm, l] : loads) {
        if (busied < 2 && l == 0.0) {
            changes.push_back({nm, 3.5});
            ++busied;
        }
    }
    ASSERT_EQ(changes.size(), 3u);
    for (auto& [nm, l] : changes) {
        loads[nm] = l;
        std::ostringstream line;
        line << "load " << nm << " " << l;
        control(controlFile, line.str());
        control(controlFile, "report " + nm);
    }
    want = expectedOrder(loads);
    ASSERT_TRUE(waitFor(
        [&] {
            got = lastServerList(n.child().log(), kMachines);
            return names(got) == want;
        },
        kRoundWait))
        << startd.log();
    EXPECT_EQ(got.front().name, changes[0].first);

    control(controlFile, "quit");
    EXPECT_TRUE(startd.waitExit(kWait).has_value());
    EXPECT_FALSE(n.child().waitExit(0).has_value());  // the daemon runs on
}

TEST(MachineReportsProcess, AScheddResetIsAnsweredWithTheOrdersItsVersionAsksFor) {
    struct Case {
        const char* machine;
        int version;
        std::vector<AllCommands> orders;
        bool backlevel;
    } cases[] = {{"schedda",
                  212,
                  {AC::SendAllReservations, AC::SendAllJobs, AC::EnableNegotiatorQueue},
                  false},
                 {"scheddb",
                  100,
                  {AC::SendAllJobs, AC::EnableNegotiatorQueue, AC::SendAllReservations},
                  false},
                 {"scheddc", 89, {AC::SendAllJobs, AC::EnableNegotiatorQueue}, true}};
    std::map<std::string, std::unique_ptr<qwpeers::SimMaster>> schedds;
    std::string stanzas;
    for (const Case& c : cases) {
        auto sim = std::make_unique<qwpeers::SimMaster>();
        ASSERT_TRUE(sim->listenTcp(0));
        // The send-all order reads the schedd's jobs: none here.
        sim->setScript(emptySchedd);
        stanzas += std::string(c.machine) + ": type = machine\n    run_schedd = true\n" +
                   "    schedd_port = " + std::to_string(sim->port()) + "\n";
        schedds[c.machine] = std::move(sim);
    }
    NegotiatorFixture n;
    startDaemon(n, stanzas);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine);
        auto conv = PeerConversation::connectTcp("127.0.0.1", n.cmPort());
        ASSERT_NE(conv, nullptr);
        ASSERT_TRUE(conv->sendHeader(AllCommands::ScheddReset, c.machine, "", c.version));
        conv->shutdownWrite();
        EXPECT_TRUE(conv->waitClosed(static_cast<int>(kWait)));  // nothing is answered
        qwpeers::SimMaster& sim = *schedds[c.machine];
        ASSERT_TRUE(sim.waitFor(c.orders.size(), kWait)) << n.child().log();
        std::vector<AllCommands> got;
        for (auto& rc : sim.conversations()) {
            EXPECT_TRUE(rc.headerOk);
            EXPECT_EQ(rc.header.target, c.machine);
            got.push_back(rc.number());
            if (rc.number() == AllCommands::SendAllJobs) {
                EXPECT_EQ(rc.header.routeFlag, 0x02000019u);
            }
        }
        EXPECT_EQ(got, c.orders);
        EXPECT_TRUE(n.waitLine(std::string("Schedd on machine ") + c.machine + " is up"));
        if (c.backlevel) {
            EXPECT_TRUE(n.waitLine(
                std::string("SendAllReservations will not be sent to backlevel Schedd on ") +
                c.machine));
        }
    }
}

TEST(MachineReportsProcess, TheSendAllAnswerIsAdmittedAndWhatTheScheddNoLongerHasIsTerminated) {
    qwpeers::SimJob job;
    job.scheddHost = "resynced";
    job.number = 7;
    job.steps[0].wallHard = 3600;
    job.steps[0].wallSoft = 3000;
    std::atomic<int> answers{0};
    qwpeers::SimMaster schedd;
    ASSERT_TRUE(schedd.listenTcp(0));
    // The first send-all is answered with the job, later ones without it.
    schedd.setScript([&](const qwpeers::ReceivedConversation& rc) {
        qwpeers::SimMaster::Answer a;
        if (rc.number() == AllCommands::SendAllJobs)
            a.raw = qwpeers::jobNewBytes(answers++ == 0 ? std::vector<qwpeers::SimJob>{job}
                                                        : std::vector<qwpeers::SimJob>{});
        // A schedd of version 133 or later answers the reservations' order
        // with its reservations: none.
        if (rc.number() == AllCommands::SendAllReservations)
            a.raw = qwpeers::frame(qwpeers::xdrInt(29) + qwpeers::xdrInt(-1));
        return a;
    });
    NegotiatorFixture n;
    startDaemon(n, "resynced: type = machine\n    run_schedd = true\n    schedd_port = " +
                       std::to_string(schedd.port()) + "\n");
    auto reset = [&] {
        auto conv = PeerConversation::connectTcp("127.0.0.1", n.cmPort());
        ASSERT_NE(conv, nullptr);
        ASSERT_TRUE(conv->sendHeader(AllCommands::ScheddReset, "resynced"));
        conv->shutdownWrite();
        conv->waitClosed(static_cast<int>(kWait));
    };
    reset();
    ASSERT_TRUE(n.waitLine(R"(Job resynced\.7 added to jobpath)")) << n.child().log();
    ASSERT_TRUE(schedd.waitFor(3, kWait));
    // The exchange is over once the enable order went; a reset now asks again.
    reset();
    ASSERT_TRUE(schedd.waitFor(6, kWait)) << n.child().log();
    EXPECT_TRUE(n.waitLine(R"(QW: Step resynced\.7\.0: state change .*->Terminated\(new\))"))
        << n.child().log();
    EXPECT_EQ(answers.load(), 2);
}

TEST(MachineReportsProcess, ShutdownNoticesTakeTheMachinesDaemonsDown) {
    qwpeers::SimStartd startd;
    ASSERT_TRUE(startd.listen(0));
    qwpeers::SimMaster schedd;
    ASSERT_TRUE(schedd.listenTcp(0));
    schedd.setScript(emptySchedd);
    NegotiatorFixture n;
    startDaemon(n, startdStanzas("down", 2, startd.port()) +
                       "downsched: type = machine\n    run_schedd = true\n    schedd_port = " +
                       std::to_string(schedd.port()) + "\n");
    startd.setCentralManager("127.0.0.1", n.collectorPort());
    ASSERT_TRUE(startd.addMachines("down[001-002] cpus=2 classes=small:2 load=0.5"));
    ASSERT_EQ(startd.reportAll(), 2);
    ASSERT_TRUE(waitFor([&] { return lastServerList(n.child().log(), 2).size() == 2; }, kWait))
        << n.child().log();

    // The startd of down001 goes: the machine leaves the server path.
    ASSERT_TRUE(startd.reportShutdown("down001"));
    ASSERT_TRUE(n.waitLine("@@@ StartdShutdown machine down001")) << n.child().log();
    ASSERT_TRUE(waitFor(
        [&] {
            auto last = lastServerList(n.child().log(), 0);
            return last.size() == 1 && last[0].name == "down002";
        },
        kWait))
        << n.child().log();

    // The schedd comes up, then goes.
    {
        auto conv = PeerConversation::connectTcp("127.0.0.1", n.cmPort());
        ASSERT_NE(conv, nullptr);
        ASSERT_TRUE(conv->sendHeader(AllCommands::ScheddReset, "downsched"));
        conv->shutdownWrite();
        conv->waitClosed(static_cast<int>(kWait));
    }
    ASSERT_TRUE(n.waitLine("Schedd on machine downsched is up")) << n.child().log();
    ASSERT_TRUE(schedd.waitFor(3, kWait));
    {
        auto conv = PeerConversation::connectTcp("127.0.0.1", n.cmPort());
        ASSERT_NE(conv, nullptr);
        ASSERT_TRUE(conv->sendHeader(AllCommands::ScheddShutdown, "downsched"));
        conv->shutdownWrite();
        conv->waitClosed(static_cast<int>(kWait));
    }
    EXPECT_TRUE(n.waitLine("@@@ ScheddShutdown machine downsched")) << n.child().log();
    EXPECT_TRUE(n.waitLine("Schedd on machine downsched is down")) << n.child().log();
}

TEST(MachineReportsProcess, SendersThatAreNotMachinesOfTheClusterAreRefused) {
    qwpeers::SimStartd startd;
    NegotiatorFixture n;
    startDaemon(n, startdStanzas("ok", 1, e2e::freePort()));
    startd.setCentralManager("127.0.0.1", n.collectorPort());
    ASSERT_TRUE(startd.addMachines("ok001 cpus=2 classes=small:2\nintruder cpus=2"));

    struct Case {
        AllCommands number;
        const char* logged;
    } cases[] = {
        {AC::StartdInfo, "StartdInfo \\(20\\) from intruder at .* refused: intruder is not a machine"},
        {AC::StartdShutdown, "StartdShutdown \\(27\\) from intruder at .* refused: intruder is not a"},
        {AC::ScheddReset, "ScheddReset \\(22\\) from intruder at .* refused: intruder is not a"},
        {AC::CleanMachCmd, "CleanMachCmd \\(21\\) from intruder at .* refused: intruder is not a"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        auto conv = PeerConversation::connectTcp("127.0.0.1", n.collectorPort());
        ASSERT_NE(conv, nullptr);
        ASSERT_TRUE(conv->sendHeader(c.number, "intruder"));
        if (c.number == AllCommands::StartdInfo)
            conv->sendRecord(
                qwpeers::xdrString(qwpeers::SimStartd::startdInfoBuffer(startd.spec("intruder"))));
        EXPECT_TRUE(conv->waitClosed(static_cast<int>(kWait)));
        EXPECT_TRUE(n.waitLine(c.logged)) << n.child().log();
    }
    EXPECT_EQ(n.countLines("STARTD update for \"intruder\""), 0);
    // The daemon goes on serving the machines of the cluster.
    ASSERT_TRUE(startd.reportStartdInfo("ok001"));
    EXPECT_TRUE(n.waitLine("@@@ StartdInfo machine ok001")) << n.child().log();
    EXPECT_FALSE(n.child().waitExit(0).has_value());
}

// A machine's report is taken only over a connection from the machine's
// configured address, as the daemon sees the real socket's peer: by default
// and with MACHINE_AUTHENTICATE on; SENDER_ADDRESS_CHECK off lets it be.
TEST(MachineReportsProcess, OnlyTheMachinesAddressSpeaksForItUnlessTheCheckIsOff) {
    struct Row {
        const char* what;
        std::map<std::string, std::string> keywords;
        bool farTaken;
    };
    const Row rows[] = {
        {"by default", {}, false},
        {"with MACHINE_AUTHENTICATE", {{"MACHINE_AUTHENTICATE", "true"}}, false},
        {"with the check off", {{"SENDER_ADDRESS_CHECK", "false"}}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        qwpeers::SimStartd startd;
        NegotiatorFixture n;
        const std::string port = std::to_string(e2e::freePort());
        startDaemon(n,
                    "near: type = machine\n    address = 127.0.0.1\n    startd_port = " + port +
                        "\nfar: type = machine\n    address = 192.0.2.7\n    startd_port = " +
                        port + "\n",
                    row.keywords);
        startd.setCentralManager("127.0.0.1", n.collectorPort());
        ASSERT_TRUE(startd.addMachines("near cpus=2\nfar cpus=2"));

        startd.reportStartdInfo("far");
        if (row.farTaken) {
            EXPECT_TRUE(n.waitLine("@@@ StartdInfo machine far")) << n.child().log();
        } else {
            EXPECT_TRUE(n.waitLine(
                R"(StartdInfo \(20\) from far at \S+ refused: the connection comes from )"
                R"(127\.0\.0\.1, not from far's address 192\.0\.2\.7; the speaker is user )"))
                << n.child().log();
        }
        ASSERT_TRUE(startd.reportStartdInfo("near")) << n.child().log();
        EXPECT_TRUE(n.waitLine("@@@ StartdInfo machine near")) << n.child().log();
        if (!row.farTaken) {
            EXPECT_EQ(n.countLines("@@@ StartdInfo machine far"), 0) << n.child().log();
        }
    }
}

namespace {

// The group each machine joined last, by the "add machine" lines of the log
// (the group's name up to its number).
std::map<std::string, std::string> groupsJoined(const std::string& log) {
    static const std::regex add(
        R"re(add machine, \["([^"]+)":[SE]\] to +group, \["(machGroup_[0-9]+))re");
    std::map<std::string, std::string> out;
    for (std::sregex_iterator it(log.begin(), log.end(), add), end; it != end; ++it)
        out[(*it)[1].str()] = (*it)[2].str();
    return out;
}

}  // namespace

TEST(MachineReportsProcess, MachinesThatReportAlikeShareAGroupAndOneThatChangesLeavesIt) {
    qwpeers::SimStartd startd;
    ASSERT_TRUE(startd.listen(0));
    NegotiatorFixture n;
    startDaemon(n, startdStanzas("grp", 4, startd.port()));
    startd.setCentralManager("127.0.0.1", n.collectorPort());
    ASSERT_TRUE(
        startd.addMachines("grp[001-003] cpus=4 classes=small:4\n"
                           "grp004 cpus=4 classes=small:4,large:1"));
    ASSERT_EQ(startd.reportAll(), 4);
    std::map<std::string, std::string> g;
    ASSERT_TRUE(waitFor(
        [&] {
            g = groupsJoined(n.child().log());
            return g.size() == 4;
        },
        kWait))
        << n.child().log();
    EXPECT_EQ(g["grp001"], g["grp002"]);
    EXPECT_EQ(g["grp001"], g["grp003"]);
    EXPECT_NE(g["grp001"], g["grp004"]);
    const std::string shared = g["grp001"], other = g["grp004"];

    // A second report of the same configuration keeps every machine where it is.
    ASSERT_EQ(startd.reportAll(), 4);
    // Each report marks its machine pending, and the grouping, finding it
    // still alike, clears the mark.
    ASSERT_TRUE(waitFor(
        [&] { return n.countMatching(R"(unset machine, \["grp00[1-4]":[SE]\], pending)") >= 4; },
        kWait))
        << n.child().log();
    EXPECT_EQ(n.countMatching(R"(del machine, \["grp00[1-4]")"), 0);

    // grp002 now has the classes of grp004: it leaves its group for that one.
    ASSERT_TRUE(startd.update("grp002", [](qwpeers::SimMachineSpec& s) {
        s.classes.push_back({"large", 1, 0, 0});
    }));
    ASSERT_TRUE(startd.reportStartdInfo("grp002"));
    ASSERT_TRUE(n.waitLine(R"(del machine, \["grp002":[SE]\] from group, \[")" + shared))
        << n.child().log();
    ASSERT_TRUE(waitFor([&] { return groupsJoined(n.child().log())["grp002"] == other; }, kWait))
        << n.child().log();
    g = groupsJoined(n.child().log());
    EXPECT_EQ(g["grp001"], shared);
    EXPECT_EQ(g["grp003"], shared);
    EXPECT_EQ(n.countMatching(R"(del machine, \["grp00[134]")"), 0);
}

TEST(MachineReportsProcess, SilentMachinesAreDeclaredDownAndTheScheddOfTheirStepIsTold) {
    // The schedd answers the send-all with a step running on mon001 and mon002.
    qwpeers::SimJob job;
    job.scheddHost = "monsched";
    job.number = 3;
    job.steps[0].state = 3;  // Running
    job.steps[0].nodes[0].minInstances = 2;
    job.steps[0].nodes[0].maxInstances = 2;
    job.steps[0].nodes[0].machines = {{"mon001", 1}, {"mon002", 1}};
    qwpeers::SimMaster schedd;
    ASSERT_TRUE(schedd.listenTcp(0));
    schedd.setScript([&](const qwpeers::ReceivedConversation& rc) {
        qwpeers::SimMaster::Answer a;
        if (rc.number() == AllCommands::SendAllJobs)
            a.raw = qwpeers::jobNewBytes(std::vector<qwpeers::SimJob>{job});
        // A schedd of version 133 or later answers the reservations' order
        // with its reservations: none.
        if (rc.number() == AllCommands::SendAllReservations)
            a.raw = qwpeers::frame(qwpeers::xdrInt(29) + qwpeers::xdrInt(-1));
        return a;
    });
    qwpeers::SimStartd startd;
    ASSERT_TRUE(startd.listen(0));
    NegotiatorFixture n;
    // The schedd's machine runs a startd too, whose reports keep it current.
    startDaemon(n,
                startdStanzas("mon", 3, startd.port()) +
                    "monsched: type = machine\n    run_schedd = true\n    schedd_port = " +
                    std::to_string(schedd.port()) +
                    "\n    startd_port = " + std::to_string(startd.port()) + "\n",
                {{"MACHINE_UPDATE_INTERVAL", "2"}});
    startd.setCentralManager("127.0.0.1", n.collectorPort());
    // mon003 has two starters busy that no step of the daemon accounts for.
    ASSERT_TRUE(
        startd.addMachines("mon[001-002] cpus=2 classes=small:2\n"
                           "mon003 cpus=2 classes=small:2:0:2\n"
                           "monsched cpus=2 classes=small:2"));
    ASSERT_EQ(startd.reportAll(), 4);
    startd.startReporting(250);
    {
        auto conv = PeerConversation::connectTcp("127.0.0.1", n.cmPort());
        ASSERT_NE(conv, nullptr);
        ASSERT_TRUE(conv->sendHeader(AllCommands::ScheddReset, "monsched"));
        conv->shutdownWrite();
        conv->waitClosed(static_cast<int>(kWait));
    }
    ASSERT_TRUE(n.waitLine(R"(Job monsched\.3 added to jobpath)")) << n.child().log();
    ASSERT_TRUE(schedd.waitFor(3, kWait)) << n.child().log();

    // Both machines of the step fall silent; the others go on reporting.
    startd.setSilent("mon001", true);
    startd.setSilent("mon002", true);
    ASSERT_TRUE(n.waitLine("cm_machine mon001 down")) << n.child().log();
    ASSERT_TRUE(n.waitLine("cm_machine mon002 down")) << n.child().log();
    ASSERT_TRUE(waitFor(
        [&] {
            for (auto& rc : schedd.conversations())
                if (rc.number() == AllCommands::MachineDown) return true;
            return false;
        },
        kWait))
        << n.child().log();
    // One order for the step, naming both machines.
    std::vector<qwpeers::ReceivedConversation> downs;
    for (auto& rc : schedd.conversations())
        if (rc.number() == AllCommands::MachineDown) downs.push_back(rc);
    ASSERT_EQ(downs.size(), 1u);
    ASSERT_FALSE(downs[0].records.empty());
    const std::string& body = downs[0].records[0];
    EXPECT_NE(body.find("monsched.3.0"), std::string::npos);
    EXPECT_NE(body.find("mon001"), std::string::npos);
    EXPECT_NE(body.find("mon002"), std::string::npos);
    EXPECT_EQ(n.countLines("cm_machine mon003 down"), 0);
    EXPECT_EQ(n.countLines("cm_machine monsched down"), 0);

    // mon003's busy starters: VerifyJobs goes to its startd every second pass.
    ASSERT_TRUE(startd.waitReceived(AllCommands::VerifyJobs, 2, kWait, "mon003"))
        << n.child().log();
    startd.stopReporting();
    const std::string log = n.child().log();
    std::vector<char> passes;  // 'E' a pass began, 'V' it queued VerifyJobs for mon003
    static const std::regex line(
        R"((Entering Monitor Machines interval)|(Queueing VerifyJobsOutboundTransaction to Startd mon003))");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        passes.push_back((*it)[1].matched ? 'E' : 'V');
    std::vector<int> gaps;  // passes from one order to the next
    int sinceLast = -1;
    for (char c : passes) {
        if (c == 'E' && sinceLast >= 0) ++sinceLast;
        if (c == 'V') {
            if (sinceLast >= 0) gaps.push_back(sinceLast);
            sinceLast = 0;
        }
    }
    ASSERT_FALSE(gaps.empty()) << log;
    for (int gap : gaps) EXPECT_EQ(gap, 2) << log;
    EXPECT_EQ(startd.receivedCount(AllCommands::VerifyJobs, "mon001") +
                  startd.receivedCount(AllCommands::VerifyJobs, "mon002"),
              0);
    EXPECT_FALSE(n.child().waitExit(0).has_value());
}
