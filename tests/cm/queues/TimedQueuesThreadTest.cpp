// The timed queues on the manual clock: finished jobs dropped after the
// remove-completed interval (and the inactive queue's one-day sleep), a
// rejected machine forgotten after the reject-defer interval, deferred steps
// released at their start time, machines held for a placement given back,
// and the StepLimit orders of the wall-clock limits as the startd's queue
// sends them. The timers run on their own threads; the test reads the queues
// under the Queues lock and polls with a deadline.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RejectedStepMach.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cm/support/QueueWorld.h"
#include "peers/RawRecord.h"
#include "thread/Clock.h"
#include "trans/MachineQueue.h"

using queuetest::QueueWorld;
using qwpeers::SimJob;
using qwpeers::SimStep;
using steptest::Lines;

namespace {

// The tests share one pattern: a QueueWorld is built while Clock::ManualScope holds time still,
// steps are admitted or filed, and Clock::advance then moves time by exact amounts. The queues'
// timer threads react on their own, so results are awaited with eventually() and queue state is
// read through read() or withQueues(), which hold the Queues lock. Lines collects log text, and
// exact counts in it show that an action ran once. Where a log line or a posted event is checked
// after a queue has emptied, the test first waits until the queue is no longer active.
constexpr uint64_t kShown = 1 | 0x8 | 0x20 | 0x20000 | 0x100000 | 0x4000000;

// Polls cond (by the system's clock) until it holds or thirty seconds passed.
bool eventually(const std::function<bool()>& cond) {
    // The deadline runs on steady_clock because the daemon's Clock stands still under ManualScope,
    // and a deadline measured on it would never come.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
        // The deadline is looked at only after cond has failed, so cond runs at least once, and a
        // condition that comes true during the last sleep still counts as success.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A reading of the queues under the Queues lock.
template <class T>
T read(QueueWorld& w, const std::function<T()>& fn) {
    // The value is made first and assigned under the lock, so T needs a default constructor.
    // Callers write read<bool> or read<int> because T can't be deduced from a lambda. A pointer
    // returned this way is no longer covered by the lock once read() ends.
    T out{};
    w.withQueues([&] { out = fn(); });
    return out;
}

SimStep named(const char* n) {
    SimStep s;
    s.name = n;
    return s;
}

class TimedQueues : public ::testing::Test {
  protected:
    // As a fixture member the manual clock is set before the test body runs and outlives the
    // QueueWorld that is local to the body, so the world's timers never see the real clock.
    Clock::ManualScope clock;
};

// ---------------------------------------------------------------- InactiveQueue

struct InactiveCase {
    const char* name;
    // In seconds; the test multiplies it by 1000 because Clock::advance takes milliseconds.
    int delay;
};

// GoogleTest prints a parameter with this operator in its messages; without it a failing case
// would show up as raw bytes.
std::ostream& operator<<(std::ostream& os, const InactiveCase& c) {
    return os << c.name;
}

class InactiveJobs : public ::testing::TestWithParam<InactiveCase> {
  protected:
    Clock::ManualScope clock;
};

TEST_P(InactiveJobs, AFinishedJobIsDroppedAfterTheRemoveCompletedInterval) {
    const InactiveCase& c = GetParam();
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    // Set before the steps finish, because the job's due second is expected to be the moment of
    // finishing plus this delay.
    w.daemon().inactive_queue.set_delay(c.delay);
    cmJob* job = w.admit({w.job({named("a"), named("b")})})[0];
    cmStep* a = QueueWorld::step(job, 0);
    cmStep* b = QueueWorld::step(job, 1);
    // The ids and the key are copied while the job is still known, for the log checks and lookups
    // made once it has been dropped.
    const std::string ida = a->id().c_str(), idb = b->id().c_str();
    string key = job->name();
    auto known = [&] {
        return read<bool>(w, [&] {
            cmJob* j = w.daemon().jobpath.find_r(&key);
            // find_r hands out a reference, so each poll gives it back at once. Otherwise every
            // look at the job would add another hold on it. After the release the pointer is only
            // compared with null.
            if (j) j->rel_ref("test");
            return j != nullptr;
        });
    };
    Lines log(kShown);
    // One step completes and the other is removed, so both endings are seen to go on to
    // Terminated.
    w.move(a, Step::COMPLETED);
    w.move(b, Step::REMOVED);
    EXPECT_EQ(job->inactiveDueSec, Clock::now() + c.delay);
    if (c.delay > 0) {
        // Stops one second short of the due time: a delay of 30 advances 29000 ms here and the
        // last 1000 ms below. A delay of 0 skips the block, since the advance would be negative
        // and the job is due at once.
        Clock::advance(static_cast<int64_t>(c.delay) * 1000 - 1000);
        // Not yet: the job is still known and waits.
        EXPECT_TRUE(known());
        Clock::advance(1000);
    }
    ASSERT_TRUE(eventually([&] { return !known(); }));
    EXPECT_EQ(log.count("Terminating job " + std::string(key.c_str())), 1);
    EXPECT_EQ(log.count("Step " + ida + ": state change Idle(old)->Completed(cur)->Terminated"), 1);
    EXPECT_EQ(log.count("Step " + idb + ": state change Idle(old)->Removed(cur)->Terminated"), 1);
    EXPECT_EQ(w.where(a), "");
    EXPECT_EQ(w.where(b), "");
    EXPECT_EQ(job->liveSteps, 0);
}

INSTANTIATE_TEST_SUITE_P(InactiveTable, InactiveJobs,
                         ::testing::Values(InactiveCase{"AtOnce", 0}, InactiveCase{"After30s", 30},
                                           InactiveCase{"AfterAnHour", 3600}),
                         [](const ::testing::TestParamInfo<InactiveCase>& i) {
                             return std::string(i.param.name);
                         });

// Marked maybe_unused because its only caller is compiled out in sanitizer builds.
[[maybe_unused]] long residentKb() {
    // The first two numbers of statm are the total and the resident size, both in pages. With
    // 4096-byte pages, 1000 resident pages give 1000 * 4 = 4000 KiB. If the file can't be read the
    // result is 0, and the memory test then fails at its deadline instead of passing by accident.
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What dropped jobs held goes back to the system: the freed heap of a busy
// daemon lies between what lives on, where the allocator keeps it unless
// told to give its free pages back.
TEST(InactiveMemory, DroppingJobsGivesTheFreedHeapBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#else
    Clock::ManualScope clock;
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    // With no delay the job is due as soon as its step completes, so this test never has to
    // advance the clock.
    w.daemon().inactive_queue.set_delay(0);
    cmJob* job = w.admit({w.job({named("a")})})[0];
    // 48 MiB in small pieces, freed, with a piece above them that lives on.
    std::vector<char*> pieces;
    // Pieces of 1000 bytes come out of the common heap. Large blocks could get a mapping of their
    // own, which goes back to the system on delete and would prove nothing about the daemon.
    for (int i = 0; i < 48 * 1024; ++i) {
        pieces.push_back(new char[1000]);
        pieces.back()[0] = static_cast<char>(i);  // touched: resident
    }
    // Freed memory at the very top of the heap can be returned just by shrinking the heap. A live
    // block above the freed pieces rules that out, so their pages go back only if the allocator is
    // asked to release them.
    char* above = new char[1000];
    above[0] = 1;
    for (char* p : pieces) delete[] p;
    pieces.clear();
    // Measured after the pieces were freed, so whatever the allocator returned by itself is
    // already out of the figure and the fall awaited below comes from dropping the job.
    const long held = residentKb();
    w.move(QueueWorld::step(job, 0), Step::COMPLETED);
    // Half of the roughly 48 MiB is enough, which leaves room for other memory the process takes
    // or keeps meanwhile.
    ASSERT_TRUE(eventually([&] { return residentKb() < held - 24 * 1024; }))
        << "resident " << held << " KiB then " << residentKb() << " KiB";
    delete[] above;
#endif
}

TEST_F(TimedQueues, AnInactiveQueueSleepsAtMostOneDay) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    InactiveQueue& q = w.daemon().inactive_queue;
    // This is 172900 seconds, which the queue has to cover in three sleeps: 86400, 86400 and the
    // remaining 100.
    q.set_delay(2 * 86400 + 100);
    cmJob* job = w.admit({w.job({named("a")})})[0];
    string key = job->name();
    Lines log(0x20);
    w.move(QueueWorld::step(job, 0), Step::COMPLETED);
    // interval() is in milliseconds: the 172900000 still to go are cut to one day.
    EXPECT_EQ(q.interval(), 86400000);
    // A day later it wakes, finds nothing due and sleeps another day.
    Clock::advance(86400000);
    // Two waits in this order: the log line shows that the timer thread has woken, and only then
    // does an inactive queue mean that this round is over. Before the wake the queue could look
    // inactive as well, and the clock would be moved on too early.
    ASSERT_TRUE(eventually([&] {
        return log.count(
                   "(InactiveQueue::IntervalAction) Attempting to lock interval timer synch") > 0;
    }));
    ASSERT_TRUE(eventually([&] { return !q.is_active(); }));
    EXPECT_EQ(q.interval(), 86400000);
    EXPECT_TRUE(read<bool>(w, [&] { return q.contains(job); }));
    // The second day brings it within reach; its due time ends it.
    Clock::advance(86400000);
    // After two days 172900 - 2 * 86400 = 100 seconds are left, less than the cap, so the next
    // sleep is exactly 100000 ms.
    ASSERT_TRUE(eventually([&] { return q.interval() == 100000 && !q.is_active(); }));
    Clock::advance(100000);
    ASSERT_TRUE(eventually([&] {
        return read<bool>(w, [&] {
            cmJob* j = w.daemon().jobpath.find_r(&key);
            if (j) j->rel_ref("test");
            return j == nullptr;
        });
    }));
}

// ---------------------------------------------------------------- RejectQueue

TEST_F(TimedQueues, ARejectedMachineIsForgottenAfterTheRejectDeferInterval) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    cm& d = w.daemon();
    d.reject_queue.set_delay(120);
    cmStep* s = QueueWorld::step(w.admit({w.job({named("a")})})[0], 0);
    cmMachine* m = w.machine(queuetest::uniqueName("qrej"));
    // Two separate records for the same step and machine: the queue has to refuse the second
    // because of the pair it names, not because it is the same object.
    auto* first = new RejectedStepMach(s, m);
    auto* again = new RejectedStepMach(s, m);
    bool filed = false, refiled = true;
    w.locked(s, [&] {
        filed = d.reject_queue.enqueue(first);
        // The step's own list gets the record only if the queue took it, and under the same lock,
        // so the two agree. When the interval ends the record has to leave both.
        if (filed) s->rejectedMachines.insert_first(first);
        // A second rejection by the same machine while the first stands.
        refiled = d.reject_queue.enqueue(again);
    });
    EXPECT_TRUE(filed);
    EXPECT_FALSE(refiled);
    // The refused record was filed nowhere. Taking a reference and dropping it again brings its
    // count back to nothing, so that it is disposed of.
    again->get_ref("test");
    again->rel_ref("test");
    EXPECT_EQ(first->dueSec, Clock::now() + 120);
    // The rescan flag and the posted event are both cleared first, so finding them set at the end
    // can only be the work of the reject queue's timer.
    s->classRec->flags &= ~ClassRec::RESCAN;
    d.dispatch_interval = 60;
    // The event's posted state is changed only while its synch is held, as other threads use the
    // event too.
    d.dispatch_event.synch().p();
    d.dispatch_event.clear_posted();
    d.dispatch_event.synch().v();
    Lines log(kShown);
    Clock::advance(119000);
    EXPECT_EQ(read<int>(w, [&] { return s->rejectedMachines.count(); }), 1);
    Clock::advance(1000);
    ASSERT_TRUE(
        eventually([&] { return read<int>(w, [&] { return d.reject_queue.size(); }) == 0; }));
    // The queue can already be empty while process() is still finishing its round, so the cycle
    // request in the log and the posted event are checked only once the timer has come to rest.
    ASSERT_TRUE(eventually([&] { return !d.reject_queue.is_active(); }));
    w.withQueues([&] {
        EXPECT_EQ(s->rejectedMachines.count(), 0);
        EXPECT_TRUE(s->classRec->flags & ClassRec::RESCAN);
    });
    EXPECT_EQ(log.count("Removing rejected_step_mach from rejectqueue for Step " +
                        std::string(s->id().c_str()) + " rejected by machine " +
                        std::string(m->name().c_str())),
              1);
    EXPECT_EQ(log.count("RejectQueue::process requests NEGOTIATOR CYCLE"), 1);
    EXPECT_TRUE(d.dispatch_event.posted());
}

TEST_F(TimedQueues, WithoutADispatchIntervalATimedQueueAsksForNoCycle) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    cm& d = w.daemon();
    // With an interval of 0 the queue still logs its request for a cycle, but the dispatch event
    // must stay unposted. The test above uses 60 and expects the post.
    d.dispatch_interval = 0;
    d.assigned_queue.set_delay(5);
    cmStep* s = QueueWorld::step(w.admit({w.job({named("a")})})[0], 0);
    w.locked(s, [&] { EXPECT_TRUE(d.assigned_queue.enqueue(s)); });
    d.dispatch_event.synch().p();
    d.dispatch_event.clear_posted();
    d.dispatch_event.synch().v();
    Lines log(kShown);
    Clock::advance(5000);
    ASSERT_TRUE(eventually(
        [&] { return log.count("AssignedQueue::process requests NEGOTIATOR CYCLE") == 1; }));
    // Needed for the negative check that follows: looked at during the round, an unposted event
    // would prove nothing.
    ASSERT_TRUE(eventually([&] { return !d.assigned_queue.is_active(); }));
    EXPECT_FALSE(d.dispatch_event.posted());
}

