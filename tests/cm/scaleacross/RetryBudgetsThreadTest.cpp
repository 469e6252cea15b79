// How often each scale-across order is sent before it is given up, with
// the pauses between attempts passed on the clock seam: MetaCmd and the
// first contact four times (then the target cluster is taken for down),
// the distribution order and the job map four times, the removal of a
// duplicate six, the refetch only while the schedd is up, and the polling
// and the notices once.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "cm/daemon/cm.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/ClusterLinkTransactions.h"
#include "cm/scaleacross/JobDistributionTransactions.h"
#include "cm/scaleacross/MetaTransaction.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "cm/support/StepWorld.h"
#include "model/QwMCluster.h"
#include "support/ScaleAcrossWorld.h"
#include "thread/Clock.h"
#include "trans/Machine.h"

namespace {

using satest::Role;
using satest::ScaleAcrossWorld;
using steptest::Lines;

struct Budget {
    const char* name;
    // Queues the order; answers the queue it went to.
    std::function<MachineQueue*(ScaleAcrossWorld&, cmJob*)> queue;
    size_t attempts;
    const char* givenUp;  // the line of the last failure, or null
    // The answer of the peer to an attempt that is not refused; null: every
    // attempt is refused.
    std::function<QueueCapture::Reply(const CapturedTransaction&)> answer;
};

MachineQueue* toCm(ScaleAcrossWorld& w, Role r, OutboundTransAction* t) {
    ScaleAcrossState::queueCM(w.record(r), t);
    return &w.host(w.cmHost(r))->queue(QueueKind::CentralManager);
}

MachineQueue* toSchedd(ScaleAcrossWorld& w, OutboundTransAction* t) {
    w.schedd()->queueSchedd(t);
    return &w.schedd()->queue(QueueKind::Schedd);
}

QueueCapture::Reply refuse(const CapturedTransaction&) {
    QueueCapture::Reply r;
    r.refuse = true;
    return r;
}

// The attempts of the order's own queue: the capture also sees the resends
// of queues that other tests of the process left behind (machine records
// outlive tests), which the moved clock wakes as well.
size_t attemptsOf(ScaleAcrossWorld& w, const MachineQueue* q) {
    const std::string target = q->machine()->name().c_str();
    size_t n = 0;
    for (const CapturedTransaction& t : w.capture().records())
        n += t.target == target && t.kind == q->kind();
    return n;
}

class RetryBudgets : public ::testing::TestWithParam<Budget> {};

TEST_P(RetryBudgets, StopAtTheirBudget) {
    const Budget& c = GetParam();
    ScaleAcrossWorld w(Role::Main);
    w.up(Role::Local1);
    // A scale-across job whose own orders have gone before the one counted.
    cmStep* s = w.scaleAcrossJob(7);
    ASSERT_NE(s, nullptr);
    cmJob* job = dynamic_cast<cmJob*>(s->JobStep::job());
    ASSERT_TRUE(w.schedd()->queue(QueueKind::Schedd).waitIdle(10000));
    Clock::ManualScope clock;
    w.capture().setScript(c.answer ? c.answer : refuse);
    w.capture().clear();
    Lines log(1 | 0x800000000ULL);
    MachineQueue* q = c.queue(w, job);
    // Each pause ends when the clock seam passes it: no real wait.
    for (int i = 0; i < 400 && q->count() > 0; ++i) {
        Clock::advance(61000);
        w.capture().waitFor(w.capture().size() + 1, 20);
    }
    ASSERT_EQ(q->count(), 0);
    EXPECT_EQ(attemptsOf(w, q), c.attempts);
    if (c.givenUp) {
        EXPECT_EQ(log.count(c.givenUp), 1) << c.givenUp;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, RetryBudgets,
    ::testing::Values(
        Budget{"MetaCmd",
               [](ScaleAcrossWorld& w, cmJob*) {
                   return toCm(w, Role::Local1, new MetaOutboundTransaction);
               },
               4, "Starting thread to mark cluster", nullptr},
        Budget{"RemoteContact",
               [](ScaleAcrossWorld& w, cmJob*) {
                   RemoteCMContactOutboundTransaction::queueToGateway(
                       w.record(Role::Local1),
                       new RemoteCMContactOutboundTransaction(w.record(Role::Local1)));
                   return &w.host(w.gateway(Role::Local1))->queue(QueueKind::Schedd);
               },
               4, "Starting thread to mark cluster", nullptr},
        Budget{"Distribute",
               [](ScaleAcrossWorld& w, cmJob* job) {
                   return toSchedd(w, new DistributeJobOutboundTransaction(job, {string("x")}));
               },
               4, "Could not send distribute order for job", nullptr},
        Budget{"SendJobMap",
               [](ScaleAcrossWorld& w, cmJob* job) {
                   return toSchedd(w, new SendJobMapOutboundTransaction(job, nullptr, nullptr));
               },
               4, "Giving up", nullptr},
        Budget{"RemoveDuplicate",
               [](ScaleAcrossWorld& w, cmJob*) {
                   return toSchedd(w, new RemoveDuplicateRemoteJobOutboundTransaction("j.1"));
               },
               6, "Could not send cancel order for job j.1",
               [](const CapturedTransaction&) {
                   QueueCapture::Reply r;
                   r.bytes = QueueCapture::ack(0);
                   return r;
               }},
        Budget{"RefetchScheddDown",
               [](ScaleAcrossWorld& w, cmJob*) {
                   MachineQueue* q = toSchedd(w, new RefetchJobsOutboundTx({string("x")}));
                   w.schedd()->clearFlag(cmMachine::SCHEDD_UP);
                   return q;
               },
               1, "is down. transaction will not be retried", nullptr},
        Budget{
            "RefetchScheddUp",
            [](ScaleAcrossWorld& w, cmJob*) { return toSchedd(w, new RefetchJobsOutboundTx(std::vector<string>{})); },
            3, nullptr,
            [](const CapturedTransaction& t) {
                QueueCapture::Reply r;
                r.refuse = t.attempt < 3;
                r.bytes = QueueCapture::ack(1);
                return r;
            }},
        Budget{"Polling",
               [](ScaleAcrossWorld& w, cmJob*) {
                   return toCm(w, Role::Local2,
                               new PollingLocalCMOutboundTransaction(w.record(Role::Local2)));
               },
               1, nullptr, nullptr},
        Budget{"Reset",
               [](ScaleAcrossWorld& w, cmJob*) {
                   return toCm(w, Role::Local2, new LocalCMResetOutboundTransaction);
               },
               1, nullptr, nullptr},
        Budget{"Shutdown",
               [](ScaleAcrossWorld& w, cmJob*) {
                   return toCm(w, Role::Local2, new LocalCMShutdownOutboundTransaction);
               },
               1, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<Budget>& p) { return std::string(p.param.name); });

}  // namespace
