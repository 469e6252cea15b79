// The step state queues: which queues a step of each state and flag word is
// filed in, and which it leaves again; the state-change lines; the dispatch
// order of the waiting queue; the positions that queries show; the orders of
// the indexes; the scans and the queue reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/queues/Queues.h"
#include "cm/records/ScanSteps.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RejectedStepMach.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/QueueWorld.h"
#include "thread/Clock.h"

using queuetest::QueueWorld;
using qwpeers::SimJob;
using qwpeers::SimNode;
using qwpeers::SimStep;
using steptest::Lines;

namespace {

// The log category under which show_queues writes its dump. Opened with 1 instead, Lines sees no
// "queued queue" line from the same call.
constexpr uint64_t kQueueDump = 0x4000000;

// ---------------------------------------------------------------- the table

struct FilingCase {
    // Also used as the test's name by the generator at the end of the table, so it must be unique
    // there and made of letters and digits.
    const char* name;
    int scheduler;                                    // 0 hold-and-defer, 1 backfill
    // Runs after admit, which is told with false not to file, and before w.file. Flags, dates,
    // machines and states set here are therefore what the filing decides on.
    std::function<void(QueueWorld&, cmStep*)> setup;  // before the step is filed
    int state;                                        // after filing
    // Compared as one whole string, so the order of the queue names counts as well as their
    // presence. An empty string means that the step is in no queue.
    const char* filed;                                // where() after filing
    // With -1 the test returns before dequeue_step, so `out` is not read. The rows that end
    // Terminated use this: their step is already in no queue and there is nothing to take out.
    int stateOut;                                     // after dequeue_step (-1: not dequeued)
    const char* out;                                  // where() after dequeue_step
};

void nothing(QueueWorld&, cmStep*) {}

// The step placed on a machine of its own, in state st.
std::function<void(QueueWorld&, cmStep*)> placedIn(Step::state_code st,
                                                   const char* preemptor = "") {
    // The capture keeps the pointer, not the characters, so the argument must outlive the table.
    // String literals do.
    return [st, preemptor](QueueWorld& w, cmStep* s) {
        // The machine has to be there before the step is filed. The same states set through
        // inState, without a machine, end as Terminated in the rows named WithoutMachines.
        w.place(s, {w.machine(queuetest::uniqueName("qm"))});
        s->assignState(st);
        s->setPreemptingStepId(string(preemptor));
    };
}

// Takes an int and casts it, so that a row can also set a number outside the named states, such as
// 40 in BeyondTheStates.
std::function<void(QueueWorld&, cmStep*)> inState(int st) {
    return [st](QueueWorld&, cmStep* s) { s->assignState(static_cast<Step::state_code>(st)); };
}

// GoogleTest prints a parameter through this operator when one exists. Without it a failing row
// would be shown as raw bytes, since the struct holds a std::function.
std::ostream& operator<<(std::ostream& os, const FilingCase& c) {
    return os << c.name;
}

class StepFiling : public ::testing::TestWithParam<FilingCase> {};

// Takes one step through file, dequeue and enqueue. For UserHold: filing makes it Hold in "hold",
// user-nq and group-nq; dequeue_step makes it Idle and drops "hold" but leaves the two nq queues;
// enqueue_step sees the flag, which is still set, and puts it back in "hold".
TEST_P(StepFiling, StateAndFlagsChooseTheQueues) {
    const FilingCase& c = GetParam();
    QueueWorld w(c.scheduler);
    ASSERT_TRUE(w.ok()) << w.error();
    // The false leaves the step unfiled, so that the setup can still change what decides its
    // queues.
    cmStep* s = QueueWorld::step(w.admit({w.job({SimStep{}})}, false)[0], 0);
    c.setup(w, s);
    Lines log(1);
    w.file(s);
    EXPECT_EQ(s->state(), c.state);
    EXPECT_EQ(w.where(s), c.filed);
    if (c.stateOut < 0) return;
    w.locked(s, [&] { w.daemon().dequeue_step(s); });
    EXPECT_EQ(s->state(), c.stateOut);
    EXPECT_EQ(w.where(s), c.out);
    // Filed again, the step is where it was.
    w.locked(s, [&] { w.daemon().enqueue_step(s); });
    // Compares the queues, not the state. It shows that dequeue_step left enough behind for
    // enqueue_step to reach the same answer, and that no queue is missed or entered under another
    // name.
    EXPECT_EQ(w.where(s), c.filed);
}

const int64_t kFuture = 4102444800;  // 2100-01-01, past any 32-bit second

// Comparing the two strings of a row shows what dequeue_step undoes: Idle loses globalwait and
// class, Pending loses pending, Completed loses completed. In the rows that are dequeued, global,
// schedd and the user and group queues stay. Leaving those is a separate step, as the release of a
// held step in StepStateLines shows.
INSTANTIATE_TEST_SUITE_P(
    StepFilingTable, StepFiling,
    ::testing::Values(
        FilingCase{"Idle", 0, nothing, Step::STATE_IDLE,
                   "global,schedd,globalwait,class,user,group", Step::STATE_IDLE,
                   "global,schedd,user,group"},
        FilingCase{"IdleFastPath", 0, [](QueueWorld&, cmStep* s) { s->fastPath = 1; },
                   Step::STATE_IDLE, "global,schedd,fastpath,class,user,group", Step::STATE_IDLE,
                   "global,schedd,user,group"},
        FilingCase{"UserHold", 0, [](QueueWorld&, cmStep* s) { s->setFlag(Step::USER_HOLD); },
                   Step::HOLD, "global,schedd,hold,user-nq,group-nq", Step::STATE_IDLE,
                   "global,schedd,user-nq,group-nq"},
        FilingCase{"HoldBit1", 0, [](QueueWorld&, cmStep* s) { s->setFlag(0x2); }, Step::HOLD,
                   "global,schedd,hold,user-nq,group-nq", Step::STATE_IDLE,
                   "global,schedd,user-nq,group-nq"},
        FilingCase{"HoldBit15", 0, [](QueueWorld&, cmStep* s) { s->setFlag(0x8000); }, Step::HOLD,
                   "global,schedd,hold,user-nq,group-nq", Step::STATE_IDLE,
                   "global,schedd,user-nq,group-nq"},
        FilingCase{"StartDateAhead", 0,
                   [](QueueWorld&, cmStep* s) { s->stepVars().setStartDate(kFuture); },
                   Step::DEFERRED, "global,schedd,deferred,user-nq,group-nq", Step::STATE_IDLE,
                   "global,schedd,user-nq,group-nq"},
        FilingCase{"StartDatePassed", 0,
                   [](QueueWorld&, cmStep* s) { s->stepVars().setStartDate(Clock::now() - 10); },
                   Step::STATE_IDLE, "global,schedd,globalwait,class,user,group", Step::STATE_IDLE,
                   "global,schedd,user,group"},
        FilingCase{"HoldAndStartDateAhead", 0,
                   [](QueueWorld&, cmStep* s) {
                       // With a hold and a future start date together the hold wins: the row
                       // expects Hold and the "hold" queue, not "deferred".
                       s->setFlag(Step::SYSTEM_HOLD);
                       // The same date without the hold gives Deferred in the StartDateAhead row.
                       s->stepVars().setStartDate(kFuture);
                   },
                   Step::HOLD, "global,schedd,hold,user-nq,group-nq", Step::STATE_IDLE,
                   "global,schedd,user-nq,group-nq"},
        FilingCase{"ScheddDown", 0, [](QueueWorld&, cmStep* s) { s->setFlag(Step::SCHEDD_DOWN); },
                   Step::NOTQUEUED, "global,schedd,class-nq,user-nq,group-nq", Step::STATE_IDLE,
                   "global,schedd,user-nq,group-nq"},
        FilingCase{"ReservationUnderHoldAndDefer", 0,
                   [](QueueWorld&, cmStep* s) { s->setRequestedReservationId("r.1"); },
                   Step::STATE_IDLE, "global,schedd,globalwait,class,user,group", Step::STATE_IDLE,
                   "global,schedd,user,group"},
        FilingCase{"MissingReservationUnderBackfill", 1,
                   [](QueueWorld&, cmStep* s) { s->setRequestedReservationId("r.1"); },
                   Step::STATE_IDLE, "global,schedd,orphan,class,user,group", Step::STATE_IDLE,
                   "global,schedd,user,group"},
        FilingCase{"SettledReservationUnderBackfill", 1,
                   [](QueueWorld&, cmStep* s) {
                       // Under scheduler 1 this id alone sends the step to "orphan" (the row
                       // above). Under scheduler 0 it makes no difference and the step waits in
                       // globalwait.
                       s->setRequestedReservationId("r.1");
                       // With this binding the step goes to globalwait although the named
                       // reservation is the same as in the orphan row.
                       s->setReservationBinding(8);
                   },
                   Step::STATE_IDLE, "global,schedd,globalwait,class,user,group", Step::STATE_IDLE,
                   "global,schedd,user,group"},
        FilingCase{"Pending", 0, placedIn(Step::PENDING), Step::PENDING,
                   "global,schedd,user,group,pending", Step::PENDING, "global,schedd,user,group"},
        FilingCase{"Starting", 0, placedIn(Step::STARTING), Step::STARTING,
                   "global,schedd,user,group,pending", Step::STARTING, "global,schedd,user,group"},
        FilingCase{"ResumePending", 0, placedIn(Step::RESUME_PENDING), Step::RESUME_PENDING,
                   "global,schedd,user,group,pending", Step::RESUME_PENDING,
                   "global,schedd,user,group"},
        FilingCase{"Running", 0, placedIn(Step::RUNNING), Step::RUNNING,
                   "global,schedd,user,group,running", Step::RUNNING, "global,schedd,user,group"},
        FilingCase{"VacatePending", 0, placedIn(Step::VACATE_PENDING), Step::VACATE_PENDING,
                   "global,schedd,user,group,running", Step::VACATE_PENDING,
                   "global,schedd,user,group"},
        FilingCase{"PendingWithoutMachines", 0, inState(Step::PENDING), Step::TERMINATED, "", -1,
                   ""},
        FilingCase{"RunningWithoutMachines", 0, inState(Step::RUNNING), Step::TERMINATED, "", -1,
                   ""},
        FilingCase{"PreemptedByAStep", 0, placedIn(Step::PREEMPTED, "other.1.0"), Step::PREEMPTED,
                   "global,schedd,syspreempted,user,group", Step::PREEMPTED,
                   "global,schedd,user,group"},
        FilingCase{"PreemptedByAUser", 0, placedIn(Step::PREEMPTED), Step::PREEMPTED,
                   "global,schedd,userpreempted,user,group", Step::PREEMPTED,
                   "global,schedd,user,group"},
        FilingCase{"PreemptPendingUnderBackfill", 1, placedIn(Step::PREEMPT_PENDING, "o.1.0"),
                   Step::PREEMPT_PENDING, "global,schedd,syspreempted,user,group",
                   Step::PREEMPT_PENDING, "global,schedd,user,group"},
        FilingCase{"PreemptedWithoutMachines", 0, inState(Step::PREEMPTED), Step::TERMINATED, "",
                   -1, ""},
        FilingCase{"Completed", 0, inState(Step::COMPLETED), Step::COMPLETED,
                   "global,schedd,completed,user-nq,group-nq", Step::COMPLETED,
                   "global,schedd,user-nq,group-nq"},
        FilingCase{"RemovePending", 0, inState(Step::REMOVE_PENDING), Step::REMOVE_PENDING,
                   "global,schedd,completed,user-nq,group-nq", Step::REMOVE_PENDING,
                   "global,schedd,user-nq,group-nq"},
        FilingCase{"Removed", 0, inState(Step::REMOVED), Step::REMOVED,
                   "global,schedd,completed,user-nq,group-nq", Step::REMOVED,
                   "global,schedd,user-nq,group-nq"},
        FilingCase{"Canceled", 0, inState(Step::CANCELED), Step::CANCELED,
                   "global,schedd,completed,user-nq,group-nq", Step::CANCELED,
                   "global,schedd,user-nq,group-nq"},
        FilingCase{"NotRun", 0, inState(Step::NOTRUN), Step::NOTRUN,
                   "global,schedd,completed,user-nq,group-nq", Step::NOTRUN,
                   "global,schedd,user-nq,group-nq"},
        FilingCase{"Terminated", 0, inState(Step::TERMINATED), Step::TERMINATED, "", -1, ""},
        // A state no queue files came from outside: refused, never the end
        // of the daemon, and leaving is as consistent as filing.
        FilingCase{"NotQueuedFromOutside", 0, inState(Step::NOTQUEUED), Step::NOTQUEUED,
                   "global,schedd,class-nq,user-nq,group-nq", Step::STATE_IDLE,
                   "global,schedd,user-nq,group-nq"},
        FilingCase{"Rejected", 0, inState(Step::REJECTED), Step::REJECTED,
                   "global,schedd,user,group", Step::REJECTED, "global,schedd,user,group"},
        FilingCase{"Vacated", 0, inState(Step::VACATED), Step::VACATED, "global,schedd,user,group",
                   Step::VACATED, "global,schedd,user,group"},
        FilingCase{"SubmissionError", 0, inState(Step::SUBMISSION_ERR), Step::SUBMISSION_ERR,
                   "global,schedd,user,group", Step::SUBMISSION_ERR, "global,schedd,user,group"},
        FilingCase{"CompletePending", 0, inState(Step::COMPLETE_PENDING), Step::COMPLETE_PENDING,
                   "global,schedd,user,group", Step::COMPLETE_PENDING, "global,schedd,user,group"},
        FilingCase{"BeyondTheStates", 0, inState(40), 40, "global,schedd,user,group", 40,
                   "global,schedd,user,group"},
        // Hold and Deferred are the idle filing's own: from outside the
        // step is filed as Idle, which decides again.
        FilingCase{"HoldFromOutside", 0, inState(Step::HOLD), Step::NOTQUEUED,
                   "global,schedd,class-nq,user-nq,group-nq", Step::STATE_IDLE,
                   "global,schedd,user-nq,group-nq"},
        FilingCase{"DeferredFromOutside", 0, inState(Step::DEFERRED), Step::NOTQUEUED,
                   "global,schedd,class-nq,user-nq,group-nq", Step::STATE_IDLE,
                   "global,schedd,user-nq,group-nq"}),
    [](const ::testing::TestParamInfo<FilingCase>& i) { return std::string(i.param.name); });

// A step a schedd reports running keeps the machines its nodes name.
TEST(StepFilingRunning, AReportedRunningStepGetsItsMachinesFromItsNodes) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    // Both calls use one prefix but must give two names: the step is expected to end up with two
    // machines, and the attribute check below has to tell the first from the second.
    std::string a = queuetest::uniqueName("qrun"), b = queuetest::uniqueName("qrun");
    cmMachine* ma = w.machine(a);
    w.machine(b);
    SimStep st;
    st.name = "work";
    st.state = Step::RUNNING;
    SimNode n;
    // Two instances, matched by the two machines below with a count of 1 each.
    n.maxInstances = 2;
    n.machines = {{a, 1}, {b, 1}};
    st.nodes = {n};
    // Opened before admit, because the "Adding to job attributes" line counted further down is
    // written while the job is admitted.
    Lines log(kQueueDump);
    // Without the second argument admit files the step itself, so the state and queues can be
    // checked straight away, with no call to w.file.
    cmJob* job = w.admit({w.job({st})})[0];
    cmStep* s = QueueWorld::step(job, 0);
    EXPECT_EQ(s->state(), Step::RUNNING);
    EXPECT_EQ(w.where(s), "global,schedd,user,group,running");
    // An ASSERT, since the next line reads run_mach[0] and must not do so when no machine was
    // assigned.
    ASSERT_EQ(s->runMachCount, 2);
    EXPECT_EQ(s->run_mach[0], ma);
    EXPECT_TRUE(ma->running_steps.locate_value(s) == s);
    // The counters go by step, not by machine: the step holds two machines, yet the user's two
    // counts and the schedd's count rise by 1.
    EXPECT_EQ(s->userRec->running_steps, 1);
    EXPECT_EQ(s->userRec->steps_running.getReal(), 1);
    EXPECT_EQ(s->scheddMachine->scheduled_jobs.getReal(), 1);
    // The attribute's key is "machine." followed by the step's name, here "work". Its value is the
    // first machine alone, although the step runs on two.
    Element* attr = job->attribute("machine.work");
    ASSERT_NE(attr, nullptr);
    string text;
    EXPECT_EQ(attr->to_string(text).str(), a);
    EXPECT_EQ(log.count("Adding to job attributes machine.work and " + a), 1);
    // Completed: the machines and counts go back.
    w.move(s, Step::COMPLETED);
    // On completion the step also changes sides in the user and group queues, from user and group
    // to user-nq and group-nq.
    EXPECT_EQ(w.where(s), "global,schedd,completed,user-nq,group-nq");
    EXPECT_EQ(s->runMachCount, 0);
    EXPECT_EQ(s->userRec->running_steps, 0);
    EXPECT_EQ(s->userRec->steps_running.getReal(), 0);
    EXPECT_EQ(s->scheddMachine->scheduled_jobs.getReal(), 0);
    // The node's own machine list is emptied too, not just the step's run_mach, so nothing of the
    // old placement is left for a later filing to find.
    EXPECT_EQ(s->node(0)->machineCount(), 0);
}

