#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "peers/ChildProcess.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"
#include "stream/ConnectionIdentity.h"
#include "stream/NetRecordStream.h"
#include "stream/Socket.h"
#include "thread/Clock.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "thread/ThreadControl.h"
#include "trans/CommandDriver.h"
#include "trans/ConversationBudget.h"
#include "trans/ConversationHeader.h"
#include "trans/ConversationSecurity.h"
#include "trans/InboundTransAction.h"
#include "trans/Machine.h"
#include "trans/MachineQueue.h"
#include "trans/NetProcess.h"
#include "trans/QueueCapture.h"
#include "trans/support/EchoCommand.h"
#include "trans/support/TransSupport.h"

using qwpeers::PeerConversation;

namespace {

// What the probe handler saw, and the meeting point of the meet handlers.
struct Stage {
    std::mutex m;
    std::condition_variable cv;
    // probe
    bool hadControl = false, heldConfig = false;
    uint32_t threadFlag = 0, routeFlag = 0;
    int threadVersion = 0, remoteVersion = 0;
    std::string target, machine;
    // meet: handlers wait until `expected` of them are inside at once
    int expected = 2, inside = 0, met = 0;
    bool gathered = false;  // `expected` handlers were inside at once
    int64_t meetTimeoutMs = 10000;
    // gate of the slow handler
    bool open = false;
    int waiting = 0;
};
Stage* g_stage = nullptr;

// 102: records what the framework set up around it.
class ProbeCommand : public InboundTransAction {
  public:
    ProbeCommand(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        {
            std::lock_guard<std::mutex> g(g_stage->m);
            g_stage->hadControl = ThreadControl::held();
            g_stage->heldConfig = SemaphoreConfig::process().heldShared();
            g_stage->threadFlag = Thread::currentRouteFlag();
            g_stage->threadVersion = Thread::peerVersionOr212();
            g_stage->remoteVersion = remoteVersion();
            g_stage->routeFlag = routeFlag();
            g_stage->target = static_cast<const ConversationHeader*>(data())->target;
            g_stage->machine = machine()->name().str();
        }
        stream_->decode();
        int v = 0;
        status_ = stream_->route(v) && send_ack(1);
    }
};

// 103 (gives control up) and 104 (keeps it): wait until `expected` handlers
// are inside at once; answer 1 when they met, 0 when they did not.
template <bool GivesUp>
class MeetCommand : public InboundTransAction {
  public:
    MeetCommand(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override {
        if (GivesUp)
            Thread::loseControl();
        else
            InboundTransAction::set_thread_control();
    }
    void do_command() override {
        stream_->decode();
        int v = 0;
        status_ = stream_->route(v);
        if (!status_) return;
        bool met;
        {
            std::unique_lock<std::mutex> lk(g_stage->m);
            if (++g_stage->inside >= g_stage->expected) g_stage->gathered = true;
            g_stage->cv.notify_all();
            met = g_stage->cv.wait_for(lk, std::chrono::milliseconds(g_stage->meetTimeoutMs),
                                       [] { return g_stage->gathered; });
            if (met) ++g_stage->met;
        }
        status_ = send_ack(met ? 1 : 0);
        std::lock_guard<std::mutex> g(g_stage->m);
        --g_stage->inside;
    }
};

// 105: without control, waits for the stage's gate, then answers.
class SlowCommand : public InboundTransAction {
  public:
    SlowCommand(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        {
            std::unique_lock<std::mutex> lk(g_stage->m);
            ++g_stage->waiting;
            g_stage->cv.notify_all();
            g_stage->cv.wait(lk, [] { return g_stage->open; });
        }
        status_ = send_ack(1);
    }
};

// 106: reads two ints, then answers their sum.
class SumCommand : public InboundTransAction {
  public:
    SumCommand(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        stream_->decode();
        int a = 0, b = 0;
        status_ = stream_->route(a) && stream_->route(b);
        if (status_) status_ = send_ack(a + b);
    }
};

// 107: reads a byte buffer and answers its length.
class BufferCommand : public InboundTransAction {
  public:
    BufferCommand(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        stream_->decode();
        datum d;
        status_ = stream_->route(d);
        int n = d.size;
        free(d.data);
        if (status_) status_ = send_ack(n);
    }
};

// 108: answers which thread served it.
std::mutex g_servedMutex;
std::set<std::thread::id> g_served;
class WhoCommand : public InboundTransAction {
  public:
    WhoCommand(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        {
            std::lock_guard<std::mutex> g(g_servedMutex);
            g_served.insert(std::this_thread::get_id());
        }
        stream_->decode();
        int v = 0;
        status_ = stream_->route(v) && send_ack(v + 1);
    }
};

class TestDaemon : public NetProcess {
  public:
    explicit TestDaemon(std::string unixPath, int port = 0)
        : unixPath_(std::move(unixPath)), port_(port) {
        streamListener().host = "127.0.0.1";
    }
    int initialize(int, char**) override {
        CommandTable& t = commandTable();
        t.registerCommand(100, "Echo", CommandDriver<EchoCommand>::run);
        t.registerCommand(102, "Probe", CommandDriver<ProbeCommand>::run);
        t.registerCommand(103, "MeetFree", CommandDriver<MeetCommand<true>>::run);
        t.registerCommand(104, "MeetKeep", CommandDriver<MeetCommand<false>>::run);
        t.registerCommand(105, "Slow", CommandDriver<SlowCommand>::run);
        t.registerCommand(106, "Sum", CommandDriver<SumCommand>::run);
        t.registerCommand(107, "Buffer", CommandDriver<BufferCommand>::run);
        t.registerCommand(108, "Who", CommandDriver<WhoCommand>::run);
        return 0;
    }
    int netprocessStreamPort() override { return port_; }
    const char* netprocessUnixPath() override { return unixPath_.c_str(); }
    int startThreads() override {
        int rc = NetProcess::startThreads();
        started_.store(rc == 0 ? 1 : -1);
        return rc;
    }
    Machine* conversationMachine(const ConversationHeader& h) override {
        if (h.sender == "stranger") return nullptr;
        return NetProcess::conversationMachine(h);
    }
    int started() const { return started_.load(); }

