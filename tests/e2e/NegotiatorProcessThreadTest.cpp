// Quern_negotiator as a real process on loopback, its listener, signal,
// dispatch and queue threads at work (so these also run under the thread
// checker): start-up with the example configuration in a private directory,
// its three listeners and its notice to the master, conversations it must
// refuse without stopping, reconfiguration on SIGHUP, the orderly end on
// SIGTERM and SIGINT, and start-ups that fail.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>
#include <sstream>

#include "e2e/support/NegotiatorFixture.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"
#include "stream/QwStream.h"

using e2e::NegotiatorFixture;
using e2e::quoted;
using qwpeers::PeerConversation;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

// One XDR int as four big-endian bytes.
std::string xdrInt(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    return s;
}

// Runs one conversation that the daemon must refuse: answers whether the
// daemon closed it.
using BadConversation = bool (*)(PeerConversation& c);

bool unknownNumber(PeerConversation& c) {
    // 13 is a number of the master's, never the central manager's.
    return c.sendHeader(AllCommands::ConfigStats, "node02") &&
           c.waitClosed(static_cast<int>(kWait));
}

bool malformedHeader(PeerConversation& c) {
    // A version, then a name length far beyond any name.
    return c.sendRecord(xdrInt(212) + xdrInt(13) + xdrInt(0x7FFFFFFF)) &&
           c.waitClosed(static_cast<int>(kWait));
}

bool cutInTheMiddleOfARecord(PeerConversation& c) {
    // A record mark promising 200 bytes, then 8 of them, then the end.
    std::string bytes = xdrInt(0x80000000u | 200) + xdrInt(212) + xdrInt(13);
    if (!c.sendRaw(bytes)) return false;
    c.shutdownWrite();
    return c.waitClosed(static_cast<int>(kWait));
}

}  // namespace

TEST(NegotiatorProcess, StartsListensOnItsSocketsAndNotifiesTheMaster) {
    NegotiatorFixture n;
    n.writeConfig();
    ASSERT_TRUE(n.start());
    ASSERT_TRUE(n.waitLine(R"(QUERN_NEGOTIATOR STARTING UP)")) << n.child().log();
    ASSERT_TRUE(n.waitListening()) << n.child().log();
    EXPECT_TRUE(n.waitLine("listening on TCP port " + std::to_string(n.cmPort())));
    EXPECT_TRUE(
        n.waitLine("collector: listening on TCP port " + std::to_string(n.collectorPort())));
    EXPECT_TRUE(n.waitLine("listening on Unix socket " + n.unixPath()));

    // The start-up notice: transaction 67 from the central manager's machine,
    // a record with nothing in it.
    ASSERT_TRUE(n.master().waitFor(1, kWait)) << n.child().log();
    auto got = n.master().conversations();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got[0].headerOk) << got[0].headerError;
    EXPECT_EQ(got[0].number(), AllCommands::CMnotify);
    EXPECT_EQ(got[0].header.sender, "node01");
    EXPECT_EQ(got[0].header.target, "node01");
    ASSERT_EQ(got[0].records.size(), 1u);
    EXPECT_TRUE(got[0].records[0].empty());

    // The parameters of the example configuration.
    EXPECT_TRUE(n.waitLine("Min_CM_cycle_delay = 2"));
    EXPECT_TRUE(n.waitLine("Max_CM_cycle_delay = 30"));
    EXPECT_TRUE(n.waitLine("The BACKFILL scheduler will be used"));
    EXPECT_EQ(n.countLines("Cannot start new negotiation thread"), 0);
}

TEST(NegotiatorProcess, RefusedConversationsAreLoggedClosedAndServingGoesOn) {
    struct Case {
        const char* name;
        BadConversation run;
        const char* logged;  // a regular expression for the refusal's line
        bool overUnix;
    } cases[] = {
        {"unknown number", unknownNumber,
         R"(no handler for transaction 13 \(route flag 0x0000000d\) from node02 at 127\.0\.0\.1)",
         false},
        {"malformed header", malformedHeader,
         R"(bad conversation header from 127\.0\.0\.1:[0-9]+ \(sender name longer than 255 bytes\))",
         false},
        {"cut in the middle of a record", cutInTheMiddleOfARecord,
         R"(bad conversation header from 127\.0\.0\.1:[0-9]+ \(no sender name\))", false},
        {"unknown number over the Unix socket", unknownNumber,
         R"(no handler for transaction 13 .* from node02 at a local process)", true},
    };
    NegotiatorFixture n;
    n.writeConfig();
    ASSERT_TRUE(n.start());
    ASSERT_TRUE(n.waitListening()) << n.child().log();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto conv = c.overUnix ? PeerConversation::connectUnix(n.unixPath())
                               : PeerConversation::connectTcp("127.0.0.1", n.cmPort());
        ASSERT_NE(conv, nullptr);
        EXPECT_TRUE(c.run(*conv));  // the daemon closed the connection
        ASSERT_TRUE(n.waitLine(c.logged)) << n.child().log();
        EXPECT_EQ(n.countMatching(c.logged), 1);
        // The daemon goes on serving on every socket.
        EXPECT_NE(PeerConversation::connectTcp("127.0.0.1", n.cmPort()), nullptr);
        EXPECT_NE(PeerConversation::connectTcp("127.0.0.1", n.collectorPort()), nullptr);
        EXPECT_NE(PeerConversation::connectUnix(n.unixPath()), nullptr);
    }
    EXPECT_FALSE(n.child().waitExit(0).has_value());  // still running
}

