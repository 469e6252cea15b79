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
// NegotiatorFailoverTest runs the real daemons on the namespace bed
// (e2e::FailoverCluster).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/FailoverCluster.h"
#include "e2e/support/MasterKeywords.h"
#include "e2e/support/NamespaceBed.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/ChildProcess.h"
#include "peers/PeerConversation.h"
#include "peers/PrivateMunge.h"
#include "peers/RawRecord.h"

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
            e2e::makeMasterHostDir(h.dir, {"comm", "cm", "sd", "st", "log", "mail"});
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
        for (Host& h : hosts_) e2e::killStartedBelow(h.dir, {"cm", "sd", "st"});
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
            for (int pid : e2e::startedPids(cm1.dir, d))
                if (alive(pid)) return false;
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

// The same cluster with the real daemons (e2e::FailoverCluster): node9's
// simulated schedd and startd (one machine of eight slots) follow their
// master's CMnotify. A heartbeat of 1 s and 2 retries: an alternate takes
// over after 2 s of silence, and a central manager whose master has been
// stopped for a quarter of a second ends (its master's limit, (T - H) / 4).
TEST(NegotiatorFailoverTest, OneCentralManagerServesThroughTheLossAndReturnOfThePrimary) {
    e2e::FailoverCluster::Shape shape;
    for (int j = 0; j < 24; ++j) shape.before.push_back("owner=u" + std::to_string(j % 3) + ",wall=120,run=2000");
    for (int j = 0; j < 8; ++j) shape.after.push_back("owner=u1,wall=120,run=500");
    for (int j = 0; j < 8; ++j) shape.back.push_back("owner=u2,wall=120,run=500");
    e2e::FailoverCluster c(shape);
    if (!c.ok()) GTEST_SKIP() << c.why();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.startMaster(i));
    ASSERT_TRUE(pollFor([&] { return c.serving() == "cm1"; }, 60000)) << c.log(0);
    ASSERT_TRUE(pollFor([&] { return c.count(1, "Received heartbeat from machine = cm1") > 0; }, 60000))
        << c.log(1);
    ASSERT_TRUE(c.startMaster(3));
    ASSERT_TRUE(pollFor([&] { return c.scheddSaid("reply jobfile " + std::to_string(c.before())); },
                        120000))
        << c.schedd() << c.log(3);
    // Some of the first jobs run when the primary goes.
    ASSERT_TRUE(pollFor([&] { return c.scheddSaid("run "); }, 120000)) << c.schedd();

    // The primary's master stops: its central manager ends before cm2's
    // starts, and at no sample do two serve.
    const size_t tookOverBefore = c.count(1, "will become an active central manager");
    const auto stopped = std::chrono::steady_clock::now();
    c.host(0).master.signal(SIGSTOP);
    ASSERT_TRUE(pollFor([&] { return c.serving() == "cm2"; }, 120000)) << c.serving() << "\n"
                                                                         << c.log(1);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    std::printf("central manager serving on cm2 %.2f s after the primary's master stopped "
                "(heartbeat 1 s, 2 retries)\n",
                seconds);
    EXPECT_EQ("", c.twice()) << "two central managers served at once";
    EXPECT_GT(c.count(1, "will become an active central manager"), tookOverBefore);
    ASSERT_TRUE(pollFor([&] { return c.cmRecord(1) == "cm2\n"; })) << c.cmRecord(1);
    ASSERT_TRUE(pollFor([&] { return c.cmRecord(2) == "cm2\n"; })) << c.log(2);
    ASSERT_TRUE(pollFor([&] { return c.cmRecord(3) == "cm2\n"; })) << c.log(3);
    EXPECT_NE(std::string::npos, c.cmLog(0).find("has been stopped for")) << c.cmLog(0);

    // Notices that cm3's master must refuse, sent from node9: node9 is no
    // central manager, and its address is not cm2's. Were one taken, cm3
    // would switch back to cm1 (ahead of it in the list) before it closed
    // the conversation, which notifyFrom waits for.
    const size_t toCm1 = c.count(2, "Switching central manager to cm1");
    ASSERT_TRUE(c.notifyFrom(3, 2, "node9", "cm1"));
    ASSERT_TRUE(c.notifyFrom(3, 2, "cm2", "cm1"));
    EXPECT_EQ(toCm1, c.count(2, "Switching central manager to cm1")) << c.log(2);
    EXPECT_EQ("cm2\n", c.cmRecord(2));

    // The jobs sent before run to their end under cm2, and new ones run.
    ASSERT_TRUE(pollFor([&] { return c.scheddSaid("reply waitruns " + std::to_string(c.before())); },
                        300000))
        << c.schedd();
    c.release("after");
    ASSERT_TRUE(pollFor([&] { return c.scheddSaid("reply waitruns " + std::to_string(c.afterToo())); },
                        300000))
        << c.schedd();
    EXPECT_EQ("cm2", c.serving());

    // The primary is gone for good, then comes back: it takes the role back,
    // and cm2's central manager ends.
    c.host(0).master.signal(SIGKILL);
    c.host(0).master.waitExit(10000);
    ASSERT_TRUE(c.startMaster(0));
    ASSERT_TRUE(pollFor([&] { return c.serving() == "cm1"; }, 120000)) << c.serving() << "\n" << c.log(1);
    ASSERT_TRUE(pollFor([&] {
        return c.cmRecord(1) == "cm1\n" && c.cmRecord(2) == "cm1\n" && c.cmRecord(3) == "cm1\n";
    })) << c.log(1) << c.log(3);
    c.release("back");
    ASSERT_TRUE(pollFor([&] { return c.scheddSaid("reply stats"); }, 300000)) << c.schedd();
    EXPECT_EQ("cm1", c.serving());
    EXPECT_EQ("", c.twice()) << "two central managers served at once";
    EXPECT_EQ("", c.overlapInLogs()) << "two central managers served at once";

    // Every step ran once: one run each, one JobStart each, whichever
    // central manager sent it.
    const std::string sd = c.schedd();
    EXPECT_NE(std::string::npos, sd.find("reply waitruns " + std::to_string(c.jobs()))) << sd;
    const std::map<std::string, int> runs = c.runsPerStep();
    EXPECT_EQ(static_cast<size_t>(c.jobs()), runs.size());
    for (const auto& [step, n] : runs) EXPECT_EQ(1, n) << step;
    int total = 0, steps = 0, most = 0;
    ASSERT_TRUE(c.jobStarts(&total, &steps, &most)) << sd;
    EXPECT_EQ(c.jobs(), steps);
    EXPECT_EQ(1, most) << "a step was sent JobStart more than once";
}