TEST(StepFilingRunning, AStepWithoutMachinesIsDiscardedWithTheFiveLines) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    cmJob* job = w.admit({w.job({SimStep{}})}, false)[0];
    cmStep* s = QueueWorld::step(job, 0);
    // The state is set directly and no machine is placed, which is the case that filing refuses to
    // keep.
    s->assignState(Step::STARTING);
    Lines log(1);
    w.file(s);
    EXPECT_EQ(s->state(), Step::TERMINATED);
    // Counts the lines holding the marker; the one checked next, with the step's id, is among the
    // five.
    EXPECT_EQ(log.count(">>>>"), 5);
    EXPECT_EQ(log.count(">>>> No machines assigned to pending or running step " +
                        std::string(s->id().c_str()) + "; step discarded"),
              1);
    // It left its job: the job's only step is gone from the job index.
    string key = job->name();
    // Discarding the step reaches beyond the queues: a job whose last step goes is dropped from
    // jobpath as well, so a lookup by its name finds nothing.
    EXPECT_EQ(w.daemon().jobpath.find_r(&key), nullptr);
}

// ---------------------------------------------------------------- state-change lines

TEST(StepStateLines, EachChangeOfStateIsLoggedWithThePreviousAndCurrentState) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    // admit files the step as Idle before the log is opened, so the first line captured is the
    // change to Hold.
    cmStep* s = QueueWorld::step(w.admit({w.job({SimStep{}})})[0], 0);
    const std::string id = s->id().c_str();
    Lines log(1);
    // The flag must change between the two calls, because enqueue_step picks the queue from the
    // flags as they stand. Taking the idle step out writes no state-change line; the line comes
    // when enqueue_step makes it Hold.
    w.locked(s, [&] {
        w.daemon().dequeue_step(s);
        s->setFlag(Step::USER_HOLD);
        w.daemon().enqueue_step(s);  // Idle -> Hold
    });
    w.locked(s, [&] {
        // Here it is dequeue_step that changes the state, so it accounts for the second expected
        // line.
        w.daemon().dequeue_step(s);  // Hold -> Idle
        // Released as the hold command releases it.
        s->clearFlag(Step::USER_HOLD);
        // dequeue_step leaves a held step in the not-queued queues of its user and group. It has
        // to leave those and join the user's queued side before it is filed as Idle, or it would
        // stand on the wrong side.
        s->dequeue_usergroup_notqueued();
        w.daemon().add_to_user(s);
        w.daemon().enqueue_step(s);  // stays Idle
    });
    // Needed before the move to Pending: a step filed as Pending without a machine is discarded as
    // Terminated.
    w.place(s, {w.machine(queuetest::uniqueName("qsl"))});
    w.move(s, Step::PENDING);
    w.move(s, Step::RUNNING);
    w.move(s, Step::COMPLETED);
    const char* expected[] = {
        "state change Idle(old)->Idle(cur)->Hold(new)",
        "state change Idle(old)->Hold(cur)->Idle(new)",
        "state change Hold(old)->Idle(cur)->Pending(new)",
        "state change Idle(old)->Pending(cur)->Running(new)",
        "state change Pending(old)->Running(cur)->Completed(new)",
    };
    std::vector<std::string> lines;
    // Other lines may be captured under the same category; they are passed over so that the count
    // compared below covers state changes alone.
    for (const std::string& l : log.all())
        if (l.find("state change") != std::string::npos) lines.push_back(l);
    // An ASSERT, because the loop below indexes expected by the position in lines and would run
    // past its end if there were more.
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], "QW: Step " + id + ": " + expected[i]);
    }
    EXPECT_EQ(s->queryState(), Step::COMPLETED);
    // The step keeps the state in more than one place, and after the last move these must agree.
    EXPECT_EQ(s->queueState, Step::COMPLETED);
}

