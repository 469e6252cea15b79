// MetaCmd on the receiving side, as the listener runs it: who is heard, what
// the answer is at each peer version, and where each message goes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "cm/daemon/cm.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/MetaData.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "cm/support/StepWorld.h"
#include "model/QwMCluster.h"
#include "peers/RawRecord.h"
#include "support/ScaleAcrossWorld.h"
#include "thread/NamedLock.h"

namespace {

using satest::Role;
using satest::ScaleAcrossWorld;
using steptest::Lines;

// The step id comes as a std::string and is handed over through c_str(), as _step_id is of another
// string type. Callers build a new message for each use and pass the pointer on without deleting
// it.
template <class T>
T* message(const std::string& step) {
    auto* m = new T;
    m->_step_id = step.c_str();
    return m;
}

// The whole answer to a MetaCmd is one record with one int: 0 when the list was taken, -1 when the
// sender or the receiving cluster rules it out.
std::string ackRecord(int value) {
    return qwpeers::frame(qwpeers::xdrInt(value));
}

// The arrivals are shared with the daemon's threads, so they are read under the step's lock. The
// value is what held at that moment.
int arrival(cmStep* s, QwMCluster* c) {
    WriteGuard g(s->scaleAcrossData->lock, "_scale_across_lock", "test");
    return s->scaleAcrossData->arrivals.stateOf(c);
}

// Puts the cluster into the state that comes before an arrival. A test can then tell a message
// that was used (RECEIVED) from one that was not (still SENT).
void sent(cmStep* s, QwMCluster* c) {
    WriteGuard g(s->scaleAcrossData->lock, "_scale_across_lock", "test");
    s->scaleAcrossData->arrivals.state(c, StepCluster::SENT);
}

// Waits for work another thread does after the reply. It looks up to 1000 times with 10 ms
// between, about ten seconds, and once more at the end, so a slow machine delays the test but a
// true condition ends it at once.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The sender is known by its machine: the central manager host of Local1 leads to the record of
// that cluster. The answer comes back without waiting for the cluster to be marked.
TEST(MetaExchange, ACentralManagerOfTheConfigurationIsHeardAndItsClusterMarkedUp) {
    ScaleAcrossWorld w(Role::Main);
    Lines log(0x800000000ULL | 0x20000);
    auto run = w.metaCmd(w.cmHost(Role::Local1), {message<MetaResponseSynchronize>("")});
    EXPECT_EQ(run.reply, ackRecord(0));
    // A cluster heard from is up once its thread has run.
    EXPECT_TRUE(eventually([&] { return w.record(Role::Local1)->flagIsSet(QwMCluster::UP); }));
    // Waited for apart from the flag, since seeing the flag set does not prove that the line has
    // been logged. The count must be exactly 1.
    EXPECT_TRUE(eventually(
        [&] { return log.count("Cluster " + w.cluster(Role::Local1) + " is marked UP") == 1; }));
}

TEST(MetaExchange, AHostThatIsNoCentralManagerIsRefused) {
    ScaleAcrossWorld w(Role::Main);
    cmStep* s = w.scaleAcrossJob(1);
    // Set first so that the check for SENT below means something: had the message been used in
    // spite of the -1, the state would read RECEIVED.
    sent(s, w.record(Role::Local1));
    Lines log(1);
    // A gateway schedd of a configured cluster is no central manager.
    auto run =
        w.metaCmd(w.gateway(Role::Local1), {message<MetaResponseStepArrived>(s->id().str())});
    EXPECT_EQ(run.reply, ackRecord(-1));
    EXPECT_EQ(arrival(s, w.record(Role::Local1)), StepCluster::SENT);
    EXPECT_EQ(log.count("SA: MetaInboundTransaction(): ERROR - can not locate cluster with CM "
                        "machine " +
                        w.gateway(Role::Local1)),
              1);
    EXPECT_FALSE(w.record(Role::Local1)->flagIsSet(QwMCluster::UP));
}

// This world is set up without scale-across, so the refusal does not depend on the sender or on
// whether step x.1.0 exists.
TEST(MetaExchange, AClusterWithoutScaleAcrossRefusesEveryMessage) {
    colltest::CollectorWorld plain;
    Lines log(1);
    auto run = plain.run(plain.machine("somecm"), AllCommands::MetaCmd,
                         satest::messagesRecord({message<MetaResponseStepArrived>("x.1.0")}));
    EXPECT_EQ(run.reply, ackRecord(-1));
    EXPECT_EQ(log.count("Non-scale-across cluster does not accept MetaTransactions"), 1);
}

// A list is judged message by message. The order is logged and skipped, the response after it
// still moves the arrival from SENT to RECEIVED, and the answer is 0 for the list as a whole.
TEST(MetaExchange, TheMainTakesOnlyTheResponsesOfAList) {
    ScaleAcrossWorld w(Role::Main);
    w.up(Role::Local2);
    cmStep* s = w.scaleAcrossJob(1);
    sent(s, w.record(Role::Local2));
    Lines log(1);
    auto run = w.metaCmd(w.cmHost(Role::Local2), {message<MetaOrderSynchronize>(""),
                                                  message<MetaResponseStepArrived>(s->id().str())});
    EXPECT_EQ(run.reply, ackRecord(0));
    EXPECT_EQ(log.count("SA: MetaInboundTransaction(): ERROR - MAIN does not accept MetaOrders."),
              1);
    EXPECT_FALSE(w.daemon().scaleAcrossSynchronized);
    EXPECT_EQ(arrival(s, w.record(Role::Local2)), StepCluster::RECEIVED);
}

// At 180 the answer is followed by a second record with nothing in it; from 181 on the answer
// stands alone. A peer that waits for the extra record and one that does not must each get their
// own form.
TEST(MetaExchange, OlderPeersGetAnotherRecordAfterTheAnswer) {
    ScaleAcrossWorld w(Role::Main);
    w.up(Role::Local1);
    auto run = w.metaCmd(w.cmHost(Role::Local1), {message<MetaResponseSynchronize>("")}, 180);
    EXPECT_EQ(run.reply, ackRecord(0) + qwpeers::frame(""));
    run = w.metaCmd(w.cmHost(Role::Local1), {message<MetaResponseSynchronize>("")}, 181);
    EXPECT_EQ(run.reply, ackRecord(0));
}

TEST(MetaExchange, MessagesForStepsTheReceiverDoesNotScheduleAcrossAreDropped) {
    ScaleAcrossWorld w(Role::Main);
    w.up(Role::Local1);
    // An ordinary step of the same id form, and a step that does not exist.
    cmStep* ordinary = w.ordinaryJob(2);
    ASSERT_NE(ordinary, nullptr);
    // A null here is what marks a step as not scheduled across clusters. Such a step is found by
    // its id but has no arrivals to update, so it is logged with the same words as an id nobody
    // knows, hence the count of 2.
    EXPECT_EQ(ordinary->scaleAcrossData, nullptr);
    Lines log(0x20000);
    auto run =
        w.metaCmd(w.cmHost(Role::Local1), {message<MetaResponseStepArrived>(ordinary->id().str()),
                                           message<MetaResponseStepArrived>("nosuch.9.0")});
    EXPECT_EQ(run.reply, ackRecord(0));
    EXPECT_EQ(log.count("SA: receive MetaResponseStepArrived for non-existing step"), 2);
}

TEST(MetaExchange, AMessageThatDoesNotReadIsNotAnswered) {
    ScaleAcrossWorld w(Role::Main);
    Lines log(1);
    // A list whose one message is of a type nobody knows.
    std::string bad = qwpeers::frame(qwpeers::xdrInt(0) + qwpeers::xdrInt(0) + qwpeers::xdrInt(1) +
                                     qwpeers::xdrInt(29) + qwpeers::xdrInt(0) +
                                     qwpeers::xdrInt(99999) + qwpeers::xdrString("s"));
    // Sent as raw bytes, because metaCmd() takes message objects and could not express an unknown
    // type. The peer gets no record at all, which differs from the -1 of a refusal.
    auto run = w.w().run(w.host(w.cmHost(Role::Local1)), AllCommands::MetaCmd, bad);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.reply, "");
    EXPECT_EQ(log.count("unable to receive the MetaData ContextList"), 1);
}

