// Quern_master as an operator runs it: a real master process that starts
// daemons (the test fixture qw_fake_daemon playing each kind), restarts them
// when they die, mails obituaries into a spool directory, follows a changed
// configuration on SIGHUP and ends them in order.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/MasterKeywords.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/ChildProcess.h"
#include "peers/RawRecord.h"
#include "peers/RunProgram.h"
#include "stream/QwStream.h"
#include "stream/Socket.h"
#include "trans/AllCommands.h"
#include "trans/ConversationHeader.h"

namespace {

using e2e::freePort;
using e2e::slurp;
using e2e::pollFor;
using e2e::linesOf;

class MasterProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "Quern_master runs only as root; this run is not root";
        dir_ = master_.dir() + "/local";
        for (const char* d : {"", "/comm", "/cm", "/sd", "/st", "/kb", "/log"})
            ::mkdir((dir_ + d).c_str(), 0755);
        ::chmod((dir_ + "/comm").c_str(), 01777);
        for (const char* d : {"cm", "sd", "st", "kb"})
            behaviour(d, std::string("log=") + dir_ + "/" + d + "/log\nlines=25\n");
        e2e::spill(dir_ + "/Quern.cfg", "QuernUserid = root\n");
    }
    void TearDown() override {
        if (master_.running()) {
            master_.signal(SIGKILL);
            master_.waitExit(10000);
        }
        // Daemons of a killed master are ended by their pids, those that
        // ended long ago (whose pids other processes may have now) spared.
        for (const char* d : {"cm", "sd", "st", "kb"})
            for (const std::string& l : linesOf(slurp(dir_ + "/" + d + "/starts")))
                qwpeers::killIfItRunsWith(std::atoi(l.c_str()),
                                          "QW_CONFIG=" + dir_ + "/quern.cfg");
    }
    void behaviour(const std::string& kind, const std::string& text) {
        e2e::spill(dir_ + "/" + kind + "/behaviour", text);
    }
    // The configuration: a central manager, schedd and startd on n1, all
    // played by the fake daemon; keywords may be added or replaced.
    void writeConfig(std::map<std::string, std::string> kw = {},
                     const std::string& machine = " run_schedd = true\n") {
        e2e::MasterKeywordChoices choices;
        choices.admins = "root admin2";
        choices.extra = {
            {"KBDD", std::string(QW_BIN_DIR) + "/qw_fake_daemon"},
            {"KBDD_LOG", dir_ + "/kb/log"},
            {"KBDD_DIR", dir_ + "/kb"},
        };
        for (auto& [k, v] : kw) choices.extra[k] = v;
        ports_ = e2e::MasterPorts{freePort(), freePort(), freePort(),
                                  freePort(), freePort(), freePort()};
        e2e::Keywords all = e2e::masterKeywords(dir_, ports_, choices);
        std::string text;
        for (auto& [k, v] : all)
            if (v != "-") text += k + " = " + v + "\n";
        text += "n1: type = machine\n central_manager = true\n" + machine;
        e2e::spill(dir_ + "/quern.cfg", text);
    }
    bool start(std::vector<std::string> args = {"-f"}) {
        qwpeers::ChildProcess::Options o;
        o.program = std::string(QW_BIN_DIR) + "/Quern_master";
        o.args = std::move(args);
        o.env = {"QW_CONFIG=" + dir_ + "/quern.cfg", "QW_QUERN_CFG=" + dir_ + "/Quern.cfg",
                 "QW_MACHINE_NAME=n1"};
        return master_.start(o);
    }
    std::string log() const { return slurp(dir_ + "/log/MasterLog"); }
    std::vector<std::string> starts(const std::string& kind) const {
        return linesOf(slurp(dir_ + "/" + kind + "/starts"));
    }
    bool waitStarts(const std::string& kind, size_t n, int64_t ms = 30000) {
        return pollFor([&] { return starts(kind).size() >= n; }, ms);
    }
    int pidOf(const std::string& kind, size_t i) const {
        auto s = starts(kind);
        return i < s.size() ? std::atoi(s[i].c_str()) : -1;
    }
    std::vector<std::string> mails() const {
        std::vector<std::string> out = e2e::slurpFiles(dir_ + "/mail");
        std::sort(out.begin(), out.end());
        return out;
    }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
    int exitStatus(int64_t ms = 30000) {
        auto st = master_.waitExit(ms);
        return st ? *st : -1;
    }

    qwpeers::ChildProcess master_;
    std::string dir_;
    e2e::MasterPorts ports_;
};