  private:
    std::string unixPath_;
    int port_;
    std::atomic<int> started_{0};
};

// A test daemon running main() on a thread of its own.
class RunningDaemon {
  public:
    explicit RunningDaemon(const std::string& unixPath, int port = 0) : daemon_(unixPath, port) {
        daemon_.setHeaderTimeout(2);
        thread_ = std::thread([this] {
            char name[] = "testdaemon";
            char* argv[] = {name, nullptr};
            status_.store(daemon_.main(1, argv));
            ended_.store(true);
        });
    }
    ~RunningDaemon() { stop(); }
    bool waitStarted() {
        return eventually([&] { return daemon_.started() != 0 || ended_; }) &&
               daemon_.started() == 1;
    }
    void stop() {
        if (!thread_.joinable()) return;
        daemon_.shutdown();
        thread_.join();
    }
    void join() { thread_.join(); }
    bool ended() const { return ended_.load(); }
    int status() const { return status_.load(); }
    int port() { return daemon_.streamListener().port.load(); }
    TestDaemon& daemon() { return daemon_; }

  private:
    TestDaemon daemon_;
    std::thread thread_;
    std::atomic<int> status_{-1};
    std::atomic<bool> ended_{false};
};

class NetProcessServe : public ::testing::Test {
  protected:
    void SetUp() override {
        g_stage = &stage_;
        unixPath_ = dir_.file("daemon.sock");
        daemon_ = std::make_unique<RunningDaemon>(unixPath_);
        // Nothing is verified here: every peer is the one address 127.0.0.1,
        // and may take every place (the shares have tests of their own).
        daemon_->daemon().setReservedConversations(0);
        daemon_->daemon().setConversationShare(1 << 16);
        ASSERT_TRUE(daemon_->waitStarted());
    }
    void TearDown() override {
        daemon_.reset();
        g_stage = nullptr;
    }
    std::unique_ptr<PeerConversation> tcp() {
        return PeerConversation::connectTcp("127.0.0.1", daemon_->port());
    }
    std::unique_ptr<PeerConversation> unix_() { return PeerConversation::connectUnix(unixPath_); }
    // One Echo conversation; the answer or -1.
    int echo(PeerConversation* c, int value, const std::string& sender = "echo-peer") {
        if (!c || !c->sendHeader(AllCommands{100}, sender) || !c->sendIntRecord(value)) return -1;
        return c->readAck().value_or(-1);
    }
    int echoTcp(int value) { return echo(tcp().get(), value); }

