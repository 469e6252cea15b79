// The admission of new jobs: JobNew read up to its end marker and answered,
// what is refused at the door and why, jobs filed with their steps in id
// order, the steps the scheduler cannot run refused as Not Run with a
// JobNotRun order, re-sent jobs reconciled with the known steps, recurring
// jobs replacing their finished occurrence, and the fast path.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/protocol/Admission.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Scheduler.h"
#include "cm/support/AdmissionWorld.h"
#include "cm/support/StepWorld.h"
#include "model/Job.h"
#include "peers/RawRecord.h"
#include "peers/SimJobs.h"
#include "peers/SimSchedd.h"
#include "trans/Machine.h"
#include "util/ElementValue.h"

using admtest::AdmissionWorld;
using qwpeers::SimJob;
using qwpeers::SimNode;
using qwpeers::SimStep;
using steptest::Lines;

namespace {

// The log mask handed to each Lines in these tests. Checks that expect a count of 0 mean something
// only while the mask lets the line in question through.
constexpr uint64_t kLog = 0x1 | 0x20000 | 0x20000000000ULL;

// A step with equal hard and soft wall-clock limits. The limit matters: the backfill scheduler,
// which most tests here run with, refuses a step that has none, and the step would end as Not Run
// instead of Idle.
SimStep timed(int64_t wall = 3600) {
    SimStep s;
    s.wallHard = wall;
    s.wallSoft = wall;
    return s;
}

// Counts the jobs filed in the job path. Jobs that were received but still wait in new_jobs are
// not among them.
int jobsFiled(AdmissionWorld& w) {
    return w.daemon().jobpath.count();
}

// The JobNotRun orders the daemon sent: (step id, messages).
std::vector<std::pair<std::string, std::string>> notRunOrders(AdmissionWorld& w) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const CapturedTransaction& t : w.capture().records()) {
        // The capture holds the daemon's other transactions too, whose bytes have a different
        // layout.
        if (t.number != AllCommands::JobNotRun) continue;
        qwpeers::MemoryReader r(t.bytes);
        QwStream& s = r.stream();
        s.decode();
        std::string id, messages;
        // The fields have to be read in the order in which they were sent: the step id, then the
        // messages.
        s.route(id);
        s.route(messages);
        out.emplace_back(id, messages);
    }
    return out;
}

// The bytes of a record, its fragment marks taken out.
std::string unframe(const std::string& framed) {
    std::string out;
    size_t at = 0;
    // Stops when fewer than four bytes remain, so a mark is never read past the end.
    while (at + 4 <= framed.size()) {
        uint32_t mark = 0;
        // The mark is big-endian. The cast keeps bytes of 0x80 and above from being sign-extended
        // into the higher bits.
        for (int i = 0; i < 4; ++i) mark = mark << 8 | static_cast<unsigned char>(framed[at + i]);
        // The low 31 bits are the fragment's length and the top bit marks the last fragment. The
        // mark 80 00 00 0c, for example, means twelve bytes with nothing after them.
        size_t n = mark & 0x7fffffffu;
        out += framed.substr(at + 4, n);
        at += 4 + n;
        if (mark & 0x80000000u) break;
    }
    return out;
}

// Waits until the daemon has sent n orders of that number. The records
// counted are the ones waited beyond, so one that comes in between is not
// missed.
bool ordersSent(AdmissionWorld& w, AllCommands number, size_t n) {
    for (;;) {
        // Works on one snapshot, so the count and the size used for the wait belong to the same
        // moment.
        const std::vector<CapturedTransaction> seen = w.capture().records();
        size_t count = 0;
        for (const CapturedTransaction& t : seen) count += t.number == number;
        if (count >= n) return true;
        // Waits for one record more than were seen, whatever its number, then counts again. Each
        // round gets the full time limit anew, and false means that a whole wait passed without a
        // new record.
        if (!w.capture().waitFor(seen.size() + 1, 10000)) return false;
    }
}

// Encodes the jobs and deletes them, so the caller must pass heap-allocated jobs and read whatever
// it needs from them, such as an id, beforehand.
std::string payload(const std::vector<Job*>& jobs) {
    std::string bytes = qwpeers::jobNewBytes(jobs);
    for (Job* j : jobs) delete j;
    return bytes;
}

TEST(JobNewReception, SeveralJobsAreAnsweredAndFiledWithTheirSteps) {
    AdmissionWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    Lines lines(kLog);
    // Two, one and three steps make the six expected below, both in the daemon's step path and in
    // the schedd's own.
    std::vector<SimJob> jobs = {w.job(1, {timed(), timed()}), w.job(2, {timed()}),
                                w.job(3, {timed(), timed(), timed()}, "bob")};
    auto reply = w.jobNew(jobs);
    ASSERT_TRUE(reply);
    // The whole payload gets one answer, a single 1, however many jobs it carries.
    EXPECT_EQ(*reply, (std::vector<int>{1}));
    EXPECT_EQ(jobsFiled(w), 3);
    EXPECT_EQ(w.daemon().global_steppath.count(), 6);
    EXPECT_EQ(w.schedd()->schedd_steppath.count(), 6);
    for (const SimJob& j : jobs) {
        EXPECT_EQ(lines.count("@@@ JobNew jobid " + j.id()), 1);
        EXPECT_EQ(lines.count("Job " + j.id() + " added to jobpath."), 1);
        for (size_t i = 0; i < j.steps.size(); ++i) {
            SCOPED_TRACE(j.stepId(static_cast<int>(i)));
            cmStep* s = w.step(j.stepId(static_cast<int>(i)));
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->state(), Step::STATE_IDLE);
            EXPECT_EQ(s->scheddMachine, w.schedd());
            // The filed step must point to the very job record that the job path returns.
            EXPECT_EQ(s->job(), w.findJob(j.id()));
        }
    }
    // The jobs have left the waiting list by the time they are filed.
    EXPECT_TRUE(w.daemon().new_jobs.size() == 0);
}

