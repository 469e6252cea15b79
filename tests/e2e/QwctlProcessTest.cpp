// qwctl as an administrator runs it against real masters: two Quern_master
// processes, n1 on 127.0.0.2 and n2 on 127.0.0.3 (each listens on its
// machine's own loopback address, on the cluster's one master port), whose
// daemons are played by qw_fake_daemon. The fake daemons listen where the
// configuration puts their machine's daemons and write down every order
// that reaches them. The remote shell is a script of the test that writes
// down the arguments it was given.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/CtlParms.h"
#include "e2e/support/MasterKeywords.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/ChildProcess.h"
#include "peers/PeerConversation.h"
#include "peers/PrivateMunge.h"
#include "peers/RunProgram.h"
#include "peers/SimCommandClient.h"
#include "stream/QwStream.h"

namespace {

using e2e::freePort;
using e2e::slurp;
using e2e::pollFor;
using e2e::linesOf;
using e2e::spill;

struct Node {
    std::string name;
    std::string address;
    std::string dir;
    qwpeers::ChildProcess master;
};

class QwctlProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "Quern_master runs only as root; this run is not root";
        // Others (the unprivileged user of the refusal tests) read the
        // configuration here.
        ::chmod(root_.path().c_str(), 0755);
        nodes_[0].name = "n1";
        nodes_[0].address = "127.0.0.2";
        nodes_[1].name = "n2";
        nodes_[1].address = "127.0.0.3";
        for (Node& n : nodes_) {
            n.dir = root_.path() + "/" + n.name;
            for (const char* d : {"", "/comm", "/cm", "/sd", "/st", "/log"})
                ::mkdir((n.dir + d).c_str(), 0755);
            ::chmod((n.dir + "/comm").c_str(), 01777);
            spill(n.dir + "/Quern.cfg", "QuernUserid = root\n");
        }
        for (const char* p : {"master", "dgram", "cm", "collector", "schedd", "startd"})
            ports_[p] = freePort();
        rshLog_ = root_.path() + "/rsh.log";
        rsh_ = root_.path() + "/rsh";
        spill(rsh_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + rshLog_ +
                        "'\necho --- >> '" + rshLog_ + "'\n");
        ::chmod(rsh_.c_str(), 0755);
        for (Node& n : nodes_) writeConfig(n, "root");
    }

    void TearDown() override {
        for (Node& n : nodes_) {
            if (n.master.running()) {
                n.master.signal(SIGKILL);
                n.master.waitExit(10000);
            }
            // Daemons of a killed master, and of one qwctl started; a pid
            // that another process took since is left alone.
            for (const char* d : {"cm", "sd", "st"})
                for (const std::string& l : linesOf(slurp(n.dir + "/" + d + "/starts"))) {
                    const int pid = std::atoi(l.c_str());
                    if (pid <= 0 || slurp("/proc/" + std::to_string(pid) + "/cmdline")
                                            .find(n.dir) == std::string::npos)
                        continue;
                    // A master qwctl started runs in the background: it goes first,
                    // so that it starts nothing again.
                    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
                    int parent = 0;
                    if (size_t close = stat.rfind(')'); close != std::string::npos &&
                        std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent) == 1 &&
                        parent > 1 &&
                        slurp("/proc/" + std::to_string(parent) + "/cmdline").find("Quern_master") !=
                            std::string::npos)
                        ::kill(parent, SIGKILL);
                    ::kill(pid, SIGKILL);
                }
        }
    }

    // Each machine's configuration: its own directories, the cluster's
    // machines and ports shared. n1 is the central manager; both run a
    // schedd and a startd.
    void writeConfig(Node& n, const std::string& admins) {
        e2e::MasterKeywordChoices choices;
        choices.admins = admins;
        choices.stopTimeout = "5";
        choices.extra = {{"BIN", QW_BIN_DIR}, {"QW_RSH_COMMAND", rsh_}};
        const e2e::MasterPorts ports{ports_["cm"],    ports_["collector"], ports_["master"],
                                     ports_["dgram"], ports_["schedd"],    ports_["startd"]};
        std::string text = e2e::keywordLines(e2e::masterKeywords(n.dir, ports, choices));
        text += "n1: type = machine\n address = 127.0.0.2\n central_manager = true\n"
                " run_schedd = true\n";
        text += "n2: type = machine\n address = 127.0.0.3\n run_schedd = true\n";
        text += "big: type = class\n";
        spill(n.dir + "/quern.cfg", text);
        for (const auto& [d, port] : std::map<std::string, int>{
                 {"cm", ports_["cm"]}, {"sd", ports_["schedd"]}, {"st", ports_["startd"]}})
            spill(n.dir + "/" + d + "/behaviour",
                  "listen=" + n.address + ":" + std::to_string(port) + "\n");
    }

    std::vector<std::string> env(const Node& n) const {
        return {"QW_CONFIG=" + n.dir + "/quern.cfg", "QW_QUERN_CFG=" + n.dir + "/Quern.cfg",
                "QW_MACHINE_NAME=" + n.name, "LANG=C"};
    }

    // Starts a master in the foreground and waits until its daemons run.
    void startMaster(Node& n) {
        qwpeers::ChildProcess::Options o;
        o.program = std::string(QW_BIN_DIR) + "/Quern_master";
        o.args = {"-f"};
        o.env = env(n);
        ASSERT_TRUE(n.master.start(o));
        ASSERT_TRUE(pollFor([&] { return daemonsUp(n); })) << masterLog(n) << n.master.log();
    }

    bool daemonsUp(const Node& n) const {
        for (const char* d : n.name == "n1" ? std::vector<const char*>{"cm", "sd", "st"}
                                            : std::vector<const char*>{"sd", "st"})
            if (slurp(n.dir + "/" + d + "/starts").empty()) return false;
        return true;
    }

    std::string masterLog(const Node& n) const { return slurp(n.dir + "/log/MasterLog"); }

    // qwctl as the administrator of n1 (or another user through setpriv).
    qwpeers::ProgramResult qwctl(std::vector<std::string> args, const Node& as,
                                 const std::string& user = "",
                                 const std::vector<std::string>& moreEnv = {}) {
        qwpeers::ProgramRun::Options o;
        o.program = std::string(QW_BIN_DIR) + "/qwctl";
        o.args = std::move(args);
        if (!user.empty()) {
            qwpeers::SimRequester u;
            qwpeers::SimRequester::lookup(user, u);
            o.args.insert(o.args.begin(), {"--reuid=" + std::to_string(u.uid),
                                           "--regid=" + std::to_string(u.gid), "--clear-groups",
                                           o.program});
            o.program = "/usr/bin/setpriv";
        }
        o.env = env(as);
        o.env.insert(o.env.end(), moreEnv.begin(), moreEnv.end());
        return qwpeers::runProgram(o, 60000);
    }

    // The orders a daemon of a node recorded: "NUMBER TARGET BODY".
    std::vector<std::string> orders(const Node& n, const std::string& daemon) const {
        return linesOf(slurp(n.dir + "/" + daemon + "/orders"));
    }
    bool waitOrders(const Node& n, const std::string& daemon, size_t count) {
        return pollFor([&] { return orders(n, daemon).size() >= count; });
    }

    qwpeers::PrivateDir root_{"qwctl"};
    Node nodes_[2];
    std::map<std::string, int> ports_;
    std::string rsh_, rshLog_;
};

}  // namespace