// ---------------------------------------------------------------- the waiting queue

struct WaitingStep {
    const char* name;
    int sysprio;
    int64_t queueTime;
    bool favored;
};

TEST(StepWaitingOrder, TheIdleQueueStandsInSystemPriorityOrder) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    // Listed out of queue order on purpose of the check: a queue that kept the order of arrival
    // would give low first and fail. The favored row has the lowest priority and the latest time,
    // so the flag alone can bring it to the front. The two rows of priority 50 are told apart by
    // queueTime, 200 before 300.
    const WaitingStep table[] = {
        {"low", 10, 100, false},       {"high", 90, 500, false},     {"favored", 1, 900, true},
        {"mid-early", 50, 200, false}, {"mid-late", 50, 300, false},
    };
    std::vector<SimStep> specs;
    for (const WaitingStep& t : table) {
        SimStep s;
        s.name = t.name;
        specs.push_back(s);
    }
    // All rows go into one job in table order, so step i of the job belongs to table[i] in both
    // loops below.
    cmJob* job = w.admit({w.job(specs)}, false)[0];
    for (size_t i = 0; i < std::size(table); ++i) {
        cmStep* s = QueueWorld::step(job, static_cast<int>(i));
        // The priority, time and flag are set before the step is filed, since they are the keys
        // that decide its place.
        s->applySysprio(table[i].sysprio);
        s->queueTime = table[i].queueTime;
        if (table[i].favored) s->setFlag(Step::FAVORED);
    }
    for (size_t i = 0; i < std::size(table); ++i)
        w.file(QueueWorld::step(job, static_cast<int>(i)));
    std::vector<std::string> order;
    w.daemon().globalwaitpath.scan(
        [&](cmStep* s, void*, void*) { order.emplace_back(s->name().c_str()); });
    // One user's steps, all of owner priority 50: the user's own order (by
    // the computed priorities) is the same, so nothing was exchanged.
    EXPECT_EQ(order, (std::vector<std::string>{"favored", "high", "mid-early", "mid-late", "low"}));

    // The positions queries show: numbered from 1 on the first query after
    // a change, and only the waiting queue's bit is cleared.
    cm& d = w.daemon();
    // Filing the steps has set bit 2, and this adds bit 1. A single update_queue_info then has to
    // bring the whole word to 0, so both bits are handled by that call.
    d.queue_dirty_flags |= 1;  // pretend the preempted queue changed too
    int before = d.queue_dirty_flags;
    EXPECT_TRUE(before & 2);
    d.update_queue_info();
    EXPECT_EQ(d.queue_dirty_flags, 0);
    std::vector<int> positions;
    d.globalwaitpath.scan([&](cmStep* s, void*, void*) {
        EXPECT_EQ(s->waitingQueueKind(), 2);
        positions.push_back(s->waitingQueuePosition());
    });
    // Read in queue order, the positions run from 1 without gaps, so favored shows 1 and low shows
    // 5.
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 3, 4, 5}));
    // Leaving the queue clears the position.
    cmStep* high = QueueWorld::step(job, 1);
    // Step 1 is the row named "high", which stood second. Moving it to Completed takes it out of
    // the waiting queue.
    w.move(high, Step::COMPLETED);
    EXPECT_EQ(high->waitingQueueKind(), 0);
    EXPECT_EQ(high->waitingQueuePosition(), 0);
}