// The schedd and the startd that cannot reach their central manager tell
// their master (CMtimeout), which finds the one that serves and names it to
// them (CMnotify): the road by which node9's peers learn of a take-over made
// before their master ran. cm2 takes over from a primary that never started;
// only then does node9's master start, naming cm1, the first candidate, as
// its daemons do: they reach no cm1, report it, and their master asks every
// candidate (CM_REQUEST) and follows cm2's answer. Then the primary comes
// back and is killed while jobs run: they run once each, under whichever
// central manager serves.
TEST(NegotiatorFailoverTest, ThePeersAskTheirMasterForTheServingCentralManagerAndFollowIt) {
    e2e::FailoverCluster::Shape shape;
    shape.reportTimeouts = true;
    for (int j = 0; j < 8; ++j) shape.before.push_back("owner=u0,wall=120,run=500");
    for (int j = 0; j < 8; ++j) shape.after.push_back("owner=u1,wall=120,run=500");
    for (int j = 0; j < 16; ++j) shape.back.push_back("owner=u2,wall=120,run=3000");
    e2e::FailoverCluster c(shape);
    if (!c.ok()) GTEST_SKIP() << c.why();
    ASSERT_TRUE(c.startMaster(1));
    ASSERT_TRUE(c.startMaster(2));
    ASSERT_TRUE(pollFor([&] { return c.serving() == "cm2"; }, 120000)) << c.log(1);
    ASSERT_TRUE(pollFor([&] { return c.cmRecord(2) == "cm2\n"; }, 60000)) << c.log(2);
    // cm2's notice to node9's master, which does not run yet, is given up:
    // node9's master cannot learn of cm2 but by asking.
    ASSERT_TRUE(pollFor(
        [&] {
            const std::string l = c.log(1);
            return l.find("CMnotify (67) to the master of node9 dropped") != std::string::npos;
        },
        120000))
        << c.log(1);
    ASSERT_TRUE(c.startMaster(3));
    ASSERT_TRUE(pollFor([&] { return c.scheddSaid("reply waitruns " + std::to_string(c.before())); },
                        300000))
        << c.schedd() << c.log(3);
    const std::string node9 = c.log(3);
    EXPECT_NE(std::string::npos, node9.find("CMtimeoutCommand::do_command: Received CMtimeout from machine = node9"))
        << node9;
    EXPECT_NE(std::string::npos, node9.find("CM_TIMEOUT: Received timeout on central manager \"cm1\""))
        << node9;
    EXPECT_NE(std::string::npos, node9.find("Sending central manager request to cm2")) << node9;
    EXPECT_NE(std::string::npos, node9.find("Switching central manager to cm2")) << node9;
    EXPECT_EQ("cm2\n", c.cmRecord(3));
    EXPECT_EQ("cm2", c.serving());

    // The primary comes back: cm2 hands back, and node9's peers follow.
    ASSERT_TRUE(c.startMaster(0));
    ASSERT_TRUE(pollFor([&] { return c.serving() == "cm1"; }, 120000)) << c.serving() << "\n" << c.log(1);
    ASSERT_TRUE(pollFor([&] { return c.cmRecord(3) == "cm1\n"; }, 60000)) << c.log(3);
    c.release("after");
    ASSERT_TRUE(pollFor([&] { return c.scheddSaid("reply waitruns " + std::to_string(c.afterToo())); },
                        300000))
        << c.schedd();

    // Jobs run when the primary's master is killed: cm2 takes over, the
    // peers follow, and the jobs left run there.
    c.release("back");
    ASSERT_TRUE(pollFor([&] { return c.scheddSaid("reply jobfile " + std::to_string(c.jobs() - c.afterToo())); },
                        120000))
        << c.schedd();
    ASSERT_TRUE(pollFor([&] { return static_cast<int>(c.runsPerStep().size()) > c.afterToo(); }, 120000))
        << c.schedd();
    c.host(0).master.signal(SIGKILL);
    c.host(0).master.waitExit(10000);
    ASSERT_TRUE(pollFor([&] { return c.serving() == "cm2"; }, 120000)) << c.serving() << "\n" << c.log(1);
    ASSERT_TRUE(pollFor([&] { return c.scheddSaid("reply stats"); }, 300000))
        << c.schedd() << c.log(3);
    EXPECT_EQ("cm2\n", c.cmRecord(3));
    EXPECT_EQ("", c.twice()) << "two central managers served at once";
    EXPECT_EQ("", c.overlapInLogs()) << "two central managers served at once";
    const std::map<std::string, int> runs = c.runsPerStep();
    EXPECT_EQ(static_cast<size_t>(c.jobs()), runs.size());
    for (const auto& [step, n] : runs) EXPECT_EQ(1, n) << step;
}

