// The arrival tables: what each answer does to a cluster's entry, that the
// waiter is woken whatever the entry was, what is logged, and the time-out.
#include <gtest/gtest.h>

#include <string>

#include "cm/records/ScaleAcrossStepData.h"
#include "cm/support/StepWorld.h"
#include "model/QwMCluster.h"
#include "thread/NamedLock.h"

namespace {

using steptest::Lines;
using S = StepCluster;

// One step's data with a single cluster. The test holds one reference on the cluster, so a count
// of 2 means that an entry holds it as well, and the cluster outlives the tables.
class Table : public ::testing::Test {
  protected:
    Table() : data("t.1.0"), a(new QwMCluster(string("tab-a"))) { a->get_ref("test"); }
    ~Table() override { a->rel_ref("test"); }
    // An operation as its callers make it: under the table's lock.
    template <class Fn>
    void locked(Fn fn) {
        WriteGuard g(data.lock, "_scale_across_lock", "test");
        fn(data.arrivals);
    }
    // NOT_FOUND is what stateOf() answers when there is no entry, so for that state none is made.
    // The event is cleared last: after this, a posted event can only come from the operation under
    // test.
    void start(int state) {
        if (state != S::NOT_FOUND) locked([&](ScaleAcrossClusterStates& t) { t.state(a, state); });
        data.arrivalEvent.clear_posted();
    }
    int now() { return data.arrivals.stateOf(a); }

    ScaleAcrossStepData data;
    QwMCluster* a;
};

// One row of the table below. The operation is a pointer to a member, so the three kinds of answer
// share one test body.
struct Answer {
    const char* name;
    void (ScaleAcrossClusterStates::*op)(QwMCluster*);
    int before;
    int after;
    const char* logged;
};

class Answers : public Table, public ::testing::WithParamInterface<Answer> {};

TEST_P(Answers, MoveTheEntryAndAlwaysWakeTheWaiter) {
    const Answer& c = GetParam();
    start(c.before);
    // Opened after start(), so the line about setting the first state is not among those counted.
    Lines log(0x20000);
    locked([&](ScaleAcrossClusterStates& t) { (t.*c.op)(a); });
    EXPECT_EQ(now(), c.after);
    EXPECT_TRUE(data.arrivalEvent.posted());
    EXPECT_EQ(log.count(c.logged), 1) << c.logged;
}

// The rows hold these rules: post() takes SENT and TIMEOUT to RECEIVED, postRetry() takes SENT to
// NOT_SENT, and postFailure() takes SENT to TIMEOUT. In the other rows the entry stays as it was
// and the log names the state that was found. An answer that comes late, as in PostLate, still
// counts as an arrival.
INSTANTIATE_TEST_SUITE_P(
    Cases, Answers,
    ::testing::Values(
        Answer{"PostSent", &ScaleAcrossClusterStates::post, S::SENT, S::RECEIVED,
               "SA: post(), wake up t.1.0"},
        Answer{"PostLate", &ScaleAcrossClusterStates::post, S::TIMEOUT, S::RECEIVED,
               "SA: post(), wake up t.1.0 after timeout"},
        Answer{"PostNotSent", &ScaleAcrossClusterStates::post, S::NOT_SENT, S::NOT_SENT,
               "cluster state NOT_SENT is not STATE_SENT or STATE_TIMEOUT"},
        Answer{"PostReceived", &ScaleAcrossClusterStates::post, S::RECEIVED, S::RECEIVED,
               "cluster state RECEIVED is not STATE_SENT or STATE_TIMEOUT"},
        Answer{"PostNoEntry", &ScaleAcrossClusterStates::post, S::NOT_FOUND, S::NOT_FOUND,
               "cluster state NOT_FOUND is not STATE_SENT or STATE_TIMEOUT"},
        Answer{"RetrySent", &ScaleAcrossClusterStates::postRetry, S::SENT, S::NOT_SENT,
               "SA: postRetry(), wake up t.1.0"},
        Answer{"RetryTimedOut", &ScaleAcrossClusterStates::postRetry, S::TIMEOUT, S::TIMEOUT,
               "SA: postRetry(), wake up t.1.0, cluster state TIMEOUT is not STATE_SENT."},
        Answer{"FailureSent", &ScaleAcrossClusterStates::postFailure, S::SENT, S::TIMEOUT,
               "SA: postFailure(), wake up t.1.0"},
        Answer{"FailureReceived", &ScaleAcrossClusterStates::postFailure, S::RECEIVED, S::RECEIVED,
               "SA: postFailure(), wake up t.1.0, cluster state RECEIVED"}),
    [](const ::testing::TestParamInfo<Answer>& p) { return std::string(p.param.name); });

TEST_F(Table, ANullClusterOnlyWakes) {
    start(S::SENT);
    // Without a cluster there is no entry to move, yet whoever waits for the step must still be
    // woken.
    locked([&](ScaleAcrossClusterStates& t) { t.post(nullptr); });
    EXPECT_EQ(now(), S::SENT);
    EXPECT_TRUE(data.arrivalEvent.posted());
}

TEST_F(Table, EveryChangeIsLoggedButNotSentKeptAsItIs) {
    Lines log(0x20000);
    // Three calls give two log lines. The first makes the entry, from NOT_FOUND to NOT_SENT, the
    // second changes nothing and is not logged, and the third goes from NOT_SENT to SENT.
    locked([&](ScaleAcrossClusterStates& t) {
        t.state(a, S::NOT_SENT);
        t.state(a, S::NOT_SENT);
        t.state(a, S::SENT);
    });
    EXPECT_EQ(log.count("SA: ScaleAcrossStepCluster::state(t.1.0, tab-a) NOT_FOUND->NOT_SENT"), 1);
    EXPECT_EQ(log.count("NOT_SENT->NOT_SENT"), 0);
    EXPECT_EQ(log.count("SA: ScaleAcrossStepCluster::state(t.1.0, tab-a) NOT_SENT->SENT"), 1);
    // The entry holds its own reference on the cluster.
    EXPECT_EQ(a->display_ref(), 2);
    EXPECT_EQ(data.arrivals.count(), 1);
    EXPECT_EQ(data.clusters.size(), 1u);  // the step's cluster list is the table's entries
}

TEST_F(Table, TheTimeOutTakesEverySentEntry) {
    // The test takes no reference on this cluster, so its entry is what holds it. It must not be
    // used after clear().
    auto* b = new QwMCluster(string("tab-b"));
    locked([&](ScaleAcrossClusterStates& t) {
        t.state(a, S::SENT);
        t.state(b, S::RECEIVED);
    });
    EXPECT_TRUE(data.arrivals.isPending());
    Lines log(0x20000);
    // The result is the number of entries that were moved: the SENT one goes to TIMEOUT, the
    // RECEIVED one stays, which gives 1. With no SENT entry left, nothing is pending any more.
    EXPECT_EQ(data.arrivals.timeout(), 1);
    EXPECT_FALSE(data.arrivals.isPending());
    EXPECT_EQ(now(), S::TIMEOUT);
    EXPECT_EQ(data.arrivals.stateOf(b), S::RECEIVED);
    EXPECT_EQ(log.count("SA: ScaleAcrossStepCluster::state(t.1.0, tab-a) SENT->TIMEOUT"), 1);
    data.arrivals.clear();
    EXPECT_EQ(data.arrivals.count(), 0);
    // Clearing the table gives back the entry's reference, and the test's own is left.
    EXPECT_EQ(a->display_ref(), 1);
}

}  // namespace
