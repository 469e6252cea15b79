// The start of a placed step under the backfill scheduler, as the capture of
// the machine queues sees it: handed to the job-start coordination, the step
// becomes Pending (Starting once its schedd answers 1) with its dispatch
// time and end times stamped, is charged on its machine and its schedd gets
// the job-start order; a refusal gives everything back through the one
// return to Idle. A machine that left the server path keeps the step Idle
// with its placement taken back. A preempted step handed over is resumed:
// Resume Pending on the machines it kept, and its schedd gets ResumeJob.
// A step preempted, reported Preempted and resumed is charged once on its
// machine and its schedd throughout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/Accumulator.h"
#include "cm/protocol/JobStartOrder.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/records/ClassRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/StepResources.h"
#include "cm/sched/Hard.h"
#include "cm/support/DispatchSupport.h"
#include "cm/support/QueueWorld.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "log/Log.h"
#include "model/Node.h"
#include "peers/SimJobs.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"
#include "trans/MachineQueue.h"
#include "trans/QueueCapture.h"

using queuetest::QueueWorld;
using qwpeers::SimStep;

namespace {

class StepStartBackfill : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(w.ok()) << w.error();
        queuetest::quickRetries();
    }
    void TearDown() override {
        queuetest::settleWithUsualRetries(w);
    }
    Hard& hard() { return *static_cast<Hard*>(w.daemon().scheduler); }

    cmMachine* machine() {
        cmMachine* m = w.machine(queuetest::uniqueName("ss"));
        m->setFlag(cmMachine::STARTD_SEEN);
        w.withQueues([&] {
            w.daemon().serverpath.enqueue(m, m);
            m->setFlag(cmMachine::ON_SERVERPATH);
        });
        return m;
    }
    // An idle step with a wall-clock limit, filed as the admission files it.
    cmStep* idleStep(int hardLimit, int softLimit) {
        SimStep st;
        st.className = "short";
        cmJob* job = w.admit({w.job({st})}, false)[0];
        cmStep* s = QueueWorld::step(job, 0);
        s->stepVars().setWallClockLimits(hardLimit, softLimit);
        w.file(s);
        return s;
    }
    // A step on the machine in the state given, with the preemptor given,
    // filed as the schedd's reports leave it.
    cmStep* placedStep(cmMachine* m, Step::state_code state, const char* preemptor = "") {
        SimStep st;
        st.className = "short";
        cmJob* job = w.admit({w.job({st})}, false)[0];
        cmStep* s = QueueWorld::step(job, 0);
        w.place(s, {m});
        s->assignState(state);
        s->setPreemptingStepId(string(preemptor));
        w.file(s);
        return s;
    }
    // What the decision does with a placement found now: assign it
    // virtually, keep it for the start and hand the step over, behind the
    // victims given.
    void startOn(cmStep* s, cmMachine* m, std::vector<cmStep*> victims = {}) {
        auto* acc = new Accumulator(1);
        acc->get_ref("test");
        auto* a = new Machine_Allocation;
        a->get_ref("test");
        a->machine = m;
        acc->runlist[0]->insert_last(a);
        JobStartPreemptCollection* jsc = JobStartPreemptCollection::theInstance();
        w.withQueues([&] {
            s->recordLock().pr_promote();
            hard().virtual_assign_step(s, acc);
            s->setAccForJobStart(acc);
            if (victims.empty()) {
                jsc->addStartingCMStep(s);
            } else {
                WriteGuard g(jsc->lock(), jsc->lock().name(), "test");
                std::vector<cmStep*> indirect, handed;
                jsc->addStartingCMStep(s, victims, indirect, handed);
            }
            s->recordLock().v();
        });
        acc->rel_ref("test");
    }
    void answer(int v) {
        w.capture->setScript([v](const CapturedTransaction& t) {
            QueueCapture::Reply r;
            r.bytes = QueueCapture::ack(t.number == AllCommands::JobStart ? v : 1);
            return r;
        });
    }

    QueueWorld w{1};
};

TEST_F(StepStartBackfill, AStartedStepIsPendingStampedChargedAndItsScheddOrdered) {
    struct Case {
        int hardLimit;
        int softLimit;
        int64_t hardEnd;  // from now; -1 none
        int64_t softEnd;
    };
    // A limit of -1 leaves the end time as it was.
    const std::vector<Case> cases = {{600, 300, 600, 300}, {-1, -1, -1, -1}};
    answer(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardLimit);
        cmMachine* m = machine();
        cmStep* s = idleStep(c.hardLimit, c.softLimit);
        const size_t before = w.sent(AllCommands::JobStart).size();
        const int64_t t0 = Clock::now();
        startOn(s, m);
        const int64_t t1 = Clock::now();
        w.settle();
        // Pending until the schedd's answer 1, passed to the dispatch
        // thread, made it Starting.
        w.daemon().processPendingWork();
        EXPECT_EQ(s->state(), Step::STARTING);
        EXPECT_EQ(s->previousState(), Step::PENDING);
        EXPECT_EQ(s->startingMark, 0);
        const int64_t at = s->dispatchTime();
        EXPECT_GE(at, t0);
        EXPECT_LE(at, t1);
        if (c.hardEnd >= 0)
            EXPECT_EQ(s->expected_end_time, at + c.hardEnd);
        else
            EXPECT_EQ(s->expected_end_time, 0);
        if (c.softEnd >= 0) {
            EXPECT_GE(s->soft_limit_end_time, at + c.softEnd);
            EXPECT_LE(s->soft_limit_end_time, t1 + c.softEnd);
        } else {
            EXPECT_EQ(s->soft_limit_end_time, 0);
        }
        EXPECT_EQ(s->run_mach[0], m);
        EXPECT_TRUE(StepResources::hasRealResources(s));
        EXPECT_EQ(m->steps_running.getReal(), 1);
        EXPECT_EQ(m->initiator_usage.getReal(), 1);
        EXPECT_EQ(w.sent(AllCommands::JobStart).size(), before + 1);
    }
}

