// The orders that resynchronise a schedd: what they carry, how the send-all
// order ends when its schedd went down meanwhile, and when each of them is
// sent again (only while the schedd is up; the send-all order marks the
// schedd's steps for verification again before it is resent).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/protocol/MachineOrders.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/CollectorWorld.h"
#include "config/QwConfig.h"
#include "model/QwMCluster.h"
#include "peers/RawRecord.h"
#include "peers/SimJobs.h"

namespace {

using colltest::CollectorWorld;
using qwpeers::frame;
using qwpeers::xdrInt;
using qwpeers::xdrString;
using steptest::Lines;

// Drives the schedd resynchronising orders through the machine queue of a simulated central
// manager and judges them by what the capture recorded. The tests build a CollectorWorld, set the
// schedd's flags, script the replies where the default will not do, and put the order on the
// schedd's queue. They wait first for the expected number of attempts and then for the queue to go
// idle, so that a resend or a cancellation decided after the last answer is seen too. Payload,
// status, log lines and step marks are checked after that.
constexpr uint64_t kShown = 1 | 0x20000;

// Picks the attempts of one order out of everything captured and keeps their sequence, so front()
// is the first try and back() the last. Other orders the world sends do not disturb the counts.
std::vector<CapturedTransaction> attempts(CollectorWorld& w, AllCommands number) {
    std::vector<CapturedTransaction> out;
    for (auto& t : w.capture().records())
        if (t.number == number) out.push_back(t);
    return out;
}

// A well-formed job list with no jobs in it: an answer the send-all exchange can read, unlike a
// bare acknowledgement.
std::string noJobs() {
    return qwpeers::jobNewBytes(std::vector<qwpeers::SimJob>{});
}

TEST(SendAllJobsOrder, TheRemoteFormCarriesTheLocalClusterName) {
    struct Case {
        const char* stanzas;
        const char* name;
        // Whether the order must log that no cluster is marked local. It is sent once in either
        // case.
        bool missingLogged;
    } cases[] = {{"here: type = cluster\n    local = true\nthere: type = cluster\n", "here", false},
                 {"", "", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CollectorWorld w("", c.stanzas);
        Lines log(kShown);
        QwConfig* cfg = QwConfig::current();
        ASSERT_NE(cfg, nullptr);
        QwMCluster::configure(*cfg);
        // Gives back the reference that came with current(); cfg is not used after this.
        cfg->rel_ref("test");
        cmMachine* m = w.schedd();
        // With the schedd down the exchange would end by another path, which logs its own line.
        m->setFlag(cmMachine::SCHEDD_UP);
        m->queueSchedd(new SendAllJobsCommand(AllCommands::RemoteSendAllJobs));
        ASSERT_TRUE(w.waitOrders(1));
        ASSERT_TRUE(m->queue(QueueKind::Schedd).waitIdle(10000));
        auto sent = attempts(w, AllCommands::RemoteSendAllJobs);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes, frame(xdrString(c.name)));
        EXPECT_EQ(sent[0].routeFlag, 0x020000b5u);
        EXPECT_EQ(log.count("Unable to find local cluster information"), c.missingLogged ? 1 : 0);
        // The configured clusters outlive the CollectorWorld of this round. Left in place, "here"
        // would still be found in the second case, which expects no local cluster.
        QwMCluster::removeAll();
    }
}

TEST(SendAllJobsOrder, AScheddThatWentDownMeanwhileEndsTheExchangeWithoutAResend) {
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* m = w.schedd();
    const std::string name = m->name().str();
    // Set by hand so that the check at the end proves the order clears it. SCHEDD_UP is
    // deliberately not set: that is how the schedd counts as down here.
    m->setFlag(cmMachine::SEND_ALL_ACTIVE);
    m->queueSchedd(new SendAllJobsCommand(AllCommands::SendAllJobs));
    ASSERT_TRUE(w.waitOrders(1));
    ASSERT_TRUE(m->queue(QueueKind::Schedd).waitIdle(10000));
    auto sent = attempts(w, AllCommands::SendAllJobs);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, frame(""));
    // The attempt itself counts as done although the schedd is down, which is why the queue does
    // not send it a second time.
    EXPECT_EQ(sent[0].status, 1);
    EXPECT_EQ(log.count("Not continuing SendAllJobs because schedd on " + name + " went down."), 1);
    EXPECT_FALSE(m->flagIsSet(cmMachine::SEND_ALL_ACTIVE));
}