// The bytes of a conversation header without a credential, from sender.
std::string bareHeader(int number, const std::string& sender) {
    ConversationHeader h;
    h.routeFlag = static_cast<uint32_t>(number);
    h.sender = sender;
    datum d;
    {
        QwStream s(&d, XDR_ENCODE);
        h.encode(s);
    }
    std::string bytes(d.data, static_cast<size_t>(d.size));
    std::free(d.data);
    return bytes;
}

// A UDP socket sending from address (one of loopback's) to the port.
class DatagramSender {
  public:
    DatagramSender(const char* from, int port, const char* to = "127.0.0.1")
        : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &a.sin_addr);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, to, &to_.sin_addr);
    }
    ~DatagramSender() { ::close(fd_); }
    bool ok() const { return fd_ >= 0 && bound_; }
    void send(const std::string& bytes) {
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
    }

  private:
    int fd_;
    bool bound_ = false;
    sockaddr_in to_{};
};

// Moves this thread, and the processes it starts from now on, into a network
// of their own whose loopback is up and also holds address: a sender outside
// the loopback's addresses, which the refusal log counts as one host, without
// touching the machine's own network. False (and why) where that cannot be.
bool ownNetworkWith(const std::string& address, std::string* why) {
    if (::unshare(CLONE_NEWNET) != 0) {
        *why = std::string("cannot make a network namespace: ") + std::strerror(errno);
        return false;
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"link", "set", "lo", "up"},
          std::vector<std::string>{"addr", "add", address + "/32", "dev", "lo"}}) {
        qwpeers::ProgramRun::Options o;
        o.program = "/usr/sbin/ip";
        o.args = args;
        qwpeers::ProgramResult r = qwpeers::runProgram(o, 20000);
        if (!r.ended || r.status != 0) {
            *why = "ip " + args[0] + " " + args[1] + " failed: " + r.err;
            return false;
        }
    }
    return true;
}