// An empty list is a valid payload, unlike one that cannot be read, and so it gets the usual
// answer.
TEST(JobNewReception, AnEmptyListIsAnsweredAndQueuesNothing) {
    AdmissionWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    auto reply = w.jobNew({});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (std::vector<int>{1}));
    EXPECT_EQ(jobsFiled(w), 0);
}

// Payloads that cannot be read get no answer and leave nothing behind; the
// daemon goes on serving the next JobNew.
TEST(JobNewReception, AnUnreadablePayloadIsNotAnsweredAndKeepsNothing) {
    // Another schedd of the cluster, whose jobs this world's schedd may not hand in.
    const std::string otherSchedd = "jobnew-unreadable-other-schedd";
    // The extra stanza makes the other schedd a configured machine. Its job can then be refused
    // only for coming from the wrong sender, not for an unknown host.
    AdmissionWorld w(1, "",
                     steptest::standardStanzas() + otherSchedd +
                         ": type = machine\nrun_schedd = true\n");
    ASSERT_TRUE(w.ok()) << w.error();
    SimJob good = w.job(1, {timed()});
    SimJob another = w.job(5, {timed()});
    another.scheddHost = otherSchedd;
    // That schedd has spoken before: the daemon holds its record.
    if (Machine* m = Machine::get_machine(otherSchedd.c_str())) m->rel_ref("test");
    // Three jobs fail at three successive checks: this one's host has no machine record, the
    // caller's host has a record but no stanza, and the other schedd has both but is not the
    // sender.
    SimJob stranger = w.job(2, {timed()});
    stranger.scheddHost = w.name("nobody-knows-me");
    // A record made for a machine that called, which the configuration
    // does not name.
    SimJob caller = w.job(4, {timed()});
    caller.scheddHost = w.machine("caller")->name().str();

    auto bad = [&](std::function<void(Job*)> alter) {
        // Builds a fresh job for each use, because payload() deletes what it encodes. It has two
        // steps so that one case can give the last step the first one's id.
        Job* j = qwpeers::buildJob(w.job(3, {timed(), timed()}));
        alter(j);
        return j;
    };
    // One good job, then what follows it.
    std::string goodBody = unframe(qwpeers::jobNewBytes(std::vector<SimJob>{good}));
    // The end marker is two XDR integers of four bytes, 29 and -1, as the cases below write it,
    // hence eight bytes.
    goodBody.resize(goodBody.size() - 8);  // without the end marker
    struct Case {
        const char* name;
        std::string bytes;
        const char* line;
    };
    // Where the fault is an unknown element, the payload still closes with its end marker, so the
    // refusal comes from the element and not from a missing end. Several cases put a good job
    // first, to show that it is dropped along with the bad remainder.
    const std::vector<Case> cases = {
        {"a string element among the jobs",
         qwpeers::frame(goodBody + qwpeers::xdrInt(55) + qwpeers::xdrString("x") +
                        qwpeers::xdrInt(29) + qwpeers::xdrInt(-1)),
         "Encountered unrecognized element type attempting to receive Job from schedd"},
        {"the payload ends without its end marker", qwpeers::frame(goodBody),
         "Cannot receive Job from schedd"},
        {"a job whose schedd has no machine record", qwpeers::jobNewBytes({good, stranger}),
         "because get_machine returned NULL for the job's schedd host"},
        {"a job whose schedd is no machine of the cluster", qwpeers::jobNewBytes({good, caller}),
         "is not a machine of the cluster."},
        {"a job of another schedd of the cluster", qwpeers::jobNewBytes({good, another}),
         "is not the schedd that sent it"},
        {"a job whose steps share an id",
         payload({bad([](Job* j) { j->steps().last()->element->setId(j->firstStep()->id()); })}),
         "Cannot receive Job from schedd"},
        {"a job with a step of another job",
         payload({bad([](Job* j) { j->firstStep()->setId(string("elsewhere.1.0")); })}),
         "Cannot receive Job from schedd"},
        {"an unknown record where a job belongs",
         qwpeers::frame(qwpeers::xdrInt(17) + qwpeers::xdrInt(99) + qwpeers::xdrInt(4001) +
                        qwpeers::xdrInt(29) + qwpeers::xdrInt(-1)),
         "Encountered unrecognized element type attempting to receive Job from schedd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines lines(kLog);
        // A false result means that no answer came back, which sets these cases apart from a
        // refused job, where the payload is still answered.
        EXPECT_FALSE(w.run(AllCommands::JobNew, c.bytes));
        EXPECT_EQ(jobsFiled(w), 0);
        // Nothing may wait for the dispatch thread either, or the good job of a refused payload
        // would be filed later.
        EXPECT_EQ(w.daemon().new_jobs.size(), 0);
        EXPECT_GE(lines.count(c.line), 1);
    }
    // The good job was part of several refused payloads. It is filed now as a new job, which shows
    // that none of them left a trace of it.
    auto reply = w.jobNew({good});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (std::vector<int>{1}));
    EXPECT_EQ(jobsFiled(w), 1);
}