TEST(StepWaitingOrder, AFavoredUserComesBeforeHigherPriorities) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    SimStep a, b;
    a.name = "plain";
    b.name = "favoured";
    // The steps are put in jobs of two different users because the flag set below belongs to the
    // user's record. With one user it would favor both steps and decide nothing.
    cmJob* ja = w.admit({w.job({a}, "plainuser")}, false)[0];
    cmJob* jb = w.admit({w.job({b}, "vipuser")}, false)[0];
    cmStep* sa = QueueWorld::step(ja, 0);
    cmStep* sb = QueueWorld::step(jb, 0);
    sa->applySysprio(100);
    sb->applySysprio(1);
    // Set before either step is filed. It outweighs the priorities, 1 against 100, although the
    // step's own FAVORED flag is not set.
    sb->userRec->flags |= UserRec::FAVORED;
    w.file(sa);
    w.file(sb);
    std::vector<std::string> order;
    w.daemon().globalwaitpath.scan(
        [&](cmStep* s, void*, void*) { order.emplace_back(s->name().c_str()); });
    EXPECT_EQ(order, (std::vector<std::string>{"favoured", "plain"}));
    // Taken out by the keys it was filed with.
    w.terminate(sb);
    // An empty string shows that the step was found and removed everywhere, the priority-ordered
    // waiting queue included.
    EXPECT_EQ(w.where(sb), "");
}