// One conversation from 127.0.0.1: the bytes, then whatever comes until the
// master closes it.
void converseOnce(int port, const std::string& bytes) {
    auto fd = Socket::connectTcp("127.0.0.1", port, 30000);
    if (!fd) return;
    timeval tv{30, 0};
    ::setsockopt(fd->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::send(fd->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return;
    char buf[256];
    while (::recv(fd->fd(), buf, sizeof buf, 0) > 0) {
    }
}

}  // namespace

TEST_F(MasterProcessTest, StartsEachDaemonWithItsArgumentVectorAndEndsThemOnceOnSigterm) {
    writeConfig();
    ASSERT_TRUE(start());
    ASSERT_TRUE(waitStarts("cm", 1) && waitStarts("sd", 1) && waitStarts("st", 1)) << log();
    std::string comm = dir_ + "/comm";
    auto argvOf = [&](const std::string& kind) {
        std::string l = starts(kind)[0];
        return l.substr(l.find(' ') + 1);
    };
    EXPECT_EQ(argvOf("cm"), "Quern_negotiator -f -c " + comm + " -C " + dir_ + "/cm");
    EXPECT_EQ(argvOf("sd"), "Quern_schedd -f -c " + comm + " -C " + dir_ + "/sd");
    EXPECT_EQ(argvOf("st"), "Quern_startd -f -C " + dir_ + "/st -c " + comm);
    EXPECT_TRUE(starts("kb").empty());
    // The start-up report went to the terminal before it was let go.
    EXPECT_NE(master_.log().find("CentralManager = n1"), std::string::npos) << master_.log();

    ASSERT_TRUE(master_.signal(SIGTERM));
    master_.signal(SIGTERM);
    int st = exitStatus();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    for (const char* kind : {"cm", "sd", "st"})
        EXPECT_EQ(slurp(dir_ + "/" + kind + "/signals"),
                  "term " + std::to_string(pidOf(kind, 0)) + "\n")
            << kind;
    std::string l = log();
    size_t first = l.find("NetProcess: shutting down.");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(l.find("NetProcess: shutting down.", first + 1), std::string::npos) << l;
    EXPECT_TRUE(mails().empty()) << "a daemon the master stops gets no obituary";
}

TEST_F(MasterProcessTest, SigkillOfADaemonRestartsItAtOnceWithoutAnObituary) {
    writeConfig();
    ASSERT_TRUE(start());
    ASSERT_TRUE(waitStarts("sd", 1)) << log();
    ASSERT_EQ(::kill(pidOf("sd", 0), SIGKILL), 0);
    ASSERT_TRUE(waitStarts("sd", 2)) << log();
    EXPECT_NE(pidOf("sd", 1), pidOf("sd", 0));
    EXPECT_TRUE(logHas("\"Quern_schedd\" on \"n1\" died due to signal 9, attempting to restart"));
    EXPECT_TRUE(mails().empty());
    EXPECT_TRUE(master_.running());
}

TEST_F(MasterProcessTest, ExitStatusThreeGivesAnObituaryWithTheLogsTail) {
    writeConfig({{"OBITUARY_LOG_LENGTH", "4"}});
    behaviour("sd", "log=" + dir_ + "/sd/log\nlines=25\nexit_first=3\n");
    ASSERT_TRUE(start());
    ASSERT_TRUE(waitStarts("sd", 2)) << log();
    ASSERT_TRUE(pollFor([&] { return mails().size() == 1; })) << log();
    std::string pid = std::to_string(pidOf("sd", 0));
    std::string fake = std::string(QW_BIN_DIR) + "/qw_fake_daemon";
    std::string expected =
        "To: root, admin2\nSubject: Quernwright Problem\n\n"
        "\"Quern_schedd (configured as " + fake + ")\" on \"n1\" exited with status 3.\n\n"
        "***** The last 4 lines of the \"Quern_schedd\" logfile follow: *****\n\n";
    for (int i = 22; i <= 25; ++i) expected += "qw_fake_daemon " + pid + " line " + std::to_string(i) + "\n";
    expected += "\n ***** End of the last 4 lines of the \"Quern_schedd\" logfile *****\n\n";
    EXPECT_EQ(mails()[0], expected);
    // The excerpt's file was the call's own and is gone.
    std::string listing;
    if (DIR* d = ::opendir((dir_ + "/sd").c_str())) {
        while (dirent* e = ::readdir(d)) listing += std::string(e->d_name) + " ";
        ::closedir(d);
    }
    EXPECT_EQ(listing.find("temp"), std::string::npos) << listing;
    EXPECT_TRUE(master_.running());
}

TEST_F(MasterProcessTest, PassingTheRestartLimitMailsAndEndsTheMasterInOrder) {
    writeConfig({{"RESTARTS_PER_HOUR", "2"}});
    // The schedd dies only once the others are up: the shutdown must find
    // them taking its signal.
    behaviour("sd", "log=" + dir_ + "/sd/log\nwait_for=" + dir_ + "/cm/starts," + dir_ +
                        "/st/starts\nexit=3\n");
    ASSERT_TRUE(start());
    int st = exitStatus();
    ASSERT_TRUE(WIFEXITED(st)) << st << log();
    EXPECT_EQ(WEXITSTATUS(st), 1) << "the cluster ended on a failure";
    EXPECT_TRUE(logHas("ending with status 1.")) << log();
    EXPECT_EQ(starts("sd").size(), 3u) << "two restarts, then the limit";
    std::vector<std::string> m = mails();
    ASSERT_EQ(m.size(), 2u) << log();
    // The first death's obituary and the limit notice.
    size_t limit = m[0].find("HELP!") != std::string::npos ? 0 : 1;
    EXPECT_EQ(m[limit],
              "To: root, admin2\nSubject: Quernwright Problem\n\nHELP!\n\nThe Quern_master Daemon on "
              "[n1] has exceeded 2 restarts/hour for [Quern_schedd]\nQuernwright will be "
              "terminated.\n");
    EXPECT_NE(m[1 - limit].find("exited with status 3."), std::string::npos);
    // The other daemons were ended by the master's shutdown.
    for (const char* kind : {"cm", "st"})
        EXPECT_EQ(slurp(dir_ + "/" + kind + "/signals"),
                  "term " + std::to_string(pidOf(kind, 0)) + "\n")
            << kind;
}

// A daemon that dies at once each time it starts (one whose port somebody
// holds, say) is started again after pauses that grow, the first at once, so
// that the hour's restarts are not spent in a moment and the master goes on;
// a stop ends a pause at once.
TEST_F(MasterProcessTest, RestartsOfADaemonThatDiesAtOnceBackOff) {
    writeConfig();
    behaviour("sd", "log=" + dir_ + "/sd/log\nexit=1\n");
    ASSERT_TRUE(start());
    ASSERT_TRUE(waitStarts("sd", 4)) << log();
    // Started, died, started again at once; then after 1 s, then 2 s.
    ASSERT_TRUE(pollFor([&] { return logHas("Quern_schedd is started again in 4 seconds (4 deaths in a row)."); }))
        << log();
    EXPECT_TRUE(logHas("Quern_schedd is started again in 1 seconds (2 deaths in a row).")) << log();
    EXPECT_TRUE(logHas("Quern_schedd is started again in 2 seconds (3 deaths in a row).")) << log();
    EXPECT_FALSE(logHas("exceeded Restarts_Per_Hour")) << log();
    EXPECT_TRUE(master_.running());
    // SIGTERM ends the master though a pause is under way.
    master_.signal(SIGTERM);
    int st = exitStatus();
    ASSERT_TRUE(WIFEXITED(st)) << st << log();
    EXPECT_EQ(WEXITSTATUS(st), 0) << log();
}

TEST_F(MasterProcessTest, SighupAfterAnEditStartsAndStopsDaemonsAccordingly) {
    writeConfig();
    ASSERT_TRUE(start());
    ASSERT_TRUE(waitStarts("cm", 1) && waitStarts("sd", 1) && waitStarts("st", 1)) << log();
    // The schedd leaves the machine, a kbdd comes.
    writeConfig({{"RUN_KBDD", "true"}}, " run_schedd = false\n");
    ASSERT_TRUE(master_.signal(SIGHUP));
    ASSERT_TRUE(waitStarts("kb", 1)) << log();
    ASSERT_TRUE(pollFor([&] {
        return slurp(dir_ + "/sd/signals") == "term " + std::to_string(pidOf("sd", 0)) + "\n" &&
               !slurp(dir_ + "/cm/signals").empty() && !slurp(dir_ + "/st/signals").empty();
    })) << log();
    EXPECT_EQ(slurp(dir_ + "/cm/signals"), "hup " + std::to_string(pidOf("cm", 0)) + "\n");
    EXPECT_EQ(slurp(dir_ + "/st/signals"), "hup " + std::to_string(pidOf("st", 0)) + "\n");
    EXPECT_EQ(starts("sd").size(), 1u);
    EXPECT_EQ(starts("cm").size(), 1u);
    EXPECT_TRUE(mails().empty());
    EXPECT_TRUE(master_.running());
}

TEST_F(MasterProcessTest, ADaemonThatIgnoresSigtermIsKilledAfterTheStopWait) {
    writeConfig();
    behaviour("st", "ignore_term=1\n");
    ASSERT_TRUE(start());
    ASSERT_TRUE(waitStarts("st", 1) && waitStarts("sd", 1)) << log();
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(master_.signal(SIGTERM));
    // The stop wait is 2 s, the default one 60 s: a master that took the
    // default would not end within 50 s; a loaded machine adds seconds.
    int st = exitStatus(50000);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(WIFEXITED(st)) << st << log();
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_GE(seconds, 1.5);
    EXPECT_LT(seconds, 40.0);
    EXPECT_TRUE(logHas("Quern_startd (process " + std::to_string(pidOf("st", 0)) +
                       ") did not end within 2 seconds of SIGTERM; sending SIGKILL."))
        << log();
    EXPECT_NE(::kill(pidOf("st", 0), 0), 0) << "the daemon is gone";
}

TEST_F(MasterProcessTest, CommandLineErrorsAndTheVersionLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* output;
    } cases[] = {
        {{"-v"}, 0, "Quern_master     1.0.0  quernwright  "},
        {{"-q", "-v"}, 0, "Quern_master     1.0.0  quernwright  "},
        {{"-f", "-x"}, 1, "Usage: Quern_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]"},
        {{"-f", "stray"}, 1, "Usage: Quern_master"},
        {{"-f", "-C"}, 1, "Usage: Quern_master"},
        {{"-f", "-d", "-q", "-t", "-n", "-V"}, 1, "Usage: Quern_master"},
    };
    for (const Case& c : cases) {
        qwpeers::ChildProcess p;
        qwpeers::ChildProcess::Options o;
        o.program = std::string(QW_BIN_DIR) + "/Quern_master";
        o.args = c.args;
        o.env = {"QW_CONFIG=/nonexistent/quern.cfg"};
        ASSERT_TRUE(p.start(o));
        auto st = p.waitExit(20000);
        ASSERT_TRUE(st && WIFEXITED(*st)) << c.args[0];
        EXPECT_EQ(WEXITSTATUS(*st), c.status) << c.args.back();
        EXPECT_NE(p.log().find(c.output), std::string::npos) << c.args.back() << ": " << p.log();
    }
}

