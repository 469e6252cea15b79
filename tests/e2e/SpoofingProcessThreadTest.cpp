// Peers that lie about who they are, against a real Quern_negotiator over
// loopback and its Unix-domain socket: a user's credential claiming a
// machine's daemons, names the configuration does not give the role a
// report needs, a schedd reporting on another schedd's step, another
// cluster's form about this cluster's own step, and credentials that are
// missing, replayed, lifted onto another transaction or expired. Each is
// refused with one log line while a step of another user runs on, and the
// daemon goes on serving the honest peers after each of them.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/PeerSetup.h"
#include "e2e/support/RoadCluster.h"
#include "peers/PeerConversation.h"
#include "peers/PrivateMunge.h"
#include "peers/RawRecord.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"
#include "security/ConnectionAuthenticator.h"
#include "stream/NetRecordStream.h"
#include "trans/ConversationHeader.h"
#include "trans/ConversationSecurity.h"

using e2e::NegotiatorFixture;
using e2e::quoted;
using e2e::RoadCluster;
using qwpeers::PeerConversation;
using qwpeers::SimSchedd;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;
constexpr uid_t kNobody = 65534;
const char kStep[] = "node01.1.0";

bool waitFor(const std::function<bool()>& done, int64_t timeoutMs = kWait) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ConversationHeader header(int number, const std::string& sender) {
    ConversationHeader h;
    h.routeFlag = static_cast<uint32_t>(number);
    h.sender = sender;
    return h;
}

// The example cluster with a second schedd machine, whose own simulated
// schedd answers its reset, and another cluster whose central manager is
// othercm. The running step is alice's, of node01's schedd.
class Spoofing : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(other_.listen(0));
        other_.setScript(e2e::answerReset());
        cluster_ = std::make_unique<RoadCluster>(
            "backfill", RoadCluster::machines(7, "cpus=2 classes=No_Class:2"),
            [this](const std::string& example, int scheddPort, int startdPort) {
                return e2e::withPeerPorts(example, scheddPort, startdPort, true) +
                       "\nsched2: type = machine\n    run_schedd = true\n    run_startd = false\n"
                       "    schedd_port = " +
                       std::to_string(other_.port()) +
                       "\nothercluster: type = cluster\n    cm_hosts = othercm\n";
            });
        // The handlers' banners too, to see that none of them ran.
        const std::string config = e2e::slurp(n().configPath());
        e2e::spill(n().configPath(), std::regex_replace(config, std::regex("CM_DEBUG = .*"),
                                                        "CM_DEBUG = params dispatch timer"));
        ASSERT_TRUE(cluster_->start()) << cluster_->log();
        auto security = std::dynamic_pointer_cast<ConnectionAuthenticator>(
            ConversationSecurity::installed());
        ASSERT_TRUE(security);
        security_ = security;
        // An hour-long run: the step stays Running through every attempt.
        std::vector<qwpeers::SimJob> jobs =
            RoadCluster::jobs(1, [](int, qwpeers::SimStep& s) { s.runMs = 3600 * 1000; });
        ASSERT_EQ(cluster_->schedd().jobNew(jobs).ack(), 1) << cluster_->log();
        ASSERT_TRUE(n().waitLine(quoted("QW: Step " + std::string(kStep) + ": state change ") +
                                 ".*->Running"))
            << cluster_->log();
        dispatchTime_ = cluster_->schedd().runs().at(0).order.dispatchTime;
    }

    NegotiatorFixture& n() { return cluster_->n(); }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(cluster_->n().cmPort()); }

    // The header with a credential bound to it and its request (payload)
    // sent to the daemon's port, made by this process (the daemons' user)
    // or as another user.
    ConversationHeader sealed(ConversationHeader h, const std::string& payload, uid_t as = 0,
                              int ttl = 0) {
        std::string why;
        EXPECT_TRUE(PeerConversation::sealed(h, endpoint(), payload, as == 0 ? ::geteuid() : as,
                                             &why, ttl))
            << why;
        return h;
    }

    // One conversation with the header exactly as given and the framed
    // payload; true when the daemon answered.
    bool converse(const ConversationHeader& h, const std::string& payload) {
        auto c = PeerConversation::connectTcp("127.0.0.1", cluster_->n().cmPort());
        if (!c || !c->sendHeaderAsIs(h)) return false;
        if (!payload.empty()) c->sendRaw(payload);
        c->shutdownWrite();
        const bool answered = c->readAck(5).has_value();
        c->waitClosed(static_cast<int>(kWait));
        return answered;
    }

    // A simulated schedd that calls itself name, speaking with the daemons'
    // credential to this daemon.
    std::unique_ptr<SimSchedd> scheddNamed(const std::string& name) {
        auto s = std::make_unique<SimSchedd>(name);
        s->setCentralManager("127.0.0.1", cluster_->n().cmPort());
        return s;
    }

    // An honest schedd's report, answered: the daemon still serves.
    void expectServing() {
        EXPECT_EQ(cluster_->schedd().startingJob("node01.99.0").ack(), 1) << cluster_->log();
    }

    qwpeers::SimSchedd other_{"sched2"};
    std::unique_ptr<RoadCluster> cluster_;
    std::shared_ptr<ConnectionAuthenticator> security_;
    int64_t dispatchTime_ = 0;
};