TEST_F(QwctlProcessTest, StopWithDashGMakesEveryMasterAnswerAndEndItsDaemons) {
    startMaster(nodes_[0]);
    startMaster(nodes_[1]);
    auto r = qwctl({"-g", "stop"}, nodes_[0]);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("qwctl: Sent stop command to host n1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("qwctl: Sent stop command to host n2"), std::string::npos) << r.out;
    for (Node& n : nodes_) {
        auto st = n.master.waitExit(30000);
        ASSERT_TRUE(st && WIFEXITED(*st)) << n.name << masterLog(n);
        EXPECT_EQ(WEXITSTATUS(*st), 0) << n.name;
        EXPECT_NE(masterLog(n).find("Got SHUTDOWN command from \"root\" with uid = 0 on machine "
                                    "\"n1\""),
                  std::string::npos)
            << masterLog(n);
        for (const char* d : {"sd", "st"}) {
            std::string pid = linesOf(slurp(n.dir + "/" + d + "/starts")).at(0);
            pid = pid.substr(0, pid.find(' '));
            EXPECT_EQ(slurp(n.dir + "/" + d + "/signals"), "term " + pid + "\n") << n.name << d;
        }
    }
}

// Each keyword reaches the daemon its order is for, as the order's number;
// the class and event orders carry the request's record with its words.
TEST_F(QwctlProcessTest, EachKeywordReachesItsDaemonsAsItsOrder) {
    Node& n1 = nodes_[0];
    startMaster(n1);
    struct Case {
        std::vector<std::string> words;
        std::vector<std::pair<std::string, int>> orders;  // daemon, number
        std::string body;                                  // in the order's record
    } cases[] = {
        {{"drain"}, {{"st", 45}}, ""},
        {{"drain", "startd"}, {{"st", 45}}, ""},
        {{"resume", "startd"}, {{"st", 46}}, ""},
        {{"resume"}, {{"st", 46}}, ""},
        {{"flush"}, {{"cm", 47}}, ""},
        {{"suspend"}, {{"st", 48}}, ""},
        {{"capture", "nightly"}, {{"st", 61}}, "nightly"},
        {{"drain", "startd", "big"}, {{"st", 85}}, "big"},
        {{"resume", "startd", "allclasses"}, {{"st", 86}}, "allclasses"},
        {{"dumplogs"}, {{"cm", 170}, {"sd", 170}, {"st", 170}}, ""},
    };
    std::map<std::string, size_t> seen;
    for (const Case& c : cases) {
        std::string what = c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : "");
        auto r = qwctl(c.words, n1);
        EXPECT_EQ(r.status, 0) << what << ": " << r.out << r.err;
        EXPECT_NE(r.out.find("qwctl: Sent " + c.words[0] + " command to host n1"),
                  std::string::npos)
            << what << ": " << r.out;
        for (const auto& [daemon, number] : c.orders) {
            ASSERT_TRUE(waitOrders(n1, daemon, seen[daemon] + 1)) << what << masterLog(n1);
            std::string got = orders(n1, daemon)[seen[daemon]++];
            EXPECT_EQ(got.substr(0, got.find(' ')), std::to_string(number)) << what << ": " << got;
            EXPECT_NE(got.find(" n1 "), std::string::npos) << what << ": " << got;
            EXPECT_NE(got.find(c.body), std::string::npos) << what << ": " << got;
        }
    }
    // Nothing went where it was not sent, the schedd saw only the log dump.
    for (const char* d : {"cm", "sd", "st"})
        EXPECT_EQ(orders(n1, d).size(), seen[d]) << d << ": " << slurp(n1.dir + "/" + d + "/orders");
    EXPECT_TRUE(n1.master.running());

    // reconfig re-reads the configuration and tells each daemon (SIGHUP).
    auto r = qwctl({"reconfig"}, n1);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* d : {"cm", "sd", "st"}) {
        std::string pid = linesOf(slurp(n1.dir + "/" + d + "/starts")).at(0);
        pid = pid.substr(0, pid.find(' '));
        EXPECT_TRUE(pollFor([&] { return slurp(n1.dir + "/" + d + "/signals") == "hup " + pid + "\n"; }))
            << d << ": " << slurp(n1.dir + "/" + d + "/signals") << masterLog(n1);
    }
}

