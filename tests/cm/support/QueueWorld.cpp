/*
 * Runs a daemon's job queues with every outgoing order captured, so that tests can admit steps,
 * move them between states and ask which lists hold them. Changes to a step go through the Queues
 * lock and then the step's write lock, the order that locked and file share. settle waits for the
 * machine queues to go idle, and sent relies on it before reading the capture. The destructor
 * terminates every step still known and then checks that the main lists are empty.
 */
#include "cm/support/QueueWorld.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "trans/Machine.h"
#include "trans/MachineQueue.h"

namespace queuetest {

std::string uniqueName(const std::string& base) {
    static std::atomic<int> n{0};
    // Process id and counter together keep names apart between processes and within one: base "m"
    // in process 4711 gives "m-4711-1" on the first call.
    return base + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

QueueWorld::QueueWorld(int schedulerType, const std::string& globals, const std::string& stanzas)
    : steps_(globals, stanzas), schedd_(uniqueName("qsd")) {
    capture = std::make_shared<QueueCapture>();
    // The capture is in place before any step is admitted, so the first order is already recorded.
    MachineQueue::setCapture(capture);
    cm& d = daemon();
    d.scheduler = Scheduler::create(schedulerType);
    // Nothing waits in the timed queues by accident: tests set the delays
    // they mean.
    for (cmTimedQueue* q : {static_cast<cmTimedQueue*>(&d.inactive_queue),
                            static_cast<cmTimedQueue*>(&d.reject_queue),
                            static_cast<cmTimedQueue*>(&d.assigned_queue),
                            static_cast<cmTimedQueue*>(&d.reservation_remove_queue)})
        q->set_delay(1000000);
}

QueueWorld::~QueueWorld() {
    cm& d = daemon();
    // The schedds' answers to the starts the test made wait in the pending
    // list, each with a reference on its step: they are applied first.
    settle();
    d.processPendingWork();
    // Every step still known leaves every index through the queues.
    std::vector<cmStep*> known;
    // Steps are gathered first because terminating one changes the list being scanned; the
    // reference keeps each alive until its turn.
    d.global_steppath.scan([&](cmStep* s, void*, void*) {
        s->get_ref("QueueWorld");
        known.push_back(s);
    });
    for (cmStep* s : known) {
        terminate(s);
        s->rel_ref("QueueWorld");
    }
    EXPECT_EQ(d.global_steppath.count(), 0);
    EXPECT_EQ(cm::holdpath.count(), 0);
    EXPECT_EQ(cm::completedpath.count(), 0);
    // A test that filed a step in the minimum list by hand takes it out.
    EXPECT_EQ(cm::minimumpath.count(), 0);
    // The jobs' inactive marks go with the daemon.
    settle();
    // Taken out only after the second settle, so that orders queued by the terminations above
    // still reach the capture.
    MachineQueue::setCapture(nullptr);
    for (cmMachine* m : machines_) m->rel_ref("QueueWorld");
    machines_.clear();
}

qwpeers::SimJob QueueWorld::job(std::vector<qwpeers::SimStep> steps, const std::string& owner) {
    qwpeers::SimJob j;
    j.scheddHost = schedd_;
    j.number = ++jobs_;
    j.owner = owner;
    j.steps = std::move(steps);
    return j;
}

std::vector<cmJob*> QueueWorld::admit(const std::vector<qwpeers::SimJob>& jobs, bool fileThem) {
    std::vector<cmJob*> out = steps_.admitted(jobs);
    // Files each job's steps in order, stopping at the first index without one. Without fileThem
    // the steps are in no queue yet, and the test calls file itself.
    if (fileThem)
        for (cmJob* j : out)
            for (int i = 0; cmStep* s = step(j, i); ++i) file(s);
    return out;
}

cmStep* QueueWorld::step(cmJob* job, int i) {
    return steptest::StepWorld::step(job, i);
}

void QueueWorld::withQueues(const std::function<void()>& fn) {
    cm& d = daemon();
    d.lockQueues("QueueWorld");
    fn();
    d.unlockQueues("QueueWorld");
}

void QueueWorld::locked(cmStep* s, const std::function<void()>& fn) {
    // The Queues lock is the outer one and is released last; taking the two the other way round
    // could deadlock with a thread that follows this order.
    withQueues([&] {
        cmStep::writeLock(s, "QueueWorld", __LINE__);
        fn();
        cmStep::unlock(s, "QueueWorld", __LINE__);
    });
}

void QueueWorld::file(cmStep* s) {
    cm& d = daemon();
    withQueues([&] {
        string id = s->id();
        EXPECT_TRUE(d.global_steppath.enqueue(s, &id)) << id.c_str();
        // A failed assertion returns from the lambda only, so withQueues still releases the lock.
        ASSERT_NE(s->scheddMachine, nullptr);
        EXPECT_TRUE(s->scheddMachine->schedd_steppath.enqueue(s, nullptr)) << id.c_str();
        cmStep::writeLock(s, "QueueWorld", __LINE__);
        // The user, group and class records are bound before the step is queued, since its queues
        // are found through them.
        d.add_to_user(s);
        d.enqueue_step(s);
        cmStep::unlock(s, "QueueWorld", __LINE__);
    });
}

void QueueWorld::move(cmStep* s, Step::state_code to) {
    cm& d = daemon();
    locked(s, [&] {
        // The step leaves its lists while its old state still tells where it is filed; changing
        // the state first could leave it behind in one of them.
        d.dequeue_step(s);
        s->state(to);
        d.enqueue_step(s);
    });
}

void QueueWorld::terminate(cmStep* s) {
    cm& d = daemon();
    // Leaving the last index may drop the last other reference, and the unlock at the end of
    // locked still needs the step.
    s->get_ref("QueueWorld::terminate");
    locked(s, [&] {
        d.dequeue_step(s);
        s->state(Step::TERMINATED);
        d.enqueue_step(s);
    });
    s->rel_ref("QueueWorld::terminate");
}

cmMachine* QueueWorld::machine(const std::string& name) {
    auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
    // The reference from get_machine becomes the world's, dropped in the destructor. Machines
    // listed here are also the ones settle waits for and where looks at.
    if (m) machines_.push_back(m);
    return m;
}

void QueueWorld::place(cmStep* s, const std::vector<cmMachine*>& ms) {
    Node* n = s->node(0);
    ASSERT_NE(n, nullptr);
    ASSERT_NE(s->run_mach, nullptr);
    // The array is not grown here, so the step must come with room for every machine.
    ASSERT_GE(s->runMachCapacity, static_cast<int>(ms.size()));
    int i = 0;
    // All machines go to the first node with one instance each: for a and b, run_mach holds a, b,
    // the count is 2 and a is the primary. The machines' own pending and running lists are not
    // touched.
    for (cmMachine* m : ms) {
        n->addMachine(m, 1);
        s->run_mach[i++] = m;
    }
    s->runMachCount = i;
    s->primaryMachine = ms.empty() ? nullptr : ms[0];
}

std::string QueueWorld::where(cmStep* s) {
    cm& d = daemon();
    // The lists are the Queues lock's: timer threads may be changing them.
    d.lockQueues("QueueWorld::where");
    std::vector<std::string> in;
    auto mark = [&](bool b, const char* name) {
        if (b) in.emplace_back(name);
    };
    string id = s->id();
    // The find_r lookups return a step with a reference, which is given back here whether or not
    // it is the one sought; locate_value gives none, so its results are compared directly.
    auto found = [](cmStep* f, cmStep* s2) {
        if (f) f->rel_ref(nullptr);
        return f == s2;
    };
    mark(found(d.global_steppath.find_r(&id), s), "global");
    mark(s->scheddMachine && found(s->scheddMachine->schedd_steppath.find_r(s), s), "schedd");
    mark(cm::holdpath.locate_value(s) == s, "hold");
    mark(cm::completedpath.locate_value(s) == s, "completed");
    mark(cm::minimumpath.locate_value(s) == s, "minimum");
    mark(found(d.globalwaitpath.find_r(s), s), "globalwait");
    mark(found(d.fastpath.find_r(s), s), "fastpath");
    mark(found(d.systempreemptedpath.find_r(s), s), "syspreempted");
    mark(found(d.userpreemptedpath.find_r(&id), s), "userpreempted");
    mark(found(d.orphanpath.find_r(s), s), "orphan");
    mark(d.deferred_queue.contains(s), "deferred");
    mark(d.assigned_queue.contains(s), "assigned");
    mark(d.wallclock_hard_queue.contains(s), "wallhard");
    mark(d.wallclock_soft_queue.contains(s), "wallsoft");
    // The class, user and group records are null on a step that was never filed, which then counts
    // as absent from their queues.
    mark(s->classRec && s->classRec->waiting_queue.contains(s), "class");
    mark(s->classRec && s->classRec->not_queued_queue.contains(s), "class-nq");
    mark(s->classUserRec && s->classUserRec->queued_queue.contains(s), "user");
    mark(s->classUserRec && s->classUserRec->not_queued_queue.contains(s), "user-nq");
    mark(s->classGroupRec && s->classGroupRec->queued_queue.contains(s), "group");
    mark(s->classGroupRec && s->classGroupRec->not_queued_queue.contains(s), "group-nq");
    bool pending = false, running = false;
    // Only machines obtained through machine() are searched, so a step running elsewhere shows
    // neither mark.
    for (cmMachine* m : machines_) {
        pending = pending || m->pending_steps.locate_value(s) == s;
        running = running || m->running_steps.locate_value(s) == s;
    }
    mark(pending, "pending");
    mark(running, "running");
    d.unlockQueues("QueueWorld::where");
    std::string out;
    // Names appear in the order of the checks above, so a test can compare the whole string, such
    // as "global,schedd,class,user,group"; a step in no list gives "".
    for (const std::string& n : in) out += (out.empty() ? "" : ",") + n;
    return out;
}

void QueueWorld::settle() {
    std::vector<Machine*> ms(machines_.begin(), machines_.end());
    // The schedd is looked up by name because it is not in machines_ and may have no record yet.
    // When found, it is waited for with the others and the lookup's reference is dropped
    // afterwards.
    if (Machine* sd = Machine::find_machine(schedd_.c_str(), 1)) {
        ms.push_back(sd);
        for (Machine* m : ms)
            for (QueueKind k : {QueueKind::Schedd, QueueKind::Startd})
                EXPECT_TRUE(m->queue(k).waitIdle(10000)) << m->name().c_str();
        sd->rel_ref("QueueWorld");
        return;
    }
    for (Machine* m : ms)
        for (QueueKind k : {QueueKind::Schedd, QueueKind::Startd})
            EXPECT_TRUE(m->queue(k).waitIdle(10000)) << m->name().c_str();
}

std::vector<CapturedTransaction> QueueWorld::sent(AllCommands number) {
    settle();
    std::vector<CapturedTransaction> out;
    // The capture is not emptied, so a later call returns earlier orders of the same number again.
    for (const CapturedTransaction& t : capture->records())
        if (t.number == number) out.push_back(t);
    return out;
}

}  // namespace queuetest