// The script plays both halves: attempt 1 fails while the schedd is up and so causes a resend;
// attempt 2 gets a readable list, but by then the schedd is down and the exchange ends without
// judging the steps by that list.
TEST(SendAllJobsOrder, AFailedExchangeIsResentWithTheStepsMarkedAgainWhileTheScheddIsUp) {
    CollectorWorld w;
    Lines log(kShown);
    std::vector<cmStep*> steps = w.scheddSteps({0, 0});
    cmMachine* m = w.schedd();
    const std::string name = m->name().str();
    m->setFlag(cmMachine::SCHEDD_UP);
    // Written by the reply script and read by the test. The start value -1 tells "no second
    // attempt was scripted" from "resent with 0 steps marked".
    std::atomic<int> markedAtResend{-1};
    w.capture().setScript([&](const CapturedTransaction& t) {
        QueueCapture::Reply r;
        if (t.attempt == 1) {
            // Not a job list: the exchange fails.
            r.bytes = QueueCapture::ack(1);
        } else {
            // Counted before the reply is returned, so these are the marks as they stand at the
            // resend, not what taking in the answer leaves behind.
            int marked = 0;
            for (cmStep* s : steps) marked += (s->cmFlags & cmStep::VERIFY) ? 1 : 0;
            markedAtResend.store(marked);
            // The schedd goes down before its answer is taken in.
            m->clearFlag(cmMachine::SCHEDD_UP);
            r.bytes = noJobs();
        }
        return r;
    });
    m->queueSchedd(new SendAllJobsCommand(AllCommands::SendAllJobs));
    ASSERT_TRUE(w.waitOrders(2));
    ASSERT_TRUE(m->queue(QueueKind::Schedd).waitIdle(10000));
    EXPECT_EQ(attempts(w, AllCommands::SendAllJobs).size(), 2u);
    EXPECT_EQ(log.count("Resending SendAllJobs to " + name), 1);
    // Both steps of the schedd carry the mark: 1 + 1 = 2.
    EXPECT_EQ(markedAtResend.load(), 2);
    // Ended by the schedd's going down: the marks are cleared, nothing
    // terminated.
    for (cmStep* s : steps) {
        EXPECT_FALSE(s->cmFlags & cmStep::VERIFY);
        EXPECT_EQ(s->state(), Step::STATE_IDLE);
    }
}

// Unlike the schedd that went down during a completed exchange, here the attempt itself fails. The
// order then looks at SCHEDD_UP, finds it unset and cancels itself with a different line.
TEST(SendAllJobsOrder, AFailedExchangeWithADownScheddIsDropped) {
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* m = w.schedd();
    const std::string name = m->name().str();
    w.capture().setScript([](const CapturedTransaction&) {
        QueueCapture::Reply r;
        // Refuses every attempt, so a wrongly repeated order would show up as a second record.
        r.refuse = true;
        return r;
    });
    m->queueSchedd(new SendAllJobsCommand(AllCommands::SendAllJobs));
    ASSERT_TRUE(w.waitOrders(1));
    ASSERT_TRUE(m->queue(QueueKind::Schedd).waitIdle(10000));
    EXPECT_EQ(attempts(w, AllCommands::SendAllJobs).size(), 1u);
    EXPECT_EQ(log.count("Canceling SendAllJobs because schedd on " + name + " is down"), 1);
}