TEST(NegotiatorProcess, SighupRereadsTheConfigurationAndAChangeTakesEffect) {
    struct Case {
        const char* interval;    // MAX_CM_CYCLE_DELAY
        bool viaDispatchThread;  // performed by the dispatch thread
    } cases[] = {{"30", true}, {"0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("MAX_CM_CYCLE_DELAY = ") + c.interval);
        NegotiatorFixture n;
        n.writeConfig({{"MAX_CM_CYCLE_DELAY", c.interval}});
        ASSERT_TRUE(n.start());
        ASSERT_TRUE(n.waitListening()) << n.child().log();
        ASSERT_TRUE(n.waitLine("Min_CM_cycle_delay = 2"));

        n.writeConfig({{"MAX_CM_CYCLE_DELAY", c.interval},
                       {"MIN_CM_CYCLE_DELAY", "3"},
                       {"CM_RESCAN_QUEUE_INTERVAL", "1"}});
        ASSERT_TRUE(n.child().signal(SIGHUP));
        ASSERT_TRUE(n.waitLine("Re reading config file")) << n.child().log();
        ASSERT_TRUE(n.waitLine("Min_CM_cycle_delay = 3")) << n.child().log();
        // The new D bounds the rescan interval: 1 is below 3, so 9.
        EXPECT_TRUE(n.waitLine("Invalid Negotiator Rescan Queue Interval = 1 specified"));
        EXPECT_TRUE(n.waitLine("CM Rescan Queue Interval = 9"));
        // The signal thread logs its request after it has left the reconfig
        // to the dispatch thread, which may have done it by then.
        if (c.viaDispatchThread) {
            EXPECT_TRUE(n.waitLine(e2e::quoted("cm::handleSighup() requests NEGOTIATOR CYCLE")))
                << n.child().log();
        }
        EXPECT_EQ(n.countLines("Reconfig is pending, perform the reconfig in the dispatch thread"),
                  c.viaDispatchThread ? 1 : 0);
        EXPECT_EQ(n.countLines("cm::handleSighup() requests NEGOTIATOR CYCLE"),
                  c.viaDispatchThread ? 1 : 0);
        EXPECT_EQ(n.countLines("QUERN_NEGOTIATOR STARTING UP"), 1);

        // A faulty file is reported and the configuration in force stays.
        n.writeConfig({{"MAX_CM_CYCLE_DELAY", c.interval}, {"CM_PORT", "70000"}});
        ASSERT_TRUE(n.child().signal(SIGHUP));
        ASSERT_TRUE(n.waitLine("the configuration was not re-read: .*CM_PORT")) << n.child().log();
        EXPECT_NE(PeerConversation::connectTcp("127.0.0.1", n.cmPort()), nullptr);
        EXPECT_EQ(n.countLines("Min_CM_cycle_delay = 2"), 1);  // only from the start

        ASSERT_TRUE(n.child().signal(SIGTERM));
        auto st = n.child().waitExit(kWait);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    }
}

TEST(NegotiatorProcess, SigtermAndSigintEndItInOrderWithStatusZero) {
    struct Case {
        int sig;
        const char* logged;
    } cases[] = {{SIGTERM, "Killed by SIGTERM"}, {SIGINT, "Killed by SIGINT"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        NegotiatorFixture n;
        n.writeConfig();
        ASSERT_TRUE(n.start());
        ASSERT_TRUE(n.waitListening()) << n.child().log();
        ASSERT_TRUE(n.master().waitFor(1, kWait));
        ASSERT_TRUE(n.child().signal(c.sig));
        auto st = n.child().waitExit(kWait);
        ASSERT_TRUE(st.has_value()) << n.child().log();
        EXPECT_TRUE(WIFEXITED(*st)) << *st;
        EXPECT_EQ(WEXITSTATUS(*st), 0);
        std::string log = n.child().log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("NetProcess: shutting down."), std::string::npos);
        EXPECT_NE(log.find(c.logged), std::string::npos);
        EXPECT_LT(log.find(c.logged), log.find("NetProcess: shutting down."));
        // The listeners are gone with it, the Unix socket's path too.
        EXPECT_EQ(PeerConversation::connectTcp("127.0.0.1", n.cmPort(), 500), nullptr);
        std::ifstream sock(n.unixPath());
        EXPECT_FALSE(sock.good());
    }
}

TEST(NegotiatorProcess, ADispatchThreadThatCannotStartEndsTheDaemonWithAFailure) {
    struct Case {
        const char* rc;
        bool allocateLine;  // "Unable to allocate thread" comes first
    } cases[] = {{"-99", false}, {"-11", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rc);
        NegotiatorFixture n;
        n.writeConfig();
        ASSERT_TRUE(n.start({"--fail-thread-start", std::string("negotiateThread:") + c.rc}));
        auto st = n.child().waitExit(kWait);
        ASSERT_TRUE(st.has_value()) << n.child().log();
        EXPECT_TRUE(WIFEXITED(*st)) << *st;
        EXPECT_NE(WEXITSTATUS(*st), 0);
        std::string log = n.child().log();
        std::string cannot = std::string("Cannot start new negotiation thread. rc = ") + c.rc + ".";
        EXPECT_NE(log.find(cannot), std::string::npos) << log;
        size_t allocate = log.find("Unable to allocate thread");
        if (c.allocateLine) {
            ASSERT_NE(allocate, std::string::npos) << log;
            EXPECT_LT(allocate, log.find(cannot));
        } else {
            EXPECT_EQ(allocate, std::string::npos) << log;
        }
    }
}

TEST(NegotiatorProcess, StartUpFaultsExitNonZeroWithAReason) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> keywords;
        std::vector<std::string> args;
        int status;
        const char* logged;
    } cases[] = {
        {"bad option", {}, {"-q"}, 2, "unknown argument \"-q\""},
        {"faulty configuration", {{"CM_PORT", "70000"}}, {}, 1, "cannot read the configuration"},
        {"missing configuration",
         {},
         {"-f", "/nonexistent/quern.cfg"},
         1,
         "cannot read the configuration"},
        {"no credential service",
         {{"MUNGE_SOCKET", "/nonexistent/munge.socket"}},
         {},
         1,
         "cannot authenticate conversations: cannot make a MUNGE credential through "
         "/nonexistent/munge.socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NegotiatorFixture n;
        n.writeConfig(c.keywords);
        ASSERT_TRUE(n.start(c.args));
        auto st = n.child().waitExit(kWait);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFEXITED(*st)) << *st;
        EXPECT_EQ(WEXITSTATUS(*st), c.status) << n.child().log();
        EXPECT_NE(n.child().log().find(c.logged), std::string::npos) << n.child().log();
    }
    // Logging to its file, the daemon still tells whoever started it why it
    // cannot run.
    NegotiatorFixture n;
    n.writeConfig({{"MUNGE_SOCKET", "/nonexistent/munge.socket"}});
    ASSERT_TRUE(n.start({"-l", n.localDir() + "/CMLog"}));
    auto st = n.child().waitExit(kWait);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << *st;
    EXPECT_NE(n.child().log().find("cannot authenticate conversations: cannot make a MUNGE "
                                   "credential through /nonexistent/munge.socket"),
              std::string::npos)
        << n.child().log();
}