    Stage stage_;
    qwpeers::PrivateDir dir_;
    std::string unixPath_;
    std::unique_ptr<RunningDaemon> daemon_;
};

TEST_F(NetProcessServe, AnswersOverTcpAndUnix) {
    EXPECT_EQ(43, echoTcp(42));
    EXPECT_EQ(-6, echo(unix_().get(), -7));
}

TEST_F(NetProcessServe, TheHandlerSeesTheConversation) {
    const std::string sender = uniqueName("probe");
    auto c = tcp();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->sendHeader(AllCommands{102}, sender, "the-target", 200, 2, 3));
    ASSERT_TRUE(c->sendIntRecord(0));
    ASSERT_EQ(1, c->readAck().value_or(-1));
    std::lock_guard<std::mutex> g(stage_.m);
    EXPECT_TRUE(stage_.hadControl);
    EXPECT_TRUE(stage_.heldConfig);
    EXPECT_EQ(0x32000066u, stage_.routeFlag);
    EXPECT_EQ(0x32000066u, stage_.threadFlag);
    EXPECT_EQ(200, stage_.threadVersion);
    EXPECT_EQ(200, stage_.remoteVersion);
    EXPECT_EQ("the-target", stage_.target);
    EXPECT_EQ(sender, stage_.machine);
    Machine* m = Machine::find_machine(sender.c_str());
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(200, m->getLastKnownVersion());
    EXPECT_EQ(1, m->transactionCounter().getData(TransActionCounter::INBOUND));
    m->rel_ref("test");
}

TEST_F(NetProcessServe, HandlersThatGiveUpControlRunTogether) {
    stage_.expected = 3;
    std::vector<std::thread> peers;
    std::atomic<int> yes{0};
    for (int i = 0; i < 3; ++i)
        peers.emplace_back([&] {
            auto c = tcp();
            if (c && c->sendHeader(AllCommands{103}, "meet") && c->sendIntRecord(0) &&
                c->readAck().value_or(0) == 1)
                yes.fetch_add(1);
        });
    for (auto& t : peers) t.join();
    EXPECT_EQ(3, yes.load());
}

TEST_F(NetProcessServe, HandlersThatKeepControlRunOneAtATime) {
    stage_.expected = 2;
    stage_.meetTimeoutMs = 300;
    std::vector<std::thread> peers;
    std::atomic<int> answers{0}, met{0};
    for (int i = 0; i < 2; ++i)
        peers.emplace_back([&] {
            auto c = tcp();
            if (!c || !c->sendHeader(AllCommands{104}, "keep") || !c->sendIntRecord(0)) return;
            auto a = c->readAck();
            if (a) answers.fetch_add(1);
            if (a.value_or(0) == 1) met.fetch_add(1);
        });
    for (auto& t : peers) t.join();
    EXPECT_EQ(2, answers.load());
    EXPECT_EQ(0, met.load());
}

TEST_F(NetProcessServe, ManyConversationsAtOnce) {
    std::vector<std::thread> peers;
    std::atomic<int> right{0};
    for (int t = 0; t < 8; ++t)
        peers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                int v = t * 100 + i;
                auto c = (i % 2) ? unix_() : tcp();
                if (echo(c.get(), v, "peer" + std::to_string(t)) == v + 1) right.fetch_add(1);
            }
        });
    for (auto& t : peers) t.join();
    EXPECT_EQ(80, right.load());
}

// A conversation is served by a worker that stays for the next one: a
// thread is not made and ended for each connection.
TEST_F(NetProcessServe, ConversationsOneAfterAnotherShareOneWorker) {
    {
        std::lock_guard<std::mutex> g(g_servedMutex);
        g_served.clear();
    }
    TestDaemon& d = daemon_->daemon();
    for (int i = 0; i < 20; ++i) {
        auto c = tcp();
        ASSERT_TRUE(c && c->sendHeader(AllCommands{108}, "who") && c->sendIntRecord(i));
        ASSERT_EQ(i + 1, c->readAck().value_or(-1));
        // Its worker is idle again before the next connection comes.
        ASSERT_TRUE(eventually([&] {
            return d.activeConversations() == 0 &&
                   d.idleConversationWorkers() == d.conversationWorkers();
        }));
    }
    EXPECT_EQ(1, d.conversationWorkers());
    std::lock_guard<std::mutex> g(g_servedMutex);
    EXPECT_EQ(1u, g_served.size());
}

// A header that offers a follow-on: once the conversation is served and the
// opening side sends the follow-on mark, the daemon serves the next
// conversation on the same connection (answering the connection's first
// mark only); the peer's close ends it.
// A header without the offer ends with the conversation, as always.
TEST_F(NetProcessServe, AFollowOnConversationIsServedOnTheSameConnection) {
    auto c = tcp();
    ASSERT_TRUE(c);
    for (int i = 0; i < 3; ++i) {
        ConversationHeader h;
        h.routeFlag = 100;
        h.sender = "follower";
        h.followOn = true;
        ASSERT_TRUE(c->sendHeader(h) && c->sendIntRecord(i)) << i;
        ASSERT_EQ(i + 1, c->readAck().value_or(-1)) << i;
        ASSERT_TRUE(c->sendIntRecord(ConversationHeader::kFollowOnMark)) << i;
        // Only the connection's first mark is answered.
        if (i == 0) {
            ASSERT_EQ(ConversationHeader::kFollowOnReady, c->readAck().value_or(-1));
        }
    }
    // The last one offers none: the daemon closes after it.
    ASSERT_TRUE(c->sendHeader(AllCommands{100}, "follower") && c->sendIntRecord(41));
    ASSERT_EQ(42, c->readAck().value_or(-1));
    EXPECT_TRUE(c->waitClosed(10000));
    // A follow-on the peer ends by closing leaves the daemon serving.
    auto d = tcp();
    ConversationHeader h;
    h.routeFlag = 100;
    h.sender = "follower";
    h.followOn = true;
    ASSERT_TRUE(d->sendHeader(h) && d->sendIntRecord(5));
    ASSERT_EQ(6, d->readAck().value_or(-1));
    ASSERT_TRUE(d->sendIntRecord(ConversationHeader::kFollowOnMark));
    ASSERT_EQ(ConversationHeader::kFollowOnReady, d->readAck().value_or(-1));
    d.reset();
    EXPECT_TRUE(eventually([&] { return daemon_->daemon().activeConversations() == 0; }));
    EXPECT_EQ(8, echoTcp(7));
}