struct Attempt {
    const char* name;
    std::function<void()> send;
    const char* refusal;  // the log line's text, a regular expression
};

TEST_F(Spoofing, EveryLieIsRefusedOnceAndTheHonestPeersAreStillServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make credentials as another user";
    const std::string removal = SimSchedd::timedPayload(kStep, dispatchTime_);
    // A credential used once honestly, for the replay.
    const std::string info =
        qwpeers::frame(qwpeers::xdrString(qwpeers::SimStartd::startdInfoBuffer(
            cluster_->startd().spec("node03"))));
    const ConversationHeader honest20 = sealed(header(20, "node03"), info);
    converse(honest20, info);
    ASSERT_TRUE(n().waitLine(R"(StartdInfo \(20\) from node03 at \S+, version 212: user root .*)"
                             R"(by credential, for machine node03\.)"))
        << cluster_->log();

    const std::vector<Attempt> attempts = {
        {"another user's running step ended by another cluster's form from an invented sender",
         [&] {
             converse(sealed(header(176, "evil"), removal, kNobody), removal);
         },
         R"(RemoteJobRemoved \(176\) from evil at \S+ refused: user nobody \(uid 65534\) is not )"
         R"(one of the daemons)"},
        {"the same with the daemons' credential",
         [&] {
             auto evil = scheddNamed("evil");
             SimSchedd::Options o;
             o.remote = true;
             evil->jobRemoved(kStep, dispatchTime_, o);
         },
         R"(RemoteJobRemoved \(176\) from evil at \S+ refused: evil is not a host of another )"
         R"(cluster)"},
        {"a configured startd's shutdown with another user's credential",
         [&] {
             converse(sealed(header(27, "node02"), "", kNobody), "");
         },
         R"(StartdShutdown \(27\) from node02 at \S+ refused: user nobody \(uid 65534\) is not )"
         R"(one of the daemons)"},
        {"a machine taken down by a user who is no administrator",
         [&] {
             const std::string names = qwpeers::namesRecord({"node04"});
             converse(sealed(header(21, "node03"), names, kNobody), names);
         },
         R"(CleanMachCmd \(21\) from node03 at \S+ refused: user nobody \(uid 65534\) is not an )"
         R"(administrator)"},
        {"a job of mallory from a machine that runs no schedd",
         [&] {
             auto node05 = scheddNamed("node05");
             qwpeers::SimJob j = RoadCluster::jobs(1, [](int, qwpeers::SimStep&) {})[0];
             j.scheddHost = "node05";
             j.owner = "mallory";
             node05->jobNew({j});
         },
         R"(JobNew \(7\) from node05 at \S+ refused: node05 runs no schedd)"},
        {"another schedd's report on the step",
         [&] {
             auto sched2 = scheddNamed("sched2");
             EXPECT_EQ(sched2->jobRemoved(kStep, dispatchTime_).ack(), 1);
         },
         R"(JobRemoved command from sched2 about step node01\.1\.0 refused: the step is a job )"
         R"(step of schedd node01)"},
        {"another cluster's form about this cluster's own step",
         [&] {
             auto othercm = scheddNamed("othercm");
             SimSchedd::Options o;
             o.remote = true;
             EXPECT_EQ(othercm->jobRemoved(kStep, dispatchTime_, o).ack(), 1);
         },
         R"(JobRemoved command from othercm about step node01\.1\.0 refused: the step is this )"
         R"(cluster's own)"},
        {"a header without a credential",
         [&] { converse(header(27, "node02"), ""); },
         R"(StartdShutdown \(27\) from node02 at \S+ refused: no credential;)"},
        {"a replayed credential", [&] { converse(honest20, info); },
         R"(StartdInfo \(20\) from node03 at \S+ refused: credential replayed)"},
        {"a credential lifted onto another transaction",
         [&] {
             ConversationHeader h = header(27, "node03");
             h.credential = sealed(header(20, "node03"), "").credential;
             h.requestLength = 0;
             converse(h, "");
         },
         R"(StartdShutdown \(27\) from node03 at \S+ refused: the credential was made for )"
         R"(another conversation)"},
        {"an expired credential",
         [&] {
             const ConversationHeader h = sealed(header(27, "node02"), "", 0, 1);
             const std::time_t made = std::time(nullptr);
             ASSERT_TRUE(waitFor([&] { return std::time(nullptr) >= made + 3; }));
             converse(h, "");
         },
         R"(StartdShutdown \(27\) from node02 at \S+ refused: credential expired)"},
        {"the daemons' credential of one machine's report with another body",
         [&] {
             const std::string mine = qwpeers::frame(qwpeers::xdrString(
                 qwpeers::SimStartd::startdInfoBuffer(cluster_->startd().spec("node04"))));
             converse(sealed(header(20, "node04"), mine), info);
         },
         R"(StartdInfo \(20\) from node04 at \S+ refused: the request is not the one its )"
         R"(credential was made for)"},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.name);
        const int before = n().countMatching(a.refusal);
        a.send();
        EXPECT_TRUE(waitFor([&] { return n().countMatching(a.refusal) == before + 1; }))
            << cluster_->log();
        expectServing();
        EXPECT_EQ(n().countMatching(a.refusal), before + 1) << "logged more than once";
    }

    // Nothing any of them said was acted on.
    EXPECT_EQ(n().countMatching(quoted("QW: Step " + std::string(kStep) + ": state change Running")),
              0)
        << cluster_->log();
    EXPECT_EQ(n().countLines("@@@ StartdShutdown machine"), 0);
    EXPECT_EQ(n().countLines("Got CleanMach command"), 0);
    EXPECT_EQ(n().countLines("node05.1.0"), 0);
    EXPECT_EQ(n().countLines("mallory"), 0);
    EXPECT_FALSE(n().child().waitExit(0).has_value());
}