// ---------------------------------------------------------------- DeferredQueue

struct DeferredCase {
    const char* name;
    const char* stanzas;  // limits of the user carol
    int before;           // queued steps of carol before the release
    int state;            // of the released step
    const char* where;
};

std::ostream& operator<<(std::ostream& os, const DeferredCase& c) {
    return os << c.name;
}

class DeferredRelease : public ::testing::TestWithParam<DeferredCase> {
  protected:
    Clock::ManualScope clock;
};

TEST_P(DeferredRelease, ADeferredStepIsDecidedAgainAtItsStartTime) {
    const DeferredCase& c = GetParam();
    QueueWorld w(0, "", steptest::standardStanzas() + c.stanzas);
    ASSERT_TRUE(w.ok()) << w.error();
    std::vector<SimStep> specs;
    for (int i = 0; i < c.before; ++i) specs.push_back(named("q"));
    SimStep later = named("later");
    later.startDate = Clock::now() + 60;
    specs.push_back(later);
    cmJob* job = w.admit({w.job(specs, "carol")})[0];
    // The deferred step follows the c.before ordinary ones, so c.before is also its index: 0 when
    // it is alone, 1 behind one queued step.
    cmStep* s = QueueWorld::step(job, c.before);
    EXPECT_EQ(s->state(), Step::DEFERRED);
    EXPECT_EQ(w.where(s), "global,schedd,deferred,user-nq,group-nq");
    Lines log(kShown);
    Clock::advance(59000);
    EXPECT_EQ(read<int>(w, [&] { return s->state(); }), Step::DEFERRED);
    Clock::advance(1000);
    // The release is a fresh decision, not a plain move to Idle. With maxqueued = 1 and one step
    // of carol already queued, the step goes to NOTQUEUED and into the nq queues; without a limit
    // it becomes Idle and waits to be scheduled.
    ASSERT_TRUE(eventually([&] { return read<int>(w, [&] { return s->state(); }) == c.state; }));
    EXPECT_EQ(w.where(s), c.where);
    EXPECT_EQ(log.count("Released step " + std::string(s->id().c_str())), 1);
    // Polled rather than checked once, because the new state can be seen before the timer thread
    // has logged its request.
    ASSERT_TRUE(eventually(
        [&] { return log.count("DeferredQueue:process requests NEGOTIATOR CYCLE") == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    DeferredTable, DeferredRelease,
    ::testing::Values(DeferredCase{"Queued", "", 0, Step::STATE_IDLE,
                                   "global,schedd,globalwait,class,user,group"},
                      // The user reached its limit meanwhile: held back instead.
                      DeferredCase{"AtTheUsersLimit", "carol: type = user\nmaxqueued = 1\n", 1,
                                   Step::NOTQUEUED, "global,schedd,class-nq,user-nq,group-nq"}),
    [](const ::testing::TestParamInfo<DeferredCase>& i) { return std::string(i.param.name); });

TEST_F(TimedQueues, ADeferredDependentIsCountedOnceWhenReleased) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    SimStep first = named("first");
    SimStep dep = named("dep");
    dep.dependency = "first == 0";
    dep.startDate = Clock::now() + 60;
    cmJob* job = w.admit({w.job({first, dep})})[0];
    cmStep* s = QueueWorld::step(job, 1);
    UserRec* u = s->userRec;
    ASSERT_EQ(s->state(), Step::DEFERRED);
    // Both steps count as queued while the second is still deferred, and that one counts as
    // dependent too. These are the totals the release must leave as they are.
    ASSERT_EQ(u->steps_queued, 2);
    ASSERT_EQ(u->dependent_steps_queued, 1);
    Clock::advance(60000);
    // The start time has come but the first step has not run, so the dependency is still open and
    // the step lands in NOTQUEUED, not Idle.
    ASSERT_TRUE(
        eventually([&] { return read<int>(w, [&] { return s->state(); }) == Step::NOTQUEUED; }));
    // A release that counted the step again would show 3 queued and 2 dependent here.
    w.withQueues([&] {
        EXPECT_EQ(u->steps_queued, 2);
        EXPECT_EQ(u->dependent_steps_queued, 1);
        EXPECT_EQ(s->classUserRec->steps_queued, 2);
    });
}

// ---------------------------------------------------------------- AssignedQueue

TEST_F(TimedQueues, MachinesHeldForAPlacementAreGivenBackAfterTheParallelHold) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    cm& d = w.daemon();
    d.assigned_queue.set_delay(25);
    cmStep* s = QueueWorld::step(w.admit({w.job({named("par")})})[0], 0);
    cmMachine* m = w.machine(queuetest::uniqueName("qasg"));
    w.locked(s, [&] {
        // Placing and filing happen under one lock, so no other thread can see the step placed but
        // not yet timed.
        w.place(s, {m});
        EXPECT_TRUE(d.assigned_queue.enqueue(s));
    });
    // Despite its name, assignedTime holds the second at which the hold ends, not the one at which
    // it began.
    EXPECT_EQ(s->assignedTime, Clock::now() + 25);
    EXPECT_EQ(w.where(s), "global,schedd,globalwait,assigned,class,user,group");
    Lines log(kShown);
    Clock::advance(25000);
    ASSERT_TRUE(eventually([&] {
        // Both conditions are read under one lock, so the step counts as given back only when it
        // has left the queue and has no machines.
        return read<bool>(w, [&] { return !d.assigned_queue.contains(s) && s->runMachCount == 0; });
    }));
    ASSERT_TRUE(eventually([&] { return !d.assigned_queue.is_active(); }));
    // Only the assigned queue is gone from the list: the step stays Idle in the waiting queues and
    // can be scheduled again.
    EXPECT_EQ(w.where(s), "global,schedd,globalwait,class,user,group");
    w.withQueues([&] { EXPECT_EQ(s->node(0)->machineCount(), 0); });
    EXPECT_EQ(log.count("Released processors held by step " + std::string(s->id().c_str())), 1);
    EXPECT_EQ(log.count("AssignedQueue::process requests NEGOTIATOR CYCLE"), 1);
}

// ---------------------------------------------------------------- wall-clock limits

struct WallCase {
    const char* name;
    bool scaleAcrossOnMain;
    int orders;  // StepLimit orders sent
};

std::ostream& operator<<(std::ostream& os, const WallCase& c) {
    return os << c.name;
}

class WallClockLimits : public ::testing::TestWithParam<WallCase> {
  protected:
    Clock::ManualScope clock;
};

// Names the local cluster as the main one for scale-across work. Together with the SCALE_ACROSS
// flag on the step this gives the case in which the limits are logged but no order is sent.
const char* const kMainCluster =
    "c1: type = cluster\nlocal = true\nmain_scale_across_cluster = true\n"
    "c2: type = cluster\n";

TEST_P(WallClockLimits, TheStartdIsToldWhenARunningStepReachesItsLimits) {
    const WallCase& c = GetParam();
    QueueWorld w(0, "", steptest::standardStanzas() + (c.scaleAcrossOnMain ? kMainCluster : ""));
    ASSERT_TRUE(w.ok()) << w.error();
    cm& d = w.daemon();
    SimStep spec = named("timed");
    spec.wallHard = 3600;
    spec.wallSoft = 1800;
    if (c.scaleAcrossOnMain) spec.varFlags |= StepVars::SCALE_ACROSS;
    cmStep* s = QueueWorld::step(w.admit({w.job({spec})}, false)[0], 0);
    cmMachine* m = w.machine(queuetest::uniqueName("qwall"));
    // The step is placed and set to RUNNING before file() puts it into the queues, so that it is
    // filed as a running step.
    w.place(s, {m});
    s->assignState(Step::RUNNING);
    w.file(s);
    const std::string id = s->id().c_str();
    w.locked(s, [&] {
        // End times set beforehand are kept by manage_wallclockqueue, so the two queues fire after
        // 20 and 30 seconds instead of after the 1800 and 3600 of the step's limits.
        s->soft_limit_end_time = Clock::now() + 20;
        s->expected_end_time = Clock::now() + 30;
        d.scheduler->manage_wallclockqueue(s);
    });
    EXPECT_EQ(w.where(s), "global,schedd,wallhard,wallsoft,user,group,running");
    Lines log(kShown);
    // Drops what was captured during the setup, so the orders counted below are those of the two
    // timers.
    w.capture->clear();
    Clock::advance(20000);
    // The soft limit must be dealt with before the clock moves on; this fixes the order of the two
    // transactions. The mark is set in the scale-across case as well, although nothing is sent
    // there.
    ASSERT_TRUE(eventually([&] { return read<int>(w, [&] { return s->stepLimitSent; }) == 1; }));
    Clock::advance(10000);
    ASSERT_TRUE(eventually(
        [&] { return read<bool>(w, [&] { return !d.wallclock_hard_queue.contains(s); }); }));
    std::vector<CapturedTransaction> got = w.sent(AllCommands::StepLimitCmd);
    EXPECT_EQ(log.count("Step " + id + " has reached soft wallclock limit"), 1);
    EXPECT_EQ(log.count("Step " + id + " exceeded the hard wallclock limit"), 1);
    EXPECT_EQ(log.count("WallClockSoftQueue::process: Step " + id + " removed from the queue"), 1);
    EXPECT_EQ(log.count("WallClockHardQueue::process: Step " + id + " removed from the queue"), 1);
    // An ASSERT, because got[0] and got[1] are read below; the case without orders returns before
    // that.
    ASSERT_EQ(static_cast<int>(got.size()), c.orders);
    if (c.orders == 0) return;
    EXPECT_EQ(got[0].kind, QueueKind::Startd);
    EXPECT_EQ(got[0].target, std::string(m->name().c_str()));
    // An order carries the step id and a number that tells the limits apart: 3 for the soft one, 2
    // for the hard one.
    EXPECT_EQ(got[0].bytes, qwpeers::frame(qwpeers::xdrString(id) + qwpeers::xdrInt(3)));
    EXPECT_EQ(got[1].bytes, qwpeers::frame(qwpeers::xdrString(id) + qwpeers::xdrInt(2)));
    EXPECT_EQ(log.count("Sent STEP_LIMIT (90) for Soft Wall Clock limit for step " + id + " to " +
                        std::string(m->name().c_str())),
              1);
    EXPECT_EQ(log.count("Sent STEP_LIMIT (90) for Hard Wall Clock limit for step " + id), 1);
    EXPECT_EQ(log.count("WallClockHardQueue::process: Sent StepLimitOutboundTransaction for step " +
                        id + " to Startd on machine " + std::string(m->name().c_str())),
              1);
}

INSTANTIATE_TEST_SUITE_P(WallClockTable, WallClockLimits,
                         ::testing::Values(WallCase{"Ordinary", false, 2},
                                           WallCase{"ScaleAcrossOnTheMainCluster", true, 0}),
                         [](const ::testing::TestParamInfo<WallCase>& i) {
                             return std::string(i.param.name);
                         });

TEST_F(TimedQueues, AStepThatLeavesTheRunningStatesLeavesTheWallClockQueues) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    cm& d = w.daemon();
    SimStep spec = named("timed");
    // Only a hard limit is set, so the step is filed in wallhard and not in wallsoft.
    spec.wallHard = 3600;
    cmStep* s = QueueWorld::step(w.admit({w.job({spec})}, false)[0], 0);
    w.place(s, {w.machine(queuetest::uniqueName("qwall"))});
    s->assignState(Step::RUNNING);
    w.file(s);
    w.locked(s, [&] { d.scheduler->manage_wallclockqueue(s); });
    // Its expiry was worked out from now and its limit.
    EXPECT_GT(s->expected_end_time, Clock::now() + 3600 - 1);
    EXPECT_EQ(w.where(s), "global,schedd,wallhard,user,group,running");
    // The step leaves the queues under its old state and is filed again under its new one, because
    // the state decides which queues it belongs to. The wall-clock queues are brought up to date
    // in between, when the step no longer counts as running.
    w.locked(s, [&] {
        d.dequeue_step(s);
        s->state(Step::COMPLETED);
        d.scheduler->manage_wallclockqueue(s);
        d.enqueue_step(s);
    });
    EXPECT_EQ(w.where(s), "global,schedd,completed,user-nq,group-nq");
}

