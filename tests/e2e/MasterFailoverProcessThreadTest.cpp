// The central manager's failover across real masters: cm1 (the primary),
// the alternates cm2 and cm3, each master on its machine's own address and
// the cluster's master ports, with a heartbeat of 1 s and 2 retries. The
// machines are network namespaces (e2e::NamespaceBed), or, as a second run,
// loopback addresses of this host (127.0.0.2 to 4), where every master sends
// from 127.0.0.1 and the sender's address is not checked.
//
// MasterFailoverTest plays the daemons with qw_fake_daemon, which writes
// down its starts and the orders it gets: the primary's master is stopped
// (SIGSTOP, then SIGKILL): cm2 takes over (starts its central manager,
// writes Quern_CM, mails, tells its own daemons, sends heartbeats), cm3
// moves its watch to cm2 and follows it. The primary comes back: cm2 hands
// back, and its central manager, which takes no notice of SIGTERM, is
// killed after the stop wait.
//
// NegotiatorFailoverTest runs the real daemons on the namespace bed (see
// there).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/MasterKeywords.h"
#include "e2e/support/NamespaceBed.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/ChildProcess.h"
#include "peers/PeerConversation.h"
#include "peers/PrivateMunge.h"
#include "peers/RawRecord.h"
#include "peers/RunProgram.h"