// An order for a local daemon that does not listen is not sent and not
// said to be: the master answers that it did not carry it out, and keeps
// nothing to send again (its end is not held up by it).
TEST_F(QwctlProcessTest, AnOrderForALocalDaemonThatDoesNotListenIsNotSaidToBeSent) {
    Node& n1 = nodes_[0];
    spill(n1.dir + "/st/behaviour", "");  // the startd takes no orders
    startMaster(n1);
    for (const char* verb : {"drain", "resume", "suspend"}) {
        auto r = qwctl({verb}, n1);
        EXPECT_EQ(r.status, 1) << verb << ": " << r.out << r.err;
        EXPECT_EQ(r.err, std::string("qwctl: 7430-607 The ") + verb +
                             " command was not sent: the daemon it is for does not run on n1.\n")
            << r.out;
    }
    // What goes elsewhere still goes.
    auto r = qwctl({"flush"}, n1);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(waitOrders(n1, "cm", 1)) << masterLog(n1);
    EXPECT_TRUE(orders(n1, "st").empty());
    EXPECT_EQ(masterLog(n1).find("will be sent again"), std::string::npos) << masterLog(n1);
}

// The master decides on the connection's verified user: a user qwctl
// takes for an administrator (its own configuration lists it) is refused by
// a master that does not, and the name a request carries counts for
// nothing.
TEST_F(QwctlProcessTest, ARequestFromANonAdministratorIsRefusedWhateverNameItCarries) {
    Node& n1 = nodes_[0];
    std::string why;
    ASSERT_TRUE(qwpeers::PrivateMunge::authenticate(&why)) << why;
    startMaster(n1);
    Node client;
    client.name = "n1";
    client.dir = root_.path() + "/client";
    ::mkdir(client.dir.c_str(), 0755);
    spill(client.dir + "/Quern.cfg", "QuernUserid = root\n");
    writeConfig(client, "root nobody");
    if (::access("/usr/bin/setpriv", X_OK) == 0) {
        auto r = qwctl({"-h", "n1", "stop"}, client, "nobody");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("qwctl: 7430-025 Only the Quernwright administrator is "
                                       "permitted to issue this command."),
                  std::string::npos)
            << r.out << r.err;
        // The client's own check: with the master's configuration, nothing is sent.
        auto local = qwctl({"stop"}, n1, "nobody");
        EXPECT_EQ(local.status, 1);
        EXPECT_NE((local.out + local.err).find("7430-025"), std::string::npos) << local.out;
    }

    struct Case {
        std::string user;
        std::string claimed;
        int answer;
    } cases[] = {{"nobody", "root", -1}, {"root", "nobody", 0}};
    for (const Case& c : cases) {
        qwpeers::SimRequester as;
        ASSERT_TRUE(qwpeers::SimRequester::lookup(c.user, as)) << c.user;
        CtlParms parms;
        parms.setRequester(c.claimed);
        parms.setUserId(0);
        parms.setCode(17);  // accepted and only logged: the master goes on
        qwpeers::SimCommandClient client1(n1.address, ports_["master"], "n1");
        auto reply = client1.send(as, AllCommands::Control, parms);
        ASSERT_TRUE(reply.answered) << c.user << ": " << reply.error << masterLog(n1);
        EXPECT_EQ(reply.value, c.answer) << c.user << " claiming " << c.claimed;
    }
    ASSERT_TRUE(pollFor([&] {
        return masterLog(n1).find("Got unknown command from \"root\"") != std::string::npos;
    })) << masterLog(n1);
    EXPECT_NE(masterLog(n1).find("Only the Quernwright administrator is permitted to issue control "
                                 "commands."),
              std::string::npos);
    EXPECT_TRUE(n1.master.running());
    for (const char* d : {"cm", "sd", "st"}) EXPECT_TRUE(orders(n1, d).empty()) << d;
}

