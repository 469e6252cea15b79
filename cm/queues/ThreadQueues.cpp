// The central manager's timed queues (see ThreadQueues.h): where each keeps
// its due time and what it does when the time comes.
#include "cm/queues/ThreadQueues.h"

#include <malloc.h>

#include <new>
#include <string>
#include <vector>

#include "cm/queues/StepLimitOutboundTransaction.h"
#include "cm/queues/QueueState.h"
#include "cm/queues/StepQueueHelpers.h"
#include "cm/records/RecordChanges.h"
#include "cm/records/RecordState.h"
#include "cm/records/RejectedStepMach.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"
#include "thread/Thread.h"

using namespace stepq;

namespace {

const char* idOf(cmStep* s) {
    return s->id().c_str();
}

// This cluster is the main cluster of a scale-across configuration.
bool scaleAcrossMain() {
    QwCluster* c = QwConfig::this_cluster;
    // The checks run left to right, so a missing cluster answers false before it is read. The test
    // for an empty main cluster name keeps two unset names from comparing equal and passing for a
    // match.
    return c && c->multicluster() && !c->main_cluster().empty() &&
           c->main_cluster() == c->local_cluster();
}

// Holds the Queues lock for one process() call.
class QueuesHeld {
  public:
    // Only the pointer who is kept, and the destructor hands it to unlockQueues again, so the text
    // must outlive the object. The callers here pass string literals.
    explicit QueuesHeld(const char* who) : records_(RecordState::the()), who_(who) {
        records_.lockQueues(who_);
    }
    ~QueuesHeld() { records_.unlockQueues(who_); }
    // A copy would release the lock a second time in its own destructor.
    QueuesHeld(const QueuesHeld&) = delete;
    QueuesHeld& operator=(const QueuesHeld&) = delete;

  private:
    RecordState& records_;
    const char* who_;
};

}  // namespace

// ---------------------------------------------------------------- the base

cmTimedQueue::cmTimedQueue(Order order, const char* name, bool counted)
    : TimeDelayQueue([order](Context* a, Context* b) { return order(a, b); }),
      name_(name),
      counted_(counted) {}

cmTimedQueue::~cmTimedQueue() {
    // The timer thread must be down before the entries go, or it could still hand one of them to
    // process(). The derived classes call stop() in their own destructors too, because their
    // overrides are gone by the time this one runs.
    stop();
    while (Context* e = first()) {
        // A failed dequeue leaves the same entry first, so without the break the loop would never
        // end.
        if (!dequeue(e)) break;
    }
}

bool cmTimedQueue::dequeue(Context* entry) {
    // The reference is given back only by the call that really took the entry out. When two
    // threads try for the same entry, the loser gets false and must not release anything.
    if (!TimeDelayQueue::dequeue(entry)) return false;
    if (counted_) entry->rel_ref(name_);
    return true;
}

void cmTimedQueue::set_timestamp(Context* entry) {
    keep(entry);
}

// Taken under name_, the same label that dequeue() releases under, so the reference traces pair
// up. An uncounted queue and a null entry are passed over.
void cmTimedQueue::keep(Context* entry) {
    if (counted_ && entry) entry->get_ref(name_);
}

void cmTimedQueue::hold_entry(Context* entry) {
    if (counted_ && entry) entry->get_ref(name_);
}

void cmTimedQueue::release_entry(Context* entry) {
    if (counted_ && entry) entry->rel_ref(name_);
}

void cmTimedQueue::dueFromNow(int64_t& sec, int64_t& usec) const {
    // The clock is read once, so both parts come from the same instant. With a delay of 300, a
    // reading of 1700000123456 ms gives sec 1700000423 and usec 456000; the delay is in whole
    // seconds and leaves usec alone.
    const int64_t ms = Clock::nowMillis();
    sec = ms / 1000 + delay();
    usec = (ms % 1000) * 1000;
}

void cmTimedQueue::requestCycle(const char* who) {
    dprintfx(dbg::DISPATCH, "%s requests NEGOTIATOR CYCLE\n", who);
    // Without a dispatch interval cycles run only when the scheduler or a
    // command asks for one: a timed queue does not.
    RecordChanges::tell().wantCycle();
}

// ---------------------------------------------------------------- InactiveQueue

void InactiveQueue::set_timestamp(Context* entry) {
    keep(entry);
    if (auto* job = dynamic_cast<cmJob*>(entry))
        dueFromNow(job->inactiveDueSec, job->inactiveDueUsec);
}