namespace {

using e2e::freePort;
using e2e::linesOf;
using e2e::pollFor;
using e2e::slurp;
using e2e::spill;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Whether pid runs (a zombie does not).
bool alive(int pid) {
    if (pid <= 0) return false;
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

struct Host {
    std::string name;
    std::string address;
    std::string dir;
    qwpeers::ChildProcess master;
};

enum class Bed { Namespaces, Loopback };

class MasterFailoverTest : public ::testing::TestWithParam<Bed> {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "Quern_master runs only as root; this run is not root";
        if (namespaces()) {
            bed_ = std::make_unique<e2e::NamespaceBed>(4);
            if (!bed_->ok()) GTEST_SKIP() << "no namespace test bed: " << bed_->why();
        }
        std::string why;
        ASSERT_TRUE(qwpeers::PrivateMunge::authenticate(&why)) << why;
        const char* names[] = {"cm1", "cm2", "cm3"};
        for (int i = 0; i < 3; ++i) {
            Host& h = hosts_[i];
            h.name = names[i];
            h.address = addressOf(i);
            h.dir = root_.path() + "/" + h.name;
            for (const char* d : {"", "/comm", "/cm", "/sd", "/st", "/log", "/mail"})
                ::mkdir((h.dir + d).c_str(), 0755);
            ::chmod((h.dir + "/comm").c_str(), 01777);
            spill(h.dir + "/Quern.cfg", "QuernUserid = root\n");
        }
        for (const char* p : {"master", "dgram", "cm", "collector", "schedd", "startd"})
            ports_[p] = freePort();
        for (Host& h : hosts_) writeConfig(h);
    }

    void TearDown() override {
        // The masters first, so that none starts a daemon again.
        for (Host& h : hosts_)
            if (h.master.running()) {
                h.master.signal(SIGKILL);
                h.master.waitExit(10000);
            }
        for (Host& h : hosts_)
            for (const char* d : {"cm", "sd", "st"})
                for (const std::string& l : linesOf(slurp(h.dir + "/" + d + "/starts"))) {
                    const int pid = std::atoi(l.c_str());
                    if (pid > 0 && slurp("/proc/" + std::to_string(pid) + "/cmdline").find(h.dir) !=
                                       std::string::npos)
                        ::kill(pid, SIGKILL);
                }
    }

    bool namespaces() const { return GetParam() == Bed::Namespaces; }
    std::string addressOf(int i) const {
        return bed_ ? bed_->address(i) : "127.0.0." + std::to_string(i + 2);
    }

    void writeConfig(Host& h) {
        e2e::MasterKeywordChoices choices;
        choices.extra = {
            {"BIN", QW_BIN_DIR},
            {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "1"},
            {"CENTRAL_MANAGER_TIMEOUT", "2"},
        };
        // On loopback every master sends from 127.0.0.1; MUNGE still says
        // who speaks.
        if (!namespaces()) choices.extra["SENDER_ADDRESS_CHECK"] = "false";
        const e2e::MasterPorts ports{ports_["cm"],    ports_["collector"], ports_["master"],
                                     ports_["dgram"], ports_["schedd"],    ports_["startd"]};
        std::string text = e2e::keywordLines(e2e::masterKeywords(h.dir, ports, choices));
        const char* roles[] = {"true", "alt", "alt"};
        for (int i = 0; i < 3; ++i)
            text += hosts_[i].name + ": type = machine\n address = " + addressOf(i) +
                    "\n central_manager = " + roles[i] + "\n run_schedd = true\n";
        // A machine of the cluster that is no central manager.
        text += "node9: type = machine\n address = " + addressOf(3) + "\n";
        spill(h.dir + "/quern.cfg", text);
        for (const auto& [d, port] : std::map<std::string, int>{
                 {"cm", ports_["cm"]}, {"sd", ports_["schedd"]}, {"st", ports_["startd"]}})
            spill(h.dir + "/" + d + "/behaviour",
                  "listen=" + h.address + ":" + std::to_string(port) + "\n" +
                      (d == "cm" ? "ignore_term=1\n" : ""));
    }

    void startMaster(Host& h) {
        qwpeers::ChildProcess::Options o;
        const std::string master = std::string(QW_BIN_DIR) + "/Quern_master";
        if (bed_) {
            std::vector<std::string> c = bed_->command(&h - hosts_, master, {"-f"});
            o.program = c.front();
            o.args.assign(c.begin() + 1, c.end());
        } else {
            o.program = master;
            o.args = {"-f"};
        }
        o.env = {"QW_CONFIG=" + h.dir + "/quern.cfg", "QW_QUERN_CFG=" + h.dir + "/Quern.cfg",
                 "QW_MACHINE_NAME=" + h.name, "LANG=C"};
        ASSERT_TRUE(h.master.start(o));
    }

    std::string log(const Host& h) const { return slurp(h.dir + "/log/MasterLog"); }
    bool logged(const Host& h, const std::string& text) const {
        return log(h).find(text) != std::string::npos;
    }
    bool waitLogged(const Host& h, const std::string& text, int64_t ms = 30000) {
        return pollFor([&] { return logged(h, text); }, ms);
    }
    size_t starts(const Host& h, const char* d) const {
        return linesOf(slurp(h.dir + "/" + d + "/starts")).size();
    }
    // The CMnotify orders a daemon of h got (their bodies hold the name).
    std::vector<std::string> notifies(const Host& h, const char* d) const {
        std::vector<std::string> out;
        for (const std::string& l : linesOf(slurp(h.dir + "/" + d + "/orders")))
            if (l.rfind("67 ", 0) == 0) out.push_back(l);
        return out;
    }
    std::string mail(const Host& h) const {
        std::string all;
        if (DIR* d = ::opendir((h.dir + "/mail").c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') all += slurp(h.dir + "/mail/" + e->d_name);
            ::closedir(d);
        }
        return all;
    }
    std::string cmRecord(const Host& h) const { return slurp(h.dir + "/log/Quern_CM"); }

    std::unique_ptr<e2e::NamespaceBed> bed_;
    qwpeers::PrivateDir root_{"failover"};
    Host hosts_[3];
    std::map<std::string, int> ports_;
};

TEST_P(MasterFailoverTest, TheFirstAlternateTakesOverAndHandsBackWhenThePrimaryReturns) {
    Host& cm1 = hosts_[0];
    Host& cm2 = hosts_[1];
    Host& cm3 = hosts_[2];
    for (Host& h : hosts_) startMaster(h);
    ASSERT_TRUE(pollFor([&] { return starts(cm1, "cm") == 1; })) << log(cm1);
    for (Host* h : {&cm2, &cm3})
        ASSERT_TRUE(waitLogged(*h, "Received heartbeat from machine = cm1")) << log(*h);
    // A heartbeat a loaded machine delayed past the 2 s may have made cm2
    // take over and hand back already: what follows counts from here.
    const size_t startsBefore = starts(cm2, "cm");
    const std::string takeOver = "Alternate central manager cm2 will become an active central manager";
    const size_t takeOversBefore = occurrences(log(cm2), takeOver);

    // The primary's master stops answering.
    const auto stopped = std::chrono::steady_clock::now();
    cm1.master.signal(SIGSTOP);
    ASSERT_TRUE(pollFor([&] { return occurrences(log(cm2), takeOver) > takeOversBefore; }))
        << log(cm2);
    const auto tookOver = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(tookOver - stopped).count();
    std::printf("take-over %.2f s after the primary's master stopped (heartbeat 1 s, 2 retries, %s)\n",
                seconds, namespaces() ? "namespaces" : "loopback");
    ASSERT_TRUE(pollFor([&] { return starts(cm2, "cm") == startsBefore + 1; })) << log(cm2);
    ASSERT_TRUE(pollFor([&] { return cmRecord(cm2) == "cm2\n"; })) << cmRecord(cm2);
    ASSERT_TRUE(pollFor([&] {
        return mail(cm2).find("Central manager recovery took place") != std::string::npos;
    })) << log(cm2);
    for (const char* d : {"sd", "st"})
        ASSERT_TRUE(pollFor([&] {
            auto n = notifies(cm2, d);
            return !n.empty() && n.back().find("cm2") != std::string::npos;
        })) << d << ": " << slurp(cm2.dir + "/" + d + "/orders");
    // The second alternate moved its watch to cm2 and follows it.
    ASSERT_TRUE(waitLogged(cm3, "NOT receiving heartbeat from central manager cm1")) << log(cm3);
    ASSERT_TRUE(waitLogged(cm3, "Switching central manager to cm2")) << log(cm3);
    ASSERT_TRUE(pollFor([&] { return cmRecord(cm3) == "cm2\n"; })) << log(cm3);

    // A notice naming a host outside the list, or from a master that is
    // none of the central managers', changes nothing (sent from this
    // process, which reaches the loopback hosts only).
    if (!namespaces()) {
        auto c = qwpeers::PeerConversation::connectTcp(cm3.address, ports_["master"]);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->sendHeader(AllCommands::CMnotify, "cm2"));
        ASSERT_TRUE(c->sendRecord(qwpeers::xdrString("intruder.example")));
        c->waitClosed(5000);
        auto d = qwpeers::PeerConversation::connectTcp(cm3.address, ports_["master"]);
        ASSERT_TRUE(d);
        ASSERT_TRUE(d->sendHeader(AllCommands::CMnotify, "node9"));
        // Refused at its header: the master may have reset the connection
        // before the record is written, and the write then fails.
        d->sendRecord(qwpeers::xdrString("node9"));
        d->waitClosed(5000);
        ASSERT_TRUE(waitLogged(cm3, "named intruder.example, which is not a central manager"))
            << log(cm3);
        ASSERT_TRUE(waitLogged(cm3, "node9 is not a central manager of the configuration"))
            << log(cm3);
        EXPECT_EQ("cm2\n", cmRecord(cm3));
    }

    // The primary is gone for good, then comes back.
    cm1.master.signal(SIGKILL);
    cm1.master.waitExit(10000);
    ASSERT_TRUE(pollFor([&] {
        for (const char* d : {"cm", "sd", "st"})
            for (const std::string& l : linesOf(slurp(cm1.dir + "/" + d + "/starts")))
                if (alive(std::atoi(l.c_str()))) return false;
        return true;
    })) << "cm1's daemons outlived their master";
    const std::string handBack = "Alternate central manager cm2 will return to stand-by state";
    const std::string killed = "did not end within 2 seconds of SIGTERM; sending SIGKILL";
    const size_t handBacksBefore = occurrences(log(cm2), handBack);
    const size_t killsBefore = occurrences(log(cm2), killed);
    startMaster(cm1);
    ASSERT_TRUE(pollFor([&] { return occurrences(log(cm2), handBack) > handBacksBefore; }))
        << log(cm2);
    // Its central manager takes no notice of SIGTERM: killed after the stop wait.
    ASSERT_TRUE(pollFor([&] { return occurrences(log(cm2), killed) > killsBefore; })) << log(cm2);
    ASSERT_TRUE(pollFor([&] { return cmRecord(cm2) == "cm1\n"; })) << log(cm2);
    ASSERT_TRUE(pollFor([&] { return cmRecord(cm3) == "cm1\n"; })) << log(cm3);
    EXPECT_TRUE(waitLogged(cm1, "Received CM_retiring from machine = cm2")) << log(cm1);
    // The order of cm2's events.
    const std::string l2 = log(cm2);
    const size_t up = l2.rfind("will become an active central manager");
    const size_t back = l2.rfind("will return to stand-by state");
    ASSERT_NE(std::string::npos, up);
    EXPECT_LT(up, back) << l2.substr(back > 2000 ? back - 2000 : 0) << "\n---- cm1\n" << log(cm1);
    EXPECT_LT(l2.find("NOT receiving heartbeat from central manager cm1"), up);
}

INSTANTIATE_TEST_SUITE_P(Beds, MasterFailoverTest,
                         ::testing::Values(Bed::Namespaces, Bed::Loopback),
                         [](const ::testing::TestParamInfo<Bed>& i) {
                             return i.param == Bed::Namespaces ? "Namespaces" : "Loopback";
                         });

// ---------------------------------------------------------------- the real daemons

// A simulated peer's log line without the time stamp it begins with.
std::string unstamped(const std::string& line) {
    static const std::regex stamp(R"(^\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d )");
    return std::regex_replace(line, stamp, "");
}

// The same cluster with the real daemons, on the namespace bed: each of cm1,
// cm2 and cm3 runs Quern_negotiator when its master takes the role, node9
// runs the simulated schedd and startd (one machine of eight slots), which
// follow the CMnotify of their master to whichever central manager serves.
// A heartbeat of 1 s and 2 retries: an alternate takes over after 2 s of
// silence, and a central manager whose master has been stopped for half a
// second ends (its master's limit, (T - H) / 2).
class NegotiatorFailoverTest : public ::testing::Test {
  protected:
    static constexpr int kBefore = 24, kAfter = 8, kBack = 8;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "Quern_master runs only as root; this run is not root";
        bed_ = std::make_unique<e2e::NamespaceBed>(4);
        if (!bed_->ok()) GTEST_SKIP() << "no namespace test bed: " << bed_->why();
        std::string why;
        ASSERT_TRUE(qwpeers::PrivateMunge::authenticate(&why)) << why;
        const char* names[] = {"cm1", "cm2", "cm3", "node9"};
        for (int i = 0; i < 4; ++i) {
            Host& h = hosts_[i];
            h.name = names[i];
            h.address = bed_->address(i);
            h.dir = root_.path() + "/" + h.name;
            for (const char* d : {"", "/comm", "/cm", "/sd", "/st", "/log", "/mail"})
                ::mkdir((h.dir + d).c_str(), 0755);
            ::chmod((h.dir + "/comm").c_str(), 01777);
            spill(h.dir + "/Quern.cfg", "QuernUserid = root\nQuernGroupid = root\n");
        }
        for (const char* p : {"master", "dgram", "cm", "collector", "schedd", "startd"})
            ports_[p] = freePort();
        writeJobs();
        for (Host& h : hosts_) writeConfig(h);
    }