// ---------------------------------------------------------------- orders

struct TimeOrderCase {
    int64_t a, b;
    int expected;  // sign
};

class DateOrders : public ::testing::TestWithParam<TimeOrderCase> {};

// A comparison function promises just the sign of its result, not its size, so results are reduced
// to -1, 0 or 1 before they are compared.
int signOf(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// One pair of times is written to several date fields, so that each order is tested on the same
// case, whichever field it reads.
TEST_P(DateOrders, TimesCompareAsSixtyFourBitSeconds) {
    const TimeOrderCase& c = GetParam();
    cmStep x, y;
    // The ids settle equal times: for 100 and 100, x still comes before y.
    x.setId("o.1.0");
    y.setId("o.1.1");
    x.setDeferredStartTime(c.a);
    y.setDeferredStartTime(c.b);
    x.assignedTime = c.a;
    y.assignedTime = c.b;
    x.expected_end_time = c.a;
    y.expected_end_time = c.b;
    x.soft_limit_end_time = c.a;
    y.soft_limit_end_time = c.b;
    for (auto order : {step_date_compare, step_assigned_date_compare,
                       step_wallclock_hard_date_compare, step_wallclock_soft_date_compare}) {
        EXPECT_EQ(signOf(order(&x, &y)), c.expected);
        // Swapping the arguments must turn the sign round, also on a tie: there the id decides, so
        // the result is 1 and not 0.
        EXPECT_EQ(signOf(order(&y, &x)), c.a == c.b ? 1 : -c.expected);
    }
    cmJob j1, j2;
    // Jobs break a tie as steps do, here by name, so the row with equal times expects -1 for them
    // too.
    j1.setName("o.1");
    j2.setName("o.2");
    j1.inactiveDueSec = c.a;
    j2.inactiveDueSec = c.b;
    EXPECT_EQ(signOf(job_date_compare(&j1, &j2)), c.expected);
    RejectedStepMach r1(nullptr, nullptr), r2(nullptr, nullptr);
    r1.dueSec = c.a;
    r2.dueSec = c.b;
    // This order has no tie-break: two entries with the same dueSec compare as 0, unlike the steps
    // and jobs above.
    EXPECT_EQ(signOf(step_rejected_date_compare(&r1, &r2)), c.a == c.b ? 0 : c.expected);
}

// Cut to a signed 32-bit number, 2147483657 turns negative and would sort before 2147483637;
// 4102444800 turns negative as well and would sort before 2147483000. The last row covers the
// sign: read as unsigned, -1 would sort after 0.
INSTANTIATE_TEST_SUITE_P(
    DateOrderTable, DateOrders,
    ::testing::Values(TimeOrderCase{100, 200, -1}, TimeOrderCase{200, 100, 1},
                      // Equal times: the ids decide (o.1.0 before o.1.1).
                      TimeOrderCase{100, 100, -1},
                      // Across 2038: a 32-bit comparison would put these the wrong way.
                      TimeOrderCase{2147483647LL - 10, 2147483647LL + 10, -1},
                      TimeOrderCase{4102444800LL, 2147483000LL, 1}, TimeOrderCase{-1, 0, -1}));

struct PrioCase {
    const char* name;
    // Changes the two fresh steps so that they differ in the keys under test; the keys it leaves
    // alone are equal in both, apart from the ids.
    std::function<void(cmStep&, cmStep&)> set;
    int expected;  // sign of step_prio_compare(a, b)
};

TEST(StepPrioOrder, KeysDecideInTheirOrder) {
    // Declared before the table and outside the loop, because the lambdas hold it by reference and
    // the steps point to it while they are compared.
    UserRec favoredUser("fav");
    favoredUser.flags = UserRec::FAVORED;
    const PrioCase table[] = {
        {"higher priority first", [](cmStep& a, cmStep& b) { a.setQSysprio(5), b.setQSysprio(3); },
         -1},
        {"favored beats priority",
         [](cmStep& a, cmStep& b) {
             a.setQSysprio(1), b.setQSysprio(9);
             // The flag is read before the priority: a has 1 against 9 and still comes first.
             a.setFlag(Step::FAVORED);
         },
         -1},
        {"favored user beats priority",
         [&](cmStep& a, cmStep& b) {
             a.setQSysprio(9), b.setQSysprio(1);
             // a has the higher priority, 9 against 1, but b belongs to a favored user, so b comes
             // first and the sign is 1.
             b.userRec = &favoredUser;
         },
         1},
        {"favored step beats favored user",
         [&](cmStep& a, cmStep& b) {
             // A favored step against a step of a favored user: the step's own flag is looked at
             // first.
             a.setFlag(Step::FAVORED);
             b.userRec = &favoredUser;
         },
         -1},
        {"earlier queue time", [](cmStep& a, cmStep& b) { a.queueTime = 20, b.queueTime = 10; }, 1},
        {"lower sequence", [](cmStep& a, cmStep& b) { a.sequence = 2, b.sequence = 3; }, -1},
        {"sequence unsigned",
         [](cmStep& a, cmStep& b) { a.sequence = 0x80000000u, b.sequence = 1; }, 1},
        {"queue time as 64 bits",
         [](cmStep& a, cmStep& b) {
             // As a signed 32-bit number this time would be negative and put a first. The expected
             // 1 needs the full 64 bits.
             a.queueTime = 4102444800LL;
             b.queueTime = 1000;
         },
         1},
    };
    for (const PrioCase& c : table) {
        SCOPED_TRACE(c.name);
        // New steps for each row, so that a flag or user set by one row cannot decide the next.
        cmStep a, b;
        a.setId("p.1.0");
        b.setId("p.1.1");
        c.set(a, b);
        EXPECT_EQ(signOf(step_prio_compare(&a, &b)), c.expected);
        // Swapping the arguments must give the opposite sign, and the next line wants 0 for a step
        // against itself. A sorted queue relies on both to find a step again.
        EXPECT_EQ(signOf(step_prio_compare(&b, &a)), -c.expected);
        EXPECT_EQ(step_prio_compare(&a, &a), 0);
    }
}

TEST(StepPrioOrder, TheUsersOrderReadsTheComputedPriority) {
    cmStep a, b;
    a.setId("u.1.0");
    b.setId("u.1.1");
    // The queue order's priority does not count for the user's order.
    a.setQSysprio(1);
    // If this key counted, b would come first with 100 against 1. The next comparison expects a
    // first, by its id.
    b.setQSysprio(100);
    a.setSysprio(10);
    b.setSysprio(10);
    EXPECT_LT(step_uprio_compare(&a, &b), 0);  // by id
    // The checks build on one another: from here the owner's priority differs, 40 against 60, and
    // puts b first while the computed priorities are still equal at 10.
    a.setPrio(40);
    b.setPrio(60);
    EXPECT_GT(step_uprio_compare(&a, &b), 0);  // the owner's priority
    // Makes the owner's priorities equal again, so that the computed priority, 20 against 10, is
    // what puts a first.
    b.setPrio(40);
    a.setSysprio(20);
    EXPECT_LT(step_uprio_compare(&a, &b), 0);  // the computed priority
    // a still has the higher computed priority, so the flag alone turns the result round.
    b.setFlag(Step::FAVORED);
    EXPECT_GT(step_uprio_compare(&a, &b), 0);
}

TEST(StepIdOrder, QsortOrdersIdsByteByByte) {
    cmStep s9, s10, s2;
    s9.setId("a.1.9");
    s10.setId("a.1.10");
    s2.setId("a.1.2");
    cmStep* v[] = {&s9, &s2, &s10};
    // qsort hands over pointers to the array's elements, and these are themselves cmStep pointers,
    // so the function has to look through two levels. "a.1.10" comes before "a.1.2" because the
    // bytes '1' and '2' differ first; the length and the numeric value do not matter.
    qsort(v, 3, sizeof(v[0]), step_compare_qsort);
    EXPECT_EQ(v[0], &s10);
    EXPECT_EQ(v[1], &s2);
    EXPECT_EQ(v[2], &s9);
}

// ---------------------------------------------------------------- scans

class Everything : public ScanSteps {};

// A filter for the scans: check_step returns non-zero to take a step and 0 to pass it over.
class NamedOnly : public ScanSteps {
  public:
    explicit NamedOnly(std::string n) : n_(std::move(n)) {}
    int check_step(cmStep* s) override { return s->name().str() == n_ ? 1 : 0; }

  private:
    std::string n_;
};

// Sorts the names, so the tests do not depend on the order in which a scan visits the steps. It
// also settles what the scan handed over: one reference per step is given back and the vector is
// emptied for the next scan.
std::vector<std::string> names(Vector<cmStep*>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) {
        out.emplace_back(v[i]->name().c_str());
        // Comes after the name has been copied, since the step may not be used through this entry
        // once its reference is returned.
        v[i]->rel_ref(nullptr);
    }
    std::sort(out.begin(), out.end());
    v.clear();
    return out;
}

