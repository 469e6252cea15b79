// The listening peer the queue tests talk to: a conversation whose answer
// waits must not hold up the others, and many senders that do not wait for
// an answer are all taken and recorded in the order they were accepted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"
#include "peers/SimMaster.h"

namespace {

using qwpeers::PeerConversation;
using qwpeers::ReceivedConversation;
using qwpeers::SimMaster;

constexpr int64_t kWaitMs = 20000;

std::unique_ptr<PeerConversation> open(const SimMaster& sim, int number) {
    auto c = PeerConversation::connectTcp("127.0.0.1", sim.port());
    if (!c || !c->sendHeader(AllCommands{number}, "node01") ||
        !c->sendRecord(qwpeers::xdrInt(number)))
        return nullptr;
    return c;
}

TEST(SimMasterPeer, AnAnswerThatWaitsDoesNotHoldUpTheNextConversation) {
    SimMaster sim;
    ASSERT_TRUE(sim.listenTcp(0));
    // The first conversation is answered only once the second has been.
    std::atomic<bool> secondAnswered{false};
    sim.setScript([&](const ReceivedConversation& c) {
        SimMaster::Answer a;
        if (c.number() == AllCommands{1}) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
            while (!secondAnswered.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
            a.ack = secondAnswered.load() ? 1 : 0;
        }
        return a;
    });
    auto first = open(sim, 1);
    ASSERT_TRUE(first);
    auto second = open(sim, 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->readAck(), 1);
    secondAnswered = true;
    EXPECT_EQ(first->readAck(), 1);
    first.reset();
    second.reset();
    ASSERT_TRUE(sim.waitFor(2, kWaitMs));
    std::vector<ReceivedConversation> got = sim.conversations();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].number(), AllCommands{1});
    EXPECT_EQ(got[1].number(), AllCommands{2});
}

TEST(SimMasterPeer, SendersThatDoNotWaitAreAllTakenInOrder) {
    SimMaster sim;
    ASSERT_TRUE(sim.listenTcp(0));
    // More at once than a short listen backlog holds, each closed as soon
    // as its record is written, as the daemon sends a JobEligible order.
    const int n = 600;
    for (int i = 1; i <= n; ++i) ASSERT_TRUE(open(sim, i)) << i;
    ASSERT_TRUE(sim.waitFor(n, kWaitMs)) << sim.count();
    std::vector<ReceivedConversation> got = sim.conversations();
    ASSERT_EQ(got.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(got[i].sequence, i + 1);
        EXPECT_EQ(number_of(got[i].number()), i + 1);
    }
}

}  // namespace
