// Conversations authenticated by a daemon's listener over real sockets: a
// credential the receiver checks across machines, the kernel's word on a
// Unix-domain socket. Refused conversations are logged once and never reach
// a handler; honest peers are still served after each of them.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "peers/ChildProcess.h"
#include "peers/PeerConversation.h"
#include "peers/PrivateMunge.h"
#include "peers/RawRecord.h"
#include "security/ConnectionAuthenticator.h"
#include "security/CredentialPool.h"
#include "security/Munge.h"
#include "stream/NetRecordStream.h"
#include "support/Eventually.h"
#include "thread/ThreadControl.h"
#include "trans/CommandDriver.h"
#include "trans/ConversationSecurity.h"
#include "trans/InboundTransAction.h"
#include "trans/NetProcess.h"

using qwpeers::PeerConversation;
using qwpeers::PrivateMunge;

namespace {

using qwtest::eventually;

// The lines the daemon logs while it lives.
class LogLines {
  public:
    LogLines() {
        Printer::defPrinter().setSink([this](uint64_t, std::string_view line) {
            std::lock_guard<std::mutex> g(m_);
            lines_.emplace_back(line);
        });
        Printer::defPrinter().useStream(nullptr);
    }
    ~LogLines() {
        Printer::defPrinter().setSink({});
        Printer::defPrinter().useStream(stderr);
    }
    int count(const std::string& text) const {
        std::lock_guard<std::mutex> g(m_);
        int n = 0;
        for (auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }

  private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

// What the last handler saw of its peer.
std::mutex g_seenMutex;
std::optional<ConnectionIdentity> g_seen;
std::atomic<int> g_handled{0};

// 100 and 101: record the stream's identity, answer 1.
class WhoCommand : public InboundTransAction {
  public:
    WhoCommand(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        {
            std::lock_guard<std::mutex> g(g_seenMutex);
            g_seen = stream_->identity();
        }
        ++g_handled;
        stream_->decode();
        int v = 0;
        status_ = stream_->route(v) && send_ack(1);
    }
};

class AuthDaemon : public NetProcess {
  public:
    explicit AuthDaemon(std::string unixPath) : unixPath_(std::move(unixPath)) {
        streamListener().host = "127.0.0.1";
        setHeaderTimeout(5);
    }
    int initialize(int, char**) override {
        commandTable().registerCommand(100, "Who", CommandDriver<WhoCommand>::run);
        commandTable().registerCommand(101, "WhoElse", CommandDriver<WhoCommand>::run);
        return 0;
    }
    int netprocessStreamPort() override { return 0; }
    const char* netprocessUnixPath() override { return unixPath_.c_str(); }
    int startThreads() override {
        int rc = NetProcess::startThreads();
        started_.store(rc == 0 ? 1 : -1);
        return rc;
    }
    std::atomic<int> started_{0};

  private:
    std::string unixPath_;
};

class Authentication : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(PrivateMunge::authenticate(&why)) << why;
        security_ = std::dynamic_pointer_cast<ConnectionAuthenticator>(
            ConversationSecurity::installed());
        ASSERT_TRUE(security_);
        unixPath_ = dir_.file("daemon.sock");
        daemon_ = std::make_unique<AuthDaemon>(unixPath_);
        thread_ = std::thread([this] {
            char name[] = "authdaemon";
            char* argv[] = {name, nullptr};
            daemon_->main(1, argv);
        });
        ASSERT_TRUE(eventually([&] { return daemon_->started_.load() != 0; }));
        ASSERT_EQ(daemon_->started_.load(), 1);
        port_ = daemon_->streamListener().port.load();
    }
    void TearDown() override {
        if (daemon_) daemon_->shutdown();
        if (thread_.joinable()) thread_.join();
        daemon_.reset();
    }