    void TearDown() override {
        for (Host& h : hosts_)
            if (h.master.running()) {
                h.master.signal(SIGCONT);
                h.master.signal(SIGKILL);
                h.master.waitExit(10000);
            }
        static const std::regex started(R"(started, pid = ([0-9]+))");
        for (Host& h : hosts_) {
            const std::string l = log(h);
            for (auto it = std::sregex_iterator(l.begin(), l.end(), started);
                 it != std::sregex_iterator(); ++it)
                qwpeers::killIfItRunsWith(std::stoi((*it)[1]), "QW_CONFIG=" + h.dir + "/quern.cfg");
        }
    }

    void writeJobs() {
        std::string before, after, back;
        for (int j = 1; j <= kBefore; ++j)
            before += std::to_string(j) + ",owner=u" + std::to_string(j % 3) + ",wall=120,run=2000\n";
        for (int j = kBefore + 1; j <= kBefore + kAfter; ++j)
            after += std::to_string(j) + ",owner=u1,wall=120,run=500\n";
        for (int j = kBefore + kAfter + 1; j <= kBefore + kAfter + kBack; ++j)
            back += std::to_string(j) + ",owner=u2,wall=120,run=500\n";
        spill(root_.path() + "/before.sim", before);
        spill(root_.path() + "/after.sim", after);
        spill(root_.path() + "/back.sim", back);
    }