struct RetryCase {
    const char* name;
    AllCommands number;
    bool scheddUp;
    // Attempts in all, the refused first one included: 2 means one resend, 1 means none.
    size_t attempts;
    // The start of the expected log line, to which a space and the machine's name are added; null
    // where the case checks no line.
    const char* logged;
};

class ScheddResyncRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(ScheddResyncRetry, IsSentAgainOnlyWhileTheScheddIsUp) {
    const RetryCase& c = GetParam();
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* m = w.schedd();
    const std::string name = m->name().str();
    if (c.scheddUp) m->setFlag(cmMachine::SCHEDD_UP);
    w.capture().setScript([](const CapturedTransaction& t) {
        QueueCapture::Reply r;
        // Only the first attempt is refused, so a resend always gets through and the order ends at
        // two attempts.
        r.refuse = t.attempt == 1;
        r.bytes = QueueCapture::ack(0);  // its value is not judged
        return r;
    });
    if (c.number == AllCommands::SendAllReservations) {
        // A schedd before version 133 acknowledges it.
        m->setLastKnownVersion(132);
        m->queueSchedd(new SendAllReservationsOutboundTransaction());
    }
    else
        m->queueSchedd(new EnableNegotiatorQueueOutboundTransaction(c.number));
    ASSERT_TRUE(w.waitOrders(c.attempts));
    ASSERT_TRUE(m->queue(QueueKind::Schedd).waitIdle(10000));
    auto sent = attempts(w, c.number);
    ASSERT_EQ(sent.size(), c.attempts);
    // With the schedd up, the last attempt is the resend, which succeeded even though it was
    // acknowledged with 0. With it down, the last attempt is the refused first one, hence 0.
    EXPECT_EQ(sent.back().status, c.scheddUp ? 1 : 0);
    if (c.logged) {
        EXPECT_EQ(log.count(std::string(c.logged) + " " + name), 1);
    }
}

// The up rows expect two attempts and the down rows one; the flag alone makes the difference
// between two rows of the same order.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScheddResyncRetry,
    ::testing::Values(
        RetryCase{"EnableUp", AllCommands::EnableNegotiatorQueue, true, 2,
                  "Resending EnableNegotiatorQueueOutboundTransaction to"},
        RetryCase{"EnableDown", AllCommands::EnableNegotiatorQueue, false, 1,
                  "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on"},
        RetryCase{"RemoteEnableUp", AllCommands::RemoteEnableNegotiatorQueue, true, 2, nullptr},
        RetryCase{"ReservationsUp", AllCommands::SendAllReservations, true, 2, nullptr},
        RetryCase{"ReservationsDown", AllCommands::SendAllReservations, false, 1, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScheddResyncBytes, TheEnableAndReservationOrdersAreEmptyRecords) {
    CollectorWorld w;
    cmMachine* m = w.schedd();
    const std::string name = m->name().str();
    m->queueSchedd(
        new EnableNegotiatorQueueOutboundTransaction(AllCommands::EnableNegotiatorQueue));
    // No version is set here, so the order runs the full exchange of reservations instead of the
    // short acknowledged form that the retry cases choose with version 132.
    m->queueSchedd(new SendAllReservationsOutboundTransaction());
    // Both orders share the schedd's queue, so two attempts must be recorded before either payload
    // is looked up.
    ASSERT_TRUE(w.waitOrders(2));
    ASSERT_TRUE(m->queue(QueueKind::Schedd).waitIdle(10000));
    EXPECT_EQ(attempts(w, AllCommands::EnableNegotiatorQueue).at(0).bytes, frame(""));
    EXPECT_EQ(attempts(w, AllCommands::EnableNegotiatorQueue).at(0).routeFlag, 118u);
    // An empty record; the schedd answers with its reservations (none), and
    // the central manager's answer is its own (none) and the end marker.
    EXPECT_EQ(attempts(w, AllCommands::SendAllReservations).at(0).bytes,
              frame("") + frame(xdrInt(29) + xdrInt(-1)));
}

}  // namespace
