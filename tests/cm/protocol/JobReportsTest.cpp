// The schedd's job reports: read, answered 1 before anything is looked up,
// checked against the step (its dispatch time, its state), queued and then
// applied by the dispatch thread, each moving its step as its report says
// with the step's state-change line. Reports about an earlier dispatch,
// unknown steps and unreadable reports change nothing, except the end of a
// step whose job its schedd is sending again: that waits for the job.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/protocol/MachineOrders.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/records/RejectedStepMach.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cm/support/AdmissionWorld.h"
#include "cm/support/StepWorld.h"
#include "peers/RawRecord.h"
#include "peers/SimSchedd.h"
#include "thread/Clock.h"
#include "trans/MachineQueue.h"

using admtest::AdmissionWorld;
using qwpeers::frame;
using qwpeers::SimJob;
using qwpeers::SimSchedd;
using qwpeers::SimStep;
using qwpeers::xdrInt;
using qwpeers::xdrString;
using steptest::Lines;

namespace {

constexpr uint64_t kLog = 0x1 | 0x20000;
// The dispatch time into() gives a step unless told otherwise. A report must repeat it to be about
// the current dispatch; the tests subtract from it for an earlier dispatch and add to it for a
// later one.
constexpr int64_t kDispatched = 1700000100;

SimStep timed() {
    SimStep s;
    s.wallHard = 3600;
    s.wallSoft = 3600;
    return s;
}

// A world with one admitted step, moved into a state.
struct OneStep {
    // The step is looked up only when the world came up and admitted the job, so s stays null
    // after a failure. Tests must assert ok before they use s; the id is set in either case.
    explicit OneStep(int scheduler = 1, const std::string& stanzas = steptest::standardStanzas())
        : w(scheduler, "", stanzas) {
        SimJob j = w.job(1, {timed()});
        id = j.stepId(0);
        ok = w.ok() && w.jobNew({j}) && (s = w.step(id)) != nullptr;
        node = w.machine("node1");
    }
    // Moves the step directly, without a report, and records t as its dispatch time. Asking for
    // STATE_IDLE does nothing, because a freshly admitted step is idle already; it therefore
    // cannot bring a running step back to idle, and it leaves the step without the default
    // dispatch time.
    void into(int state, int64_t t = kDispatched) {
        if (state != Step::STATE_IDLE) w.move(s, state, node, t);
    }
    // Looks the step up by its id on each call instead of reading it through s.
    int state() { return w.state(id); }