    void writeConfig(Host& h) {
        const std::string bin = QW_BIN_DIR;
        e2e::MasterKeywordChoices choices;
        choices.stopTimeout = "10";
        choices.extra = {
            {"BIN", bin},
            {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "1"},
            {"CENTRAL_MANAGER_TIMEOUT", "2"},
            {"NEGOTIATOR", bin + "/Quern_negotiator"},
            {"SCHEDD", bin + "/qw_sim_schedd"},
            {"STARTD", bin + "/qw_sim_startd"},
            {"STARTER", bin + "/qw_sim_startd"},
            {"MUNGE_SOCKET", qwpeers::PrivateMunge::socket()},
            {"SCHEDULER_TYPE", "backfill"},
            {"MAX_CM_CYCLE_DELAY", "1"},
            {"MIN_CM_CYCLE_DELAY", "0"},
            {"CM_RESCAN_QUEUE_INTERVAL", "1"},
            {"MACHINE_UPDATE_INTERVAL", "60"},
            {"CM_DEBUG", ""},
            {"RESTARTS_PER_HOUR", "12"},
        };
        const e2e::MasterPorts ports{ports_["cm"],    ports_["collector"], ports_["master"],
                                     ports_["dgram"], ports_["schedd"],    ports_["startd"]};
        std::string text = e2e::keywordLines(e2e::masterKeywords(h.dir, ports, choices));
        const char* roles[] = {"true", "alt", "alt"};
        for (int i = 0; i < 3; ++i)
            text += hosts_[i].name + ": type = machine\n address = " + hosts_[i].address +
                    "\n central_manager = " + roles[i] + "\n run_startd = false\n";
        text += "node9: type = machine\n address = " + hosts_[3].address +
                "\n run_schedd = true\n run_startd = true\n";
        text += "default: type = class\n maxjobs = -1\n"
                "default: type = user\n maxqueued = -1\n maxjobs = -1\n maxidle = -1\n"
                "default: type = group\n maxqueued = -1\n maxjobs = -1\n maxidle = -1\n";
        spill(h.dir + "/quern.cfg", text);
        if (&h != &hosts_[3]) return;
        std::string follow;
        for (int i = 0; i < 3; ++i) follow += " --cm-host " + hosts_[i].name + "=" + hosts_[i].address;
        const std::string munge = qwpeers::PrivateMunge::socket();
        const std::string cm1 = hosts_[0].address;
        const std::string r = root_.path();
        spill(h.dir + "/st/machines", "node9 cpus=8 max_starters=8 classes=No_Class:8\n");
        spill(h.dir + "/sd/options",
              "--name node9 --cm " + cm1 + ":" + std::to_string(ports_["cm"]) + follow +
                  " --listen " + h.address + ":" + std::to_string(ports_["schedd"]) +
                  " --startd " + h.address + ":" + std::to_string(ports_["startd"]) +
                  " --log " + h.dir + "/log/ScheddLog --stay --munge-socket " + munge +
                  " --info-interval 1000 reset jobfile " + r + "/before.sim waitruns " +
                  std::to_string(kBefore) + " 600 waitfile " + r + "/after 600 jobfile " + r +
                  "/after.sim waitruns " + std::to_string(kBefore + kAfter) + " 600 waitfile " +
                  r + "/back 600 jobfile " + r + "/back.sim waitruns " +
                  std::to_string(kBefore + kAfter + kBack) + " 600 stats\n");
        spill(h.dir + "/st/options",
              "--cm " + cm1 + ":" + std::to_string(ports_["collector"]) + follow +
                  " --machines " + h.dir + "/st/machines --listen " +
                  h.address + ":" + std::to_string(ports_["startd"]) +
                  " --interval 1000 --log " + h.dir + "/log/StartdLog --munge-socket " + munge +
                  "\n");
    }