TEST(StepScans, EachScanFindsItsStepsWithAReferenceEach) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    SimStep idle, held, done, other;
    idle.name = "idle";
    held.name = "held";
    held.flags = Step::USER_HOLD;
    done.name = "done";
    done.state = Step::COMPLETED;
    other.name = "later";
    other.startDate = kFuture;
    // Filed at once, the four steps end up Idle, Hold, Completed and Deferred, so a scan that
    // walked just the waiting queue would miss three of them.
    std::vector<cmJob*> jobs = w.admit({w.job({idle, held, done, other})});
    cmStep* first = QueueWorld::step(jobs[0], 0);
    // A fifth, running on a machine of the configuration... or not: a machine
    // the configuration does not write is passed over by the all-steps scan.
    cm& d = w.daemon();
    Vector<cmStep*> found(0, 5);
    Everything all;
    d.scan_steps(&found, &all);
    EXPECT_EQ(names(found), (std::vector<std::string>{"done", "held", "idle", "later"}));
    NamedOnly onlyIdle("idle");
    d.scan_steps(&found, &onlyIdle);
    EXPECT_EQ(names(found), (std::vector<std::string>{"idle"}));
    d.scan_steps(&found, first->scheddMachine, &all);
    EXPECT_EQ(names(found), (std::vector<std::string>{"done", "held", "idle", "later"}));
    // The scan by user is called inside withQueues, unlike the others here. It is given no filter,
    // and a null filter takes every step of that user.
    w.withQueues([&] { d.scan_steps(&found, first->userRec, nullptr); });
    EXPECT_EQ(names(found), (std::vector<std::string>{"done", "held", "idle", "later"}));
    string jobId = jobs[0]->name();
    d.scan_steps(&found, &jobId, nullptr);
    EXPECT_EQ(names(found), (std::vector<std::string>{"done", "held", "idle", "later"}));
    string none("nosuch.1");
    d.scan_steps(&found, &none, nullptr);
    // A job id that is not known is no error: the scan simply leaves the vector empty.
    EXPECT_EQ(found.size(), 0);
    // A terminated step is no longer found by its job.
    w.terminate(first);
    d.scan_steps(&found, &jobId, nullptr);
    EXPECT_EQ(names(found), (std::vector<std::string>{"done", "held", "later"}));
}

