// Follow-on conversations are trusted no more than a connection's first:
// each carries its own credential over its whole request, which the real
// daemon checks (a body changed after the credential was made is refused),
// and each answer must prove that the daemons answer, which the real
// daemon checks as the opener of its job starts (an answer made by another
// user on a connection the daemons' first answer opened is refused).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "peers/PeerConversation.h"
#include "peers/PrivateMunge.h"
#include "peers/RawRecord.h"
#include "security/ConnectionAuthenticator.h"
#include "trans/AllCommands.h"
#include "trans/ConversationHeader.h"

using e2e::RoadCluster;
using qwpeers::PeerConversation;
using qwpeers::ReceivedConversation;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

constexpr uid_t kNobody = 65534;

// The request of a heartbeat of no machine, as node01's regional manager
// sends it: one record holding a buffer of records (here one int, count).
std::string heartbeatRequest(int count) {
    const std::string buffer = qwpeers::frame(qwpeers::xdrInt(count));
    return qwpeers::frame(qwpeers::xdrInt(static_cast<int>(buffer.size())) + buffer);
}

ConversationHeader heartbeatHeader(bool followOn) {
    ConversationHeader h;
    h.routeFlag = static_cast<uint32_t>(number_of(AllCommands::SendHeartbeatStatus));
    h.sender = "node01";
    h.followOn = followOn;
    return h;
}

}  // namespace

TEST(FollowOnTrust, AFollowOnConversationWhoseBodyWasChangedIsRefused) {
    std::string why;
    ASSERT_TRUE(qwpeers::PrivateMunge::authenticate(&why)) << why;
    RoadCluster r("backfill", RoadCluster::machines(2, "cpus=1 classes=No_Class:1"));
    ASSERT_TRUE(r.start()) << r.log();

    struct Case {
        const char* what;
        bool changeBody;
    } const cases[] = {
        {"the second conversation as sealed", false},
        {"the second conversation's body changed after its credential was made", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto conn = PeerConversation::connectTcp("127.0.0.1", r.n().cmPort());
        ASSERT_TRUE(conn);
        // A first conversation that offers a follow-on, served and answered.
        ASSERT_TRUE(conn->sendHeader(heartbeatHeader(true)));
        ASSERT_TRUE(conn->sendRaw(heartbeatRequest(0)));
        ASSERT_EQ(conn->readAck(30), 1) << r.log();
        ASSERT_TRUE(conn->sendIntRecord(ConversationHeader::kFollowOnMark));
        ASSERT_EQ(conn->readAck(30), ConversationHeader::kFollowOnReady) << r.log();
        if (!c.changeBody) {
            ASSERT_TRUE(conn->sendHeader(heartbeatHeader(false)));
            ASSERT_TRUE(conn->sendRaw(heartbeatRequest(0)));
            EXPECT_EQ(conn->readAck(30), 1) << r.log();
            continue;
        }
        // The credential covers the heartbeat of no machine; the body that
        // goes, of the same length, says one.
        const std::string sealedFor = heartbeatRequest(0);
        const std::string sent = heartbeatRequest(1);
        ASSERT_EQ(sealedFor.size(), sent.size());
        ASSERT_TRUE(conn->sendHeaderWithholding(heartbeatHeader(false), sealedFor));
        ASSERT_TRUE(conn->sendRaw(sent));
        EXPECT_FALSE(conn->readAck(30).has_value());
        EXPECT_TRUE(r.n().waitLine("SendHeartbeatStatus \\([0-9]+\\) from node01 at \\S+ refused: "
                                   "the request is not the one its credential was made for"))
            << r.log();
    }
    // The daemon goes on serving.
    auto conn = PeerConversation::connectTcp("127.0.0.1", r.n().cmPort());
    ASSERT_TRUE(conn && conn->sendHeader(heartbeatHeader(false)) &&
                conn->sendRaw(heartbeatRequest(0)));
    EXPECT_EQ(conn->readAck(30), 1) << r.log();
}

TEST(FollowOnTrust, AnAnswerOnAFollowOnConversationFromANonDaemonIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a credential as another user";
    constexpr int kJobs = 8;
    // More starts than the daemon's connections to one schedd (4), so that
    // a delivery thread has the next start at hand and follows on.
    RoadCluster r("backfill", RoadCluster::machines(kJobs, "cpus=1 classes=No_Class:1"),
                  RoadCluster::adminFor(kJobs));
    const std::string endpoint = "127.0.0.1:" + std::to_string(r.schedd().port());
    std::mutex m;
    std::condition_variable cv;
    int firstStarts = 0;
    bool refused = false;
    r.schedd().setOrderHook([&](const ReceivedConversation& rc)
                                -> std::optional<qwpeers::SimMaster::Answer> {
        if (!rc.headerOk || rc.number() != AllCommands::JobStart) return std::nullopt;
        std::unique_lock<std::mutex> lk(m);
        if (!rc.followedOn) {
            // The first start of each connection waits until every
            // connection has one (or a while), so that the others queue.
            ++firstStarts;
            cv.notify_all();
            cv.wait_for(lk, std::chrono::seconds(5), [&] { return firstStarts >= 4; });
            return std::nullopt;
        }
        if (refused) return std::nullopt;
        refused = true;
        // On the follow-on, an answer as nobody, bound as the daemons'
        // would be: the best another user holding the connection can make.
        lk.unlock();
        std::string credential, why;
        EXPECT_TRUE(qwpeers::PrivateMunge::credentialAs(
            kNobody, kNobody, ConnectionAuthenticator::answerBinding(rc.header.credential, endpoint),
            credential, 0, &why))
            << why;
        qwpeers::SimMaster::Answer a;
        a.raw = qwpeers::frame(qwpeers::xdrString(credential)) + qwpeers::frame(qwpeers::xdrInt(1));
        a.proved = false;
        return a;
    });
    ASSERT_TRUE(r.start()) << r.log();
    const std::vector<SimJob> jobs = RoadCluster::jobs(kJobs, [](int, SimStep&) {});
    ASSERT_EQ(r.schedd().jobNew(jobs).ack(), 1) << r.log();
    EXPECT_TRUE(r.n().waitLine("NetStream: the answer is refused, fd = [0-9]+: the peer at " +
                               endpoint +
                               " is user nobody \\(uid 65534\\), not root or the daemons' user: "
                               "somebody else holds the daemon's port"))
        << r.log();
    // The start so refused is not taken for delivered: it is sent again
    // and every step runs.
    EXPECT_TRUE(r.schedd().waitRunsDone(jobs.size(), 4 * e2e::NegotiatorFixture::kWaitMs))
        << r.log();
    r.schedd().setOrderHook({});
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_TRUE(refused);
    }
    r.expectRunsInShape(jobs);
}
