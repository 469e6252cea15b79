// Datagram transactions across a real UDP socket: the machine queue of kind
// MasterDatagram sends one datagram per transaction, the daemon's datagram
// listener serves it through the command table (header, credential check,
// admission, handler); malformed datagrams are dropped and leave it serving.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/RawRecord.h"
#include "stream/FileDesc.h"
#include "stream/NetRecordStream.h"
#include "stream/QwStream.h"
#include "stream/Socket.h"
#include "thread/SemaphoreConfig.h"
#include "trans/CommandDriver.h"
#include "trans/ConversationHeader.h"
#include "trans/ConversationSecurity.h"
#include "trans/InboundTransAction.h"
#include "trans/Machine.h"
#include "trans/MachineQueue.h"
#include "trans/NetProcess.h"
#include "trans/support/TransSupport.h"

namespace {

// What the handler saw, one entry per datagram served.
struct Seen {
    std::string sender;
    int value = 0;
    bool heldConfig = false;
};
// Guards g_seen, which the handler fills on a daemon thread while the test reads it. The list
// outlives a single test, so SetUp empties it.
std::mutex g_seenMutex;
std::vector<Seen> g_seen;

// A conversation header of number from sender as one record.
std::string headerBytes(int number, const std::string& sender) {
    ConversationHeader h;
    // With the number alone the variant bits are zero, so 110 goes out as 0x0000006e.
    h.routeFlag = static_cast<uint32_t>(number);
    h.sender = sender;
    // The stream is destroyed at the end of the inner scope, and d is read only after that; its
    // buffer is released here with free.
    datum d;
    {
        QwStream s(&d, XDR_ENCODE);
        EXPECT_EQ(1, h.encode(s));
    }
    std::string bytes(d.data, static_cast<size_t>(d.size));
    std::free(d.data);
    return bytes;
}

std::vector<Seen> seen() {
    // Returns a copy, so callers can look at the entries without holding the lock.
    std::lock_guard<std::mutex> g(g_seenMutex);
    return g_seen;
}

// 110: reads one int; answers nothing (nobody listens for an answer).
class NoteCommand : public InboundTransAction {
  public:
    NoteCommand(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        stream_->decode();
        Seen s;
        // A payload that cannot be read leaves status_ at 0 and adds no entry, which keeps a
        // header without its payload out of g_seen.
        status_ = stream_->route(s.value);
        if (!status_) return;
        s.sender = machine()->name().str();
        // Asked while the handler runs, so it tells whether the configuration lock is held shared
        // around do_command.
        s.heldConfig = SemaphoreConfig::process().heldShared();
        std::lock_guard<std::mutex> g(g_seenMutex);
        g_seen.push_back(s);
    }
};

class DgramDaemon : public NetProcess {
  public:
    DgramDaemon() { streamListener().host = "127.0.0.1"; }
    int initialize(int, char**) override {
        commandTable().registerCommand(110, "Note", CommandDriver<NoteCommand>::run);
        return 0;
    }
    int netprocessStreamPort() override { return 0; }
    int startThreads() override {
        int rc = NetProcess::startThreads();
        // Port 0 lets the system choose, and dgramPort() gives the result. The datagram listener
        // is started only once the base class has started its own threads, and started_ is set
        // last, so a test that sees 1 can read the port.
        if (rc == 0) rc = startDgramConnectionThread(0, "127.0.0.1");
        started_.store(rc == 0 ? 1 : -1);
        return rc;
    }
    // 0 until startThreads has finished, then 1 for success or -1 for failure.
    std::atomic<int> started_{0};
};

// Says who sent each datagram and to where; refuses the sender "intruder".
class DatagramChecker : public ConversationSecurity {
  public:
    bool seal(ConversationHeader& h, int, std::string*) override {
        // A fixed text is enough to show on the receiving side that the sender sealed the header.
        h.credential = "sealed";
        return true;
    }
    bool verify(const ConversationHeader&, NetRecordStream&, std::string*) override {
        return true;
    }
    bool verifyDatagram(const ConversationHeader& h, NetRecordStream&, const std::string& peer,
                        const std::string& local, const std::string&, std::string* why) override {
        // The lists are filled before the decision, so a refused datagram counts too. The lock is
        // needed because the test reads the lists from its own thread.
        std::lock_guard<std::mutex> g(m);
        peers.push_back(peer);
        locals.push_back(local);
        credentials.push_back(h.credential);
        if (h.sender == "intruder") {
            if (why) *why = "not one of ours";
            return false;
        }
        return true;
    }
    std::mutex m;
    std::vector<std::string> peers, locals, credentials;
};

class DatagramTransactions : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> g(g_seenMutex);
            g_seen.clear();
        }
        // main keeps running until shutdown() is called, so it needs a thread of its own.
        thread_ = std::thread([this] {
            char name[] = "dgramdaemon";
            char* argv[] = {name, nullptr};
            daemon_.main(1, argv);
        });
        ASSERT_TRUE(eventually([&] { return daemon_.started_.load() != 0; }));
        ASSERT_EQ(1, daemon_.started_.load());
        port_ = daemon_.dgramPort();
        ASSERT_GT(port_, 0);
        const int port = port_;
        // The resolver ignores machine and kind, so whatever the test sends through a queue goes
        // to this daemon.
        MachineQueue::setResolver([port](Machine&, QueueKind, QueueEndpoint& where) {
            where.host = "127.0.0.1";
            where.port = port;
            return true;
        });
        machine_ = Machine::get_machine(uniqueName("dgram").c_str());
        ASSERT_NE(nullptr, machine_);
    }
    void TearDown() override {
        // Orders write to journal_, so they must be gone before the fixture is. The process-wide
        // settings are put back next, and the daemon is stopped and joined last, since a
        // std::thread that is still joinable ends the program when destroyed.
        EXPECT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
        if (machine_) {
            EXPECT_TRUE(machine_->queue(QueueKind::MasterDatagram).waitIdle(10000));
            machine_->rel_ref("test");
        }
        MachineQueue::setResolver({});
        MachineQueue::setSenderName("");
        ConversationSecurity::install(nullptr);
        if (thread_.joinable()) {
            daemon_.shutdown();
            thread_.join();
        }
    }
    // One Note datagram by the machine queue.
    RecordingOrder* note(int value) {
        auto* o = new RecordingOrder(journal_, AllCommands{110}, value, "note");
        // No answer comes back for a datagram, so none is read. The policy of 0 drops an order
        // whose sending failed instead of trying it again.
        o->readAck = false;
        o->reInitPolicy = [](int) { return 0; };
        machine_->queueDgramMaster(o);
        return o;
    }
    // Raw bytes straight to the listener.
    void sendRaw(const std::string& bytes) {
        // The socket is connected, so one send makes one datagram of exactly these bytes.
        auto fd = Socket::connectUdp("127.0.0.1", port_);
        ASSERT_NE(nullptr, fd);
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  ::send(fd->fd(), bytes.data(), bytes.size(), 0));
    }
    bool servedCount(size_t n) {
        // Waits for at least n entries; a test that needs an exact count checks it afterwards.
        return eventually([&] { return seen().size() >= n; });
    }

    DgramDaemon daemon_;
    std::thread thread_;
    int port_ = -1;
    Machine* machine_ = nullptr;
    OrderJournal journal_;
};