// ---------------------------------------------------------------- reports

TEST(StepQueueDumps, TheDumpNamesTheQueuesOfTheStepsUserGroupAndClass) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    SimStep a, b;
    a.name = "a";
    b.name = "b";
    // The held step supplies the not-queued half of the dump, the other one the queued half.
    b.flags = Step::USER_HOLD;
    cmJob* job = w.admit({w.job({a, b})})[0];
    cmStep* s = QueueWorld::step(job, 0);
    const std::string ida = s->id().c_str();
    const std::string idb = QueueWorld::step(job, 1)->id().c_str();
    {
        // The same call under another category must stay silent; the block closes this log before
        // the next is opened.
        Lines off(1);
        w.withQueues([&] { w.daemon().show_queues(s); });
        EXPECT_EQ(off.count("queued queue"), 0);
    }
    Lines log(kQueueDump);
    w.withQueues([&] { w.daemon().show_queues(s); });
    // The list is compared whole and in order: user, group, then class, with the queued side
    // before the not-queued side. The last heading has no step below it because a held step joins
    // user-nq and group-nq but not class-nq, and it shows that an empty queue still gets its
    // heading.
    std::vector<std::string> want = {
        "\t\tUser user1 class No_Class queued queue",
        "\t\t\tFound step " + ida,
        "\t\tUser user1 class No_Class not queued queue",
        "\t\t\tFound step " + idb,
        "\t\tGroup No_Group class No_Class queued queue",
        "\t\t\tFound step " + ida,
        "\t\tGroup No_Group class No_Class not queued queue",
        "\t\t\tFound step " + idb,
        "\t\tClass No_Class waiting queue",
        "\t\t\tFound step " + ida,
        "\t\tClass No_Class not queued queue",
    };
    std::vector<std::string> got;
    // Taken by value, so that the newlines can be cut off the copy.
    for (std::string l : log.all()) {
        while (!l.empty() && l.back() == '\n') l.pop_back();
        got.push_back(l);
    }
    EXPECT_EQ(got, want);
}

TEST(StepFile, WrittenOnlyWithItsCategoryOn) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    cmStep* s = QueueWorld::step(w.admit({w.job({SimStep{}})})[0], 0);
    std::filesystem::create_directories(w.daemon().dumpDirectory());
    const std::string path = w.daemon().dumpPath("CM.QwStep.test");
    // A file left by an earlier run would make the first half fail, since that half expects none
    // to exist.
    std::remove(path.c_str());
    {
        Lines off(1);
        print_cmStep("CM.QwStep.test");
        std::ifstream in(path);
        EXPECT_FALSE(in.good());
    }
    {
        // The block ends the capture before the file is read, and the category is on just for this
        // one call.
        Lines on(0x400000);
        print_cmStep("CM.QwStep.test");
    }
    std::ifstream in(path);
    ASSERT_TRUE(in.good());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // rfind with position 0 can match at the very start alone, so this tests how the text begins,
    // not whether it holds the pair somewhere.
    EXPECT_EQ(text.rfind("\n\n", 0), 0u) << text;  // no orphans, then the empty line pair
    EXPECT_NE(text.find(s->id().c_str()), std::string::npos) << text;
    std::remove(path.c_str());
}

}  // namespace