// A payload of more jobs than any list of the stream may hold is refused as
// unreadable; the jobs read before the bound stay with the caller. (The
// bound also caps a record's fields, so it is set above a job's own.)
TEST(JobNewReception, APayloadOfMoreJobsThanAListMayHoldIsRefused) {
    AdmissionWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    // Called for its effect: receive_steps() is called directly below and needs the record of the
    // jobs' schedd.
    w.schedd();
    constexpr int kMost = 64;
    // Tries both sides of the bound: 64 jobs are read to the end and give 1, while the 65th makes
    // the call return 0.
    for (int sent : {kMost, kMost + 1}) {
        SCOPED_TRACE(sent);
        std::vector<SimJob> jobs;
        for (int n = 1; n <= sent; ++n) jobs.push_back(w.job(n, {timed()}));
        qwpeers::MemoryReader r(qwpeers::jobNewBytes(jobs));
        // The bound belongs to this reader's stream, so the daemon's own connections keep theirs.
        r.stream().setMaxCount(kMost);
        Vector<cmJob*> got(0, 5);
        Lines lines(kLog);
        EXPECT_EQ(Admission::receive_steps(r.stream(), &got, AllCommands::JobNew, w.name("schedd")),
                  sent == kMost ? 1 : 0);
        // The list holds 64 jobs in both rounds, because the one beyond the bound is never added.
        EXPECT_EQ(got.size(), kMost);
        EXPECT_EQ(lines.count("More than 64 jobs in one transaction."), sent == kMost ? 0 : 1);
        for (int i = 0; i < got.size(); ++i) {
            // Never admitted: its steps hold no job keys to give back.
            for (UiLink<Step>* l = got[i]->steps().first(); l && l->element; l = l->next)
                l->element->setJobKey(Step::NO_JOB_KEY);
            // The caller owns a reference to each job in the list, even when the call reports
            // failure.
            got[i]->rel_ref("test");
        }
    }
    // Reading does not file anything; that is the work of process_received_steps().
    EXPECT_EQ(jobsFiled(w), 0);
}

// A step reported in a state no queue files is never admitted: its job is
// refused whole, the schedd is told with a JobNotRun per step, and the
// other jobs of the payload go on.
TEST(JobNewReception, AJobReportingAStateNoQueueTakesIsRefusedAndItsScheddTold) {
    const int states[] = {Step::REJECTED, Step::VACATED,  Step::SUBMISSION_ERR,
                          Step::HOLD,     Step::DEFERRED, Step::NOTQUEUED};
    for (int state : states) {
        SCOPED_TRACE(Step::stateName(state));
        // A fresh world for each state starts with an empty capture, so the two orders counted
        // below belong to this state.
        AdmissionWorld w(1);
        ASSERT_TRUE(w.ok()) << w.error();
        SimStep odd = timed();
        odd.state = state;
        // The first step reports nothing unusual. It has to be refused all the same, because the
        // second step's state condemns the whole job.
        SimJob refused = w.job(1, {timed(), odd});
        SimJob fine = w.job(2, {timed()});
        auto reply = w.jobNew({refused, fine});
        ASSERT_TRUE(reply);
        // The answer does not tell of the refusal; the schedd learns of it from the JobNotRun
        // orders alone.
        EXPECT_EQ(*reply, (std::vector<int>{1}));
        EXPECT_EQ(w.findJob(refused.id()), nullptr);
        EXPECT_EQ(w.step(refused.stepId(0)), nullptr);
        EXPECT_NE(w.findJob(fine.id()), nullptr);
        // The answer may arrive before the orders do, so the test waits for both before it reads
        // them.
        ASSERT_TRUE(ordersSent(w, AllCommands::JobNotRun, 2));
        auto orders = notRunOrders(w);
        ASSERT_EQ(orders.size(), 2u);
        EXPECT_EQ(orders[0].first, refused.stepId(0));
        EXPECT_EQ(orders[1].first, refused.stepId(1));
        // The message names the step it is about, not just the job.
        EXPECT_NE(orders[1].second.find(refused.stepId(1)), std::string::npos);
    }
}