// The commands a user runs on a compute machine find the central manager
// that serves the same way, through the record Quern_CM the machine's
// master keeps: when the primary's master stops, each command fails only
// until the alternate's central manager listens (and node9's master has
// heard of it), then works again.
TEST(NegotiatorFailoverTest, EveryCommandOnAComputeMachineFollowsTheTakeOver) {
    e2e::FailoverCluster::Shape shape;
    for (int j = 0; j < 4; ++j) shape.before.push_back("owner=u0,wall=600,run=600000");
    shape.submissions = true;
    e2e::FailoverCluster c(shape);
    if (!c.ok()) GTEST_SKIP() << c.why();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.startMaster(i));
    ASSERT_TRUE(pollFor([&] { return c.serving() == "cm1"; }, 60000)) << c.log(0);
    ASSERT_TRUE(pollFor([&] { return c.count(1, "Received heartbeat from machine = cm1") > 0; }, 60000))
        << c.log(1);
    ASSERT_TRUE(c.startMaster(3));
    ASSERT_TRUE(pollFor([&] { return c.scheddSaid("reply jobfile " + std::to_string(c.before())); },
                        120000))
        << c.schedd() << c.log(3);
    const std::string node = c.node().dir;
    spill(node + "/job.cmd", "executable = /bin/sleep\narguments = 1\nhold = user\n"
                             "wall_clock_limit = 00:10:00\n");
    // A step of the schedd's own jobs, which every central manager it
    // reports to learns.
    const std::string step = "node9.1.0";

    struct Command {
        const char* program;
        std::vector<std::string> args;
    };
    const std::vector<Command> commands = {
        {"qwq", {}},
        {"qwstatus", {}},
        {"qwclass", {}},
        {"qwsubmit", {node + "/job.cmd"}},
        {"qwhold", {step}},
    };
    using Clock = std::chrono::steady_clock;
    struct Run {
        size_t command;
        Clock::time_point at;
        bool ok;
        std::string said;
    };
    std::vector<Run> runs;
    auto round = [&] {
        for (size_t k = 0; k < commands.size(); ++k) {
            const Clock::time_point at = Clock::now();
            qwpeers::ProgramResult r = c.run(3, commands[k].program, commands[k].args);
            // Once held, the step stays on its user hold: the central
            // manager's answer to holding it again is its refusal 7430-602,
            // which it gives only once it was reached.
            const bool answered =
                r.status == 0 || (commands[k].program == std::string("qwhold") &&
                                  (r.out + r.err).find("7430-602") != std::string::npos);
            runs.push_back({k, at, r.ended && answered, r.out + r.err});
        }
    };
    // Every command works while the primary serves.
    ASSERT_TRUE(pollFor([&] { return c.run(3, "qwstatus", {}).status == 0; }, 60000));
    for (int n = 0; n < 2; ++n) round();
    for (const Run& r : runs) ASSERT_TRUE(r.ok) << commands[r.command].program << ": " << r.said;
    const size_t baseline = runs.size();

    const Clock::time_point stopped = Clock::now();
    c.host(0).master.signal(SIGSTOP);
    // The cluster's own gap: until cm2's central manager takes connections.
    Clock::time_point listens{};
    const Clock::time_point deadline = stopped + std::chrono::minutes(3);
    while (Clock::now() < deadline) {
        round();
        if (listens == Clock::time_point{} && c.serving() == "cm2" && c.cmListens(3, 1))
            listens = Clock::now();
        // Rounds well past each command's gap.
        if (listens != Clock::time_point{} && Clock::now() - listens > std::chrono::seconds(20)) break;
    }
    ASSERT_NE(Clock::time_point{}, listens) << c.serving() << "\n" << c.log(1);
    EXPECT_EQ("cm2\n", e2e::slurp(node + "/log/Quern_CM"));
    const double gap = std::chrono::duration<double>(listens - stopped).count();
    std::printf("cm2's central manager took connections %.2f s after the primary's master stopped\n",
                gap);
    // Once the new central manager listens, a request finds it (the one the
    // record names is tried first, the others then); a hold needs the step,
    // which it learns once the schedd has heard of it and sent its jobs: a
    // grace for that on a busy machine, and then every run works.
    const Clock::time_point settled = listens + std::chrono::seconds(10);
    for (size_t k = 0; k < commands.size(); ++k) {
        double lastFailure = -1;
        int after = 0;
        for (size_t i = baseline; i < runs.size(); ++i) {
            const Run& r = runs[i];
            if (r.command != k) continue;
            if (!r.ok) lastFailure = std::chrono::duration<double>(r.at - stopped).count();
            if (r.at > settled) {
                ++after;
                EXPECT_TRUE(r.ok) << commands[k].program << " failed "
                                  << std::chrono::duration<double>(r.at - stopped).count()
                                  << " s after the stop: " << r.said;
            }
        }
        EXPECT_GE(after, 2) << commands[k].program;
        std::printf("%s: last failure %.2f s after the stop\n", commands[k].program, lastFailure);
    }
}

}  // namespace