// The local cluster's side of the synchronisation: the orders move its
// marks, and ForScheduling messages are taken only while synchronised on
// their very step.
TEST(MetaExchange, TheLocalFollowsTheMainsSynchronisation) {
    ScaleAcrossWorld w(Role::Local1, "SCALE_ACROSS_SCHEDULING_TIMEOUT = 30\n");
    w.up(Role::Main);
    cm& d = w.daemon();
    cmStep* s = w.scaleAcrossJob(1);
    ASSERT_NE(s, nullptr);
    const std::string main = w.cmHost(Role::Main);
    // Builds a new wrapper and aid for every call, as each list sent needs its own objects. The 12
    // is looked for again when the message is taken from the step's queue.
    auto aid = [&] {
        auto* wrap = message<MetaOrderForScheduling>(s->id().str());
        auto* a = message<MetaOrderSchedulingAid>(s->id().str());
        a->_time_delta_to_prior_T_NOW = 12;
        wrap->setMetaData(a);
        return wrap;
    };
    Lines log(0x100000 | 0x20000);
    // Not synchronised: a step's synchronisation and its orders are ignored.
    EXPECT_EQ(w.metaCmd(main, {message<MetaOrderSynchronize>(s->id().str()), aid()}).reply,
              ackRecord(0));
    EXPECT_FALSE(d.scaleAcrossSynchronized);
    EXPECT_EQ(log.count("but no general synchonization established"), 1);
    EXPECT_EQ(log.count("but not synchronized. Request ignored."), 1);

    // On the dispatch cycle, then on the step.
    EXPECT_EQ(w.metaCmd(main, {message<MetaOrderSynchronize>("")}).reply, ackRecord(0));
    // Two marks together hold the state: the flag says that the cluster is synchronised, and an
    // empty step id beside it means on the dispatch cycle and not on one step.
    EXPECT_TRUE(d.scaleAcrossSynchronized);
    EXPECT_TRUE(d.scaleAcrossSynchronizeStepId.empty());
    // Being synchronised is not enough: the wrapper names a step while the mark is on the cycle,
    // so its message is dropped, though the answer is still 0.
    EXPECT_EQ(w.metaCmd(main, {aid()}).reply, ackRecord(0));
    EXPECT_EQ(log.count("but synchronized on [dispatch cycle]"), 1);
    // The messages of a list act in order, so the synchronisation on the step already holds when
    // the aid behind it is looked at.
    EXPECT_EQ(w.metaCmd(main, {message<MetaOrderSynchronize>(s->id().str()), aid()}).reply,
              ackRecord(0));
    EXPECT_EQ(d.scaleAcrossSynchronizeStepId, s->id());
    EXPECT_TRUE(s->scaleAcrossData->distributionTimer.is_running());
    {
        WriteGuard g(s->scaleAcrossData->lock, "_scale_across_lock", "test");
        // Exactly one is queued: the two aids sent earlier were dropped, not kept until the step
        // was synchronised.
        ASSERT_EQ(s->scaleAcrossData->messageCount(), 1u);
        Context* got = s->scaleAcrossData->popMessage();
        // What is queued is the message the wrapper carried, without the wrapper, and it knows
        // which cluster sent it.
        auto* m = dynamic_cast<MetaOrderSchedulingAid*>(got);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->_time_delta_to_prior_T_NOW, 12);
        EXPECT_EQ(m->sourceCluster(), w.record(Role::Main));
        // The caller holds a reference to a message it has popped and has to give it back.
        got->rel_ref("test");
    }
    // A response is no business of a local cluster.
    EXPECT_EQ(w.metaCmd(main, {message<MetaResponseSynchronize>("")}).reply, ackRecord(0));
    EXPECT_EQ(
        log.count("SA: MetaInboundTransaction(): ERROR - LOCAL does not accept MetaResponses."), 1);

    // One order with an empty id ends both levels: the step's mark is cleared and its timer
    // stopped along with the dispatch cycle.
    EXPECT_EQ(w.metaCmd(main, {message<MetaOrderUnSynchronize>("")}).reply, ackRecord(0));
    EXPECT_FALSE(d.scaleAcrossSynchronized);
    EXPECT_TRUE(d.scaleAcrossSynchronizeStepId.empty());
    EXPECT_FALSE(s->scaleAcrossData->distributionTimer.is_running());
    EXPECT_EQ(log.count("SA: unsynchronize the step " + s->id().str()), 1);
}

}  // namespace