TEST_F(NetProcessServe, BadConversationsLeaveItServing) {
    TransLogCapture log;
    struct Case {
        const char* what;
        std::function<void(PeerConversation&)> send;
        const char* logged;
    };
    const Case cases[] = {
        {"unknown transaction",
         [](PeerConversation& c) {
             c.sendHeader(AllCommands{999}, "peer");
             c.sendIntRecord(1);
         },
         "no handler for transaction 999"},
        {"garbage instead of a header",
         [](PeerConversation& c) { c.sendRaw("hello world!!!!!!!!!!"); },
         "bad conversation header"},
        {"sender with a blank", [](PeerConversation& c) { c.sendHeader(AllCommands{100}, "a b"); },
         "bad conversation header"},
        {"unknown sender", [](PeerConversation& c) { c.sendHeader(AllCommands{100}, "stranger"); },
         "no machine record for stranger"},
        {"header cut short",
         [](PeerConversation& c) {
             c.sendRaw(qwpeers::frame(qwpeers::xdrInt(212)).substr(0, 6));
             c.shutdownWrite();
         },
         "bad conversation header"},
        {"record cut in the middle",
         [](PeerConversation& c) {
             c.sendHeader(AllCommands{106}, "cutter");
             std::string rec = qwpeers::frame(qwpeers::xdrInt(1) + qwpeers::xdrInt(2));
             c.sendRaw(rec.substr(0, 8));
             c.shutdownWrite();
         },
         "Sum (106) from cutter ended, result 0"},
        {"gone before the payload",
         [](PeerConversation& c) {
             c.sendHeader(AllCommands{100}, "leaver");
             c.shutdownWrite();
         },
         "Echo (100) from leaver ended, result 0"},
    };
    // The machine record outlives the test: what it counted before.
    int cutterFailed = 0;
    if (Machine* m = Machine::find_machine("cutter")) {
        cutterFailed = m->transactionCounter().getData(TransActionCounter::FAILED_INBOUND);
        m->rel_ref("test");
    }
    Printer::defPrinter().setDebugFlags(dbg::PARAMS);
    for (const Case& k : cases) {
        auto c = tcp();
        ASSERT_TRUE(c) << k.what;
        k.send(*c);
        EXPECT_TRUE(c->waitClosed(10000)) << k.what;
        EXPECT_TRUE(log.waitFor(k.logged, 10000)) << k.what;
        EXPECT_EQ(8, echoTcp(7)) << "after " << k.what;
    }
    Machine* cutter = Machine::find_machine("cutter");
    ASSERT_NE(nullptr, cutter);
    EXPECT_EQ(cutterFailed + 1,
              cutter->transactionCounter().getData(TransActionCounter::FAILED_INBOUND));
    cutter->rel_ref("test");
}

// A conversation the daemon does not serve is refused with a reset, so that
// a peer that reads no answer (a report) cannot take it for delivered; one
// that cannot get a thread is refused the same way and served when sent
// again.
TEST_F(NetProcessServe, RefusedConversationsAreResetAndServedWhenSentAgain) {
    TransLogCapture log;
    struct Case {
        const char* what;
        AllCommands number;
        const char* sender;
        bool noThread;
        const char* logged;
    };
    const Case cases[] = {
        {"unknown transaction", AllCommands{999}, "peer", false, "no handler for transaction 999"},
        {"unknown sender", AllCommands{100}, "stranger", false, "no machine record for stranger"},
        {"no thread for the conversation", AllCommands{100}, "busy-peer", true,
         "Cannot start new TransAction thread"},
    };
    struct ClearFailures {
        ~ClearFailures() { Thread::clearStartFailures(); }
    } clear;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.noThread) {
            // The idle conversation workers retire first (their idle time
            // passes at once), so that the conversation needs a new thread:
            // every worker idle before the clock jumps, so that each waits
            // by a deadline the jump passes.
            TestDaemon& d = daemon_->daemon();
            ASSERT_TRUE(eventually([&] {
                return d.activeConversations() == 0 &&
                       d.idleConversationWorkers() == d.conversationWorkers();
            }));
            Clock::ManualScope later(Clock::nowMillis() + 24 * 3600 * 1000LL);
            ASSERT_TRUE(eventually([&] { return daemon_->daemon().conversationWorkers() == 0; }));
            Thread::failStarts("TransAction", -EAGAIN);
        }
        auto c = tcp();
        ASSERT_TRUE(c);
        // Everything a reporting peer sends, then nothing more. The reset
        // may come while it still writes: a failed write is the refusal too.
        if (c->sendHeader(k.number, k.sender) && c->sendIntRecord(7)) {
            c->shutdownWrite();
            EXPECT_EQ(c->waitEnd(10000), PeerConversation::End::Reset);
        }
        EXPECT_TRUE(log.waitFor(k.logged, 10000));
        Thread::clearStartFailures();
        EXPECT_EQ(8, echo(tcp().get(), 7, k.sender == std::string("stranger") ? "echo-peer"
                                                                                : k.sender));
    }
    // A conversation served to its end ends in order.
    auto c = tcp();
    ASSERT_TRUE(c);
    EXPECT_EQ(8, echo(c.get(), 7));
    c->shutdownWrite();
    EXPECT_EQ(c->waitEnd(10000), PeerConversation::End::Closed);
}