    // The request of every hand-made conversation: one int, 7.
    static std::string seven() { return qwpeers::frame(qwpeers::xdrInt(7)); }
    static ConversationHeader header(int number, const std::string& sender = "node01") {
        ConversationHeader h;
        h.routeFlag = static_cast<uint32_t>(number);
        h.sender = sender;
        h.requestLength = static_cast<int64_t>(seven().size());
        return h;
    }
    // Sends the header exactly as given and one int; the answer, or none
    // when the daemon closed the conversation.
    std::optional<int> converse(PeerConversation& c, const ConversationHeader& h) {
        if (!c.sendHeaderAsIs(h) || !c.sendIntRecord(7)) return std::nullopt;
        return c.readAck(5);
    }
    std::optional<int> converseTcp(const ConversationHeader& h) {
        auto c = PeerConversation::connectTcp("127.0.0.1", port_);
        if (!c) return std::nullopt;
        return converse(*c, h);
    }
    // A credential of this process bound to the header and its request sent to endpoint.
    std::string credentialFor(const ConversationHeader& h, const std::string& endpoint,
                              int ttl = 0, const std::string& request = seven()) {
        std::string cred, why;
        EXPECT_TRUE(security_->munge().encode(ConnectionAuthenticator::binding(h, endpoint, request),
                                              cred, &why, ttl))
            << why;
        return cred;
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    // An honest conversation: sealed by the process's hook, answered 1.
    bool honest() {
        auto c = PeerConversation::connectTcp("127.0.0.1", port_);
        return c && c->sendHeader(header(100)) && c->sendIntRecord(1) && c->readAck(5) == 1;
    }
    ConnectionIdentity seen() {
        std::lock_guard<std::mutex> g(g_seenMutex);
        return g_seen.value_or(ConnectionIdentity{});
    }

    LogLines log_;
    qwpeers::PrivateDir dir_;
    std::string unixPath_;
    std::shared_ptr<ConnectionAuthenticator> security_;
    std::unique_ptr<AuthDaemon> daemon_;
    std::thread thread_;
    int port_ = 0;
};

TEST_F(Authentication, AnHonestCredentialGivesTheHandlerTheVerifiedUser) {
    ASSERT_TRUE(honest());
    ConnectionIdentity id = seen();
    EXPECT_EQ(id.source, ConnectionIdentity::Source::Munge);
    EXPECT_EQ(id.uid, ::geteuid());
    EXPECT_TRUE(id.daemon);
    EXPECT_EQ(id.address, "127.0.0.1");
    EXPECT_EQ(id.origin.empty(), false);
    EXPECT_FALSE(id.userName.empty());
}

TEST_F(Authentication, ForgedLiftedReplayedAndStaleCredentialsAreRefused) {
    const ConversationHeader who = header(100);
    // One credential used twice: the second use is a replay.
    const std::string once = credentialFor(who, endpoint());
    ConversationHeader first = who;
    first.credential = once;
    ASSERT_EQ(converseTcp(first), 1);

    struct Case {
        const char* name;
        std::function<ConversationHeader()> make;
        const char* why;
    } cases[] = {
        {"no credential", [&] { return who; }, "refused: no credential"},
        {"a replayed credential", [&] { return first; }, "refused: credential replayed"},
        {"a credential lifted onto another transaction",
         [&] {
             ConversationHeader h = who;
             h.credential = credentialFor(who, endpoint());
             h.routeFlag = 101;
             return h;
         },
         "refused: the credential was made for another conversation"},
        {"a credential lifted onto another sender",
         [&] {
             ConversationHeader h = who;
             h.credential = credentialFor(who, endpoint());
             h.sender = "node02";
             return h;
         },
         "refused: the credential was made for another conversation"},
        {"a credential made for another daemon",
         [&] {
             ConversationHeader h = who;
             h.credential = credentialFor(who, "127.0.0.1:1");
             return h;
         },
         "refused: the credential was made for another conversation"},
        {"a credential that is not one",
         [&] {
             ConversationHeader h = who;
             h.credential = "MUNGE:not-a-credential:";
             return h;
         },
         "refused: credential not valid"},
        {"a credential of another request (the int 8) with this one",
         [&] {
             ConversationHeader h = who;
             h.credential = credentialFor(who, endpoint(), 0, qwpeers::frame(qwpeers::xdrInt(8)));
             return h;
         },
         "refused: the request is not the one its credential was made for"},
        {"a credential of an older release, which covers the header alone",
         [&] {
             ConversationHeader h = who;
             char flag[16];
             std::snprintf(flag, sizeof flag, "%08x", h.routeFlag);
             const std::string old = "quernwright-conversation 1\n212\n" + std::string(flag) +
                                     "\nnode01\n\n" + endpoint() + "\n";
             std::string why;
             EXPECT_TRUE(security_->munge().encode(old, h.credential, &why)) << why;
             return h;
         },
         "refused: the credential covers the header alone, not the request"},
        {"a header that does not say how long its request is",
         [&] {
             ConversationHeader h = who;
             h.credential = credentialFor(who, endpoint());
             h.requestLength = -1;
             return h;
         },
         "refused: the header does not say how long the request its credential covers is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int handled = g_handled.load();
        const int before = log_.count(c.why);
        EXPECT_FALSE(converseTcp(c.make()).has_value());
        EXPECT_TRUE(eventually([&] { return log_.count(c.why) == before + 1; }));
        EXPECT_EQ(g_handled.load(), handled);
        EXPECT_TRUE(honest());
    }
}

TEST_F(Authentication, AnExpiredCredentialIsRefused) {
    const ConversationHeader who = header(100);
    ConversationHeader h = who;
    h.credential = credentialFor(who, endpoint(), 1);
    const std::time_t made = std::time(nullptr);
    // The service's clock is the system's: wait until the second has passed.
    ASSERT_TRUE(eventually([&] { return std::time(nullptr) >= made + 3; }, 10000));
    const int handled = g_handled.load();
    EXPECT_FALSE(converseTcp(h).has_value());
    EXPECT_TRUE(eventually([&] { return log_.count("refused: credential expired") == 1; }));
    EXPECT_EQ(g_handled.load(), handled);
    EXPECT_TRUE(honest());
}

TEST_F(Authentication, AnotherUsersCredentialIsThatUserNotTheDaemon) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a credential as another user";
    const ConversationHeader who = header(100);
    ConversationHeader h = who;
    std::string why;
    ASSERT_TRUE(PrivateMunge::credentialAs(65534, 65534,
                                           ConnectionAuthenticator::binding(who, endpoint(), seven()),
                                           h.credential, 0, &why))
        << why;
    ASSERT_EQ(converseTcp(h), 1);
    ConnectionIdentity id = seen();
    EXPECT_EQ(id.source, ConnectionIdentity::Source::Munge);
    EXPECT_EQ(id.uid, 65534u);
    EXPECT_FALSE(id.daemon);
    EXPECT_FALSE(id.administrator);
}

TEST_F(Authentication, AUnixPeerIsKnownByItsSocketWithoutACredential) {
    auto c = PeerConversation::connectUnix(unixPath_);
    ASSERT_TRUE(c);
    ASSERT_EQ(converse(*c, header(100)), 1);
    ConnectionIdentity id = seen();
    EXPECT_EQ(id.source, ConnectionIdentity::Source::LocalPeer);
    EXPECT_EQ(id.uid, ::geteuid());
    EXPECT_TRUE(id.daemon);
}

TEST_F(Authentication, AUnixPeerOfAnotherUserIsThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // The whole conversation as bytes, so that the child only makes system calls.
    datum out{};
    {
        NetRecordStream s(&out, XDR_ENCODE);
        ConversationHeader h = header(100);
        ASSERT_TRUE(h.encode(s));
        int v = 7;
        ASSERT_TRUE(s.route(v) && s.endofrecord(1));
    }
    const std::string bytes(static_cast<const char*>(out.data), static_cast<size_t>(out.size));
    std::free(out.data);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, unixPath_.c_str(), sizeof addr.sun_path - 1);
    // The daemon's socket is the test's: let the other user reach it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(unixPath_.c_str(), 0777), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ::_exit(11);
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            ::_exit(12);
        unsigned char reply[8];
        size_t got = 0;
        while (got < sizeof reply) {
            ssize_t n = ::read(fd, reply + got, sizeof reply - got);
            if (n <= 0) ::_exit(13);
            got += static_cast<size_t>(n);
        }
        ::_exit(reply[7] == 1 ? 0 : 14);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0);
    ConnectionIdentity id = seen();
    EXPECT_EQ(id.source, ConnectionIdentity::Source::LocalPeer);
    EXPECT_EQ(id.uid, 65534u);
    EXPECT_FALSE(id.daemon);
}