// start starts the local master program itself and reaches the other
// machines through the remote shell with the keyword words quoted; a host
// that is not a machine of the cluster never reaches the remote shell.
TEST_F(QwctlProcessTest, StartRunsTheLocalMasterAndTheRemoteShellForTheOthers) {
    Node& n1 = nodes_[0];
    auto r = qwctl({"-q", "-g", "start"}, n1);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(pollFor([&] { return daemonsUp(n1); })) << masterLog(n1) << r.out << r.err;
    EXPECT_EQ(slurp(rshLog_), "n2\n-n\n'" + std::string(QW_BIN_DIR) + "/qwrctl' '-q' 'start'\n---\n");

    // The master qwctl started answers control requests: stop ends it.
    auto stop = qwctl({"stop"}, n1);
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    ASSERT_TRUE(pollFor([&] { return !slurp(n1.dir + "/st/signals").empty(); })) << masterLog(n1);

    ::unlink(rshLog_.c_str());
    auto hostile = qwctl({"-h", "n2;touch /tmp/x", "start", "drained"}, n1);
    EXPECT_EQ(hostile.status, 1) << hostile.out << hostile.err;
    EXPECT_NE(hostile.err.find("qwctl: Host name n2;touch /tmp/x not in machine list."),
              std::string::npos)
        << hostile.out << hostile.err;
    EXPECT_TRUE(slurp(rshLog_).empty());
    // An order for a machine that is no machine of the cluster is not tried
    // on a host of that name: it has no master of the cluster to ask.
    for (const char* keyword : {"drain", "stop", "reconfig"}) {
        auto r = qwctl({"-h", "n9", keyword}, n1);
        EXPECT_EQ(r.status, 1) << keyword << ": " << r.out << r.err;
        EXPECT_EQ(r.err, "qwctl: Host name n9 not in machine list.\n") << keyword << ": " << r.out;
        EXPECT_EQ(r.out, "") << keyword;
    }
    EXPECT_TRUE(slurp(rshLog_).empty());
}