TEST_F(DatagramTransactions, AQueuedTransactionIsServedByTheHandlerUnderTheConfigurationLock) {
    MachineQueue::setSenderName("dgram-sender");
    note(41);
    note(42);
    ASSERT_TRUE(servedCount(2));
    auto s = seen();
    EXPECT_EQ(41, s[0].value);
    EXPECT_EQ(42, s[1].value);
    EXPECT_EQ("dgram-sender", s[0].sender);
    EXPECT_TRUE(s[0].heldConfig);
    ASSERT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
    EXPECT_EQ(2, journal_.countOf("note:run"));
    // An order whose datagram went out counts as done although nobody answered, so it is not asked
    // about another try.
    EXPECT_EQ(0, journal_.countOf("note:reInit1"));
}

TEST_F(DatagramTransactions, TheCredentialIsSealedAndCheckedAgainstTheAddressItWasSentTo) {
    auto checker = std::make_shared<DatagramChecker>();
    ConversationSecurity::install(checker);
    TransLogCapture log;
    MachineQueue::setSenderName("intruder");
    note(1);
    // The sender name belongs to the process and the order is sent on another thread. Changing the
    // name before this refusal is logged could send the first datagram as "friend".
    ASSERT_TRUE(log.waitFor("datagram from intruder at 127.0.0.1 refused: not one of ours", 10000));
    MachineQueue::setSenderName("friend");
    note(2);
    ASSERT_TRUE(servedCount(1));
    auto s = seen();
    ASSERT_EQ(1u, s.size()) << "the refused datagram reached its handler";
    EXPECT_EQ(2, s[0].value);
    std::lock_guard<std::mutex> g(checker->m);
    // Both datagrams passed through the checker, the refused one first, so index 1 is the
    // friend's. The local address carries the port, the peer address does not.
    ASSERT_EQ(2u, checker->locals.size());
    EXPECT_EQ("127.0.0.1:" + std::to_string(port_), checker->locals[1]);
    EXPECT_EQ("127.0.0.1", checker->peers[1]);
    EXPECT_EQ("sealed", checker->credentials[1]);
}

TEST_F(DatagramTransactions, MalformedDatagramsAreDroppedAndTheListenerKeepsServing) {
    TransLogCapture log;
    const std::string goodHeader = headerBytes(110, "peer");
    const std::string goodBytes = goodHeader + qwpeers::frame(qwpeers::xdrInt(7));
    // An empty last column marks a case without a log line to wait for. Number 111 has a
    // well-formed header but was not registered by DgramDaemon.
    struct Case {
        const char* what;
        std::string bytes;
        const char* logged;
    } cases[] = {
        {"not a record", "\x01\x02\x03", "bad datagram header"},
        {"a header cut short", goodBytes.substr(0, 9), "bad datagram header"},
        {"a number without a handler", headerBytes(111, "peer"),
         "no handler for datagram transaction 111"},
        {"a header without its payload", goodHeader, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sendRaw(c.bytes);
        if (*c.logged) {
            EXPECT_TRUE(log.waitFor(c.logged, 10000));
        }
    }
    // Sent last: 7 as the single entry shows both that the listener still serves and that the
    // datagrams before it left nothing in g_seen.
    sendRaw(goodBytes);
    ASSERT_TRUE(servedCount(1));
    auto s = seen();
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(7, s[0].value);
}

}  // namespace