TEST(NegotiatorProcess, PortTakenByAnotherProgramFailsTheStart) {
    NegotiatorFixture first;
    first.writeConfig();
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.waitListening()) << first.child().log();

    NegotiatorFixture second;
    second.writeConfig({{"CM_PORT", std::to_string(first.cmPort())}});
    ASSERT_TRUE(second.start());
    auto st = second.child().waitExit(kWait);
    ASSERT_TRUE(st.has_value()) << second.child().log();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) != 0) << *st;
    EXPECT_NE(second.child().log().find("cannot listen"), std::string::npos);
}

// The daemon's port held by another user's program (nobody's, where the test
// may make one): the start fails, saying which port and who holds it.
TEST(NegotiatorProcess, APortSomebodyElseHoldsIsNamedWithItsHolder) {
    NegotiatorFixture n;
    n.writeConfig();
    const uid_t holder = ::geteuid() == 0 ? 65534 : ::geteuid();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        if (::geteuid() == 0 && (::setgid(holder) != 0 || ::setuid(holder) != 0)) _exit(1);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(n.cmPort()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0)
            _exit(1);
        if (::write(ready[1], "r", 1) != 1) _exit(1);
        ::pause();
        _exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    const bool held = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    ASSERT_TRUE(held) << "the port could not be held";
    ASSERT_TRUE(n.start());
    auto st = n.child().waitExit(kWait);
    ASSERT_TRUE(st.has_value()) << n.child().log();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) != 0) << *st;
    EXPECT_TRUE(n.waitLine(quoted("cannot listen on TCP port " + std::to_string(n.cmPort()) +
                                  ": Address already in use; the port is held by uid " +
                                  std::to_string(holder)) +
                           ".*, process " + std::to_string(pid)))
        << n.child().log();
}