    AdmissionWorld w;
    std::string id;
    cmStep* s = nullptr;
    cmMachine* node = nullptr;
    bool ok = false;
};

// The wire order is step id, dispatch time, completion code. The time travels as a 32-bit integer,
// which the times used here fit: 1700000100 is below 2147483647.
std::string completed(const std::string& id, int64_t t, int code) {
    return frame(xdrString(id) + xdrInt(static_cast<int>(t)) + xdrInt(code));
}
// Same first two fields as a completion, but the third is a string: the name of the machine that
// rejected the step.
std::string rejected(const std::string& id, int64_t t, const std::string& m) {
    return frame(xdrString(id) + xdrInt(static_cast<int>(t)) + xdrString(m));
}
// A flag of 1 asks for the step to be held as well as vacated, 0 for a plain vacate. Peers at
// version 201 or below do not send this field, so their vacate is built with timedPayload instead.
std::string vacated(const std::string& id, int64_t t, int flag) {
    return frame(xdrString(id) + xdrInt(static_cast<int>(t)) + xdrInt(flag));
}

// Runs report number on the world with the payload; the answer record's int.
std::optional<std::vector<int>> sendReport(AdmissionWorld& w, AllCommands number,
                                           const std::string& p, int version = 212) {
    // An empty optional means that the report got no answer, which is what the unreadable reports
    // below expect. A version of 212 is above the 201 limit, so a vacate sent with the default
    // must carry its hold flag.
    return w.run(number, p, 1, version);
}

// Counts the reports that were accepted but not yet applied. Zero after a report means that it was
// applied, dropped or never queued; the tests tell these apart by the step's state and the log.
int pendingEntries(cm& d) {
    return d.pendingStatusUpdates();
}

// The state-change lines of the step that end in state to.
int stateChanges(const Lines& lines, const std::string& id, int to) {
    // Both ends of the line are matched and the old state between them is left open, so a step may
    // reach the wanted state from any other. Each matching line adds 1 to the count.
    const std::string head = "QW: Step " + id + ": state change ";
    const std::string tail = std::string("->") + Step::stateName(to) + "(new)";
    int n = 0;
    for (const std::string& l : lines.all())
        n += l.find(head) != std::string::npos && l.find(tail) != std::string::npos;
    return n;
}

// Runs each row in a world of its own: the step is put into the from state, the report is sent,
// and the state, the pending queue and the log are compared with the row. Refused reports are
// still answered 1, since the answer does not depend on the outcome.
TEST(JobReports, EachReportMovesItsStepAsItSays) {
    struct Case {
        const char* name;
        AllCommands number;
        int from;
        std::function<std::string(const std::string&)> body;
        int to;
        const char* line;  // the refusal line when the step does not move
    };
    // StartingJob, PreemptedJob and ResumedJob carry nothing but the step id, so for them the
    // step's state decides. The timed payload also names the dispatch and must match it before the
    // state counts.
    auto id = [](const std::string& s) { return SimSchedd::stepIdPayload(s); };
    auto timedRight = [](const std::string& s) { return SimSchedd::timedPayload(s, kDispatched); };
    // The removal rows show that the result depends on where the step stands: running or idle
    // becomes REMOVED, remove pending or already removed becomes CANCELED, and a completed step
    // keeps its state. The idle row names dispatch time 0, because that step was never dispatched.
    const std::vector<Case> cases = {
        {"StartingJob, pending", AllCommands::StartingJob, Step::PENDING, id, Step::STARTING,
         nullptr},
        {"StartingJob, resume pending", AllCommands::StartingJob, Step::RESUME_PENDING, id,
         Step::STARTING, nullptr},
        // The schedd's acknowledgement of the start order moved it already.
        {"StartingJob, starting", AllCommands::StartingJob, Step::STARTING, id, Step::STARTING,
         nullptr},
        {"StartingJob, late for a running step", AllCommands::StartingJob, Step::RUNNING, id,
         Step::RUNNING, "not found in pending or resume pending state by JobStarting command"},
        {"JobStarted, pending", AllCommands::JobStarted, Step::PENDING, timedRight, Step::RUNNING,
         nullptr},
        {"JobStarted, starting", AllCommands::JobStarted, Step::STARTING, timedRight, Step::RUNNING,
         nullptr},
        {"JobStarted, already running", AllCommands::JobStarted, Step::RUNNING, timedRight,
         Step::RUNNING, "not found in pending queue by JobStarted command"},
        {"JobCompleted, running", AllCommands::JobCompleted, Step::RUNNING,
         [](const std::string& s) { return completed(s, kDispatched, 3); }, Step::COMPLETED,
         nullptr},
        {"JobCompleted, remove pending", AllCommands::JobCompleted, Step::REMOVE_PENDING,
         [](const std::string& s) { return completed(s, kDispatched, 3); }, Step::COMPLETED,
         nullptr},
        {"JobRejected, running", AllCommands::JobRejected, Step::RUNNING,
         [](const std::string& s) { return rejected(s, kDispatched, "elsewhere"); },
         Step::STATE_IDLE, nullptr},
        {"JobVacated, running", AllCommands::JobVacated, Step::RUNNING,
         [](const std::string& s) { return vacated(s, kDispatched, 0); }, Step::STATE_IDLE,
         nullptr},
        {"JobVacated, preempted", AllCommands::JobVacated, Step::PREEMPTED,
         [](const std::string& s) { return vacated(s, kDispatched, 0); }, Step::STATE_IDLE,
         nullptr},
        {"JobRemoved, running", AllCommands::JobRemoved, Step::RUNNING, timedRight, Step::REMOVED,
         nullptr},
        {"JobRemoved, remove pending", AllCommands::JobRemoved, Step::REMOVE_PENDING, timedRight,
         Step::CANCELED, nullptr},
        {"JobRemoved, removed", AllCommands::JobRemoved, Step::REMOVED, timedRight, Step::CANCELED,
         nullptr},
        {"JobRemoved, completed", AllCommands::JobRemoved, Step::COMPLETED, timedRight,
         Step::COMPLETED, "found already completed by JobRemoved command"},
        {"JobRemoved, idle", AllCommands::JobRemoved, Step::STATE_IDLE,
         [](const std::string& s) { return SimSchedd::timedPayload(s, 0); }, Step::REMOVED,
         nullptr},
        {"PreemptedJob, preempt pending", AllCommands::PreemptedJob, Step::PREEMPT_PENDING, id,
         Step::PREEMPTED, nullptr},
        {"PreemptedJob, running", AllCommands::PreemptedJob, Step::RUNNING, id, Step::RUNNING,
         "not found in preempt pending state by JobPreempted command"},
        {"ResumedJob, resume pending", AllCommands::ResumedJob, Step::RESUME_PENDING, id,
         Step::RUNNING, nullptr},
        {"ResumedJob, preempted", AllCommands::ResumedJob, Step::PREEMPTED, id, Step::PREEMPTED,
         "not found in resume pending state by JobResumed command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneStep one;
        ASSERT_TRUE(one.ok) << one.w.error();
        one.into(c.from);
        // Makes sure that the setup move took effect; otherwise a row whose from and to states
        // differ could fail, or pass, for the wrong reason.
        ASSERT_EQ(one.state(), c.from);
        // Created after the setup move, so that a state change logged by into() cannot be counted
        // as the report's.
        Lines lines(kLog);
        auto reply = sendReport(one.w, c.number, c.body(one.id));
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (std::vector<int>{1}));
        EXPECT_EQ(one.state(), c.to);
        EXPECT_EQ(pendingEntries(one.w.daemon()), 0);
        // Rows with equal states are skipped here. One of them, StartingJob for a starting step,
        // is neither a move nor a refusal: its line is null, so the check below also demands that
        // nothing was logged as not found.
        if (c.to != c.from) {
            // The step's own line, naming the state it went to.
            EXPECT_GE(stateChanges(lines, one.id, c.to), 1);
        }
        if (c.line) {
            EXPECT_EQ(lines.count(c.line), 1);
        } else {
            EXPECT_EQ(lines.count("not found in"), 0);
        }
        // The code 3 was put into the payload by completed(), so this shows that it travelled
        // through the pending queue to the step and not just that the state changed.
        if (c.to == Step::COMPLETED && c.number == AllCommands::JobCompleted) {
            EXPECT_EQ(one.s->exitStatus(), 3);
        }
    }
}

// The step is in a state the report could act on, so the dispatch time is the sole reason to drop
// it. The step has 1700000100 and the stale reports name 1699999500. Zero is no wildcard either: a
// JobStarted that names no dispatch is dropped like the others.
TEST(JobReports, AReportAboutAnEarlierDispatchChangesNothing) {
    struct Case {
        const char* name;
        AllCommands number;
        std::string (*body)(const std::string&);
        int from;
    };
    const Case cases[] = {
        {"JobStarted", AllCommands::JobStarted,
         [](const std::string& s) { return SimSchedd::timedPayload(s, kDispatched - 600); },
         Step::PENDING},
        {"JobCompleted", AllCommands::JobCompleted,
         [](const std::string& s) { return completed(s, kDispatched - 600, 0); }, Step::RUNNING},
        {"JobRejected", AllCommands::JobRejected,
         [](const std::string& s) { return rejected(s, kDispatched - 600, "x"); }, Step::RUNNING},
        {"JobVacated", AllCommands::JobVacated,
         [](const std::string& s) { return vacated(s, kDispatched - 600, 0); }, Step::RUNNING},
        {"JobRemoved", AllCommands::JobRemoved,
         [](const std::string& s) { return SimSchedd::timedPayload(s, kDispatched - 600); },
         Step::RUNNING},
        {"JobStarted naming no dispatch", AllCommands::JobStarted,
         [](const std::string& s) { return SimSchedd::timedPayload(s, 0); }, Step::PENDING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneStep one;
        ASSERT_TRUE(one.ok) << one.w.error();
        one.into(c.from);
        Lines lines(kLog);
        auto reply = sendReport(one.w, c.number, c.body(one.id));
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (std::vector<int>{1}));
        EXPECT_EQ(one.state(), c.from);
        EXPECT_EQ(lines.count("QW: Step " + one.id + ": state change"), 0);
        // One line about the differing dispatch time must be logged, so that a dropped report
        // leaves a trace even though the sender got its usual answer.
        EXPECT_EQ(lines.count("Step " + one.id + " dispatch time, "), 1);
        EXPECT_EQ(pendingEntries(one.w.daemon()), 0);
    }
}

// The report's zero is printed as a word, not as a time. The step itself has a real dispatch time
// here, so the two differ and the line is written.
TEST(JobReports, ADispatchTimeOfZeroIsShownAsUnknown) {
    OneStep one;
    ASSERT_TRUE(one.ok) << one.w.error();
    one.into(Step::PENDING);
    Lines lines(kLog);
    ASSERT_TRUE(sendReport(one.w, AllCommands::JobStarted, SimSchedd::timedPayload(one.id, 0)));
    EXPECT_EQ(lines.count("differs from dispatch time in command, UNKNOWN."), 1);
}

// A removal names the dispatch it ends: it removes a step that is not
// dispatched now, but not one dispatched again since.
TEST(JobReports, ARemovalOfAnEarlierDispatchLeavesAStepDispatchedAgain) {
    OneStep one;
    ASSERT_TRUE(one.ok) << one.w.error();
    // The step now runs under dispatch 1700000160. The first removal names 1700000100 and must
    // leave it running; the second names 1700000160 and removes it, which proves that the first
    // was refused for its time alone.
    one.into(Step::RUNNING, kDispatched + 60);
    ASSERT_TRUE(
        sendReport(one.w, AllCommands::JobRemoved, SimSchedd::timedPayload(one.id, kDispatched)));
    EXPECT_EQ(one.state(), Step::RUNNING);
    ASSERT_TRUE(sendReport(one.w, AllCommands::JobRemoved,
                           SimSchedd::timedPayload(one.id, kDispatched + 60)));
    EXPECT_EQ(one.state(), Step::REMOVED);
}

// Reports without a dispatch time of their own are tied to the dispatch the
// step had when they arrived: applied after another dispatch, they are
// dropped.
TEST(JobReports, AReportQueuedBeforeTheStepWasDispatchedAgainIsDropped) {
    struct Case {
        const char* name;
        AllCommands number;
        int from;
    };
    // JobRemoved is among these although its payload names a dispatch: its time is right when it
    // arrives, so it passes the check at arrival and has to be caught when it is applied.
    const Case cases[] = {
        {"StartingJob", AllCommands::StartingJob, Step::PENDING},
        {"PreemptedJob", AllCommands::PreemptedJob, Step::PREEMPT_PENDING},
        {"ResumedJob", AllCommands::ResumedJob, Step::RESUME_PENDING},
        {"JobRemoved", AllCommands::JobRemoved, Step::PENDING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneStep one;
        ASSERT_TRUE(one.ok) << one.w.error();
        // Puts the step into the state its report expects, so that the report is queued and not
        // refused on arrival.
        one.into(c.from);
        // With an interval the report waits for the dispatch thread.
        one.w.daemon().dispatch_interval = 60;
        std::string body = c.number == AllCommands::JobRemoved
                               ? SimSchedd::timedPayload(one.id, kDispatched)
                               : SimSchedd::stepIdPayload(one.id);
        ASSERT_TRUE(sendReport(one.w, c.number, body));
        ASSERT_EQ(pendingEntries(one.w.daemon()), 1);
        // The step goes back into the same state with dispatch time 1700000130 while its report
        // waits. A check of the state alone would let the report through; the changed dispatch
        // time is what gives it away.
        one.w.move(one.s, c.from, nullptr, kDispatched + 30);
        Lines lines(kLog);
        // Applies the waiting entries from the test itself, so that the second dispatch is certain
        // to come between the arrival of the report and its use.
        one.w.daemon().processPendingWork();
        EXPECT_EQ(one.state(), c.from);
        EXPECT_EQ(lines.count("Step " + one.id + " was dispatched again"), 1);
        EXPECT_EQ(pendingEntries(one.w.daemon()), 0);
    }
}

TEST(JobReports, AnUnknownStepIsAnsweredAndLogged) {
    struct Case {
        AllCommands number;
        std::string body;
        const char* line;
    };
    const std::string who = "no.such.0";
    // The log lines use other names than the commands for three of the reports: StartingJob
    // appears as JobStarting, PreemptedJob as JobPreempted and ResumedJob as JobResumed. The
    // expected texts have to follow the log, not the command.
    const Case cases[] = {
        {AllCommands::StartingJob, SimSchedd::stepIdPayload(who),
         "Step no.such.0 not found by JobStarting command."},
        {AllCommands::JobStarted, SimSchedd::timedPayload(who, 1),
         "Step no.such.0 not found by JobStarted command."},
        {AllCommands::JobCompleted, completed(who, 1, 0),
         "Step no.such.0 not found by JobCompleted command."},
        {AllCommands::JobRemoved, SimSchedd::timedPayload(who, 1),
         "Step no.such.0 not found by JobRemoved command."},
        {AllCommands::JobRejected, rejected(who, 1, "m"),
         "Step no.such.0 not found by JobRejected command."},
        {AllCommands::JobVacated, vacated(who, 1, 0),
         "Step no.such.0 not found by JobVacated command."},
        {AllCommands::PreemptedJob, SimSchedd::stepIdPayload(who),
         "Step no.such.0 not found by JobPreempted command."},
        {AllCommands::ResumedJob, SimSchedd::stepIdPayload(who),
         "Step no.such.0 not found by JobResumed command."},
    };
    AdmissionWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    w.schedd();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        Lines lines(kLog);
        auto reply = sendReport(w, c.number, c.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (std::vector<int>{1}));
        EXPECT_EQ(lines.count(c.line), 1);
        EXPECT_EQ(pendingEntries(w.daemon()), 0);
    }
}

// A schedd answers the send-all request with its jobs as they stand and goes
// on reporting: the end of a step it sent that way can come in before the
// jobs are admitted. It is kept and taken once the step comes with them;
// without a send-all exchange under way, or when the jobs do not bring the
// step, it changes nothing as before.
TEST(JobReports, AnEndReportedWhileItsJobIsOnItsWayIsTakenOnceTheJobCame) {
    // Two switches decide the outcome. With sending and brought both true the kept report is
    // applied once the job is there. Without brought the step never becomes known, and without
    // sending the report was not kept, so the step arrives and stays running as its schedd
    // described it.
    struct Case {
        const char* name;
        AllCommands number;
        std::function<std::string(const std::string&)> body;
        bool sending;  // a send-all exchange under way when the report comes
        bool brought;  // the schedd's answer holds the step's job
        int to;        // the step's state afterwards (-1: not known)
    };
    auto completedBody = [](const std::string& s) { return completed(s, kDispatched, 3); };
    const std::vector<Case> cases = {
        {"JobCompleted", AllCommands::JobCompleted, completedBody, true, true, Step::COMPLETED},
        {"JobRemoved", AllCommands::JobRemoved,
         [](const std::string& s) { return SimSchedd::timedPayload(s, kDispatched); }, true, true,
         Step::REMOVED},
        {"JobRejected", AllCommands::JobRejected,
         [](const std::string& s) { return rejected(s, kDispatched, "elsewhere"); }, true, true,
         Step::STATE_IDLE},
        {"JobVacated", AllCommands::JobVacated,
         [](const std::string& s) { return vacated(s, kDispatched, 0); }, true, true,
         Step::STATE_IDLE},
        {"not among the jobs sent", AllCommands::JobCompleted, completedBody, true, false, -1},
        {"no exchange under way", AllCommands::JobCompleted, completedBody, false, true,
         Step::RUNNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionWorld w(1);
        ASSERT_TRUE(w.ok()) << w.error();
        cmMachine* sd = w.schedd();
        ASSERT_NE(w.machine("node1"), nullptr);
        // Describes the job as its schedd sees it: already running on node1 since kDispatched. It
        // is built but not admitted here, so the report below finds no such step. The dispatch
        // time must equal the one in the reports, or the kept report would be dropped as being
        // about another dispatch.
        SimStep running = timed();
        running.state = Step::RUNNING;
        running.dispatchTime = kDispatched;
        running.nodes[0].machines = {{w.name("node1"), 1}};
        const SimJob j = w.job(1, {running});
        const std::string id = j.stepId(0);
        // This flag is what makes the daemon keep the end of an unknown step instead of forgetting
        // it, so it has to be set before the report arrives.
        if (c.sending) sd->setFlag(cmMachine::SEND_ALL_ACTIVE);

        Lines lines(kLog);
        auto reply = sendReport(w, c.number, c.body(id));
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (std::vector<int>{1}));
        // The miss is logged on arrival in all cases, whether the report is kept or not; the line
        // about waiting is what tells them apart.
        EXPECT_EQ(lines.count("not found by"), 1);
        EXPECT_EQ(lines.count("waits for the jobs the schedd on " + w.name("schedd") +
                              " is sending"),
                  c.sending ? 1 : 0);

        const std::vector<SimJob> sent = c.brought ? std::vector<SimJob>{j} : std::vector<SimJob>{};
        // Plays the schedd's side of the exchange: the send-all request is answered with the jobs
        // in sent, possibly none, and other transactions get a default reply.
        w.capture().setScript([&](const CapturedTransaction& t) {
            QueueCapture::Reply r;
            if (t.number == AllCommands::SendAllJobs) r.bytes = qwpeers::jobNewBytes(sent);
            return r;
        });
        // Set again for all cases, because the exchange itself starts now. In the row without an
        // exchange this comes after the report, which is too late to keep it.
        sd->setFlag(cmMachine::SEND_ALL_ACTIVE);
        sd->queueSchedd(new SendAllJobsCommand(AllCommands::SendAllJobs));
        // The jobs are admitted and the kept report is settled as part of this transaction, so the
        // checks have to wait until the schedd's queue has nothing left to do.
        ASSERT_TRUE(sd->queue(QueueKind::Schedd).waitIdle(10000));
        EXPECT_EQ(w.state(id), c.to);
        EXPECT_EQ(lines.count("report of step " + id + " is taken now that its job came"),
                  c.sending && c.brought ? 1 : 0);
        // A kept report whose job did not come is tried once more after the exchange and misses
        // again, which makes two lines. In the other cases the line from its arrival stays the
        // only one.
        EXPECT_EQ(lines.count("not found by"), c.sending && !c.brought ? 2 : 1);
        // The end of the exchange must clear the flag; a flag left set would go on keeping reports
        // for jobs that nobody is sending.
        EXPECT_FALSE(sd->flagIsSet(cmMachine::SEND_ALL_ACTIVE));
        EXPECT_EQ(pendingEntries(w.daemon()), 0);
        if (c.to == Step::COMPLETED) {
            EXPECT_EQ(w.step(id)->exitStatus(), 3);
        }
    }
}

// A report that cannot be read is not answered; the fields that follow the
// step id are missing here.
TEST(JobReports, AnUnreadableReportGetsNoAnswer) {
    struct Case {
        AllCommands number;
        std::string body;
        const char* line;
    };
    const std::string who = "x.1.0";
    // The records break off at different fields. An empty frame is a record without fields, while
    // the empty body of ResumedJob is no record at all. For PreemptedJob the -7 stands where the
    // XDR string of the step id has its length, so no id can be read. Lines written after the id
    // was read can name the step.
    const Case cases[] = {
        {AllCommands::StartingJob, frame(""), "Cannot receive stepid for JobStarting command"},
        {AllCommands::JobStarted, frame(xdrString(who)),
         "Cannot receive dispatch_time for step x.1.0 JobStarted command"},
        {AllCommands::JobCompleted, frame(""), "Cannot receive stepid for JobCompleted command"},
        {AllCommands::JobRemoved, frame(xdrString(who)),
         "Cannot receive dispatch_time for step x.1.0 JobRemoved command"},
        {AllCommands::JobRejected, frame(xdrString(who) + xdrInt(5)),
         "Cannot receive rejecting machine name for JobRejected command for step x.1.0"},
        {AllCommands::JobVacated, frame(xdrString(who) + xdrInt(5)),
         "Cannot receive hold_and_vacate flag for JobVacated command"},
        {AllCommands::PreemptedJob, frame(xdrInt(-7)),
         "Cannot receive stepid for JobPreempted command"},
        {AllCommands::ResumedJob, "", "Cannot receive stepid for JobResumed command"},
    };
    AdmissionWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    w.schedd();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        Lines lines(kLog);
        // The optional itself must be empty: the sender gets no answer, not an answer with another
        // value.
        EXPECT_FALSE(sendReport(w, c.number, c.body));
        EXPECT_EQ(lines.count(c.line), 1);
    }
}

