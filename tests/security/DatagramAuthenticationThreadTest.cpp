// Datagram transactions under MUNGE: the credential of a datagram is bound to
// the address and port it was sent to, and one datagram is taken once; a
// copy sent again, one made for another port and one without a credential
// never reach the handler.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "peers/PrivateMunge.h"
#include "peers/RawRecord.h"
#include "security/ConnectionAuthenticator.h"
#include "stream/Socket.h"
#include "support/Eventually.h"
#include "trans/CommandDriver.h"
#include "trans/ConversationHeader.h"
#include "trans/ConversationSecurity.h"
#include "trans/InboundTransAction.h"
#include "trans/NetProcess.h"

using qwpeers::PrivateMunge;

namespace {

using qwtest::eventually;

std::atomic<int> g_served{0};
std::atomic<int> g_lastValue{0};

// 120: reads one int.
class TakeCommand : public InboundTransAction {
  public:
    TakeCommand(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        stream_->decode();
        int v = 0;
        status_ = stream_->route(v);
        if (!status_) return;
        g_lastValue.store(v);
        ++g_served;
    }
};

class DgramAuthDaemon : public NetProcess {
  public:
    DgramAuthDaemon() { streamListener().host = "127.0.0.1"; }
    int initialize(int, char**) override {
        commandTable().registerCommand(120, "Take", CommandDriver<TakeCommand>::run);
        return 0;
    }
    int netprocessStreamPort() override { return 0; }
    int startThreads() override {
        int rc = NetProcess::startThreads();
        if (rc == 0) rc = startDgramConnectionThread(0, "127.0.0.1");
        started_.store(rc == 0 ? 1 : -1);
        return rc;
    }
    std::atomic<int> started_{0};
};

class DatagramAuthentication : public ::testing::Test {
  protected:
    void SetUp() override {
        g_served.store(0);
        std::string why;
        ASSERT_TRUE(PrivateMunge::authenticate(&why)) << why;
        security_ = std::dynamic_pointer_cast<ConnectionAuthenticator>(
            ConversationSecurity::installed());
        ASSERT_TRUE(security_);
        thread_ = std::thread([this] {
            char name[] = "dgramauth";
            char* argv[] = {name, nullptr};
            daemon_.main(1, argv);
        });
        ASSERT_TRUE(eventually([&] { return daemon_.started_.load() != 0; }));
        ASSERT_EQ(1, daemon_.started_.load());
        port_ = daemon_.dgramPort();
    }
    void TearDown() override {
        if (thread_.joinable()) {
            daemon_.shutdown();
            thread_.join();
        }
        ConversationSecurity::install(nullptr);
    }
    // A datagram of Take with value, its credential bound to endpoint ("" none).
    std::string datagram(int value, const std::string& endpoint) {
        ConversationHeader h;
        h.routeFlag = 120;
        h.sender = "node01";
        const std::string request = qwpeers::frame(qwpeers::xdrInt(value));
        if (!endpoint.empty()) {
            std::string why;
            h.requestLength = static_cast<int64_t>(request.size());
            EXPECT_TRUE(security_->munge().encode(
                ConnectionAuthenticator::binding(h, endpoint, request), h.credential, &why))
                << why;
        }
        datum d;
        {
            QwStream s(&d, XDR_ENCODE);
            EXPECT_EQ(1, h.encode(s));
        }
        std::string bytes(d.data, static_cast<size_t>(d.size));
        std::free(d.data);
        return bytes + request;
    }
    void send(const std::string& bytes) {
        auto fd = Socket::connectUdp("127.0.0.1", port_);
        ASSERT_NE(nullptr, fd);
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  ::send(fd->fd(), bytes.data(), bytes.size(), 0));
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

    std::shared_ptr<ConnectionAuthenticator> security_;
    DgramAuthDaemon daemon_;
    std::thread thread_;
    int port_ = -1;
};

TEST_F(DatagramAuthentication, OnlyAFreshCredentialForThisPortIsTaken) {
    const std::string honest = datagram(1, endpoint());
    send(honest);
    ASSERT_TRUE(eventually([] { return g_served.load() == 1; }));
    // Refused ones first, then an honest one that must be the next served.
    send(honest);  // the same credential again
    send(datagram(2, "127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1)));
    send(datagram(3, ""));
    // A credential of another datagram's records.
    std::string changed = datagram(5, endpoint());
    changed[changed.size() - 1] = 6;
    send(changed);
    send(datagram(4, endpoint()));
    ASSERT_TRUE(eventually([] { return g_served.load() == 2; }));
    EXPECT_EQ(4, g_lastValue.load()) << "a refused datagram reached its handler";
}

}  // namespace