TEST_F(NetProcessServe, ASilentPeerIsClosedAfterTheHeaderTimeout) {
    TransLogCapture log;
    auto c = tcp();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->waitClosed(20000));
    EXPECT_TRUE(log.waitFor("bad conversation header", 10000));
    EXPECT_EQ(8, echoTcp(7));
}

TEST_F(NetProcessServe, TheWholeHeaderHasADeadlineNotEachRead) {
    // The header limit is 2 s; one byte every 100 ms never leaves a read
    // waiting long, yet the header is not whole after 2 s.
    TransLogCapture log;
    auto c = tcp();
    ASSERT_TRUE(c);
    ConversationHeader h;
    h.routeFlag = 100;
    h.sender = "dribbler";
    std::string bytes = qwpeers::frame(qwpeers::xdrInt(212) + qwpeers::xdrInt(100) +
                                       qwpeers::xdrString(h.sender) + qwpeers::xdrString("") +
                                       qwpeers::xdrInt(0));
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (char b : bytes) {
        if (!c->sendRaw(std::string(1, b))) break;
        if (c->waitClosed(100)) {
            closed = true;
            break;
        }
    }
    closed = closed || c->waitClosed(5000);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_TRUE(log.waitFor("(no whole header within 2 seconds)", 5000));
    EXPECT_EQ(8, echoTcp(7));
}

TEST_F(NetProcessServe, EachRecordAfterTheHeaderHasADeadline) {
    daemon_->daemon().setRecordTimeout(1);
    TransLogCapture log;
    Printer::defPrinter().setDebugFlags(dbg::PARAMS);
    auto c = tcp();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->sendHeader(AllCommands{106}, "slow-record"));
    std::string rec = qwpeers::frame(qwpeers::xdrInt(1) + qwpeers::xdrInt(2));
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (size_t i = 0; i < rec.size() && !closed; ++i) {
        if (!c->sendRaw(rec.substr(i, 1))) break;
        closed = c->waitClosed(300);
    }
    EXPECT_TRUE(closed || c->waitClosed(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(log.waitFor("Sum (106) from slow-record ended, result 0", 5000));
    Printer::defPrinter().setDebugFlags(0);
}

TEST_F(NetProcessServe, IdleConnectionsGetNoThreadAndMakeRoomForPeersThatSpeak) {
    daemon_->daemon().setMaxConversations(8);
    TransLogCapture log;
    const int threadsBefore = Thread::running_thread_count();
    std::vector<std::unique_ptr<PeerConversation>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(tcp());
        ASSERT_TRUE(idle.back());
    }
    // Every one of them waits for its header without a thread of its own.
    EXPECT_EQ(0, daemon_->daemon().activeConversations());
    EXPECT_LE(Thread::running_thread_count(), threadsBefore + 1);
    // Peers that speak are served all the same, the idle ones closed for them.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(i + 1, echoTcp(i)) << i;
    EXPECT_TRUE(log.waitFor("closed for a new connection: the listener holds 8 connections", 10000));
    // At most 8 are left open; a busy machine may take a while to show the
    // others' ends, so they are counted against one deadline.
    int closed = 0;
    std::vector<bool> seen(idle.size(), false);
    EXPECT_TRUE(eventually([&] {
        for (size_t i = 0; i < idle.size(); ++i)
            if (!seen[i] && idle[i]->waitClosed(20)) {
                seen[i] = true;
                ++closed;
            }
        return closed >= 32;
    })) << closed << " closed";
}

TEST_F(NetProcessServe, ABurstOfPeersThatSpeakIsServedWhileIdleOnesHoldTheListener) {
    daemon_->daemon().setMaxConversations(4);
    std::vector<std::unique_ptr<PeerConversation>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(tcp());
        ASSERT_TRUE(idle.back());
    }
    // Every peer of the burst sends its whole request before the listener
    // takes any of them, so that one round of accepts meets them all: none
    // may be closed for another before its header was even read.
    std::vector<std::unique_ptr<PeerConversation>> burst;
    for (int i = 0; i < 24; ++i) {
        burst.push_back(tcp());
        ASSERT_TRUE(burst.back());
        ASSERT_TRUE(burst.back()->sendHeader(AllCommands{100}, "burst-peer"));
        ASSERT_TRUE(burst.back()->sendIntRecord(i));
    }
    for (int i = 0; i < 24; ++i) EXPECT_EQ(i + 1, burst[i]->readAck().value_or(-1)) << i;
}