TEST_F(StepStartBackfill, ARefusedStartGivesTheStepAndItsMachineBack) {
    answer(0);
    cmMachine* m = machine();
    cmStep* s = idleStep(600, 600);
    startOn(s, m);
    w.settle();
    EXPECT_EQ(s->state(), Step::STATE_IDLE);
    EXPECT_EQ(s->runMachCount, 0);
    EXPECT_EQ(s->node(0)->machineCount(), 0);
    EXPECT_EQ(m->steps_running.getReal(), 0);
    EXPECT_EQ(m->initiator_usage.getReal(), 0);
    EXPECT_EQ(s->dispatchTime(), 0);
}

TEST_F(StepStartBackfill, AMachineOffTheServerPathKeepsTheStepIdle) {
    answer(1);
    cmMachine* m = machine();
    cmStep* s = idleStep(600, 600);
    m->clearFlag(cmMachine::ON_SERVERPATH);
    const size_t before = w.sent(AllCommands::JobStart).size();
    startOn(s, m);
    w.settle();
    m->setFlag(cmMachine::ON_SERVERPATH);
    EXPECT_EQ(s->state(), Step::STATE_IDLE);
    EXPECT_EQ(s->runMachCount, 0);
    EXPECT_EQ(s->node(0)->machineCount(), 0);
    EXPECT_EQ(s->accForJobStart, nullptr);
    EXPECT_EQ(m->steps_running.getReal(), 0);
    EXPECT_EQ(w.sent(AllCommands::JobStart).size(), before);
}

TEST_F(StepStartBackfill, APreemptedStepHandedOverIsResumedOnTheMachinesItKept) {
    answer(1);
    cmMachine* m = machine();
    cmStep* s = placedStep(m, Step::PREEMPTED, "other.1.0");
    const size_t starts = w.sent(AllCommands::JobStart).size();
    const size_t resumes = w.sent(AllCommands::ResumeJob).size();
    w.withQueues([&] {
        s->recordLock().pr_promote();
        JobStartPreemptCollection::theInstance()->addStartingCMStep(s);
        s->recordLock().v();
    });
    w.settle();
    EXPECT_EQ(s->state(), Step::RESUME_PENDING);
    EXPECT_STREQ(s->preemptingStepId().c_str(), "");
    EXPECT_EQ(s->startingMark, 0);
    EXPECT_EQ(s->run_mach[0], m);
    EXPECT_EQ(s->node(0)->machineCount(), 1);
    EXPECT_NE(w.where(s).find("pending"), std::string::npos) << w.where(s);
    EXPECT_EQ(w.where(s).find("syspreempted"), std::string::npos) << w.where(s);
    EXPECT_EQ(w.sent(AllCommands::JobStart).size(), starts);
    std::vector<CapturedTransaction> sent = w.sent(AllCommands::ResumeJob);
    ASSERT_EQ(sent.size(), resumes + 1);
    EXPECT_NE(sent.back().bytes.find(s->id().c_str()), std::string::npos);
}