TEST(JobNewReception, JobsOfAScheddMarkedDownAreAnsweredThenDeleted) {
    AdmissionWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    Lines lines(kLog);
    SimJob j = w.job(1, {timed()});
    // The schedd goes down after the last call of w.schedd(), since that call brings it up again.
    w.schedd()->clearFlag(cmMachine::SCHEDD_UP);
    auto reply = w.run(AllCommands::JobNew, qwpeers::jobNewBytes({j}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (std::vector<int>{1}));
    EXPECT_EQ(jobsFiled(w), 0);
    // The text names receive_steps, so the job was deleted while being read. A job deleted at its
    // admission leaves a different line, which the next test looks for.
    EXPECT_EQ(lines.count("receive_steps:Deleting cm job " + j.id() + " because schedd is down"),
              1);
}

// Read while its schedd was up, a job whose schedd is marked down before
// the dispatch thread takes it in is deleted then, not admitted.
TEST(Admission, AJobWhoseScheddWentDownBeforeItsAdmissionIsDeleted) {
    AdmissionWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    // The pointer is kept because a second call of w.schedd() would mark the schedd up again and
    // undo the flag cleared below.
    cmMachine* schedd = w.schedd();
    SimJob j = w.job(2, {timed()});
    Vector<cmJob*> received(0, 5);
    qwpeers::MemoryReader r(qwpeers::jobNewBytes({j}));
    r.stream().decode();
    // The schedd is still up here, so the read succeeds and the job gets past the first check for
    // a schedd that is down.
    ASSERT_EQ(Admission::receive_steps(r.stream(), &received, AllCommands::JobNew, schedd->name()),
              1);
    ASSERT_EQ(received.size(), 1);
    schedd->clearFlag(cmMachine::SCHEDD_UP);
    Lines lines(kLog);
    // The test stands in for the dispatch thread and therefore takes the queue lock around the
    // admission itself.
    w.daemon().lockQueues("test");
    Admission::process_received_steps(&received);
    w.daemon().unlockQueues("test");
    EXPECT_EQ(jobsFiled(w), 0);
    EXPECT_EQ(w.step(j.stepId(0)), nullptr);
    EXPECT_EQ(lines.count("Schedd on " + w.name("schedd") + " has been marked down.  Job " + j.id() +
                          " will be deleted."),
              1);
    // Whatever is still in the list holds a reference that the test has to give back.
    for (int i = 0; i < received.size(); ++i) received[i]->rel_ref("test");
}

TEST(Admission, StepsAreFiledInStepIdOrderWhateverOrderTheyArrivedIn) {
    AdmissionWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    Job* j = qwpeers::buildJob(w.job(4, {timed(), timed(), timed()}));
    // Sent as 2, 0, 1.
    std::vector<Step*> steps;
    for (UiLink<Step>* l = j->steps().first(); l && l->element; l = l->next)
        steps.push_back(l->element);
    // The steps are collected first and removed in a second loop, because removing one while
    // walking the list would change the links being followed.
    for (Step* s : steps) j->removeStep(s);
    // Adding them as 2, 0, 1 fixes the order in which they are encoded, and so the order in which
    // they reach the daemon.
    for (int i : {2, 0, 1}) j->addStep(steps[i]);
    std::string bytes = payload({j});
    ASSERT_TRUE(w.run(AllCommands::JobNew, bytes));
    const std::string id = w.name("schedd") + ".4.";
    cmStep* s0 = w.step(id + "0");
    cmStep* s1 = w.step(id + "1");
    cmStep* s2 = w.step(id + "2");
    ASSERT_TRUE(s0 && s1 && s2);
    // The sequence number grows as steps are filed. Filing in order of arrival would give step 2
    // the lowest number and fail the second comparison.
    EXPECT_LT(s0->sequence, s1->sequence);
    EXPECT_LT(s1->sequence, s2->sequence);
}

TEST(Admission, AJobSentAgainIsADuplicateThatOnlyReconcilesItsSteps) {
    AdmissionWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    SimJob j = w.job(1, {timed()});
    ASSERT_TRUE(w.jobNew({j}));
    cmStep* known = w.step(j.stepId(0));
    ASSERT_NE(known, nullptr);
    // Copied before the job is sent again: the known record is the same object afterwards, so
    // comparing it with itself would show nothing.
    const uint32_t sequence = known->sequence;
    Lines lines(kLog);
    ASSERT_TRUE(w.jobNew({j}));
    EXPECT_EQ(lines.count("Job " + j.id() + " already in jobpath Btree"), 1);
    EXPECT_EQ(lines.count("Deleting duplicate job " + j.id()), 1);
    // The same pointer means that the known step stayed in place and the received copy was the one
    // dropped.
    EXPECT_EQ(w.step(j.stepId(0)), known);
    EXPECT_EQ(known->sequence, sequence);
    EXPECT_EQ(jobsFiled(w), 1);
    // Still one step, so the duplicate did not add its own to the step path either.
    EXPECT_EQ(w.daemon().global_steppath.count(), 1);
}

// A schedd that was down sends its jobs again: the steps its going down
// held back are queued again. An Idle step that carries the schedd-down
// mark (the daemon's own filing never leaves one so) is only logged.
TEST(Admission, TheStepsOfAScheddThatWasDownAreQueuedAgainWhenItSendsThem) {
    AdmissionWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    SimJob j = w.job(1, {timed(), timed()});
    SimJob odd = w.job(2, {timed()});
    ASSERT_TRUE(w.jobNew({j, odd}));
    cmMachine* m = w.schedd();
    // The queue lock comes before the machine lock, and both are held while schedd_down() moves
    // the schedd's steps out of the queues.
    w.daemon().lockQueues("test");
    m->lockMachine("test");
    m->schedd_down();
    m->unlockMachine("test");
    w.daemon().unlockQueues("test");
    // Also proves the starting point: without it, the Idle state checked later could simply be the
    // state the steps never left.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(w.state(j.stepId(i)), Step::NOTQUEUED);
    // The odd one: put back as it was, but keeping the mark.
    cmStep* idle = w.step(odd.stepId(0));
    w.daemon().lockQueues("test");
    // Takes the step's write lock inside the queue lock, since both its fields and its place in
    // the queues change.
    cmStep::writeLock(idle, "test", __LINE__);
    w.daemon().dequeue_step(idle);
    // Undoes what the move to NotQueued did for the user and group, before add_to_user() enters
    // the step there again.
    idle->dequeue_usergroup_notqueued();
    // The mark has to be off while the step is queued as Idle. It goes back on after
    // enqueue_step(), which produces the odd state this test wants.
    idle->clearFlag(Step::SCHEDD_DOWN);
    w.daemon().add_to_user(idle);
    w.daemon().enqueue_step(idle);
    idle->setFlag(Step::SCHEDD_DOWN);
    cmStep::unlock(idle, "test", __LINE__);
    w.daemon().unlockQueues("test");
    ASSERT_EQ(w.state(odd.stepId(0)), Step::STATE_IDLE);

    m = w.schedd();  // up again
    // Opened after the schedd went down and came back, so the lines counted come from the second
    // sending.
    Lines lines(kLog);
    ASSERT_TRUE(w.jobNew({j, odd}));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        cmStep* s = w.step(j.stepId(i));
        EXPECT_EQ(w.state(j.stepId(i)), Step::STATE_IDLE);
        EXPECT_TRUE(s->cmFlags & cmStep::QUEUED_STEP);
        // Being queued is not enough: the mark must go too, or the step would look as if its
        // schedd were still down.
        EXPECT_FALSE(s->hasFlag(Step::SCHEDD_DOWN));
        EXPECT_EQ(lines.count("Moving step " + j.stepId(i) + " to queued queue."), 1);
    }
    EXPECT_EQ(lines.count("Step " + odd.stepId(0) + " schedd is down but step is IDLE."), 1);
    EXPECT_EQ(w.state(odd.stepId(0)), Step::STATE_IDLE);
    // The step stays where it was, but the leftover mark is cleared as well.
    EXPECT_FALSE(idle->hasFlag(Step::SCHEDD_DOWN));
}

