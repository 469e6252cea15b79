// The schedd side of a machine record: the orders that resynchronise a
// schedd that comes up, by its protocol version and the kind of reset; the
// schedd's status report (a fenced schedd's is read past and changes
// nothing; a report that contradicts the known state resets the schedd or
// takes it down); the start of a schedd report; the end of a send-all
// exchange; the termination of the steps a schedd did not send again; and
// the filing again of a down schedd's steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/CollectorWorld.h"
#include "peers/SimSchedd.h"
#include "log/Log.h"
#include "model/QwMachine.h"
#include "peers/RawRecord.h"
#include "peers/SimMachines.h"
#include "thread/Clock.h"
#include "trans/MachineQueue.h"

namespace {

using colltest::CollectorWorld;
using steptest::Lines;
using AC = AllCommands;

constexpr uint64_t kShown = 1 | 0x20000;

// Takes the locks schedd_reset() is called under: the queues first, then the machine, released in
// reverse. The other tests here that need both keep the same order, since mixed orders could
// deadlock with the delivery threads.
void reset(CollectorWorld& w, cmMachine* m, AllCommands kind) {
    w.daemon().lockQueues("test");
    m->lockMachine("test");
    m->schedd_reset(kind);
    m->unlockMachine("test");
    w.daemon().unlockQueues("test");
}

// A schedd's status report: its machine record with the schedd state, then
// (to see that a reader stays in step) one more int, in one record.
std::string scheddReport(const std::string& name, int scheddState, int cpus, int after) {
    qwpeers::SimMachineSpec spec;
    spec.name = name;
    spec.cpus = cpus;
    QwMachine* m = qwpeers::makeSimMachine(spec);
    // Keeps the record alive while it is written; the matching rel_ref below gives it up.
    m->get_ref("test");
    m->set_schedd_state(scheddState);
    datum buffer;
    {
        // The stream lives in a block of its own so that it is finished with the buffer before the
        // bytes are copied out. The buffer is freed by hand afterwards, which is why a string is
        // returned and not the datum.
        QwStream s(&buffer, XDR_ENCODE);
        Element* e = m;
        s.route(e);
        s.route(after);
        s.endofrecord(1);
    }
    std::string bytes(buffer.data, static_cast<size_t>(buffer.size));
    free(buffer.data);
    m->rel_ref("test");
    return bytes;
}

// The orders are listed in the sequence the schedd must receive them, not as a set.
struct ResetCase {
    int version;
    AllCommands kind;
    bool sendAllActive;
    std::vector<AllCommands> orders;
    bool backlevel;
};

class ScheddResetOrders : public ::testing::TestWithParam<ResetCase> {};

// A reset marks the schedd up and queues the orders that bring both sides back to the same state.
// Which orders go out, and in what sequence, depends on the last known version, on the kind of
// reset and on whether a send-all is already under way.
TEST_P(ScheddResetOrders, QueuesTheResynchronisationInTheOrderOfTheSchedd) {
    const ResetCase& c = GetParam();
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* m = w.schedd();
    m->setLastKnownVersion(c.version);
    if (c.sendAllActive) m->setFlag(cmMachine::SEND_ALL_ACTIVE);
    reset(w, m, c.kind);

    EXPECT_TRUE(m->flagIsSet(cmMachine::SCHEDD_UP));
    EXPECT_EQ(m->get_schedd_state(), 0);
    ASSERT_TRUE(w.waitOrders(c.orders.size()));
    // Waiting for the expected number alone would miss an order too many. Once the queue is idle
    // nothing more is on its way, so the comparison also catches extra ones.
    ASSERT_TRUE(m->queue(QueueKind::Schedd).waitIdle(10000));
    EXPECT_EQ(w.orderNumbers("schedd"), c.orders);
    const std::string name = m->name().str();
    EXPECT_EQ(log.count("SendAllReservations will not be sent to backlevel Schedd on " + name),
              c.backlevel ? 1 : 0);
    EXPECT_EQ(log.count("New Send All Command not queued for machine " + name),
              c.sendAllActive ? 1 : 0);
    // The exchange ended with the schedd's (empty) answer, or goes on.
    EXPECT_EQ(m->flagIsSet(cmMachine::SEND_ALL_ACTIVE), c.sendAllActive);
}

// The resets and the orders they queue.
constexpr AC kLocal = AC::ScheddReset, kRemote = AC::RemoteScheddReset;
// The names ending in R are the orders of a remote reset, which has its own send-all and enable
// orders and asks for no reservations.
constexpr AC kRes = AC::SendAllReservations, kAll = AC::SendAllJobs,
             kEnable = AC::EnableNegotiatorQueue, kAllR = AC::RemoteSendAllJobs,
             kEnableR = AC::RemoteEnableNegotiatorQueue;

// The pairs 133/132 and 90/89 sit on the two version limits. From 133 on the reservations are
// asked for first, from 90 to 132 last, and below 90 not at all, which is logged. With a send-all
// already active, version 212 still gets the enable order, while at version 100 that order is left
// out together with the send-all.
INSTANTIATE_TEST_SUITE_P(
    ByVersionAndKind, ScheddResetOrders,
    ::testing::Values(ResetCase{212, kLocal, false, {kRes, kAll, kEnable}, false},
                      ResetCase{133, kLocal, false, {kRes, kAll, kEnable}, false},
                      ResetCase{132, kLocal, false, {kAll, kEnable, kRes}, false},
                      ResetCase{90, kLocal, false, {kAll, kEnable, kRes}, false},
                      ResetCase{89, kLocal, false, {kAll, kEnable}, true},
                      ResetCase{212, kRemote, false, {kAllR, kEnableR}, false},
                      ResetCase{89, kRemote, false, {kAllR, kEnableR}, true},
                      // A send-all already under way is not asked for again.
                      ResetCase{212, kLocal, true, {kRes, kEnable}, false},
                      ResetCase{100, kLocal, true, {kRes}, false},
                      ResetCase{212, kRemote, true, {}, false}));

// Looks at the state between sending SendAllJobs and its answer. The reset flags each step of the
// schedd for verification, and the flag comes off when the schedd sends the step again; what is
// still flagged at the end is terminated by verify_steps().
TEST(ScheddResetOrdersDetail, TheSendAllOrderCarriesItsVariantAndMarksTheStepsForVerification) {
    CollectorWorld w;
    std::vector<cmStep*> steps = w.scheddSteps({0, 3});
    cmMachine* m = w.schedd();
    m->setLastKnownVersion(212);
    // The send-all order must not end the exchange before the test looks.
    w.capture().setScript([](const CapturedTransaction& t) {
        QueueCapture::Reply r;
        r.refuse = t.number == AllCommands::SendAllJobs;
        r.bytes = t.number == AllCommands::SendAllReservations
                      ? qwpeers::SimSchedd::reservationsRecord({})
                      : QueueCapture::ack(1);
        return r;
    });
    m->clearFlag(cmMachine::SCHEDD_UP);
    reset(w, m, AllCommands::ScheddReset);
    // Both steps must be flagged, the idle one and the running one: the state of a step makes no
    // difference at this point.
    for (cmStep* s : steps) EXPECT_TRUE(s->cmFlags & cmStep::VERIFY) << s->id().c_str();
    ASSERT_TRUE(w.waitOrder(AllCommands::SendAllJobs, "schedd"));
    bool seen = false;
    // A refused order may be delivered more than once, so each record of it is checked. The seen
    // flag keeps the test from passing on a loop that found none.
    for (const CapturedTransaction& t : w.capture().records()) {
        if (t.number != AllCommands::SendAllJobs) continue;
        seen = true;
        EXPECT_EQ(t.routeFlag, 0x02000019u);
        EXPECT_EQ(t.kind, QueueKind::Schedd);
    }
    EXPECT_TRUE(seen);
    // Take the schedd down so that the refused order is dropped.
    w.daemon().lockQueues("test");
    m->lockMachine("test");
    m->schedd_down();
    m->unlockMachine("test");
    w.daemon().unlockQueues("test");
}

// ---------------------------------------------------------------- scheddInfo

TEST(ScheddStatusReport, AFencedScheddIsReadPastAndChangesNothing) {
    CollectorWorld w;
    cmMachine* m = w.schedd();
    // A fenced schedd's report still has to be read to its end, or the next reader of the stream
    // would start in the middle of the record.
    m->setScheddFenced(1);
    // These values differ from those in the report (64 processors), so anything copied from it
    // would show.
    m->set_cpus(2);
    m->setLastUpdateTime(5);
    qwpeers::MemoryReader r(scheddReport(m->name().str(), 0, 64, 77));
    EXPECT_EQ(m->scheddInfo(r.stream()), 1);
    EXPECT_EQ(m->get_cpus(), 2);
    EXPECT_EQ(m->lastUpdateTime(), 5);
    EXPECT_FALSE(m->flagIsSet(cmMachine::SCHEDD_UP));
    EXPECT_FALSE(m->flagIsSet(cmMachine::CONNECTED));
    int after = 0;
    // The int written behind the machine record comes out as 77 only if the record was consumed to
    // its last byte.
    ASSERT_TRUE(r.stream().route(after));
    EXPECT_EQ(after, 77);
    EXPECT_TRUE(w.orderNumbers("schedd").empty());
}

// A null line means that no up or down message is checked for that case.
struct InfoCase {
    const char* name;
    int reportedState;
    bool wasUp;
    bool upAfter;
    bool ordersQueued;
    const char* line;
};

class ScheddStatusReportStates : public ::testing::TestWithParam<InfoCase> {};

// The reported state is compared with the known one, and only a difference causes work. Up
// reported for a down schedd runs a full reset with its three orders; down reported for an up one
// takes it down and sends nothing. If both agree, only the machine's data, its time and the
// CONNECTED flag are brought up to date.
TEST_P(ScheddStatusReportStates, BringsTheScheddStateInLineWithTheReport) {
    const InfoCase& c = GetParam();
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* m = w.schedd();
    m->setLastKnownVersion(212);
    // The flag and the state have to be set together, since the known state consists of both.
    if (c.wasUp) {
        m->setFlag(cmMachine::SCHEDD_UP);
        m->set_schedd_state(0);
    }
    Clock::ManualScope clock;
    // The clock is set by hand in milliseconds and the update time is kept in seconds, so 1000000
    // becomes 1000.
    Clock::setMillis(1000000);
    qwpeers::MemoryReader r(scheddReport(m->name().str(), c.reportedState, 8, 0));
    EXPECT_EQ(m->scheddInfo(r.stream()), 1);
    EXPECT_EQ(m->flagIsSet(cmMachine::SCHEDD_UP), c.upAfter);
    EXPECT_TRUE(m->flagIsSet(cmMachine::CONNECTED));
    EXPECT_EQ(m->lastUpdateTime(), 1000);
    EXPECT_EQ(m->get_cpus(), 8);
    if (c.line) {
        const std::string line =
            std::string(c.line) + m->name().str() + " is " + (c.upAfter ? "up" : "down");
        EXPECT_EQ(log.count(line), 1) << line;
    }
    if (c.ordersQueued) {
        // Version 212 with no send-all active gives these three orders, reservations first.
        ASSERT_TRUE(w.waitOrders(3));
        EXPECT_EQ(
            w.orderNumbers("schedd"),
            (std::vector<AllCommands>{AllCommands::SendAllReservations, AllCommands::SendAllJobs,
                                      AllCommands::EnableNegotiatorQueue}));
    } else {
        EXPECT_TRUE(w.orderNumbers("schedd").empty());
    }
}

// State 0 is a schedd that is up and 7 one that is down; the four cases pair each with each known
// state.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScheddStatusReportStates,
    ::testing::Values(
        InfoCase{"UpReportedForADownSchedd", 0, false, true, true, "Schedd on machine "},
        InfoCase{"DownReportedForAnUpSchedd", 7, true, false, false, "Schedd on machine "},
        InfoCase{"UpReportedForAnUpSchedd", 0, true, true, false, nullptr},
        InfoCase{"DownReportedForADownSchedd", 7, false, false, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The bytes form a valid frame but hold only two ints where a machine record should be. The read
// fails, 0 is returned, and neither CONNECTED nor the update time is touched, as both are set only
// after a good read.
TEST(ScheddStatusReport, AnUnreadableReportChangesNothing) {
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* m = w.schedd();
    qwpeers::MemoryReader r(qwpeers::frame(qwpeers::xdrInt(29) + qwpeers::xdrInt(5)));
    EXPECT_EQ(m->scheddInfo(r.stream()), 0);
    EXPECT_EQ(log.count("Cannot receive machine from schedd"), 1);
    EXPECT_FALSE(m->flagIsSet(cmMachine::CONNECTED));
    EXPECT_EQ(m->lastUpdateTime(), 0);
}

// ---------------------------------------------------------------- schedd_up

struct UpCase {
    const char* name;
    bool connected;
    int scheddState;
    bool resets;
};

class ScheddUp : public ::testing::TestWithParam<UpCase> {};

// HEARD_FROM and CONNECTED are set in every case. The reset follows only if the machine was not
// connected before and its schedd state says up, so a schedd that is already connected is not made
// to send all its jobs again.
TEST_P(ScheddUp, ConnectsTheMachineAndResetsAScheddThatIsUp) {
    const UpCase& c = GetParam();
    CollectorWorld w;
    cmMachine* m = w.schedd();
    m->setLastKnownVersion(212);
    if (c.connected) m->setFlag(cmMachine::CONNECTED);
    m->set_schedd_state(c.scheddState);
    // Called with no lock held, unlike schedd_reset(), which gets the queue and machine locks from
    // its caller.
    m->schedd_up();
    EXPECT_TRUE(m->flagIsSet(cmMachine::HEARD_FROM));
    EXPECT_TRUE(m->flagIsSet(cmMachine::CONNECTED));
    EXPECT_EQ(m->flagIsSet(cmMachine::SCHEDD_UP), c.resets);
    if (c.resets) {
        ASSERT_TRUE(w.waitOrders(3));
        EXPECT_EQ(
            w.orderNumbers("schedd"),
            (std::vector<AllCommands>{AllCommands::SendAllReservations, AllCommands::SendAllJobs,
                                      AllCommands::EnableNegotiatorQueue}));
    } else {
        EXPECT_TRUE(w.orderNumbers("schedd").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScheddUp,
                         ::testing::Values(UpCase{"AlreadyConnected", true, 0, false},
                                           UpCase{"ReportingItselfDown", false, 7, false},
                                           UpCase{"ReportingItselfUp", false, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- check_schedd

TEST(ScheddCheck, ADownScheddEndsTheExchangeAndClearsTheVerification) {
    CollectorWorld w;
    std::vector<cmStep*> steps = w.scheddSteps({0, 0});
    cmMachine* m = w.schedd();
    // Sets up an exchange in progress by hand: steps waiting to be sent again and the send-all
    // marked active.
    for (cmStep* s : steps) s->cmFlags |= cmStep::VERIFY;
    m->setFlag(cmMachine::SEND_ALL_ACTIVE);

    // check_schedd() is called with the queues locked but not the machine.
    auto check = [&] {
        w.daemon().lockQueues("test");
        int up = m->check_schedd();
        w.daemon().unlockQueues("test");
        return up;
    };
    // While the schedd is up its answer can still come, so the exchange and the marks are left as
    // they are.
    m->setFlag(cmMachine::SCHEDD_UP);
    EXPECT_EQ(check(), 1);
    EXPECT_TRUE(m->flagIsSet(cmMachine::SEND_ALL_ACTIVE));
    for (cmStep* s : steps) EXPECT_TRUE(s->cmFlags & cmStep::VERIFY);

    // With the schedd down no answer will come. The marks must go, or steps the schedd merely had
    // no chance to send would later be taken for lost and terminated.
    m->clearFlag(cmMachine::SCHEDD_UP);
    EXPECT_EQ(check(), 0);
    EXPECT_FALSE(m->flagIsSet(cmMachine::SEND_ALL_ACTIVE));
    for (cmStep* s : steps) EXPECT_FALSE(s->cmFlags & cmStep::VERIFY);
}

// ---------------------------------------------------------------- verify_steps

TEST(ScheddVerifySteps, TerminatesTheStepsTheScheddDidNotSendAgain) {
    CollectorWorld w;
    // Idle and flagged; Running and not flagged; Terminated and flagged.
    std::vector<cmStep*> steps = w.scheddSteps({0, 3, 14});
    Lines log(kShown);
    cmMachine* m = w.schedd();
    // The flag stands for a step the schedd has not sent again. The running step goes without it,
    // as if the schedd had sent it.
    steps[0]->cmFlags |= cmStep::VERIFY;
    steps[2]->cmFlags |= cmStep::VERIFY;
    m->setFlag(cmMachine::SEND_ALL_ACTIVE);
    // The admission's JobEligible orders hold a reference until their
    // delivery thread is done with them.
    ASSERT_TRUE(m->queue(QueueKind::Schedd).waitIdle(10000));
    // Read only after the queue is idle, so a reference dropped late by a delivery cannot disturb
    // the comparison.
    const int refs[3] = {steps[0]->display_ref(), steps[1]->display_ref(), steps[2]->display_ref()};

    w.daemon().lockQueues("test");
    m->verify_steps();
    w.daemon().unlockQueues("test");

    // The idle step the schedd no longer knows ends as Terminated and keeps Idle as its previous
    // state; the unflagged running step below is left alone.
    EXPECT_EQ(steps[0]->state(), Step::TERMINATED);
    EXPECT_EQ(steps[0]->previousState(), Step::STATE_IDLE);
    EXPECT_EQ(steps[0]->queryState(), Step::TERMINATED);
    EXPECT_EQ(steps[1]->state(), Step::RUNNING);
    EXPECT_EQ(steps[2]->state(), Step::TERMINATED);
    const std::string change =
        std::string("QW: Step ") + steps[0]->id().c_str() + ": state change Idle(old)->Idle(cur)";
    EXPECT_EQ(log.count(change), 1);
    // A step that was Terminated already changes no state.
    EXPECT_EQ(log.count(std::string("QW: Step ") + steps[2]->id().c_str() + ": state change"), 0);
    // The walk also closes the exchange, so the next reset can ask for a send-all again.
    EXPECT_FALSE(m->flagIsSet(cmMachine::SEND_ALL_ACTIVE));
    // The references taken for the walk are given back (the terminated
    // step's own count follows the indexes it left).
    for (int i = 1; i < 3; ++i) EXPECT_EQ(steps[i]->display_ref(), refs[i]);
}

// ---------------------------------------------------------------- schedd_down

struct DownCase {
    const char* name;
    int state;
    bool queued;
    bool moved;
};

class ScheddDownSteps : public ::testing::TestWithParam<DownCase> {};

// A step is filed again only if it is on the queues and waiting to be started. Each step gets the
// SCHEDD_DOWN flag whether it moves or not, and exactly one of the two log lines tells which way
// it went.
TEST_P(ScheddDownSteps, FilesAgainOnlyTheQueuedStepsThatAreNotUnderWay) {
    const DownCase& c = GetParam();
    CollectorWorld w;
    std::vector<cmStep*> steps = w.scheddSteps({c.state});
    Lines log(kShown);
    cmStep* s = steps.at(0);
    // The test changes QUEUED_STEP behind the back of the queues, so the real value is kept and
    // put back at the end. Otherwise the step would be taken down as if it had not been filed.
    const uint32_t saved = s->cmFlags;
    if (c.queued)
        s->cmFlags |= cmStep::QUEUED_STEP;
    else
        s->cmFlags &= ~cmStep::QUEUED_STEP;
    cmMachine* m = w.schedd();
    m->setFlag(cmMachine::SCHEDD_UP);
    m->set_schedd_state(0);

    w.daemon().lockQueues("test");
    m->lockMachine("test");
    m->schedd_down();
    m->unlockMachine("test");  // held again on return
    w.daemon().unlockQueues("test");

    EXPECT_FALSE(m->flagIsSet(cmMachine::SCHEDD_UP));
    EXPECT_EQ(m->get_schedd_state(), 7);
    EXPECT_TRUE(s->hasFlag(Step::SCHEDD_DOWN));
    const std::string id = s->id().c_str();
    EXPECT_EQ(log.count("Moving step " + id + " because schedd is down."), c.moved ? 1 : 0);
    EXPECT_EQ(log.count("Schedd is down for step " + id + ", but no need to requeue step."),
              c.moved ? 0 : 1);
    // The step as the queues filed it, for the world's end.
    if (!c.queued) s->cmFlags = (s->cmFlags & ~cmStep::QUEUED_STEP) | (saved & cmStep::QUEUED_STEP);
}

// Idle and Preempted steps wait for a start and are moved. The pending, starting, running and
// vacating ones are under way and stay where they are, even though they are queued. An idle step
// that is not queued has no place to be moved from.
INSTANTIATE_TEST_SUITE_P(Cases, ScheddDownSteps,
                         ::testing::Values(DownCase{"IdleQueued", 0, true, true},
                                           DownCase{"IdleNotQueued", 0, false, false},
                                           DownCase{"PendingQueued", 1, true, false},
                                           DownCase{"StartingQueued", 2, true, false},
                                           DownCase{"RunningQueued", 3, true, false},
                                           DownCase{"VacatePendingQueued", 7, true, false},
                                           DownCase{"PreemptedQueued", 20, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Moving a step changes the queue it is filed in while the walk is still going on. The four idle
// steps move and the two others (states 3 and 1) do not; 4 + 2 = 6 shows that none was skipped or
// visited twice.
TEST(ScheddDownWalk, EveryStepOfTheScheddIsVisitedWhileStepsAreMoved) {
    CollectorWorld w;
    std::vector<cmStep*> steps = w.scheddSteps({0, 3, 0, 0, 1, 0});
    Lines log(kShown);
    // If a step were not queued it would land in the second count, and the numbers below would no
    // longer fit.
    for (cmStep* s : steps) ASSERT_TRUE(s->cmFlags & cmStep::QUEUED_STEP);
    cmMachine* m = w.schedd();
    m->setFlag(cmMachine::SCHEDD_UP);
    w.daemon().lockQueues("test");
    m->lockMachine("test");
    m->schedd_down();
    m->unlockMachine("test");
    w.daemon().unlockQueues("test");
    for (cmStep* s : steps) EXPECT_TRUE(s->hasFlag(Step::SCHEDD_DOWN)) << s->id().c_str();
    EXPECT_EQ(log.count("because schedd is down."), 4);
    EXPECT_EQ(log.count("but no need to requeue step."), 2);
}

// ---------------------------------------------------------------- machine_down

TEST(MachineDown, TakesBothDaemonsDown) {
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* m = w.machine("node02");
    const std::string name = m->name().str();
    // Both daemons are set up as running, by flag and by state, so that each check below sees a
    // real change.
    m->setFlag(cmMachine::CONNECTED | cmMachine::SCHEDD_UP | cmMachine::STARTD_UP);
    m->set_schedd_state(0);
    m->set_startd_state("Idle");
    w.daemon().lockQueues("test");
    m->lockMachine("test");
    // Takes the schedd and the startd down in one call, under the same two locks as schedd_down().
    m->machine_down();
    m->unlockMachine("test");
    w.daemon().unlockQueues("test");
    EXPECT_FALSE(m->flagIsSet(cmMachine::CONNECTED));
    EXPECT_FALSE(m->flagIsSet(cmMachine::SCHEDD_UP));
    EXPECT_FALSE(m->flagIsSet(cmMachine::STARTD_UP));
    // The states must follow the flags: 7 for the schedd, the text "Down" for the startd.
    EXPECT_EQ(m->get_schedd_state(), 7);
    EXPECT_EQ(m->get_startd_state(), "Down");
    // Each message must appear once, so neither daemon may be taken down twice by the one call.
    EXPECT_EQ(log.count("Schedd on " + name + " no longer available."), 1);
    EXPECT_EQ(log.count("Startd on machine " + name + " is down"), 1);
    EXPECT_EQ(log.count("Schedd on machine " + name + " is down"), 1);
}

}  // namespace