TEST_F(QwctlProcessTest, VersionAndCkconfigRunTheMasterProgram) {
    Node& n1 = nodes_[0];
    auto v = qwctl({"version"}, n1);
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("Quern_master     1.0.0"), std::string::npos) << v.out << v.err;
    EXPECT_NE(v.out.find("qwctl: Sent version command to host n1"), std::string::npos) << v.out;
    // Each daemon program of the configuration answers -v with its line.
    EXPECT_NE(v.out.find("qw_fake_daemon   1.0.0.0"), std::string::npos) << v.out << v.err;
    for (const char* noise : {"usage", "unknown argument"})
        EXPECT_EQ((v.out + v.err).find(noise), std::string::npos) << noise << ": " << v.out << v.err;

    auto c = qwctl({"-g", "ckconfig"}, n1);
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_NE(c.err.find("7430-040 Invalid input specified: \"ckconfig\" is not valid for \"-g\"."),
              std::string::npos)
        << c.err;
    EXPECT_NE((c.out + c.err).find("reads without fault"), std::string::npos) << c.out << c.err;
    // The check starts no master: nothing it prints reads as if one ended.
    for (const char* ending : {"ending with status", "shutting down"})
        EXPECT_EQ((c.out + c.err).find(ending), std::string::npos) << c.out << c.err;
    EXPECT_TRUE(slurp(rshLog_).empty()) << "ckconfig with -g checks the local machine alone";

    auto remote = qwctl({"-h", "n2", "version"}, n1);
    EXPECT_EQ(remote.status, 0) << remote.out << remote.err;
    EXPECT_EQ(slurp(rshLog_), "n2\n-n\nLANG='C' '" + std::string(QW_BIN_DIR) +
                                  "/Quern_master' '-V'\n---\n");
}

TEST_F(QwctlProcessTest, AClassListTheConfigurationDoesNotKnowEndsWith22) {
    Node& n1 = nodes_[0];
    startMaster(n1);
    for (const char* verb : {"drain", "resume"}) {
        auto r = qwctl({verb, "startd", "big", "nosuch"}, n1);
        EXPECT_EQ(r.status, 22) << verb << ": " << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("nosuch"), std::string::npos) << r.out << r.err;
    }
    // A master that cannot be reached is counted and named, and the status is 1.
    nodes_[1].master.signal(SIGKILL);
    auto r = qwctl({"-g", "suspend"}, n1);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("qwctl: Sent suspend command to host n1"), std::string::npos) << r.out;
    EXPECT_NE((r.out + r.err).find("7430-183 Error occurred sending suspend command to n2"),
              std::string::npos)
        << r.out << r.err;
    ASSERT_TRUE(waitOrders(n1, "st", 1));
    EXPECT_EQ(orders(n1, "st").size(), 1u);
    EXPECT_EQ(orders(n1, "st")[0].substr(0, 3), "48 ");
}