// The whole conversation as bytes, written by a child process that runs as
// another user; answers the bytes the daemon sent back before it closed, or
// -1 when the child could not converse.
int conversationAs(uid_t uid, const std::string& socketPath, const std::string& bytes) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    int pipeFd[2];
    if (::pipe(pipeFd) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::close(pipeFd[0]);
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(10);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ::_exit(11);
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            ::_exit(12);
        ::shutdown(fd, SHUT_WR);
        char reply[256];
        int got = 0;
        for (;;) {
            ssize_t n = ::read(fd, reply, sizeof reply);
            if (n <= 0) break;
            got += static_cast<int>(n);
        }
        if (::write(pipeFd[1], &got, sizeof got) != sizeof got) ::_exit(13);
        ::_exit(0);
    }
    ::close(pipeFd[1]);
    int got = -1;
    if (::read(pipeFd[0], &got, sizeof got) != sizeof got) got = -1;
    ::close(pipeFd[0]);
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
    return got;
}

// A header and a payload as the bytes of one conversation (no credential:
// on the Unix-domain socket the kernel says who speaks).
std::string unixConversation(const ConversationHeader& h, const std::string& payload) {
    datum out{};
    {
        NetRecordStream s(&out, XDR_ENCODE);
        EXPECT_TRUE(h.encode(s));
    }
    std::string bytes(static_cast<const char*>(out.data), static_cast<size_t>(out.size));
    std::free(out.data);
    return bytes + payload;
}

TEST_F(Spoofing, OnTheUnixSocketTheKernelSaysWhoSpeaks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const std::string path = n().unixPath();
    // The test's private directories, and the daemon's socket, reachable by
    // the other user.
    for (const std::string& dir :
         {n().child().dir(), n().localDir(), n().localDir() + "/comm"})
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    const std::string info = qwpeers::frame(qwpeers::xdrString(
        qwpeers::SimStartd::startdInfoBuffer(cluster_->startd().spec("node03"))));

    // A daemon of this machine: admitted, the handler sees the socket's user.
    const int honestBefore = n().countLines("@@@ StartdInfo machine node03");
    auto c = PeerConversation::connectUnix(path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->sendRaw(unixConversation(header(20, "node03"), info)));
    c->shutdownWrite();
    c->waitClosed(static_cast<int>(kWait));
    EXPECT_TRUE(n().waitLine(R"(StartdInfo \(20\) from node03 at a local process, version 212: )"
                             R"(user root \(uid 0\) from a local process, by its socket, for )"
                             R"(machine node03\.)"))
        << cluster_->log();
    EXPECT_TRUE(waitFor(
        [&] { return n().countLines("@@@ StartdInfo machine node03") > honestBefore; }));

    // Another user of this machine may not speak for its daemons.
    const char* refusal = R"(StartdShutdown \(27\) from node02 at a local process refused: user )"
                          R"(nobody \(uid 65534\) is not one of the daemons)";
    EXPECT_EQ(conversationAs(kNobody, path, unixConversation(header(27, "node02"), "")), 0);
    EXPECT_TRUE(waitFor([&] { return n().countMatching(refusal) == 1; })) << cluster_->log();
    expectServing();
    EXPECT_EQ(n().countLines("@@@ StartdShutdown machine"), 0);
}

}  // namespace
