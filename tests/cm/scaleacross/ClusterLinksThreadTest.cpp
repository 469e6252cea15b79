// The other clusters' up and down states in one central manager: marking up
// and down and what that does to the scale-across steps (ordinary steps are
// passed over), the polling of the local clusters, the notices of a local
// cluster and who may send them, the first contact, and the threads' start.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "cm/daemon/cm.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "cm/support/StepWorld.h"
#include "model/QwMCluster.h"
#include "peers/RawRecord.h"
#include "support/ScaleAcrossWorld.h"
#include "thread/NamedLock.h"
#include "thread/Thread.h"
#include "trans/Machine.h"

namespace {

using satest::arrivalState;
using satest::eventually;
using satest::Role;
using satest::ScaleAcrossWorld;
using steptest::Lines;
using S = StepCluster;

// Puts the step's entry for the cluster straight into a chosen state, so that a test can start
// from any arrival state without an exchange with that cluster. The write lock is taken because
// the table is changed only under the step's scale-across lock.
void set(cmStep* s, QwMCluster* c, int state) {
    WriteGuard g(s->scaleAcrossData->lock, "_scale_across_lock", "test");
    s->scaleAcrossData->arrivals.state(c, state);
}

// The captured first attempts of the number to the machine.
std::vector<CapturedTransaction> orders(ScaleAcrossWorld& w, AllCommands number,
                                        const std::string& target) {
    // Only attempt 1 counts, so an order that is sent again after a failure is still one order.
    // The matches are copied out, so a test can index them while other threads have more
    // transactions captured.
    std::vector<CapturedTransaction> out;
    for (const CapturedTransaction& t : w.capture().records())
        if (t.number == number && t.target == target && t.attempt == 1) out.push_back(t);
    return out;
}

// Orders leave on other threads, so a test cannot look for them right after the call that causes
// them. The wait ends when at least n first attempts are there; it has to succeed before a test
// takes element [0] of orders().
bool waitFor(ScaleAcrossWorld& w, AllCommands number, const std::string& target, size_t n = 1) {
    return eventually([&] { return orders(w, number, target).size() >= n; });
}

std::string str(const std::string& s) {
    return qwpeers::xdrString(s);
}

// A Vector<string> on the wire: count, growth, then the texts.
std::string names(const std::vector<std::string>& v) {
    // The growth is written as 5 whatever the count is. For one name the bytes are the integers 1
    // and 5 and then the text; for an empty list they are 0 and 5.
    std::string out = qwpeers::xdrInt(static_cast<int>(v.size())) + qwpeers::xdrInt(5);
    for (const std::string& s : v) out += str(s);
    return out;
}

TEST(ClusterLinks, MarkingUpOffersTheIdleStepsAgainAndAsksTheScheddsForTheirJobs) {
    ScaleAcrossWorld w(Role::Main);
    cmMachine* schedd = w.schedd();
    schedd->setFlag(cmMachine::HEARD_FROM);
    cmStep* s = w.scaleAcrossJob(1);
    cmStep* plain = w.ordinaryJob(2);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(plain, nullptr);
    // The entry starts as RECEIVED, so finding it SENT after the mark-up can only mean that the
    // idle step was offered anew.
    QwMCluster* l1 = w.record(Role::Local1);
    set(s, l1, S::RECEIVED);
    Lines log(0x800000000ULL | 0x20000);
    w.daemon().markClusterUp(l1);
    EXPECT_TRUE(l1->flagIsSet(QwMCluster::UP));
    EXPECT_EQ(arrivalState(s, l1), S::SENT);
    EXPECT_TRUE(s->scaleAcrossData->distributionTimer.is_running());
    ASSERT_TRUE(waitFor(w, AllCommands::RefetchJobs, schedd->name().str()));
    // The body is the integer 1 and then a list with one name, the cluster that came up: count 1,
    // growth 5, the text.
    EXPECT_EQ(orders(w, AllCommands::RefetchJobs, schedd->name().str())[0].bytes,
              qwpeers::frame(qwpeers::xdrInt(1) + names({w.cluster(Role::Local1)})));

    // Up already: nothing more.
    w.daemon().markClusterUp(l1);
    EXPECT_EQ(log.count("Cluster " + w.cluster(Role::Local1) + " is already up. No action taken."),
              1);
    // The absence of an order cannot be waited for. The pause gives a second refetch order, if the
    // repeated call had caused one, the time to be captured before the count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(orders(w, AllCommands::RefetchJobs, schedd->name().str()).size(), 1u);
}

// A step on its way or running took the cluster's part already: the
// cluster coming up offers it nothing again.
TEST(ClusterLinks, MarkingUpLeavesTheConfirmationOfAStepOnItsWayOrRunning) {
    // Each state gets a world of its own. In a shared one the cluster would be up already from the
    // second round on, markClusterUp() would take no action, and the entry would stay RECEIVED
    // without having been put to the test.
    for (int state : {Step::PENDING, Step::STARTING, Step::RUNNING}) {
        SCOPED_TRACE(Step::stateName(state));
        ScaleAcrossWorld w(Role::Main);
        cmStep* s = w.scaleAcrossJob(1);
        ASSERT_NE(s, nullptr);
        QwMCluster* l1 = w.record(Role::Local1);
        set(s, l1, S::RECEIVED);
        w.w().admission().move(s, state, w.w().machine("exec"), 1000);
        // A step that stayed idle would be offered again and turn to SENT. Stopping here keeps a
        // failed move apart from a wrong mark-up.
        ASSERT_EQ(s->state(), state);
        w.daemon().markClusterUp(l1);
        EXPECT_TRUE(l1->flagIsSet(QwMCluster::UP));
        EXPECT_EQ(arrivalState(s, l1), S::RECEIVED);
    }
}

// One call has three effects on the entries: the lost cluster's go to TIMEOUT in both steps,
// whether they were RECEIVED or SENT, and the other cluster's confirmation of the pending step
// goes back from RECEIVED to SENT. The idle step is not named to the schedd, since it has nothing
// under way to confirm.
TEST(ClusterLinks, MarkingDownTimesTheClusterOutAndTellsTheScheddWhatToConfirm) {
    ScaleAcrossWorld w(Role::Main);
    w.up(Role::Local1);
    w.up(Role::Local2);
    cmMachine* schedd = w.schedd();
    QwMCluster* l1 = w.record(Role::Local1);
    QwMCluster* l2 = w.record(Role::Local2);
    cmStep* pending = w.scaleAcrossJob(1);
    cmStep* idle = w.scaleAcrossJob(2);
    w.ordinaryJob(3);
    set(pending, l1, S::RECEIVED);
    set(pending, l2, S::RECEIVED);
    set(idle, l1, S::SENT);
    // The entries are set while both steps are still idle. This move makes one of them the only
    // step on its way, and so the only id expected in the notice to the schedd.
    w.w().admission().move(pending, Step::PENDING, w.w().machine("exec"), 1000);

    Lines log(0x800000000ULL);
    w.daemon().markClusterDown(l1);
    EXPECT_FALSE(l1->flagIsSet(QwMCluster::UP));
    EXPECT_EQ(arrivalState(pending, l1), S::TIMEOUT);
    EXPECT_EQ(arrivalState(pending, l2), S::SENT);  // to be confirmed again
    EXPECT_EQ(arrivalState(idle, l1), S::TIMEOUT);
    ASSERT_TRUE(waitFor(w, AllCommands::ClusterDown, schedd->name().str()));
    auto sent = orders(w, AllCommands::ClusterDown, schedd->name().str());
    ASSERT_EQ(sent.size(), 1u);
    // The body is the name of the cluster that went down, followed by the list of step ids to
    // confirm, here a list of one.
    EXPECT_EQ(sent[0].bytes,
              qwpeers::frame(str(w.cluster(Role::Local1)) + names({pending->id().str()})));

    // The UP flag is gone since the first call, so this one ends at the log line.
    w.daemon().markClusterDown(l1);
    EXPECT_EQ(log.count("is already down. No action taken."), 1);
}

// The set-up mirrors the main's mark-up test: a schedd that was heard from and an entry that is
// RECEIVED. The role of this central manager is what differs, so an unchanged entry and a missing
// refetch order come from the role and not from a missing precondition.
TEST(ClusterLinks, OnALocalClusterMarkingTheMainUpTouchesNoStep) {
    ScaleAcrossWorld w(Role::Local1);
    w.schedd()->setFlag(cmMachine::HEARD_FROM);
    cmStep* s = w.scaleAcrossJob(1);
    QwMCluster* main = w.record(Role::Main);
    set(s, main, S::RECEIVED);
    w.daemon().markClusterUp(main);
    EXPECT_TRUE(main->flagIsSet(QwMCluster::UP));
    EXPECT_EQ(arrivalState(s, main), S::RECEIVED);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(orders(w, AllCommands::RefetchJobs, w.schedd()->name().str()).empty());
}

TEST(ClusterLinks, TheMainPollsTheClustersNotUpAndMarksUpThoseThatTakeScaleAcrossJobs) {
    ScaleAcrossWorld w(Role::Main);
    // This cluster is up before the polling starts, so it must be passed over. Local1 and Plain
    // are the two that are left to ask.
    w.up(Role::Local2);
    const std::string plainCm = w.cmHost(Role::Plain);
    // By value: the orders of the mark-up thread go on through this script
    // while the test's locals go.
    w.capture().setScript([plainCm](const CapturedTransaction& t) {
        QueueCapture::Reply r;
        // The answer decides what the poll does: 1 gets the cluster marked up, 0 leaves it down
        // with a line in the log. Plain alone answers 0.
        r.bytes = QueueCapture::ack(t.target == plainCm ? 0 : 1);
        return r;
    });
    Lines log(0x800000000ULL | 0x20000);
    w.daemon().pollingLocalCM();
    ASSERT_TRUE(waitFor(w, AllCommands::PollingLocalCMCmd, w.cmHost(Role::Local1)));
    ASSERT_TRUE(waitFor(w, AllCommands::PollingLocalCMCmd, plainCm));
    EXPECT_TRUE(orders(w, AllCommands::PollingLocalCMCmd, w.cmHost(Role::Main)).empty());
    EXPECT_TRUE(orders(w, AllCommands::PollingLocalCMCmd, w.cmHost(Role::Local2)).empty());
    EXPECT_EQ(orders(w, AllCommands::PollingLocalCMCmd, plainCm)[0].bytes, qwpeers::frame(""));
    // The mark is set by a thread that goes on after the answer came, so the poll being captured
    // does not yet mean that the flag is there.
    EXPECT_TRUE(eventually([&] { return w.record(Role::Local1)->flagIsSet(QwMCluster::UP); }));
    EXPECT_TRUE(eventually([&] {
        return log.count("local cluster, " + w.cluster(Role::Plain) +
                         ". Cluster does not allow scale across jobs.") == 1;
    }));
    // Looked at only after the log line about this cluster, because by then its answer of 0 has
    // been dealt with. Before that, a flag that is not set would prove nothing.
    EXPECT_FALSE(w.record(Role::Plain)->flagIsSet(QwMCluster::UP));
}

TEST(ClusterLinks, ALocalClusterAnswersOnlyTheMainsPolling) {
    ScaleAcrossWorld w(Role::Local1);
    // The same order from a cluster that is not the main is answered with 0, and the main's record
    // keeps its state. The main's own order below is answered with 1 and also gets the main marked
    // up here.
    auto other = w.w().run(w.host(w.cmHost(Role::Local2)), AllCommands::PollingLocalCMCmd, "");
    EXPECT_EQ(other.reply, qwpeers::frame(qwpeers::xdrInt(0)));
    EXPECT_FALSE(w.record(Role::Main)->flagIsSet(QwMCluster::UP));
    QwMCluster* mainRecord = w.record(Role::Main);
    // Counted before the main's poll, because the thread which that poll starts holds a reference
    // of its own until it is done. The last wait compares with this number.
    const int refs = mainRecord->display_ref();
    auto main = w.w().run(w.host(w.cmHost(Role::Main)), AllCommands::PollingLocalCMCmd, "");
    EXPECT_EQ(main.reply, qwpeers::frame(qwpeers::xdrInt(1)));
    EXPECT_TRUE(eventually([&] { return mainRecord->flagIsSet(QwMCluster::UP); }));
    // The thread that marks it up reads the configuration after the mark and
    // lets its reference go last: the world goes only after that.
    EXPECT_TRUE(eventually([&] { return mainRecord->display_ref() == refs; }));
}

TEST(ClusterLinks, AShutdownNoticeIsTakenOnlyFromTheClustersOwnCentralManager) {
    ScaleAcrossWorld w(Role::Main);
    w.up(Role::Local1);
    w.up(Role::Local2);
    Lines log(0x800000000ULL | 1);
    // Taken before the notices, so that a record made for the unknown name would show as a higher
    // count.
    const int known = QwMCluster::knownCount();
    // Another cluster's central manager cannot take L1 down.
    w.w().run(w.host(w.cmHost(Role::Local2)), AllCommands::LocalCMShutdownCmd,
              qwpeers::frame(str(w.cluster(Role::Local1))));
    EXPECT_EQ(log.count("is not a central manager of cluster " + w.cluster(Role::Local1)), 1);
    // A name nobody configured makes nothing.
    w.w().run(w.host(w.cmHost(Role::Local2)), AllCommands::LocalCMShutdownCmd,
              qwpeers::frame(str("nosuchcluster")));
    EXPECT_EQ(log.count("Cluster nosuchcluster is not configured."), 1);
    EXPECT_EQ(QwMCluster::knownCount(), known);
    EXPECT_EQ(Machine::find_machine("nosuchcluster"), nullptr);
    EXPECT_TRUE(w.record(Role::Local1)->flagIsSet(QwMCluster::UP));

    w.w().run(w.host(w.cmHost(Role::Local1)), AllCommands::LocalCMShutdownCmd,
              qwpeers::frame(str(w.cluster(Role::Local1))));
    // The notice is accepted first and the mark is taken away by a thread, so the flag may still
    // be set when run() returns.
    EXPECT_TRUE(eventually([&] { return !w.record(Role::Local1)->flagIsSet(QwMCluster::UP); }));
    // The notice takes down the cluster it names and no other.
    EXPECT_TRUE(w.record(Role::Local2)->flagIsSet(QwMCluster::UP));
}

TEST(ClusterLinks, AResetNoticeMarksTheClusterDownAndUpAgain) {
    ScaleAcrossWorld w(Role::Main);
    w.up(Role::Local1);
    Lines log(0x800000000ULL);
    w.w().run(w.host(w.cmHost(Role::Local1)), AllCommands::LocalCMResetCmd,
              qwpeers::frame(str(w.cluster(Role::Local1))));
    const std::string name = w.cluster(Role::Local1);
    // The wait is for the second of the two marks. The cluster goes down before it comes up, so
    // once the UP line is in the log the DOWN line must be there too and can be counted without
    // waiting.
    EXPECT_TRUE(eventually([&] { return log.count("Cluster " + name + " is marked UP") == 1; }));
    EXPECT_EQ(log.count("Cluster " + name + " is marked DOWN"), 1);
    EXPECT_TRUE(w.record(Role::Local1)->flagIsSet(QwMCluster::UP));
}

TEST(ClusterLinks, AThreadThatCannotStartChangesNothing) {
    ScaleAcrossWorld w(Role::Main);
    QwMCluster* l1 = w.record(Role::Local1);
    const int refs = l1->display_ref();
    // The failure is set by thread name on the Thread class and not on this world. It is cleared
    // right after the call, before any expectation, so that it does not reach threads started
    // later.
    Thread::failStarts("cm::markClusterUpThread", -11);
    Lines log(1);
    w.daemon().startClusterUpThread(l1);
    Thread::clearStartFailures();
    EXPECT_EQ(log.count("Can not start new thread to change cluster state. rc = -11"), 1);
    // The reference meant for the thread has to be given back when the thread does not start. A
    // higher count here would mean that the record is held for ever.
    EXPECT_EQ(l1->display_ref(), refs);
    EXPECT_FALSE(l1->flagIsSet(QwMCluster::UP));
}

// The three orders carry the same body, the framed name of this cluster, and differ in number and
// target: the shutdown and the reset go to the main's central manager, the first contact to its
// gateway schedd.
TEST(ClusterLinks, ALocalClusterTellsTheMainWhenItGoesAndWhenItStarts) {
    ScaleAcrossWorld w(Role::Local1);
    const std::string mainCm = w.cmHost(Role::Main);
    w.daemon().shutdownNotice();  // returns once the notice went
    auto shut = orders(w, AllCommands::LocalCMShutdownCmd, mainCm);
    ASSERT_EQ(shut.size(), 1u);
    EXPECT_EQ(shut[0].bytes, qwpeers::frame(str(w.cluster(Role::Local1))));

    // The first contact goes to the main's gateway schedd; once it is done
    // the main is told this cluster was reset.
    w.daemon().requestMainCMContact();
    ASSERT_TRUE(waitFor(w, AllCommands::RemoteCMContact, w.gateway(Role::Main)));
    EXPECT_EQ(orders(w, AllCommands::RemoteCMContact, w.gateway(Role::Main))[0].bytes,
              qwpeers::frame(str(w.cluster(Role::Local1))));
    ASSERT_TRUE(waitFor(w, AllCommands::LocalCMResetCmd, mainCm));
    EXPECT_EQ(orders(w, AllCommands::LocalCMResetCmd, mainCm)[0].bytes,
              qwpeers::frame(str(w.cluster(Role::Local1))));
}

}  // namespace