TEST_F(NetProcessServe, ConnectionsIntoTheDescriptorReserveAreClosed) {
    TransLogCapture log;
    // A reserve as large as the limit leaves no descriptor for a connection.
    daemon_->daemon().setDescriptorReserve(1 << 30);
    // The connection is reset at once: the reset may come before the
    // connection is even whole on this side.
    if (auto c = tcp()) {
        EXPECT_TRUE(c->waitClosed(5000));
    }
    EXPECT_TRUE(log.waitFor("descriptors are left for outbound connections", 5000));
    daemon_->daemon().setDescriptorReserve(64);
    EXPECT_TRUE(eventually([&] { return echoTcp(1) == 2; }));
}

TEST_F(NetProcessServe, TheLargestUnfinishedMessageIsDroppedPastTheByteBound) {
    TransLogCapture log;
    const int64_t saved = ConversationBudget::limit();
    ConversationBudget::setLimit(3 << 20);
    // Two conversations each announce a 16 MiB buffer; one sends 1 MiB of
    // it, the other 2.5 MiB, and both hold on.
    auto send = [&](PeerConversation& c, const std::string& sender, size_t bytes) {
        EXPECT_TRUE(c.sendHeader(AllCommands{107}, sender));
        const size_t announced = 16u << 20;
        std::string head;
        uint32_t mark = 0x80000000u | static_cast<uint32_t>(4 + announced);
        for (int i = 3; i >= 0; --i) head += static_cast<char>((mark >> (8 * i)) & 0xff);
        head += qwpeers::xdrInt(static_cast<int>(announced));
        EXPECT_TRUE(c.sendRaw(head));
        std::string chunk(64 << 10, 'x');
        for (size_t sent = 0; sent < bytes; sent += chunk.size())
            if (!c.sendRaw(chunk)) break;
    };
    auto small = tcp();
    auto large = tcp();
    ASSERT_TRUE(small && large);
    send(*small, "small-holder", 1u << 20);
    send(*large, "large-holder", 5u << 19);
    EXPECT_TRUE(log.waitFor("the conversation from 127.0.0.1", 10000));
    EXPECT_TRUE(large->waitClosed(10000));
    EXPECT_FALSE(small->waitClosed(200));
    EXPECT_LE(ConversationBudget::held(), 3 << 20);
    ConversationBudget::setLimit(saved);
    EXPECT_EQ(8, echoTcp(7));
}

// The bound counts the conversations being served, not only the
// connections still sending their headers: while it is full of handlers
// that wait, another conversation is not served.
TEST_F(NetProcessServe, TheBoundCountsConversationsBeingServed) {
    daemon_->daemon().setMaxConversations(3);
    std::vector<std::thread> slow;
    std::atomic<int> slowAnswered{0};
    for (int i = 0; i < 3; ++i)
        slow.emplace_back([&] {
            auto c = tcp();
            if (c && c->sendHeader(AllCommands{105}, "holder") && c->sendIntRecord(0) &&
                c->readAck(20).value_or(0) == 1)
                slowAnswered.fetch_add(1);
        });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(stage_.m);
        return stage_.waiting == 3;
    }));
    std::atomic<int> echoed{-2};
    std::thread late([&] { echoed.store(echoTcp(7)); });
    // Not served while the three are: a listener that forgot them would
    // answer it at once.
    EXPECT_FALSE(eventually([&] { return echoed.load() != -2; }, 1500));
    EXPECT_EQ(3, daemon_->daemon().activeConversations());
    {
        std::lock_guard<std::mutex> g(stage_.m);
        stage_.open = true;
    }
    stage_.cv.notify_all();
    for (auto& t : slow) t.join();
    late.join();
    EXPECT_EQ(3, slowAnswered.load());
    EXPECT_EQ(8, echoed.load());
}