// -V runs each configured daemon and every command of BIN with -v, after the
// master's own line, and cannot complete without BIN. Started without -f, the
// master forks: the status seen here is the one its parent passes on.
TEST_F(MasterProcessTest, TheVersionListingRunsEveryProgramOfBin) {
    struct Case {
        std::string bin;
        int status;
        std::vector<std::string> outputs;
    } cases[] = {
        {QW_BIN_DIR, 0, {"Quern_master     1.0.0", "qwq", "qwstatus", "qwcancel"}},
        {"", 1, {"BIN not specified in config file; version option cannot complete."}},
    };
    for (const Case& c : cases) {
        // Daemons that answer -v by ending, so that the listing goes on.
        writeConfig({{"BIN", c.bin}, {"NEGOTIATOR", "/bin/true"}, {"SCHEDD", "/bin/true"},
                     {"STARTD", "/bin/true"}, {"KBDD", "/bin/true"}});
        qwpeers::ChildProcess p;
        qwpeers::ChildProcess::Options o;
        o.program = std::string(QW_BIN_DIR) + "/Quern_master";
        o.args = {"-V"};
        o.env = {"QW_CONFIG=" + dir_ + "/quern.cfg", "QW_QUERN_CFG=" + dir_ + "/Quern.cfg",
                 "QW_MACHINE_NAME=n1"};
        ASSERT_TRUE(p.start(o));
        auto st = p.waitExit(60000);
        ASSERT_TRUE(st && WIFEXITED(*st)) << c.bin;
        EXPECT_EQ(WEXITSTATUS(*st), c.status) << c.bin << ": " << p.log();
        const std::string out = p.log() + log();
        for (const std::string& want : c.outputs)
            EXPECT_NE(out.find(want), std::string::npos) << c.bin << ": " << want << "\n" << out;
    }
}

