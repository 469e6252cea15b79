// The record stream between two threads over a real connection: every routed
// type, long records in many fragments, and a conversation of several
// messages with acknowledgements.
#include <gtest/gtest.h>

#include <thread>

#include "base/String.h"
#include "stream/QwStream.h"
#include "stream/Socket.h"
#include "stream/support/StreamSupport.h"

namespace {

TEST(StreamThreadRoundTrip, EveryRoutedTypeThroughASocketPair) {
    auto cases = roundTripCases(true);
    std::unique_ptr<FileDesc> a, b;
    ASSERT_TRUE(Socket::pair(a, b));
    QwStream in(std::move(b), XDR_DECODE);
    in.fileDesc()->setTimeout(10000);
    bool sent = true;
    std::thread writer([&] {
        QwStream out(std::move(a), XDR_ENCODE);
        out.fileDesc()->setTimeout(10000);
        for (const RoundTripCase& c : cases) {
            if (!c.send(out) || !out.endofrecord(TRUE)) {
                sent = false;
                return;
            }
        }
    });
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.receive(in));
        EXPECT_TRUE(in.skiprecord());
    }
    writer.join();
    EXPECT_TRUE(sent);
}

TEST(StreamThreadRoundTrip, LongRecordHasTheSameBytesInMemoryAndOnTheWire) {
    auto write = [](QwStream& s) {
        std::string big(300000, 'b');
        int before = 1, after = 2;
        return s.route(before) && s.route(big) && s.route(after) && s.endofrecord(TRUE);
    };
    OwnedDatum mem;
    {
        QwStream s(&mem, XDR_ENCODE);
        ASSERT_TRUE(write(s));
    }
    // More than one fragment: the first fragment header lacks the last-fragment bit.
    ASSERT_GT(mem.size, 300000);
    EXPECT_EQ(static_cast<unsigned char>(mem.data[0]) & 0x80, 0);

    std::unique_ptr<FileDesc> a, b;
    ASSERT_TRUE(Socket::pair(a, b));
    bool ok = false;
    std::thread writer([&] {
        QwStream out(std::move(a), XDR_ENCODE);
        ok = write(out);
    });
    std::string wire = readRaw(*b, static_cast<size_t>(mem.size), 10000);
    writer.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(wire == mem.bytes());

    QwStream in(&mem, XDR_DECODE);
    int before = 0, after = 0;
    std::string big;
    ASSERT_TRUE(in.route(before) && in.route(big) && in.route(after));
    EXPECT_EQ(before, 1);
    EXPECT_EQ(big.size(), 300000u);
    EXPECT_EQ(after, 2);
}

// A client sends a header record and a body per message and waits for each
// acknowledgement; the server reads, skips to the end and answers.
TEST(StreamThreadConversation, MessagesWithAcknowledgementsOverTcp) {
    int port = 0;
    auto listener = Socket::listenTcp("127.0.0.1", 0, &port);
    ASSERT_TRUE(listener);
    constexpr int kMessages = 20;
    std::vector<int> acks;
    std::thread client([&] {
        auto fd = Socket::connectTcp("127.0.0.1", port, 5000);
        if (!fd) return;
        QwStream s(std::move(fd), XDR_ENCODE);
        s.setTimeout(10);
        for (int i = 0; i < kMessages; ++i) {
            s.encode();
            int version = QW_PROTOCOL_VERSION;
            unsigned flag = QwStream::makeRouteFlag(7);
            string who("client");
            if (!(s.route(version) && s.route(flag) && s.route(who) && s.endofrecord(TRUE))) return;
            std::string body(i * 1000, 'x');
            if (!(s.route(body) && s.endofrecord(TRUE))) return;
            s.decode();
            int ack = -1;
            if (!s.route(ack) || !s.skiprecord()) return;
            acks.push_back(ack);
        }
    });
    listener->setTimeout(10000);
    auto fd = Socket::accept(*listener);
    ASSERT_TRUE(fd);
    QwStream s(std::move(fd), XDR_DECODE);
    s.setTimeout(10);
    for (int i = 0; i < kMessages; ++i) {
        s.decode();
        int version = 0;
        unsigned flag = 0;
        string who;
        ASSERT_TRUE(s.route(version) && s.route(flag) && s.route(who) && s.skiprecord());
        s.setPeerVersion(version);
        s.setRouteFlag(flag);
        EXPECT_EQ(s.transactionNumber(), 7);
        EXPECT_EQ(who, "client");
        std::string body;
        ASSERT_TRUE(s.route(body) && s.skiprecord());
        EXPECT_EQ(body.size(), static_cast<size_t>(i * 1000));
        s.encode();
        int ack = i;
        ASSERT_TRUE(s.route(ack) && s.endofrecord(TRUE));
    }
    client.join();
    ASSERT_EQ(acks.size(), static_cast<size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(acks[i], i);
}

}  // namespace