// A step admitted behind a victim whose schedd never reports it preempted
// waits through the cycles, passed over by each, until the end of the first
// cycle more than half an hour after its admission drops it: no start order
// goes out for it, and it is Idle and free to be placed again.
TEST_F(StepStartBackfill, AStepWhoseVictimNeverGoesIsDroppedByTheCycleAfterHalfAnHour) {
    Clock::ManualScope clock;
    const int64_t t0 = Clock::nowMillis();
    answer(1);
    cmMachine* m = machine();
    cmStep* victim = placedStep(m, Step::RUNNING);
    cmStep* p = idleStep(600, 600);
    JobStartPreemptCollection* jsc = JobStartPreemptCollection::theInstance();
    w.withQueues([&] {
        WriteGuard g(jsc->lock(), jsc->lock().name(), "test");
        std::vector<cmStep*> direct{victim}, none, handed;
        p->recordLock().pr_promote();
        jsc->addStartingCMStep(p, direct, none, handed);
        p->recordLock().v();
    });
    w.settle();
    EXPECT_EQ(victim->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(w.sent(AllCommands::PreemptJob).size(), 1u);
    ASSERT_EQ(p->startingMark, 1);
    const size_t starts = w.sent(AllCommands::JobStart).size();

    steptest::Lines lines(dbg::DISPATCH);
    const std::string dropped = std::string("BF PR:   removing stuck starting step ") +
                                p->id().c_str();
    for (int64_t after : {int64_t{0}, JobStartPreemptCollection::STUCK_SECONDS}) {
        SCOPED_TRACE(after);
        Clock::setMillis(t0 + after * 1000);
        hard().do_dispatching();
        EXPECT_EQ(lines.count(dropped), 0);
        EXPECT_EQ(p->startingMark, 1);
        EXPECT_EQ(p->state(), Step::STATE_IDLE);
    }
    Clock::advance(1000);
    hard().do_dispatching();
    w.settle();
    EXPECT_EQ(lines.count(dropped), 1);
    EXPECT_EQ(p->startingMark, 0);
    EXPECT_EQ(jsc->findStartingStep(p), jsc->none());
    EXPECT_EQ(w.sent(AllCommands::JobStart).size(), starts);
    EXPECT_NE(w.where(p).find("globalwait"), std::string::npos) << w.where(p);
    // The victim stays as its schedd left it, without a preemptor.
    EXPECT_EQ(victim->state(), Step::PREEMPT_PENDING);
}

// The counts a step holds on its machine, its schedd and its user and
// class-user records.
struct Held {
    int machineSteps, machineTasks, scheduled, userSteps, userTasks, classUserSteps;
    bool operator==(const Held&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Held& h) {
    return o << "{machine " << h.machineSteps << "/" << h.machineTasks << ", schedd "
             << h.scheduled << ", user " << h.userSteps << "/" << h.userTasks << ", class-user "
             << h.classUserSteps << "}";
}
Held held(cmMachine* m, cmStep* s) {
    return {m->steps_running.getReal(),
            m->initiator_usage.getReal(),
            s->scheddMachine ? s->scheddMachine->scheduled_jobs.getReal() : -1,
            s->userRec ? s->userRec->steps_running.getReal() : -1,
            s->userRec ? s->userRec->cur_total_tasks.getReal() : -1,
            s->classUserRec ? s->classUserRec->steps_running.getReal() : -1};
}

TEST_F(StepStartBackfill, APreemptedStepIsChargedOnceAcrossItsPreemptionAndResumption) {
    answer(1);
    cmMachine* m = machine();
    JobStartPreemptCollection* jsc = JobStartPreemptCollection::theInstance();
    // A report as the dispatch thread applies it.
    auto report = [&](void (*apply)(cmStep*), cmStep* s) {
        w.withQueues([&] {
            WriteGuard g(jsc->lock(), jsc->lock().name(), "test");
            apply(s);
        });
        w.settle();
    };
    const Held none{0, 0, 0, 0, 0, 0};
    const Held one{1, 1, 1, 1, 1, 1};

    cmStep* victim = idleStep(600, 600);
    startOn(victim, m);
    w.settle();
    report(&JobStartedCommand::do_work, victim);
    ASSERT_EQ(victim->state(), Step::RUNNING);
    EXPECT_EQ(held(m, victim), one);

    cmStep* p = idleStep(600, 600);
    startOn(p, m, {victim});
    w.settle();
    ASSERT_EQ(victim->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(held(m, victim), one) << "a step being preempted still holds its machine";

    // The report frees the machine, and the preemptor starts on it.
    report(&JobPreemptedInboundTransaction::do_work, victim);
    ASSERT_EQ(victim->state(), Step::PREEMPTED);
    EXPECT_FALSE(StepResources::hasRealResources(victim));
    w.daemon().processPendingWork();  // the schedd's answer to its start
    EXPECT_EQ(p->state(), Step::STARTING);
    EXPECT_EQ(held(m, victim), one) << "the preemptor's charge alone";
    // A second report of the same preemption gives nothing back twice.
    w.withQueues([&] {
        victim->recordLock().p();
        victim->preempt_used_resources();
        victim->recordLock().v();
    });
    EXPECT_EQ(held(m, victim), one);

    w.move(p, Step::COMPLETED);
    w.settle();
    EXPECT_EQ(held(m, victim), none);

    // Resumed on the machine it kept: charged there once, and once more
    // nowhere when its schedd reports it running again.
    w.withQueues([&] {
        victim->recordLock().pr_promote();
        jsc->addStartingCMStep(victim);
        victim->recordLock().v();
    });
    w.settle();
    ASSERT_EQ(victim->state(), Step::RESUME_PENDING);
    EXPECT_EQ(held(m, victim), one);
    report(&JobResumedInboundTransaction::do_work, victim);
    ASSERT_EQ(victim->state(), Step::RUNNING);
    EXPECT_EQ(held(m, victim), one);

    w.move(victim, Step::COMPLETED);
    w.settle();
    EXPECT_EQ(held(m, victim), none);
}

}  // namespace