TEST(MungeServiceTest, AnUnreachableServiceSaysWhereItWasLookedFor) {
    ConnectionAuthenticator a({"/nonexistent/munge.socket", {}, nullptr});
    std::string why;
    EXPECT_FALSE(a.selfTest(&why));
    EXPECT_NE(why.find("/nonexistent/munge.socket"), std::string::npos) << why;
}

}  // namespace

namespace {

// What the pool hands out: each credential once, every one the receiver's
// to decode, and for a payload asked for again and again, ready ones.
TEST(CredentialPoolTest, HandsEachCredentialOutOnceAndMakesAheadForARepeatedPayload) {
    std::string why;
    const std::string socket = PrivateMunge::socket(&why);
    ASSERT_FALSE(socket.empty()) << why;
    MungeService munge(socket);
    CredentialPool::Limits limits;
    limits.readyPerPayload = 8;
    CredentialPool pool(munge, limits);
    const std::string payload = "a payload asked for often";
    std::vector<std::string> taken;
    auto take = [&] {
        std::string cred;
        ASSERT_TRUE(pool.take(payload, cred, &why)) << why;
        taken.push_back(cred);
    };
    // Asked for five times: the makers keep four ready (one fewer than the
    // times asked, up to the bound), which the next four takes get.
    for (int i = 0; i < 5; ++i) take();
    ASSERT_TRUE(eventually([&] { return pool.ready(payload) >= 4; }));
    const uint64_t onDemand = pool.madeOnDemand();
    for (int i = 0; i < 4; ++i) take();
    EXPECT_EQ(pool.madeOnDemand(), onDemand);
    // Asked for often, it never keeps more than the bound.
    for (int i = 0; i < 20; ++i) take();
    ASSERT_TRUE(eventually([&] { return pool.ready(payload) == 8; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pool.ready(payload), 8u);
    EXPECT_EQ(pool.handedReady() + pool.madeOnDemand(), taken.size());
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(std::unique(taken.begin(), taken.end()), taken.end()) << "a credential handed twice";
    for (const std::string& cred : taken) {
        MungeService::Decoded d;
        ASSERT_TRUE(munge.decode(cred, d, &why)) << why;
        EXPECT_EQ(d.payload, payload);
    }
}

TEST(CredentialPoolTest, APayloadAskedForOnceCostsNoMore) {
    std::string why;
    const std::string socket = PrivateMunge::socket(&why);
    ASSERT_FALSE(socket.empty()) << why;
    CredentialPool pool{MungeService(socket)};
    for (int i = 0; i < 20; ++i) {
        std::string cred;
        ASSERT_TRUE(pool.take("once " + std::to_string(i), cred, &why)) << why;
    }
    EXPECT_EQ(pool.madeOnDemand(), 20u);
    EXPECT_EQ(pool.handedReady(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(pool.ready("once " + std::to_string(i)), 0u);
}

}  // namespace