    void startMaster(Host& h) {
        qwpeers::ChildProcess::Options o;
        std::vector<std::string> c =
            bed_->command(static_cast<int>(&h - hosts_), std::string(QW_BIN_DIR) + "/Quern_master", {"-f"});
        o.program = c.front();
        o.args.assign(c.begin() + 1, c.end());
        o.env = {"QW_CONFIG=" + h.dir + "/quern.cfg", "QW_QUERN_CFG=" + h.dir + "/Quern.cfg",
                 "QW_MACHINE_NAME=" + h.name, "LANG=C"};
        ASSERT_TRUE(h.master.start(o));
    }

    std::string log(const Host& h) const { return slurp(h.dir + "/log/MasterLog"); }
    size_t count(const Host& h, const std::string& text) const {
        const std::string l = log(h);
        size_t n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
        return n;
    }
    std::string schedd() const { return slurp(hosts_[3].dir + "/log/ScheddLog"); }
    std::string cmRecord(const Host& h) const { return slurp(h.dir + "/log/Quern_CM"); }
    // The central managers h's master started, in order.
    std::vector<int> cmPids(const Host& h) const {
        std::vector<int> out;
        static const std::regex started(R"("?Quern_negotiator"? started, pid = ([0-9]+))");
        const std::string l = log(h);
        for (auto it = std::sregex_iterator(l.begin(), l.end(), started);
             it != std::sregex_iterator(); ++it)
            out.push_back(std::stoi((*it)[1]));
        return out;
    }
    // Whether a central manager of h runs (one of the pids its master logged,
    // still running with h's configuration: a pid may be taken again).
    bool cmRuns(const Host& h) const {
        for (int pid : cmPids(h))
            if (alive(pid) && slurp("/proc/" + std::to_string(pid) + "/environ")
                                      .find("QW_CONFIG=" + h.dir + "/quern.cfg") != std::string::npos)
                return true;
        return false;
    }
    // Which of cm1..cm3 run a central manager now.
    std::string serving() const {
        std::string out;
        for (int i = 0; i < 3; ++i)
            if (cmRuns(hosts_[i])) out += (out.empty() ? "" : ",") + hosts_[i].name;
        return out;
    }
    bool scheddSaid(const std::string& text) const { return schedd().find(text) != std::string::npos; }