// Without the credential service no conversation could be taken: the master
// says so where it was started and starts no daemon.
TEST_F(MasterProcessTest, WithoutACredentialServiceTheMasterSaysSoAndStartsNothing) {
    writeConfig({{"MUNGE_SOCKET", dir_ + "/no-munge.socket"}});
    qwpeers::ChildProcess::Options o;
    o.program = std::string(QW_BIN_DIR) + "/Quern_master";
    o.args = {"-f"};
    o.env = {"QW_CONFIG=" + dir_ + "/quern.cfg", "QW_QUERN_CFG=" + dir_ + "/Quern.cfg",
             "QW_MACHINE_NAME=n1", "QW_MUNGE_SOCKET="};
    ASSERT_TRUE(master_.start(o));
    auto st = master_.waitExit(20000);
    ASSERT_TRUE(st && WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), 1) << master_.log();
    EXPECT_NE(master_.log().find("Quern_master: no MUNGE service answers at " + dir_ +
                                 "/no-munge.socket (No such file or directory)"),
              std::string::npos)
        << master_.log();
    EXPECT_TRUE(starts("cm").empty());
}

TEST_F(MasterProcessTest, RefusesToRunWithoutRoot) {
    writeConfig();
    qwpeers::ChildProcess p;
    qwpeers::ChildProcess::Options o;
    o.program = "/usr/bin/setpriv";
    if (::access(o.program.c_str(), X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups",
              std::string(QW_BIN_DIR) + "/Quern_master", "-f"};
    o.env = {"QW_CONFIG=" + dir_ + "/quern.cfg"};
    ASSERT_TRUE(p.start(o));
    auto st = p.waitExit(20000);
    ASSERT_TRUE(st && WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), 1);
    EXPECT_NE(p.log().find("The Quern_master binary must be owned by root"), std::string::npos)
        << p.log();
    EXPECT_TRUE(starts("cm").empty());
}