int64_t InactiveQueue::get_timestamp(Context* entry) {
    auto* job = dynamic_cast<cmJob*>(entry);
    return job ? job->inactiveDueSec : 0;
}

int InactiveQueue::process(Context* entry) {
    const char* const fn = "virtual int InactiveQueue::process(Context*)";
    auto* job = dynamic_cast<cmJob*>(entry);
    // An entry that is no job has the time stamp 0 and so counts as due, but it is not taken out
    // here. IntervalAction then finds it still first and leaves its loop.
    if (!job) return 0;
    QueueState& d = QueueState::the();
    // The last step's termination takes the job out of the job index.
    job->get_ref(fn);
    // False means the job had already left the queue; its steps are then left alone and only the
    // reference taken above is returned.
    if (!dequeue(job)) {
        job->rel_ref(fn);
        return 0;
    }
    dprintfx(kQueueDump, "Terminating job %s\n", job->name().c_str());
    // The loop works from a copy of the ids and looks each step up afresh, since terminating steps
    // changes the job and the step index while it runs. An id no longer found is logged and
    // skipped.
    std::vector<string> ids = job->stepIds(fn);
    for (string& id : ids) {
        dprintfx(dbg::LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
        cmStep* s = RecordState::the().global_steppath.find_r(&id);
        dprintfx(dbg::LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
        if (!s) {
            dprintfx(dbg::ALWAYS,
                     "Step %s was not terminated because it was not found in steppath queue.\n",
                     id.c_str());
            continue;
        }
        cmStep::writeLock(s, fn, __LINE__);
        // The step is taken out of the state queues while it still has its old state and filed
        // again under the new one. A step that is already terminated keeps its state but is
        // refiled all the same.
        d.dequeue_step(s);
        if (s->state() != Step::TERMINATED) s->state(Step::TERMINATED);
        d.enqueue_step(s);
        cmStep::unlock(s, fn, __LINE__);
        s->rel_ref(fn);
    }
    job->rel_ref(fn);
    return 0;
}

void InactiveQueue::IntervalAction() {
    const char* const fn = "InactiveQueue::IntervalAction";
    Thread::loseControl();
    // One reading serves the whole pass. A job that falls due while the loop runs waits for the
    // next wake-up, so the loop works towards a fixed limit.
    const int64_t now = Clock::now();
    int64_t nextDue = -1;
    // The timer's lock is not held while the Queues lock is.
    post_ready();
    int dropped = 0;
    {
        // One hold covers all due jobs, and the inner block ends it before the memory is released
        // and the timer's lock is taken again.
        QueuesHeld held(fn);
        for (;;) {
            Context* e = first();
            if (!e || get_timestamp(e) > now) break;
            process(e);
            if (first() == e) break;  // it stayed: the next wake-up tries again
            ++dropped;
        }
        // The due time is copied out while the Queues lock is held, because the entry itself may
        // be gone once it is released. An empty queue leaves nextDue at -1.
        if (Context* e = first()) nextDue = get_timestamp(e);
    }
    // Outside the Queues lock: the allocator walks its whole heap.
    if (dropped > 0) releaseFreeMemory(nextDue < 0);
    // Taken again only after the Queues lock has been released, which keeps the order of the two
    // locks; update_interval below runs under it.
    lock_write(synch(), SYNCH_NAME, fn);
    // The longest sleep, 86400000 ms, still fits the int that update_interval is given. It stands
    // when the queue is empty or the next job is more than a day off; a job due in 30 seconds
    // gives 30000.
    int64_t ms = kMaxSleepSeconds * 1000;
    if (nextDue >= 0) {
        int64_t ahead = nextDue - now;
        if (ahead >= 0 && ahead <= kMaxSleepSeconds) ms = ahead * 1000;
        // A job that stayed due is looked at again a second later.
        if (ms < 1000) ms = 1000;
    }
    update_interval(static_cast<int>(ms));
}

bool InactiveQueue::releaseFreeMemory(bool emptied) {
    // What thousands of dropped steps and jobs held stays with the
    // allocator's arenas (one per thread that allocated), scattered between
    // what lives on; without this the daemon never shrinks after a drain.
    const int64_t now = Clock::nowMillis();
    // A last release of 0 means there was none yet. After one at 50000 ms, a call at 55000 is
    // refused and one at 60000 goes through, as the difference must be below 10000 to be refused.
    // A call for an emptied queue skips the test but still sets the time for later calls.
    if (!emptied && lastReleaseMillis_ != 0 && now - lastReleaseMillis_ < kReleaseEveryMillis)
        return false;
    lastReleaseMillis_ = now;
    malloc_trim(0);
    return true;
}

// ---------------------------------------------------------------- RejectQueue

bool RejectQueue::enqueue(Context* entry) {
    auto* record = dynamic_cast<RejectedStepMach*>(entry);
    if (!record) return false;
    if (cmStep* s = record->step) {
        // The step's own list is searched rather than the queue. A record counts as a duplicate
        // only if it is another object for the same machine and is still queued, so a listed
        // record that has left the queue does not block a new one.
        for (UiLink<RejectedStepMach>* l = s->rejectedMachines.first(); l; l = l->next) {
            RejectedStepMach* other = l->element;
            if (other && other != record && other->machine == record->machine && contains(other))
                return false;
        }
    }
    return TimeDelayQueue::enqueue(entry);
}

void RejectQueue::set_timestamp(Context* entry) {
    keep(entry);
    if (auto* record = dynamic_cast<RejectedStepMach*>(entry))
        dueFromNow(record->dueSec, record->dueUsec);
}

int64_t RejectQueue::get_timestamp(Context* entry) {
    auto* record = dynamic_cast<RejectedStepMach*>(entry);
    return record ? record->dueSec : 0;
}

int RejectQueue::process(Context* entry) {
    const char* const who = "RejectQueue::process";
    auto* record = dynamic_cast<RejectedStepMach*>(entry);
    if (!record) return 0;
    QueuesHeld held(who);
    // dequeue() gives up the queue's reference, while the record, its step and the machine name
    // are still read afterwards.
    record->get_ref(who);
    cmStep* s = record->step;
    const char* machine = record->machine ? record->machine->name().c_str() : "";
    if (!dequeue(record))
        QW_QUEUE_FATAL(
            "Unable to remove step_mach from rejectqueue for Step %s rejected by machine %s ",
            s ? idOf(s) : "", machine);
    if (s) {
        cmStep::writeLock(s, who, __LINE__);
        dprintfx(
            kQueueDump,
            "Removing rejected_step_mach from rejectqueue for Step %s rejected by machine %s \n",
            idOf(s), machine);
        UiLink<RejectedStepMach>* cur = nullptr;
        s->rejectedMachines.delete_elem(record, cur);
        // Only an idle step can gain from having the machine back, so a step in another state is
        // not marked for a rescan and no cycle is asked for.
        if (s->state() == Step::STATE_IDLE) {
            markRescan(s);
            requestCycle(who);
        }
        // This must come before the record's release below, which may let go of the step; the lock
        // must not be touched after that.
        cmStep::unlock(s, who, __LINE__);
    }
    // The last reference: the record goes, and with it its hold on the step.
    record->rel_ref(who);
    return 0;
}

template <class Fn>
int cmTimedQueue::releaseStep(Context* entry, const char* who, const char* cycleFor, Fn release) {
    auto* s = dynamic_cast<cmStep*>(entry);
    if (!s) return 0;
    QueueState& d = QueueState::the();
    // The Queues lock comes before the step's write lock, as in the other timer actions here. It
    // is held until the return, so the cycle request is also made under it.
    QueuesHeld held(who);
    cmStep::writeLock(s, who, __LINE__);
    // The release runs only if the step was still queued, so a step that another thread took out
    // is not released twice. The step outlives dequeue() because the timer holds its own reference
    // during process().
    if (dequeue(s)) release(s, d);
    cmStep::unlock(s, who, __LINE__);
    requestCycle(cycleFor);
    return 0;
}

// ---------------------------------------------------------------- AssignedQueue

void AssignedQueue::set_timestamp(Context* entry) {
    keep(entry);
    // Whole seconds are enough here, so dueFromNow is not used. The value is kept in the step,
    // where get_timestamp reads it back.
    if (auto* s = dynamic_cast<cmStep*>(entry)) s->assignedTime = Clock::now() + delay();
}

int64_t AssignedQueue::get_timestamp(Context* entry) {
    auto* s = dynamic_cast<cmStep*>(entry);
    return s ? s->assignedTime : 0;
}

int AssignedQueue::process(Context* entry) {
    const char* const who = "AssignedQueue::process";
    return releaseStep(entry, who, who, [](cmStep* s, QueueState& d) {
        s->decrement_count();
        // The machines are given up before the step is refiled, so that enqueue_step sees it
        // without them.
        s->removeMachines();
        d.dequeue_step(s);
        dprintfx(kQueueDump, "Released processors held by step %s\n", idOf(s));
        d.enqueue_step(s);
    });
}

// ---------------------------------------------------------------- DeferredQueue

int64_t DeferredQueue::get_timestamp(Context* entry) {
    auto* s = dynamic_cast<cmStep*>(entry);
    return s ? s->deferredStartTime() : 0;
}

int DeferredQueue::process(Context* entry) {
    return releaseStep(entry, "DeferredQueue::process", "DeferredQueue:process",
                       [](cmStep* s, QueueState& d) {
                           dprintfx(kQueueDump, "Released step %s\n", idOf(s));
                           // The state changes before the filing below, so the step is filed as
                           // idle and no longer as deferred.
                           if (s->state() != Step::STATE_IDLE) s->state(Step::STATE_IDLE);
                           // A dependent step counted while it waited is decided
                           // afresh, not counted twice.
                           if (countedAsDependent(s)) uncountDependent(s, false);
                           s->dequeue_usergroup_notqueued();
                           d.add_to_user(s);
                           d.enqueue_step(s);
                       });
}

// ---------------------------------------------------------------- wall-clock limits

namespace {

// The StepLimit order of the step to the startd of its primary machine.
void sendStepLimit(cmStep* s, int kind, const char* queue) {
    // The nothrow form returns null instead of throwing, so that the fatal message can name the
    // step and the kind of limit.
    auto* order = new (std::nothrow) StepLimitOutboundTransaction(s->id(), kind);
    if (!order)
        QW_QUEUE_FATAL(kind == StepLimitOutboundTransaction::HARD_WALL_CLOCK
                           ? "Out of memory for hard limit processing of Step %s."
                           : "Out of memory for soft limit processing of Step %s.",
                       idOf(s));
    cmMachine* m = s->primaryMachine;
    // The first machine of the run list stands in when no primary machine is set; the array is
    // checked first, as element 0 exists only if it is not empty.
    if (!m && !machineArrayEmpty(s)) m = s->run_mach[0];
    if (!m) {
        dprintfx(dbg::ALWAYS, "%s::process: Step %s has no machine to send its limit to\n", queue,
                 idOf(s));
        // The order has not been handed to a queue on this path, so it is still owned here.
        delete order;
        return;
    }
    m->queueStartd(order);  // the queue owns it from here
    // The trace reads the step and the machine but not the order, which may already be gone.
    dprintfx(dbg::PARAMS,
             "%s::process: Sent StepLimitOutboundTransaction for step %s to Startd on machine %s\n",
             queue, idOf(s), m->name().c_str());
}

}  // namespace

int64_t WallClockHardQueue::get_timestamp(Context* entry) {
    auto* s = dynamic_cast<cmStep*>(entry);
    return s ? s->expected_end_time : 0;
}

int64_t WallClockSoftQueue::get_timestamp(Context* entry) {
    auto* s = dynamic_cast<cmStep*>(entry);
    return s ? s->soft_limit_end_time : 0;
}

int WallClockQueue::process(Context* entry) {
    const char* const who = hard_ ? "WallClockHardQueue::process" : "WallClockSoftQueue::process";
    auto* s = dynamic_cast<cmStep*>(entry);
    if (!s) return 0;
    dprintfx(dbg::ALWAYS,
             hard_ ? "Step %s exceeded the hard wallclock limit\n"
                   : "Step %s has reached soft wallclock limit\n",
             idOf(s));
    QueuesHeld held(who);
    cmStep::writeLock(s, who, __LINE__);
    // A step that another thread took out before the locks were obtained gets no order.
    if (dequeue(s)) {
        if (!hard_) s->stepLimitSent = 1;
        dprintfx(kQueueDump, "%s: Step %s removed from the queue\n", who, idOf(s));
        // On the main cluster a scale-across step leaves the queue like the others, but no order
        // is sent for it from here.
        if (!(s->scaleAcross() && scaleAcrossMain()))
            sendStepLimit(s,
                          hard_ ? StepLimitOutboundTransaction::HARD_WALL_CLOCK
                                : StepLimitOutboundTransaction::SOFT_WALL_CLOCK,
                          name());
    }
    cmStep::unlock(s, who, __LINE__);
    return 0;
}