// A protocol reset from the daemons of a machine of the cluster is passed on
// to each daemon the master manages here; one that names a machine the
// configuration does not know is refused and goes nowhere.
TEST_F(QwctlProcessTest, AProtocolResetFromAMachineOfTheClusterReachesEveryManagedDaemon) {
    Node& n1 = nodes_[0];
    std::string why;
    ASSERT_TRUE(qwpeers::PrivateMunge::authenticate(&why)) << why;
    startMaster(n1);
    // n2's daemons speak from n2's address.
    for (const char* sender : {"n9", "n2"}) {
        auto c = qwpeers::PeerConversation::connectTcpFrom(nodes_[1].address, n1.address,
                                                           ports_["master"]);
        ASSERT_TRUE(c) << sender;
        ASSERT_TRUE(c->sendHeader(AllCommands::ProtocolReset, sender, "n1")) << sender;
        QwStream& s = c->stream();
        s.encode();
        string machine("n2");
        int version = 211;
        // The refused conversation may be closed before its body arrives.
        const bool sent = s.route(machine) && s.route(version) && s.endofrecord(1);
        if (std::string(sender) == "n2") {
            ASSERT_TRUE(sent);
        }
    }
    for (const char* d : {"cm", "sd", "st"}) {
        ASSERT_TRUE(waitOrders(n1, d, 1)) << d << masterLog(n1);
        std::vector<std::string> got = orders(n1, d);
        ASSERT_EQ(got.size(), 1u) << d;
        EXPECT_EQ(got[0].substr(0, 6), "36 n1 ") << d << ": " << got[0];
        EXPECT_NE(got[0].find("n2"), std::string::npos) << d << ": " << got[0];
    }
    // The refusal is written by the refused conversation's own thread, which
    // may still run after the other conversation's orders arrived.
    EXPECT_TRUE(pollFor([&] {
        return masterLog(n1).find("ProtocolReset (36) from n9") != std::string::npos;
    })) << masterLog(n1);
}

// A start whose master ends at once is no success: no credential service
// answers, the user who starts it is not root, or a master already runs on
// the machine. qwctl says that nothing started and ends with 1; the running
// master goes on.
TEST_F(QwctlProcessTest, AStartWhoseMasterEndsAtOnceSaysSoAndFails) {
    Node& n1 = nodes_[0];
    const std::string notStarted = "Quernwright was not started on n1.\n";
    struct {
        const char* what;
        std::string user;
        std::vector<std::string> env;
        bool masterRuns;  // the test's own master runs on n1 first
    } rows[] = {
        {"no credential service answers", "", {"QW_MUNGE_SOCKET=" + root_.path() + "/none"},
         false},
        {"started by a user who is not root", "nobody", {}, false},
        {"a master runs already", "", {}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.masterRuns && !n1.master.running()) startMaster(n1);
        auto r = qwctl({"start"}, n1, row.user, row.env);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("qwctl: 7430-627 " + std::string(QW_BIN_DIR) + "/Quern_master ended "
                             "with status "),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_NE(r.err.find(notStarted), std::string::npos) << r.err;
    }
    EXPECT_TRUE(n1.master.running()) << masterLog(n1);
}

// rmshm runs the configurator; where none is installed it says so and
// ends with 1, on the local machine by default and when named.
TEST_F(QwctlProcessTest, RmshmWithoutAConfiguratorSaysSoAndFails) {
    if (::access("/usr/bin/Quern_configurator", F_OK) == 0)
        GTEST_SKIP() << "a configurator is installed on this machine";
    Node& n1 = nodes_[0];
    struct {
        std::vector<std::string> words;
        std::string where;
    } rows[] = {{{"rmshm"}, "this machine"}, {{"-h", "n1", "rmshm"}, "n1"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.where);
        auto r = qwctl(row.words, n1);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "qwctl: 7430-628 No configurator is installed (/usr/bin/Quern_configurator "
                         "does not exist): the shared configuration of " +
                             row.where + " was not removed.\n")
            << r.out;
    }
    EXPECT_TRUE(slurp(rshLog_).empty());
}