// At the bound the listener closes a connection of the address that holds
// the most of those still sending their headers, not the oldest one.
TEST_F(NetProcessServe, AnAddressThatFloodsTheListenerLosesItsOwnConnections) {
    daemon_->daemon().setMaxConversations(8);
    auto patient = PeerConversation::connectTcpFrom("127.0.0.3", "127.0.0.1", daemon_->port());
    ASSERT_TRUE(patient);
    const std::string header = qwpeers::frame(qwpeers::xdrInt(212) + qwpeers::xdrInt(100) +
                                              qwpeers::xdrString("patient") +
                                              qwpeers::xdrString("") + qwpeers::xdrInt(0));
    ASSERT_TRUE(patient->sendRaw(header.substr(0, 6)));
    // Once a conversation that came later was served, the listener has read
    // what the patient one sent: it is the oldest connection it may close.
    ASSERT_EQ(2, echoTcp(1));
    std::vector<std::unique_ptr<PeerConversation>> flood;
    for (int i = 0; i < 30; ++i) {
        flood.push_back(PeerConversation::connectTcpFrom("127.0.0.2", "127.0.0.1",
                                                         daemon_->port()));
        ASSERT_TRUE(flood.back());
        ASSERT_TRUE(flood.back()->sendRaw(header.substr(0, 6)));
    }
    // Every flooding connection was taken in (and its own closed for it).
    ASSERT_EQ(4, echoTcp(3));
    EXPECT_FALSE(patient->waitClosed(200));
    ASSERT_TRUE(patient->sendRaw(header.substr(6)));
    ASSERT_TRUE(patient->sendIntRecord(41));
    EXPECT_EQ(42, patient->readAck().value_or(-1));
}

// Takes the header's sender for who speaks, as a test of shares needs:
// "daemon-..." the daemons, "admin-..." an administrator, any other name a
// user of its own.
class NamedSpeakers : public ConversationSecurity {
  public:
    bool seal(ConversationHeader&, int, std::string*) override { return true; }
    bool verify(const ConversationHeader& h, NetRecordStream& stream, std::string*) override {
        ConnectionIdentity id;
        id.source = ConnectionIdentity::Source::Munge;
        id.userName = h.sender;
        id.uid = static_cast<uid_t>(std::hash<std::string>()(h.sender) % 100000 + 1000);
        id.daemon = h.sender.rfind("daemon-", 0) == 0;
        id.administrator = h.sender.rfind("admin-", 0) == 0;
        id.address = "127.0.0.1";
        stream.setIdentity(std::move(id));
        return true;
    }
};

class NetProcessShares : public NetProcessServe {
  protected:
    void SetUp() override {
        ConversationSecurity::install(std::make_shared<NamedSpeakers>());
        NetProcessServe::SetUp();
        daemon_->daemon().setMaxConversations(8);
        daemon_->daemon().setConversationShare(2);
        daemon_->daemon().setReservedConversations(3);
    }
    void TearDown() override {
        openGate();
        for (auto& t : held_) t.join();
        NetProcessServe::TearDown();
        ConversationSecurity::install(nullptr);
    }
    // A conversation of sender that waits inside its handler until the gate
    // opens; answered counts it once it was answered.
    void hold(const std::string& sender) {
        held_.emplace_back([this, sender] {
            auto c = tcp();
            if (c && c->sendHeader(AllCommands{105}, sender) && c->sendIntRecord(0) &&
                c->readAck(20).value_or(0) == 1)
                answered_.fetch_add(1);
        });
    }
    bool waiting(int n) {
        return eventually([&] {
            std::lock_guard<std::mutex> g(stage_.m);
            return stage_.waiting == n;
        });
    }
    void openGate() {
        {
            std::lock_guard<std::mutex> g(stage_.m);
            stage_.open = true;
        }
        stage_.cv.notify_all();
    }
    // How an Echo conversation of sender ends: its answer, or -1 when it
    // was reset unanswered.
    int echoAs(const std::string& sender) {
        auto c = tcp();
        if (!c || !c->sendHeader(AllCommands{100}, sender) || !c->sendIntRecord(1)) return -1;
        return c->readAck().value_or(-1);
    }

    std::vector<std::thread> held_;
    std::atomic<int> answered_{0};
};

TEST_F(NetProcessShares, OneUserHoldsItsShareAndTheDaemonsAndAdministratorsKeepTheirRoom) {
    TransLogCapture log;
    // alice holds her share; bob his, carol one: the five places open to users.
    for (const char* who : {"alice", "alice", "bob", "bob", "carol"}) hold(who);
    ASSERT_TRUE(waiting(5));
    struct Row {
        const char* sender;
        int answer;
        const char* logged;
    };
    const Row rows[] = {
        {"alice", -1, "user alice holds 2 conversations of the stream listener already"},
        {"dave", -1, "users hold 5 conversations of the stream listener, all of its 8"},
        // The three places kept: the daemons' and the administrators'.
        {"daemon-startd", 2, nullptr},
        {"admin-root", 2, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sender);
        EXPECT_EQ(r.answer, echoAs(r.sender));
        if (r.logged) {
            EXPECT_TRUE(log.waitFor(r.logged, 5000));
        }
    }
    // The kept places are the daemons' even when users wait for theirs.
    hold("daemon-schedd");
    hold("daemon-startd");
    hold("admin-root");
    ASSERT_TRUE(waiting(8));
    openGate();
    for (auto& t : held_) t.join();
    held_.clear();
    EXPECT_EQ(8, answered_.load());
    // Every place was given back once the conversations ended.
    ASSERT_TRUE(eventually([&] { return daemon_->daemon().activeConversations() == 0; }));
    EXPECT_EQ(2, echoAs("alice"));
    EXPECT_EQ(2, echoAs("dave"));
}