// What a re-sent step's schedd reports against what the daemon holds.
TEST(Admission, AReSentStepIsReconciledByTheKnownAndTheReportedState) {
    struct Case {
        const char* name;
        int known;
        int reported;
        int after;
        const char* line;  // expected in the log; null: neither line
    };
    // A reported state is settled before it is compared. Pending counts as starting, which differs
    // from running and is logged. Complete pending counts as running, which equals the known
    // state, so neither line appears.
    const Case cases[] = {
        {"pending, reported idle", Step::PENDING, Step::STATE_IDLE, Step::PENDING, nullptr},
        {"pending, reported running", Step::PENDING, Step::RUNNING, Step::RUNNING,
         "Changing status of step"},
        {"starting, reported idle", Step::STARTING, Step::STATE_IDLE, Step::STARTING, "differs"},
        {"running, reported pending (settled as starting)", Step::RUNNING, Step::PENDING,
         Step::RUNNING, "differs"},
        {"running, reported complete pending (settled as running)", Step::RUNNING,
         Step::COMPLETE_PENDING, Step::RUNNING, nullptr},
        {"running, reported completed", Step::RUNNING, Step::COMPLETED, Step::COMPLETED,
         "Changing status of step"},
        {"running, reported hold: no queue takes it from a schedd", Step::RUNNING, Step::HOLD,
         Step::RUNNING, "differs"},
        {"running, reported rejected", Step::RUNNING, Step::REJECTED, Step::RUNNING, "differs"},
        {"running, reported a state that is none", Step::RUNNING, 40, Step::RUNNING, "differs"},
        {"idle, reported running", Step::STATE_IDLE, Step::RUNNING, Step::STATE_IDLE, "differs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionWorld w(1);
        ASSERT_TRUE(w.ok()) << w.error();
        SimJob j = w.job(1, {timed()});
        ASSERT_TRUE(w.jobNew({j}));
        cmStep* known = w.step(j.stepId(0));
        ASSERT_NE(known, nullptr);
        // A newly admitted step is already Idle, so the case that starts from Idle needs no move.
        if (c.known != Step::STATE_IDLE) w.move(known, c.known, w.machine("node1"), 5000);
        ASSERT_EQ(w.state(j.stepId(0)), c.known);

        Job* again = qwpeers::buildJob(j);
        // The job is rebuilt with the same ids and differs from the first sending in its state and
        // exit status.
        again->firstStep()->assignState(static_cast<Step::state_code>(c.reported));
        again->firstStep()->setExitStatus(256);
        // A state that is none does not even decode: it is set on the
        // received copy instead, as a schedd of a newer release might send.
        Lines lines(kLog);
        // States up to 22 go through the whole protocol. The case with 40 calls the reconciling
        // method directly.
        if (c.reported <= 22) {
            ASSERT_TRUE(w.run(AllCommands::JobNew, payload({again})));
        } else {
            // payload() would have deleted the job, but this branch does not call it.
            delete again;
            cmStep received;
            received.setId(string(j.stepId(0).c_str()));
            received.assignState(static_cast<Step::state_code>(c.reported));
            // update_step_queue() may move the step between queues, so the direct call is made
            // under the queue lock.
            w.daemon().lockQueues("test");
            Admission::update_step_queue(known, &received);
            w.daemon().unlockQueues("test");
        }
        EXPECT_EQ(w.state(j.stepId(0)), c.after);
        if (c.line) {
            EXPECT_EQ(lines.count(c.line), 1);
        } else {
            // A null line means silence: the daemon neither changed the state nor reported a
            // difference.
            EXPECT_EQ(lines.count("differs"), 0);
            EXPECT_EQ(lines.count("Changing status of step"), 0);
        }
        if (c.after == Step::COMPLETED) {
            // The exit status sent with the completed state must reach the known step, not only
            // the state itself.
            EXPECT_EQ(known->exitStatus(), 256);
        }
    }
}

// Each case names a scheduler by number: 0 is hold-and-defer, 1 is backfill and 2 is an external
// one. It then shapes the job's first step or the job itself before it is sent.
TEST(Admission, TheSchedulerRefusesAtOnceTheStepsItCannotRun) {
    struct Case {
        const char* name;
        int scheduler;
        std::function<void(Step*, Job*)> shape;
        std::vector<const char*> messages;  // empty: admitted
    };
    // The job already has one Node, so adding another makes two. Together with the geometry that
    // gives two separate reasons, expected in this order.
    auto twoNodesWithGeometry = [](Step* s, Job*) {
        s->addNode(new Node);
        s->setTaskGeometry(string("{(0)(1)}"));
    };
    const std::vector<Case> cases = {
        {"backfill without a wall-clock limit",
         1,
         [](Step* s, Job*) { s->stepVars().setWallClockLimits(-1, -1); },
         {"7452-851"}},
        {"backfill with a wall-clock limit", 1, [](Step*, Job*) {}, {}},
        {"hold-and-defer, two nodes and task geometry",
         0,
         twoNodesWithGeometry,
         {"7452-852", "7452-871"}},
        {"hold-and-defer, an interactive job",
         0,
         [](Step*, Job* j) { j->setInteractive(1); },
         {"7452-854"}},
        {"hold-and-defer, blocking", 0, [](Step* s, Job*) { s->setBlocking(2); }, {"7452-872"}},
        {"hold-and-defer, restart on the same node",
         0,
         [](Step* s, Job*) { s->stepVars().setFlags(16 | StepVars::RESTART_SAME_NODE); },
         {"7452-876"}},
        {"hold-and-defer, a plain step", 0, [](Step*, Job*) {}, {}},
        {"external scheduler, no limit and two nodes",
         2,
         [](Step* s, Job* j) {
             // Combines a missing limit, a second Node and an interactive job, which the cases
             // above use to provoke refusals. An external scheduler must still admit the step.
             s->stepVars().setWallClockLimits(-1, -1);
             s->addNode(new Node);
             j->setInteractive(1);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionWorld w(c.scheduler);
        ASSERT_TRUE(w.ok()) << w.error();
        Lines lines(kLog);
        Job* j = qwpeers::buildJob(w.job(1, {timed()}));
        c.shape(j->firstStep(), j);
        // The id is copied now because payload() deletes the job before the checks that need it.
        const std::string id = j->firstStep()->id().str();
        ASSERT_TRUE(w.run(AllCommands::JobNew, payload({j})));
        if (c.messages.empty()) {
            EXPECT_EQ(w.state(id), Step::STATE_IDLE);
            EXPECT_EQ(lines.count("cannot be scheduled because of the following reasons"), 0);
            continue;
        }
        // A refused step stays known to the daemon as Not Run. That differs from a job refused for
        // a reported state, whose steps are never filed.
        EXPECT_EQ(w.state(id), Step::NOTRUN);
        EXPECT_EQ(
            lines.count("Step " + id + " cannot be scheduled because of the following reasons"), 1);
        ASSERT_TRUE(ordersSent(w, AllCommands::JobNotRun, 1));
        auto orders = notRunOrders(w);
        // Two reasons still make one order: the messages are gathered into one text per step.
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_EQ(orders[0].first, id);
        size_t at = 0;
        for (const char* m : c.messages) {
            // Each search starts where the previous message was found, so the order counts too:
            // 7452-871 has to stand after 7452-852. A message that is missing leaves the position
            // alone, so the remaining ones are still checked.
            size_t found = orders[0].second.find(m, at);
            EXPECT_NE(found, std::string::npos) << m << " in " << orders[0].second;
            at = found == std::string::npos ? at : found;
        }
    }
}

TEST(Admission, AnImmediateStepThatPassesWaitsInTheImmediateList) {
    AdmissionWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    SimStep immediate = timed();
    immediate.flags = Step::IMMEDIATE;
    // The second step is an ordinary one, so a list that took in every step of the job would have
    // two entries.
    SimJob j = w.job(1, {immediate, timed()});
    ASSERT_TRUE(w.jobNew({j}));
    // Stops the test when the list is not of the expected size, before its first entry is read.
    ASSERT_EQ(w.daemon().immediate_steps_list.size(), 1);
    EXPECT_EQ(w.daemon().immediate_steps_list[0], w.step(j.stepId(0)));
}

TEST(Admission, StepsOfAFastPathClassAreMarkedUnlessTheirJobStagesData) {
    const std::string stanzas =
        steptest::standardStanzas() + "quick: type = class\npriority = 1\nfast_path = true\n";
    // The flags go on the second step while the first one is checked. A step that stages data
    // therefore takes the fast path away from its whole job.
    struct Case {
        const char* name;
        const char* cls;
        uint32_t otherStepFlags;
        bool fast;
    };
    const Case cases[] = {
        {"a fast-path class", "quick", 16, true},
        {"an ordinary class", "short", 16, false},
        {"a fast-path class, a step of the job stages data", "quick", 16 | StepVars::DSTG_INBOUND,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionWorld w(1, "", stanzas);
        ASSERT_TRUE(w.ok()) << w.error();
        SimStep s = timed();
        s.className = c.cls;
        SimStep other = timed();
        other.className = c.cls;
        other.varFlags = c.otherStepFlags;
        SimJob j = w.job(1, {s, other});
        ASSERT_TRUE(w.jobNew({j}));
        cmStep* first = w.step(j.stepId(0));
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->fastPath != 0, c.fast);
        // The daemon-wide mark must agree with the step's own: set when a fast step arrived, and
        // left at zero when none did.
        EXPECT_EQ(w.daemon().fastpath_step_arrived.load() != 0, c.fast);
    }
}

TEST(Admission, TheIdleQueueStandsInSystemPriorityOrder) {
    // The class priority decides: short 11, default 4, quick 1.
    const std::string stanzas = steptest::standardStanzas() + "quick: type = class\npriority = 1\n";
    // The system priority is set to the class priority alone, so nothing else in the expression
    // can disturb the expected order.
    AdmissionWorld w(1, "SYSPRIO = ClassPrio", stanzas);
    ASSERT_TRUE(w.ok()) << w.error();
    // Builds job n with a single step of the given class, so the job number alone identifies a
    // step in the result.
    auto in = [&](int n, const char* cls) {
        SimStep s = timed();
        s.className = cls;
        return w.job(n, {s});
    };
    // The arrival order is quick, short, other, short, with priorities 1, 11, 4 and 11. Sorted
    // from the highest down, that is jobs 2 and 4, then 3, then 1.
    ASSERT_TRUE(w.jobNew({in(1, "quick"), in(2, "short"), in(3, "other"), in(4, "short")}));
    std::vector<std::string> order;
    w.daemon().globalwaitpath.scan(
        [&](cmStep* s, void*, void*) { order.push_back(s->id().str()); });
    const std::string p = w.name("schedd") + ".";
    // Equal priorities by queue time, then by arrival.
    EXPECT_EQ(order, (std::vector<std::string>{p + "2.0", p + "4.0", p + "3.0", p + "1.0"}));
}

// The limits hold the third step back; once the schedd removes one of the
// first two, the held-back step comes in.
TEST(Admission, UserGroupAndClassLimitsHoldStepsBackAsNotQueuedUntilAStepLeaves) {
    struct Case {
        const char* name;
        std::string stanzas;
    };
    // Each case sets a limit of 2 at a different level. Carol's own stanza carries no limit in the
    // group and class cases, so it cannot be what holds the third step back.
    const Case cases[] = {
        {"the user's maxqueued", "carol: type = user\nmaxqueued = 2\n"},
        {"the user's maxidle", "carol: type = user\nmaxidle = 2\n"},
        {"the group's maxqueued", "carol: type = user\nlab: type = group\nmaxqueued = 2\n"},
        {"the class user substanza's maxqueued",
         "carol: type = user\nsmall: type = class\nuser carol { maxqueued = 2 }\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionWorld w(1, "", steptest::standardStanzas() + c.stanzas);
        ASSERT_TRUE(w.ok()) << w.error();
        SimStep s = timed();
        s.group = "lab";
        s.className = "small";
        SimJob j = w.job(1, {s, s, s}, "carol");
        ASSERT_TRUE(w.jobNew({j}));
        EXPECT_EQ(w.state(j.stepId(0)), Step::STATE_IDLE);
        EXPECT_EQ(w.state(j.stepId(1)), Step::STATE_IDLE);
        // The first two steps use up the limit, so the third of the same job is kept as NotQueued
        // instead of being refused.
        EXPECT_EQ(w.state(j.stepId(2)), Step::NOTQUEUED);

        auto reply =
            w.run(AllCommands::JobRemoved, qwpeers::SimSchedd::timedPayload(j.stepId(0), 0));
        ASSERT_TRUE(reply);
        EXPECT_EQ(w.state(j.stepId(0)), Step::REMOVED);
        EXPECT_EQ(w.state(j.stepId(1)), Step::STATE_IDLE);
        // With the first step gone, one counts against the limit of 2, so the third fits without
        // being sent again.
        EXPECT_EQ(w.state(j.stepId(2)), Step::STATE_IDLE);
        EXPECT_TRUE(w.step(j.stepId(2))->cmFlags & cmStep::QUEUED_STEP);
        // Checks the whole group of hold bits: one left behind would still mark the step as held
        // back although it is in the queue.
        EXPECT_FALSE(w.step(j.stepId(2))->hasFlag(Step::NOT_QUEUED_BITS));
    }
}

// RecurringJobArrived: the next occurrence replaces a finished previous
// one, and is bound to its reservation's occurrence.
TEST(RecurringJobArrival, TheNextOccurrenceReplacesTheFinishedOneAndNamesItsOccurrence) {
    AdmissionWorld w(1);
    ASSERT_TRUE(w.ok()) << w.error();
    // Builds the same job each time, since payload() deletes it. The ids are equal on purpose, so
    // that every arrival meets the occurrence before it.
    auto recurring = [&] {
        Job* j = qwpeers::buildJob(w.job(1, {timed()}));
        j->firstStep()->setRecurring(1);
        j->firstStep()->setReservationId(string((w.name("res") + ".r1").c_str()));
        return j;
    };
    // This command is answered with two integers, first the occurrence id and then the usual 1.
    auto first = w.run(AllCommands::RecurringJobArrived, payload({recurring()}), 2);
    ASSERT_TRUE(first);
    // No reservation has been made yet, so the occurrence is -1 and the job is still admitted.
    EXPECT_EQ(*first, (std::vector<int>{-1, 1}));
    const std::string id = w.name("schedd") + ".1.0";
    ASSERT_EQ(w.state(id), Step::STATE_IDLE);
    // Not found: no occurrence, -1.
    EXPECT_TRUE(w.step(id)->reservationId().empty());

    // While the occurrence is still known and not finished, a second arrival
    // is a duplicate.
    Lines lines(kLog);
    auto again = w.run(AllCommands::RecurringJobArrived, payload({recurring()}), 2);
    ASSERT_TRUE(again);
    // The reservation still does not exist, so the duplicate gets the same answer as the first
    // arrival.
    EXPECT_EQ(*again, (std::vector<int>{-1, 1}));
    EXPECT_EQ(lines.count("Deleting duplicate job"), 1);

    // Finished: it waits in the inactive queue and the next one replaces it.
    cmStep* old = w.step(id);
    // The test keeps its own reference, because the old step is replaced below and its state is
    // read after that.
    old->get_ref("test");
    w.move(old, Step::COMPLETED, w.machine("node1"), 100);
    ASSERT_EQ(w.state(id), Step::COMPLETED);
    auto* r = new cmReservation(string((w.name("res") + ".r1").c_str()));
    auto* occurrence = new cmReservation(string((w.name("res") + ".r1.4").c_str()));
    // Marks this record as an occurrence of the reservation. Linked as the first one, it supplies
    // the id 4 that the answer and the step's reservation id are expected to carry.
    occurrence->occurrence_record = true;
    occurrence->setOccurrenceID(4);
    r->setFirstOccurrence(occurrence);
    // The path is given the address of the key, and the same variable serves to take the
    // reservation out at the end.
    string key = r->id();
    w.daemon().global_reservation_path.enqueue(r, &key);
    auto next = w.run(AllCommands::RecurringJobArrived, payload({recurring()}), 2);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, (std::vector<int>{4, 1}));
    EXPECT_EQ(lines.count("Terminating job " + w.name("schedd") + ".1"), 1);
    // The old step ends as Terminated and not Completed, since its job was taken out to make room
    // for the new one.
    EXPECT_EQ(old->state(), Step::TERMINATED);
    cmStep* now = w.step(id);
    ASSERT_NE(now, nullptr);
    // The reference held on the old step keeps its address from being used again, so different
    // pointers do mean different records.
    EXPECT_NE(now, old);
    EXPECT_EQ(now->state(), Step::STATE_IDLE);
    EXPECT_EQ(now->reservationId().str(), w.name("res") + ".r1.4");
    old->rel_ref("test");

    // Once the current occurrence has begun, a job is the next one's.
    w.move(now, Step::COMPLETED, w.machine("node1"), 200);
    // Occurrence 4 is now active, so a new job can no longer belong to it. The answer becomes 4 +
    // 1 = 5, and the step is bound to r1.5 although the test made no record for that occurrence.
    occurrence->state = Reservation::ACTIVE;
    auto later = w.run(AllCommands::RecurringJobArrived, payload({recurring()}), 2);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, (std::vector<int>{5, 1}));
    ASSERT_NE(w.step(id), nullptr);
    EXPECT_EQ(w.step(id)->reservationId().str(), w.name("res") + ".r1.5");
    w.daemon().global_reservation_path.dequeue(&key);
}

}  // namespace