// ---------------------------------------------------------------- the queue's own lock

TEST_F(TimedQueues, ProcessRunsWithoutTheQueuesOwnLock) {
    QueueWorld w;
    ASSERT_TRUE(w.ok()) << w.error();
    cm& d = w.daemon();
    SimStep later = named("later");
    later.startDate = Clock::now() + 10;
    cmJob* job = w.admit({w.job({later, named("other")})})[0];
    cmStep* s = QueueWorld::step(job, 0);
    cmStep* other = QueueWorld::step(job, 1);
    Lines log(0x20);
    bool in = false, out = false;
    // With the Queues lock held here, the timer's process() is certain to block, and the test can
    // use the queue at just that moment.
    d.lockQueues("test");
    Clock::advance(10000);
    // The timer's process() waits for the Queues lock this thread holds...
    EXPECT_TRUE(eventually(
        [&] { return log.count("Update Queues lock requested for DeferredQueue::process") == 1; }));
    // ...while this thread uses the same queue.
    in = d.deferred_queue.enqueue(other);
    // If the timer kept the queue's own lock while waiting for the Queues lock, these calls and
    // the timer would wait for each other for good. Taking the second step out again leaves only
    // the due one for the timer.
    out = d.deferred_queue.dequeue(other);
    // Results are kept in variables and checked after the unlock, and the wait above is an EXPECT,
    // so a failed check can't leave the test with the lock still held.
    d.unlockQueues("test");
    EXPECT_TRUE(in);
    EXPECT_TRUE(out);
    // Once the lock is free, the blocked round goes on and releases the due step.
    ASSERT_TRUE(
        eventually([&] { return read<int>(w, [&] { return s->state(); }) == Step::STATE_IDLE; }));
    EXPECT_EQ(w.where(s), "global,schedd,globalwait,class,user,group");
}

}  // namespace