// A flood of refused conversations from 300 addresses of loopback (one host,
// one share of the refusal log) writes a bounded number of lines, and a new
// sender's refusal (a local process on the Unix-domain socket) is still
// logged in full.
TEST(NegotiatorProcess, AFloodFromManyLoopbackAddressesNeitherFillsNorBlindsTheLog) {
    NegotiatorFixture n;
    n.writeConfig();
    ASSERT_TRUE(n.start());
    ASSERT_TRUE(n.waitListening()) << n.child().log();
    const std::string bad = qwpeers::frame(xdrInt(212) + xdrInt(13) + xdrInt(0x7FFFFFFF));
    for (int i = 0; i < 300; ++i) {
        const std::string source = "127.0." + std::to_string(2 + i / 200) + "." + std::to_string(1 + i % 200);
        for (int k = 0; k < 3; ++k) {
            auto c = PeerConversation::connectTcpFrom(source, "127.0.0.1", n.cmPort());
            ASSERT_TRUE(c) << source;
            ASSERT_TRUE(c->sendRaw(bad));
            ASSERT_TRUE(c->waitClosed(static_cast<int>(kWait))) << source;
        }
    }
    auto local = PeerConversation::connectUnix(n.unixPath());
    ASSERT_TRUE(local);
    ASSERT_TRUE(local->sendRaw(bad));
    ASSERT_TRUE(local->waitClosed(static_cast<int>(kWait)));
    EXPECT_TRUE(n.waitLine("bad conversation header from a local process \\(sender name longer "
                           "than 255 bytes\\)"))
        << "the new sender was not logged";
    // Past its first lines the flood is counted; even windows that a slow
    // run spreads it over keep it far below a line per refusal.
    EXPECT_LT(n.countMatching("bad conversation header from 127\\."), 300);
}

TEST(NegotiatorProcess, WithoutLogOptionItLogsToTheConfiguredFile) {
    NegotiatorFixture n;
    n.writeConfig();
    qwpeers::ChildProcess::Options o;
    o.program = NegotiatorFixture::program();
    o.args = {"-f", n.configPath(), "-b", "127.0.0.1"};
    ASSERT_TRUE(n.child().start(o));
    ASSERT_TRUE(n.waitListening()) << n.child().log();
    // CM_LOG defaults to $(LOG)/CMLog, and LOG to $(LOCAL_DIR)/log.
    std::string path = n.localDir() + "/log/CMLog";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
        if (text.find("QUERN_NEGOTIATOR STARTING UP") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(text.find("QUERN_NEGOTIATOR STARTING UP"), std::string::npos);
    EXPECT_EQ(n.child().log().find("QUERN_NEGOTIATOR STARTING UP"), std::string::npos);
}

TEST(NegotiatorProcess, TheConfiguredLogIsBoundedByMaxCmLogAndItsLinesCarryTheTime) {
    NegotiatorFixture n;
    // The parameters logged at start fill far more than 4 KiB.
    n.writeConfig({{"MAX_CM_LOG", "4096"}, {"TRUNC_CM_LOG_ON_OPEN", "true"}});
    qwpeers::ChildProcess::Options o;
    o.program = NegotiatorFixture::program();
    o.args = {"-f", n.configPath(), "-b", "127.0.0.1"};
    ASSERT_TRUE(n.child().start(o));
    ASSERT_TRUE(n.waitListening()) << n.child().log();
    const std::string path = n.localDir() + "/log/CMLog";
    auto read = [](const std::string& file) {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // Lines written on demand: each SIGHUP logs the re-read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (read(path + ".old").empty() && std::chrono::steady_clock::now() < deadline) {
        n.child().signal(SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string now = read(path), old = read(path + ".old");
    ASSERT_FALSE(old.empty()) << "CMLog was never moved aside; it holds " << now.size() << " bytes";
    EXPECT_LE(now.size(), 4096u);
    EXPECT_LE(old.size(), 4096u);
    const std::regex stamped(R"(^\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d )");
    std::istringstream in(old);
    for (std::string l; std::getline(in, l);) {
        if (l.empty()) continue;
        EXPECT_TRUE(std::regex_search(l, stamped)) << l;
    }
}