TEST_F(NetProcessShares, TheFirstRecordAfterTheHeaderHasAShortDeadline) {
    daemon_->daemon().setFirstRecordTimeout(1);
    TransLogCapture log;
    Printer::defPrinter().setDebugFlags(dbg::PARAMS);
    auto c = tcp();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->sendHeader(AllCommands{106}, "quiet-user"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c->waitClosed(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_TRUE(log.waitFor("Sum (106) from quiet-user ended, result 0", 5000));
    Printer::defPrinter().setDebugFlags(0);
    // Its place was given back.
    ASSERT_TRUE(eventually([&] { return daemon_->daemon().activeConversations() == 0; }));
    EXPECT_EQ(2, echoAs("quiet-user"));
}

class NetProcessShutdown : public ::testing::Test {
  protected:
    void SetUp() override { g_stage = &stage_; }
    void TearDown() override { g_stage = nullptr; }
    Stage stage_;
    qwpeers::PrivateDir dir_;
};

TEST_F(NetProcessShutdown, StopsListeningAndWaitsForConversations) {
    std::string path = dir_.file("d.sock");
    RunningDaemon d(path);
    ASSERT_TRUE(d.waitStarted());
    int port = d.port();
    auto slow = PeerConversation::connectTcp("127.0.0.1", port);
    ASSERT_TRUE(slow && slow->sendHeader(AllCommands{105}, "slowpoke") && slow->sendIntRecord(0));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(stage_.m);
        return stage_.waiting == 1;
    }));
    std::thread stopper([&] { d.daemon().shutdown(); });
    ASSERT_TRUE(eventually([&] { return !Socket::connectTcp("127.0.0.1", port, 1000); }));
    struct stat st;
    ASSERT_TRUE(eventually([&] { return ::stat(path.c_str(), &st) != 0; }));
    EXPECT_FALSE(d.ended());
    // A probe above may have been accepted just before the listener closed;
    // its conversation ends on its own once the probe hangs up.
    EXPECT_TRUE(eventually([&] { return d.daemon().activeConversations() == 1; }));
    {
        std::lock_guard<std::mutex> g(stage_.m);
        stage_.open = true;
    }
    stage_.cv.notify_all();
    EXPECT_EQ(1, slow->readAck().value_or(-1));
    stopper.join();
    d.join();
    EXPECT_EQ(0, d.status());
}

TEST_F(NetProcessShutdown, ShutsConversationsThatDoNotEnd) {
    RunningDaemon d(dir_.file("d.sock"));
    ASSERT_TRUE(d.waitStarted());
    d.daemon().setShutdownLimits(100, 100);
    auto stuck = PeerConversation::connectTcp("127.0.0.1", d.port());
    ASSERT_TRUE(stuck && stuck->sendHeader(AllCommands{106}, "stuck"));
    ASSERT_TRUE(eventually([&] { return d.daemon().activeConversations() == 1; }));
    d.daemon().shutdown();
    d.join();
    EXPECT_EQ(0, d.status());
    EXPECT_EQ(0, d.daemon().activeConversations());
    EXPECT_TRUE(stuck->waitClosed(10000));
}

TEST_F(NetProcessShutdown, DrainsTheQueues) {
    auto capture = std::make_shared<QueueCapture>();
    MachineQueue::setCapture(capture);
    OrderJournal journal;
    Machine* m = Machine::get_machine(uniqueName("drained").c_str());
    {
        RunningDaemon d(dir_.file("d.sock"));
        ASSERT_TRUE(d.waitStarted());
        for (int i = 0; i < 3; ++i)
            m->queueSchedd(new RecordingOrder(journal, AllCommands::JobPrio, i));
        d.daemon().shutdown();
        d.join();
        EXPECT_EQ(3u, capture->size());
        EXPECT_EQ(0, m->queue(QueueKind::Schedd).count());
    }
    EXPECT_TRUE(eventually([&] { return journal.alive.load() == 0; }));
    MachineQueue::setCapture(nullptr);
    m->rel_ref("test");
}

TEST_F(NetProcessShutdown, AFailedStartEndsMainWithStatus1) {
    TransLogCapture log;
    {
        RunningDaemon d(dir_.file("no-such-dir/d.sock"));
        EXPECT_FALSE(d.waitStarted());
        d.join();
        EXPECT_EQ(1, d.status());
    }
    EXPECT_TRUE(log.contains("start-up failed in startThreads"));
    int taken = -1;
    auto holder = Socket::listenTcp("127.0.0.1", 0, &taken);
    ASSERT_TRUE(holder);
    RunningDaemon d(dir_.file("e.sock"), taken);
    EXPECT_FALSE(d.waitStarted());
    d.join();
    EXPECT_EQ(1, d.status());
    EXPECT_TRUE(log.contains("cannot listen on TCP port " + std::to_string(taken)));
}

}  // namespace