TEST_F(MasterProcessTest, ACommunicationDirectoryNotOpenToAllUsersIsMailedAndEndsTheMaster) {
    writeConfig();
    ::chmod((dir_ + "/comm").c_str(), 0755);
    ASSERT_TRUE(start());
    int st = exitStatus();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    std::vector<std::string> m = mails();
    ASSERT_EQ(m.size(), 1u) << log();
    EXPECT_NE(m[0].find("Access is not permitted for all users to the communication directory " +
                        dir_ + "/comm specified by the COMM configuration keyword."),
              std::string::npos)
        << m[0];
    EXPECT_TRUE(starts("cm").empty() && starts("sd").empty());
}

TEST_F(MasterProcessTest, SigintEndsAndStartsAgainEveryDaemonButNotTheMaster) {
    writeConfig();
    ASSERT_TRUE(start());
    ASSERT_TRUE(waitStarts("cm", 1) && waitStarts("sd", 1) && waitStarts("st", 1)) << log();
    ASSERT_TRUE(master_.signal(SIGINT));
    ASSERT_TRUE(waitStarts("cm", 2) && waitStarts("sd", 2) && waitStarts("st", 2)) << log();
    for (const char* kind : {"cm", "sd", "st"})
        EXPECT_EQ(slurp(dir_ + "/" + kind + "/signals"),
                  "term " + std::to_string(pidOf(kind, 0)) + "\n")
            << kind;
    EXPECT_TRUE(mails().empty());
    EXPECT_TRUE(master_.running());
}

TEST_F(MasterProcessTest, ABackgroundStartEndsItsStarterOnceTheReportIsGiven) {
    writeConfig();
    ASSERT_TRUE(start({"-q"}));
    // The starting process is the waiting parent: the master kills it.
    int st = exitStatus();
    ASSERT_TRUE(WIFSIGNALED(st)) << st << master_.log();
    EXPECT_EQ(WTERMSIG(st), SIGKILL);
    EXPECT_EQ(master_.log().find("CentralManager"), std::string::npos) << "-q: no report lines";
    // The master goes on in the background: its daemons are its children.
    ASSERT_TRUE(waitStarts("sd", 1)) << log();
    std::string stat = slurp("/proc/" + std::to_string(pidOf("sd", 0)) + "/stat");
    size_t close = stat.rfind(')');
    ASSERT_NE(close, std::string::npos);
    int masterPid = 0;
    ASSERT_EQ(std::sscanf(stat.c_str() + close + 2, "%*c %d", &masterPid), 1);
    ASSERT_GT(masterPid, 1);
    ASSERT_EQ(::kill(masterPid, SIGTERM), 0);
    EXPECT_TRUE(pollFor([&] {
        std::string s = slurp("/proc/" + std::to_string(masterPid) + "/stat");
        return s.empty() || s.find(") Z") != std::string::npos;
    }));
    EXPECT_EQ(slurp(dir_ + "/sd/signals"), "term " + std::to_string(pidOf("sd", 0)) + "\n");
}