    std::unique_ptr<e2e::NamespaceBed> bed_;
    qwpeers::PrivateDir root_{"failover-cm"};
    Host hosts_[4];
    std::map<std::string, int> ports_;
};

TEST_F(NegotiatorFailoverTest, OneCentralManagerServesThroughTheLossAndReturnOfThePrimary) {
    Host& cm1 = hosts_[0];
    Host& cm2 = hosts_[1];
    Host& cm3 = hosts_[2];
    for (int i = 0; i < 3; ++i) startMaster(hosts_[i]);
    ASSERT_TRUE(pollFor([&] { return serving() == "cm1"; }, 60000)) << log(cm1);
    ASSERT_TRUE(pollFor([&] { return count(cm2, "Received heartbeat from machine = cm1") > 0; }, 60000))
        << log(cm2);
    startMaster(hosts_[3]);
    ASSERT_TRUE(pollFor([&] { return scheddSaid("reply jobfile " + std::to_string(kBefore)); }, 120000))
        << schedd() << log(hosts_[3]);
    // Some of the first jobs run when the primary goes.
    ASSERT_TRUE(pollFor([&] { return scheddSaid("run "); }, 120000)) << schedd();

    // The primary's master stops: its central manager ends before cm2's
    // starts, and at no sample do two serve.
    const size_t tookOverBefore = count(cm2, "will become an active central manager");
    const auto stopped = std::chrono::steady_clock::now();
    cm1.master.signal(SIGSTOP);
    std::string twice;
    ASSERT_TRUE(pollFor(
        [&] {
            const std::string now = serving();
            if (now.find(',') != std::string::npos) twice = now;
            return now == "cm2";
        },
        120000))
        << serving() << "\n" << log(cm2);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    std::printf("central manager serving on cm2 %.2f s after the primary's master stopped "
                "(heartbeat 1 s, 2 retries)\n",
                seconds);
    EXPECT_EQ("", twice) << "two central managers served at once";
    EXPECT_GT(count(cm2, "will become an active central manager"), tookOverBefore);
    ASSERT_TRUE(pollFor([&] { return cmRecord(cm2) == "cm2\n"; })) << cmRecord(cm2);
    ASSERT_TRUE(pollFor([&] { return cmRecord(cm3) == "cm2\n"; })) << log(cm3);
    ASSERT_TRUE(pollFor([&] { return cmRecord(hosts_[3]) == "cm2\n"; })) << log(hosts_[3]);
    EXPECT_NE(std::string::npos, slurp(cm1.dir + "/cm/log").find("has been stopped for"))
        << slurp(cm1.dir + "/cm/log");

    // The jobs sent before run to their end under cm2, and new ones run.
    ASSERT_TRUE(pollFor([&] { return scheddSaid("reply waitruns " + std::to_string(kBefore)); }, 300000))
        << schedd();
    spill(root_.path() + "/after", "");
    ASSERT_TRUE(pollFor([&] { return scheddSaid("reply waitruns " + std::to_string(kBefore + kAfter)); },
                        300000))
        << schedd();
    EXPECT_EQ("cm2", serving());

    // The primary is gone for good, then comes back: it takes the role back,
    // and cm2's central manager ends.
    cm1.master.signal(SIGKILL);
    cm1.master.waitExit(10000);
    startMaster(cm1);
    ASSERT_TRUE(pollFor([&] { return serving() == "cm1"; }, 120000)) << serving() << "\n" << log(cm2);
    ASSERT_TRUE(pollFor([&] { return cmRecord(cm2) == "cm1\n" && cmRecord(cm3) == "cm1\n" &&
                                     cmRecord(hosts_[3]) == "cm1\n"; }))
        << log(cm2) << log(hosts_[3]);
    spill(root_.path() + "/back", "");
    ASSERT_TRUE(pollFor([&] { return scheddSaid("reply stats"); }, 300000)) << schedd();
    EXPECT_EQ("cm1", serving());

    // Every step ran once: one run each, one JobStart each, whichever
    // central manager sent it.
    const std::string sd = schedd();
    EXPECT_NE(std::string::npos, sd.find("reply waitruns " + std::to_string(kBefore + kAfter + kBack)))
        << sd;
    std::map<std::string, int> runs;
    std::istringstream in(sd);
    for (std::string l; std::getline(in, l);)
        if (l = unstamped(l); l.compare(0, 4, "run ") == 0) ++runs[l.substr(4, l.find(' ', 4) - 4)];
    EXPECT_EQ(static_cast<size_t>(kBefore + kAfter + kBack), runs.size());
    for (const auto& [step, n] : runs) EXPECT_EQ(1, n) << step;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sd, m, std::regex(R"(stats orders 3 total (\d+) steps (\d+) most (\d+))")))
        << sd;
    EXPECT_EQ(kBefore + kAfter + kBack, std::stoi(m[2]));
    EXPECT_EQ(1, std::stoi(m[3])) << "a step was sent JobStart more than once";
}

}  // namespace