// The payload ends after the dispatch time. Unlike a missing hold flag in a vacate, a missing
// completion code does not make the report unreadable: the gap is logged, the report is answered
// and the step completes with 1000 as its exit status.
TEST(JobReports, ACompletionWithoutItsCodeCompletesWithCode1000) {
    OneStep one;
    ASSERT_TRUE(one.ok) << one.w.error();
    one.into(Step::RUNNING);
    Lines lines(kLog);
    auto reply =
        sendReport(one.w, AllCommands::JobCompleted, SimSchedd::timedPayload(one.id, kDispatched));
    ASSERT_TRUE(reply);
    EXPECT_EQ(one.state(), Step::COMPLETED);
    EXPECT_EQ(one.s->exitStatus(), 1000);
    EXPECT_EQ(lines.count("Cannot receive JobCompleted completion code for step " + one.id), 1);
}

// The two versions lie on either side of the limit. The body from version 201 ends after the
// dispatch time; if the flag were expected there, the report would count as unreadable and get no
// answer. With flag 0 the newer form has the same effect.
TEST(JobReports, AVacateReadsItsHoldFlagOnlyFromPeersAbove201) {
    for (int version : {201, 202}) {
        SCOPED_TRACE(version);
        OneStep one;
        ASSERT_TRUE(one.ok) << one.w.error();
        one.into(Step::RUNNING);
        std::string body = version > 201 ? vacated(one.id, kDispatched, 0)
                                         : SimSchedd::timedPayload(one.id, kDispatched);
        auto reply = sendReport(one.w, AllCommands::JobVacated, body, version);
        ASSERT_TRUE(reply);
        EXPECT_EQ(one.state(), Step::STATE_IDLE);
    }
}