TEST_F(MasterProcessTest, QryhelperEnabledStartsTheQueryHelperBesideTheCentralManager) {
    writeConfig();
    qwpeers::ChildProcess::Options o;
    o.program = std::string(QW_BIN_DIR) + "/Quern_master";
    o.args = {"-f"};
    // The helper shares the central manager's directory, and so its fake's log.
    o.env = {"QW_CONFIG=" + dir_ + "/quern.cfg", "QW_QUERN_CFG=" + dir_ + "/Quern.cfg",
             "QW_MACHINE_NAME=n1", "QRYHELPER_ENABLED=1",
             "QRYHELPER=" + std::string(QW_BIN_DIR) + "/qw_fake_daemon"};
    ASSERT_TRUE(master_.start(o));
    ASSERT_TRUE(waitStarts("cm", 2)) << log();
    std::vector<std::string> argvs;
    for (const std::string& l : starts("cm")) argvs.push_back(l.substr(l.find(' ') + 1));
    std::sort(argvs.begin(), argvs.end());
    const std::string tail = " -f -c " + dir_ + "/comm -C " + dir_ + "/cm";
    EXPECT_EQ(argvs, (std::vector<std::string>{"Quern_negotiator" + tail, "Quern_qryhelper" + tail}))
        << log();
}

// Anyone may send to the master's ports: a flood of datagrams and
// connections without credentials from one address is refused with a
// bounded number of log lines (the count of the rest follows once the
// window has passed), and another sender's refusals are still logged. Every
// loopback address counts as one sender, so the other sender speaks from an
// address of the test's own network.
TEST_F(MasterProcessTest, AFloodOfUncredentialedDatagramsAndConnectionsIsLoggedAtABoundedRate) {
    const char* const other = "198.18.255.1";
    std::string why;
    if (!ownNetworkWith(other, &why)) GTEST_SKIP() << why;
    writeConfig();
    ASSERT_TRUE(start());
    ASSERT_TRUE(waitStarts("cm", 1) && waitStarts("sd", 1) && waitStarts("st", 1)) << log();
    const int number = number_of(AllCommands::CMheartbeat);
    DatagramSender flood("127.0.0.1", ports_.dgram), marker(other, ports_.dgram, other);
    ASSERT_TRUE(flood.ok() && marker.ok());
    const std::string floodBytes = bareHeader(number, "flood");
    for (int i = 0; i < 20000; ++i) flood.send(floodBytes);
    // The listener serves datagrams in their order: once the marker's line
    // is there, every datagram of the flood the socket took has been served.
    // (The socket may drop some of a flood: the marker is sent until one
    // gets through.)
    const std::string markerLine = std::string("from marker at ") + other + " refused";
    ASSERT_TRUE(pollFor([&] {
        marker.send(bareHeader(number, "marker"));
        return logHas(markerLine);
    }, 60000, 200))
        << log().substr(0, 4000);
    for (int i = 0; i < 300; ++i) converseOnce(ports_.master, qwpeers::frame(bareHeader(number, "tflood")));

    const std::string l = log();
    int lines = 0, refusals = 0;
    std::istringstream in(l);
    for (std::string line; std::getline(in, line);) {
        if (line.find(" at 127.0.0.1") == std::string::npos) continue;
        ++lines;
        refusals += line.find("flood at 127.0.0.1") != std::string::npos;
    }
    EXPECT_GE(refusals, 1) << "the first refusals are logged";
    EXPECT_LE(lines, 50) << "20,000 datagrams and 300 connections: " << lines << " lines";
    EXPECT_TRUE(master_.running());
}