// The main cluster's forms are handled as their local twins and queued
// with the ordinary number; the sender is not taken for a schedd.
// The main cluster reports on the pieces of its steps that run here, never
// on this cluster's own steps.
TEST(JobReports, TheMainClustersFormsAreHandledAsTheirTwins) {
    struct Case {
        const char* name;
        uint32_t varFlags;
        bool applied;
    };
    // Both rows set 16 and differ only in FROM_OTHER_CLUSTER, so this mark alone decides whether
    // the main cluster may report on the step.
    const Case cases[] = {
        {"a piece of the main cluster's step", 16 | StepVars::FROM_OTHER_CLUSTER, true},
        {"a step of this cluster's own schedd", 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionWorld w(1);
        SimStep piece = timed();
        piece.varFlags = c.varFlags;
        SimJob j = w.job(1, {piece});
        ASSERT_TRUE(w.ok() && w.jobNew({j})) << w.error();
        cmStep* s = w.step(j.stepId(0));
        ASSERT_NE(s, nullptr);
        w.move(s, Step::RUNNING, w.machine("node1"), kDispatched);
        cmMachine* main = w.machine("maincm");
        Lines lines(kLog);
        // Sent under the name of maincm and not of the schedd that owns the job. The dispatch time
        // is the right one, so a refusal can come only from whose step it is.
        auto reply = w.run(AllCommands::RemoteJobCompleted, completed(j.stepId(0), kDispatched, 9),
                           1, 212, "maincm");
        ASSERT_TRUE(reply);
        EXPECT_EQ(w.state(j.stepId(0)), c.applied ? Step::COMPLETED : Step::RUNNING);
        if (c.applied) {
            EXPECT_EQ(s->exitStatus(), 9);
        }
        EXPECT_EQ(lines.count("not a piece of another cluster's step"), c.applied ? 0 : 1);
        // A report from a schedd would mark its machine as heard from; this sender must stay
        // unmarked even when its report is applied.
        EXPECT_FALSE(main->flagIsSet(cmMachine::HEARD_FROM));
    }
}

// A schedd reports on the steps of its own jobs only: a report of another
// schedd about them is answered and changes nothing.
TEST(JobReports, AReportAboutAnotherScheddsStepChangesNothing) {
    OneStep one;
    ASSERT_TRUE(one.ok) << one.w.error();
    one.into(Step::RUNNING);
    one.w.schedd("otherschedd");
    struct Case {
        AllCommands number;
        std::string payload;
    };
    // The payloads are correct in step id and dispatch time, so the sender is what is wrong with
    // them. A preemption report would not move a running step anyway; for that row the logged
    // refusal is the telling check.
    const Case cases[] = {
        {AllCommands::JobRemoved, SimSchedd::timedPayload(one.id, kDispatched)},
        {AllCommands::JobCompleted, completed(one.id, kDispatched, 0)},
        {AllCommands::JobVacated, vacated(one.id, kDispatched, 0)},
        {AllCommands::PreemptedJob, SimSchedd::stepIdPayload(one.id)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        Lines lines(kLog);
        auto reply = one.w.run(c.number, c.payload, 1, 212, "otherschedd");
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (std::vector<int>{1}));
        EXPECT_EQ(lines.count("about step " + one.id + " refused: the step is a job step of schedd " +
                              one.w.name("schedd")),
                  1);
        // The refusal happens on arrival: nothing may be queued that the dispatch thread could
        // still apply later.
        EXPECT_EQ(pendingEntries(one.w.daemon()), 0);
        EXPECT_EQ(one.state(), Step::RUNNING);
    }
}

TEST(JobReports, ARejectedStepWaitsInTheRejectQueueForItsMachine) {
    // The clock stands still unless a test advances it, so both rejections below fall into the
    // same second, however long the test takes.
    Clock::ManualScope clock;
    struct Case {
        const char* name;
        int scheduler;
        const char* named;  // the machine the report names; null: the step's own
        bool entry;
    };
    // A one-node step can only have been rejected by the machine it was given, so the entry is
    // made for node1 even when the report names the stranger. Under scheduler 2 the step still
    // returns to idle, but no entry is made.
    const Case cases[] = {
        {"the step's machine", 1, nullptr, true},
        {"a machine the one-node step was not given", 1, "stranger", true},
        {"under the external scheduler", 2, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneStep one(c.scheduler);
        ASSERT_TRUE(one.ok) << one.w.error();
        one.into(Step::RUNNING);
        std::string named = c.named ? one.w.name(c.named) : one.node->name().str();
        if (c.named) one.w.machine(c.named);
        ASSERT_TRUE(
            sendReport(one.w, AllCommands::JobRejected, rejected(one.id, kDispatched, named)));
        EXPECT_EQ(one.state(), Step::STATE_IDLE);
        // The name from the report is kept on the step just until the rejection is applied; a name
        // left over could be mistaken for part of a later report.
        EXPECT_TRUE(one.s->rejectingMachine.empty());
        if (!c.entry) {
            EXPECT_EQ(one.s->rejectedMachines.count(), 0);
            continue;
        }
        ASSERT_EQ(one.s->rejectedMachines.count(), 1);
        RejectedStepMach* r = one.s->rejectedMachines.firstElement();
        EXPECT_EQ(r->step, one.s);
        EXPECT_EQ(r->machine, one.node);

        // Rejected again by the same machine within the same second: the
        // first rejection stands, nothing ends.
        one.into(Step::RUNNING, kDispatched + 1);
        Lines lines(kLog);
        ASSERT_TRUE(
            sendReport(one.w, AllCommands::JobRejected, rejected(one.id, kDispatched + 1, named)));
        EXPECT_EQ(one.state(), Step::STATE_IDLE);
        EXPECT_EQ(lines.count("already in reject queue"), 1);
        EXPECT_EQ(one.s->rejectedMachines.count(), 1);
    }
}

// Hold and vacate: the step is held and its schedd told, once; a later
// plain vacate is not taken for another.
TEST(JobReports, AHoldAndVacateHoldsTheStepOnceAndTellsItsSchedd) {
    OneStep one;
    ASSERT_TRUE(one.ok) << one.w.error();
    one.into(Step::RUNNING);
    ASSERT_TRUE(sendReport(one.w, AllCommands::JobVacated, vacated(one.id, kDispatched, 1)));
    EXPECT_EQ(one.state(), Step::HOLD);
    EXPECT_TRUE(one.s->hasFlag(Step::USER_HOLD));
    // Counts over all that was captured since the world was made. It can therefore be called again
    // at the end to show that the second vacate sent no further order.
    auto flagsOrders = [&] {
        int n = 0;
        for (const CapturedTransaction& t : one.w.capture().records())
            n += t.number == AllCommands::JobFlags;
        return n;
    };
    // The size is taken before the count, so an order that comes in between
    // ends the wait at once.
    for (size_t seen = one.w.capture().size(); flagsOrders() < 1; seen = one.w.capture().size())
        if (!one.w.capture().waitFor(seen + 1, 10000)) break;
    ASSERT_EQ(flagsOrders(), 1);
    CapturedTransaction order;
    for (const CapturedTransaction& t : one.w.capture().records())
        if (t.number == AllCommands::JobFlags) order = t;
    // Reads back just the first two fields, the step id and the flags. Hold times that may follow
    // are left unread, since they do not matter here.
    qwpeers::MemoryReader r(order.bytes);
    r.stream().decode();
    std::string id;
    int flags = 0;
    ASSERT_TRUE(r.stream().route(id) && r.stream().route(flags));
    EXPECT_EQ(id, one.id);
    EXPECT_TRUE(flags & Step::USER_HOLD);

    // Released by the user and dispatched again, then vacated plainly.
    one.w.daemon().lockQueues("test");
    cmStep::writeLock(one.s, "test", __LINE__);
    one.w.daemon().dequeue_step(one.s);
    one.s->clearFlag(Step::USER_HOLD);
    one.s->dequeue_usergroup_notqueued();
    one.w.daemon().add_to_user(one.s);
    one.w.daemon().enqueue_step(one.s);
    cmStep::unlock(one.s, "test", __LINE__);
    one.w.daemon().unlockQueues("test");
    ASSERT_EQ(one.state(), Step::STATE_IDLE);
    // A later dispatch time keeps this vacate apart from the first one; the flag of 0 in the
    // report must then be taken at its word, with no trace of the earlier hold.
    one.into(Step::RUNNING, kDispatched + 100);
    ASSERT_TRUE(sendReport(one.w, AllCommands::JobVacated, vacated(one.id, kDispatched + 100, 0)));
    EXPECT_EQ(one.state(), Step::STATE_IDLE);
    EXPECT_FALSE(one.s->hasFlag(Step::USER_HOLD));
    EXPECT_EQ(flagsOrders(), 1);
}

TEST(JobReports, AHoldAndVacateOfAStepOnHoldAlreadyIsAPlainVacate) {
    OneStep one;
    ASSERT_TRUE(one.ok) << one.w.error();
    one.into(Step::RUNNING);
    // The hold is set directly on the running step, so the report finds the flag already there and
    // has no second hold to make.
    one.s->setFlag(Step::USER_HOLD);
    Lines lines(kLog);
    ASSERT_TRUE(sendReport(one.w, AllCommands::JobVacated, vacated(one.id, kDispatched, 1)));
    EXPECT_EQ(lines.count("Step " + one.id + " already on user hold"), 1);
    // The mark that asks for a hold must not remain on the step, or a later plain vacate could be
    // taken for a hold and vacate.
    EXPECT_EQ(one.s->vacateReported, 0);
}

TEST(JobReports, APendingEntryOfAnotherNumberIsLoggedAndItsReferenceReleased) {
    OneStep one;
    ASSERT_TRUE(one.ok) << one.w.error();
    // The admission's JobEligible order holds a reference until its delivery
    // thread is done with it.
    ASSERT_TRUE(one.w.schedd()->queue(QueueKind::Schedd).waitIdle(10000));
    // The baseline for the check at the end. It is taken once the schedd's queue is idle, as a
    // reference released in the meantime would otherwise upset the comparison.
    const int refs = one.s->display_ref();
    one.w.daemon().dispatch_interval = 60;
    // A pending entry owns one reference to its step, which the caller takes before handing the
    // step over. Processing must give it back even for a command it does not handle; if it did
    // not, the count would end at refs + 1.
    one.s->get_ref("test");
    one.w.daemon().pendingStatusUpdate(one.s, AllCommands::JobNew);
    Lines lines(kLog);
    one.w.daemon().processPendingWork();
    EXPECT_EQ(lines.count("ERROR: This function does not process command 7 for step " + one.id), 1);
    EXPECT_EQ(one.s->display_ref(), refs);
    EXPECT_EQ(one.state(), Step::STATE_IDLE);
}

TEST(JobReports, ReportsOfFastPathStepsAreAppliedFirst) {
    AdmissionWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    SimJob j = w.job(1, {timed(), timed(), timed()});
    ASSERT_TRUE(w.jobNew({j}));
    cmStep* s[3];
    for (int i = 0; i < 3; ++i) {
        s[i] = w.step(j.stepId(i));
        ASSERT_NE(s[i], nullptr);
        w.move(s[i], Step::PENDING, w.machine("node" + std::to_string(i)), kDispatched);
    }
    // Marks the step whose report arrives last, so that plain arrival order and fast-path order
    // give different results.
    s[2]->fastPath = 1;
    w.daemon().dispatch_interval = 60;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(w.run(AllCommands::StartingJob, SimSchedd::stepIdPayload(j.stepId(i))));
    Lines lines(kLog);
    w.daemon().processPendingWork();
    // The order of application is read from the state-change lines. The reports came as 0, 1, 2;
    // step 2 is expected first, and the two ordinary steps keep their arrival order behind it: 2,
    // 0, 1.
    std::vector<std::string> order;
    for (const std::string& l : lines.all())
        for (int i = 0; i < 3; ++i)
            if (l.find("QW: Step " + j.stepId(i) + ": state change") != std::string::npos)
                order.push_back(j.stepId(i));
    EXPECT_EQ(order, (std::vector<std::string>{j.stepId(2), j.stepId(0), j.stepId(1)}));
}

// A step that starts leaves the idle count of its user: a step that the
// user's idle limit held back is let in.
TEST(JobReports, AStartedStepLetsInAStepHeldBackByTheIdleLimit) {
    // With maxidle = 1 the first of carol's two steps uses up the limit, so the second is admitted
    // as NOTQUEUED. When the first is reported started, it no longer counts as idle and the second
    // takes its place without any report of its own.
    AdmissionWorld w(1, "", steptest::standardStanzas() + "carol: type = user\nmaxidle = 1\n");
    ASSERT_TRUE(w.ok()) << w.error();
    SimJob j = w.job(1, {timed(), timed()}, "carol");
    ASSERT_TRUE(w.jobNew({j}));
    ASSERT_EQ(w.state(j.stepId(1)), Step::NOTQUEUED);
    w.move(w.step(j.stepId(0)), Step::PENDING, w.machine("node1"), kDispatched);
    ASSERT_TRUE(w.run(AllCommands::JobStarted, SimSchedd::timedPayload(j.stepId(0), kDispatched)));
    EXPECT_EQ(w.state(j.stepId(0)), Step::RUNNING);
    EXPECT_EQ(w.state(j.stepId(1)), Step::STATE_IDLE);
}

// Under the backfill scheduler a preemption frees the step's resources and
// takes it off the wall clock; the resumption moves its ends later by the
// time it stood preempted.
TEST(JobReports, APreemptionStopsTheStepsClockAndItsResumptionMovesItsEnds) {
    // Stops the clock, so that the preemption time can be compared exactly and the time spent
    // preempted is just what the test advances.
    Clock::ManualScope clock;
    OneStep one;
    ASSERT_TRUE(one.ok) << one.w.error();
    cm& d = one.w.daemon();
    one.into(Step::RUNNING);
    d.lockQueues("test");
    // Moving the step with into() does not put it on the wall clock, so the scheduler is asked to
    // do it, under the queue lock. Without this the queues would not hold the step and the checks
    // after the preemption would prove nothing.
    d.scheduler->manage_wallclockqueue(one.s);
    d.unlockQueues("test");
    ASSERT_TRUE(d.wallclock_hard_queue.contains(one.s));
    ASSERT_TRUE(d.wallclock_soft_queue.contains(one.s));
    // Remembered before the preemption, because the resumption changes both ends in place.
    const int64_t hardEnd = one.s->expected_end_time;
    const int64_t softEnd = one.s->soft_limit_end_time;

    one.into(Step::PREEMPT_PENDING);
    ASSERT_TRUE(sendReport(one.w, AllCommands::PreemptedJob, SimSchedd::stepIdPayload(one.id)));
    EXPECT_EQ(one.state(), Step::PREEMPTED);
    EXPECT_NE(one.s->usedResourcesPreempted, 0);
    EXPECT_EQ(one.s->preemptionTime(), Clock::now());
    EXPECT_FALSE(d.wallclock_hard_queue.contains(one.s));
    EXPECT_FALSE(d.wallclock_soft_queue.contains(one.s));

    // The clock is advanced in milliseconds while the ends are in seconds: 600 * 1000 ms become
    // the 600 by which both ends must move.
    Clock::advance(600 * 1000);
    // Uses the default dispatch time again, so the step is resumed under the same dispatch and not
    // taken for one dispatched anew.
    one.into(Step::RESUME_PENDING);
    ASSERT_TRUE(sendReport(one.w, AllCommands::ResumedJob, SimSchedd::stepIdPayload(one.id)));
    EXPECT_EQ(one.state(), Step::RUNNING);
    EXPECT_EQ(one.s->expected_end_time, hardEnd + 600);
    EXPECT_EQ(one.s->soft_limit_end_time, softEnd + 600);
    EXPECT_TRUE(d.wallclock_hard_queue.contains(one.s));
}

TEST(JobReports, ADataStagingStepIsNotPreempted) {
    AdmissionWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    SimStep staging = timed();
    // The mark is added to the flags the step has by default, which are kept.
    staging.varFlags |= StepVars::DSTG_INBOUND;
    SimJob j = w.job(1, {staging});
    ASSERT_TRUE(w.jobNew({j}));
    // The step is in the very state from which an ordinary step would go to PREEMPTED, so the mark
    // is what stops it. The report is answered as usual and the step stays in PREEMPT_PENDING.
    w.move(w.step(j.stepId(0)), Step::PREEMPT_PENDING, w.machine("node1"), kDispatched);
    Lines lines(kLog);
    ASSERT_TRUE(sendReport(w, AllCommands::PreemptedJob, SimSchedd::stepIdPayload(j.stepId(0))));
    EXPECT_EQ(w.state(j.stepId(0)), Step::PREEMPT_PENDING);
    EXPECT_EQ(
        lines.count("Step " + j.stepId(0) + " cannot be preempted since it is data stage step."),
        1);
}

TEST(JobReports, AnImmediateStepThatCompletesLeavesTheImmediateList) {
    AdmissionWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    SimStep immediate = timed();
    immediate.flags = Step::IMMEDIATE;
    SimJob j = w.job(1, {immediate});
    ASSERT_TRUE(w.jobNew({j}));
    // Admission puts the step on the list. Checking this first gives the empty list at the end its
    // meaning: the completion took the step off.
    ASSERT_EQ(w.daemon().immediate_steps_list.size(), 1);
    w.move(w.step(j.stepId(0)), Step::RUNNING, w.machine("node1"), kDispatched);
    ASSERT_TRUE(w.run(AllCommands::JobCompleted, completed(j.stepId(0), kDispatched, 0)));
    EXPECT_EQ(w.state(j.stepId(0)), Step::COMPLETED);
    EXPECT_EQ(w.daemon().immediate_steps_list.size(), 0);
}

}  // namespace
