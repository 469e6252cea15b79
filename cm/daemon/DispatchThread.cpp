// The dispatch thread "negotiateThread": the only thread that applies the
// schedd's job reports, admits new jobs and runs the scheduler. Listener
// threads queue (step, report) pairs on the pending lists and ask for a
// cycle; this thread takes the lists and applies them.
//
// The timing rule, with I the dispatch interval and D the minimum cycle
// delay (seconds): with I at 0 or below, one cycle per request, and the
// threads that queue work apply it themselves when they end
// (tapNegotiatorThread). With I above 0 a cycle starts at least every I
// seconds from the start of the last one; an early request has the pending
// work applied at once and starts the next cycle at once only when immediate
// steps wait or a fast-path step arrived; otherwise the next cycle starts D
// seconds after the end of the last one. Every "now" is the clock seam's.
#include <algorithm>

#include "cm/daemon/CmCommandTable.h"
#include "cm/daemon/cm.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "log/Log.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"

namespace {

constexpr const char* kPendingWork = "void cm::processPendingWork()";
constexpr const char* kCount = "int cm::pendingStatusUpdates()";
constexpr const char* kTake =
    "int cm::pendingStatusUpdates(SimpleVector<cmStep*>&, SimpleVector<AllCommands>&)";
constexpr const char* kApplied = "void cm::processPendingStatusUpdate(cmStep*, AllCommands)";

}  // namespace

void cm::negotiateThread(void* self) {
    static_cast<cm*>(self)->startNegotiations();
}

void cm::requestCycle(const char* who) {
    if (who) dprintfx(dbg::DISPATCH, "%s requests NEGOTIATOR CYCLE\n", who);
    dispatch_event.synch().p();
    if (!dispatch_event.posted()) dispatch_event.do_post(1);
    dispatch_event.synch().v();
}

void cm::consumeDispatchPost() {
    Event& e = dispatch_event;
    e.synch().p();
    if (!e.posted()) e.do_post(0);
    e.clear_posted();
    e.synch().v();
}

int cm::timedDispatchWait(int64_t seconds) {
    dprintfx(dbg::DISPATCH, "Enabling dispatching timer for %d seconds.\n", i64toi32(seconds));
    if (dispatch_timer.enable(seconds * 1000, &dispatch_event) != 1) return 0;
    int code = dispatch_event.wait();
    if (code < 0) return -1;
    dispatch_timer.cancel();
    consumeDispatchPost();
    dprintfx(dbg::DISPATCH, "Dispatching event wait %s.\n",
             code != 0 ? "was interrupted" : "timed out");
    if (code == 0) return 0;
    ++dispatchWakeups_;
    return 1;
}

void cm::startNegotiations() {
    int64_t lastOrphanCheck = 0;
    for (;;) {
        // The daemon ends: no cycle more, nor pending work the end would wait for.
        if (ending.load()) return;
        // Top of the loop: a reconfiguration left pending, or (I at 0) the
        // next request.
        if (dispatch_interval.load() > 0) {
            performPendingReconfig();
        } else {
            int code = dispatch_event.wait();
            if (code < 0) return;  // the event goes away with the object
            consumeDispatchPost();
            ++dispatchWakeups_;
        }

        // The cycle.
        const int interval = dispatch_interval.load();
        dprintfx(dbg::DISPATCH, "Dispatching.\n");
        const int64_t t0 = Clock::now();
        if (interval <= 0 || t0 - lastOrphanCheck >= interval) {
            check_orphan();
            lastOrphanCheck = t0;
        }
        processPendingWork();
        if (scheduler && !ending.load()) scheduler->do_dispatching();
        ++dispatchCycles_;
        if (interval <= 0) continue;

        const int64_t t1 = Clock::now();
        const int64_t rest = interval - (t1 - t0);
        const int64_t delay = min_cycle_delay.load();
        if (rest > delay) {
            const int woken = timedDispatchWait(rest);
            if (woken < 0) return;
            if (woken == 0) continue;
        }

        // An early request, or no time left of I worth a wait: apply what
        // is pending and wait out the rest of D from the end of the cycle.
        for (;;) {
            if (ending.load()) return;
            processPendingWork();
            performPendingReconfig();
            lockQueues("void cm::startNegotiations()");
            const bool immediate = immediate_steps_list.size() > 0;
            unlockQueues("void cm::startNegotiations()");
            if (immediate) break;
            if (fastpath_step_arrived.exchange(0) != 0) break;
            const int woken = timedDispatchWait(delay + t1 - Clock::now());
            if (woken < 0) return;
            if (woken == 0) break;
        }
    }
}

// ---------------------------------------------------------------- pending work

void cm::pendingStatusUpdate(cmStep* step, AllCommands command) {
    const char* const fn = "void cm::pendingStatusUpdate(cmStep*, AllCommands)";
    // The dispatch the report was received for; the lock is the step's, taken
    // alone before the list's.
    cmStep::readLock(step, fn, __LINE__);
    const int64_t dispatched = step->dispatchTime();
    const bool fast = step->fastPath != 0;
    cmStep::unlock(step, fn, __LINE__);
    lock_write(pending_status_update_lock, pending_status_update_lock.name(), fn);
    if (fast) {
        pending_fastpath_commands.insert(command);
        pending_fastpath_steps.insert(step);
        pending_fastpath_dispatch_times.insert(dispatched);
    } else {
        pending_commands.insert(command);
        pending_steps.insert(step);
        pending_dispatch_times.insert(dispatched);
    }
    lock_release(pending_status_update_lock, pending_status_update_lock.name(), fn);
    pending_work = 1;
}

int cm::pendingStatusUpdates() {
    lock_read(pending_status_update_lock, pending_status_update_lock.name(), kCount);
    int n = pending_steps.size() + pending_fastpath_steps.size();
    lock_release(pending_status_update_lock, pending_status_update_lock.name(), kCount);
    return n;
}

int cm::processPendingStatusUpdates() {
    SimpleVector<cmStep*> steps(0, 5);
    SimpleVector<AllCommands> commands(0, 5);
    SimpleVector<int64_t> times(0, 5);
    lock_write(pending_status_update_lock, pending_status_update_lock.name(), kTake);
    // The fast path first, each list in the order the reports arrived.
    steps.insert(pending_fastpath_steps);
    commands.insert(pending_fastpath_commands);
    times.insert(pending_fastpath_dispatch_times);
    steps.insert(pending_steps);
    commands.insert(pending_commands);
    times.insert(pending_dispatch_times);
    pending_fastpath_steps.clear();
    pending_fastpath_commands.clear();
    pending_fastpath_dispatch_times.clear();
    pending_steps.clear();
    pending_commands.clear();
    pending_dispatch_times.clear();
    lock_release(pending_status_update_lock, pending_status_update_lock.name(), kTake);
    for (int i = 0; i < steps.size(); ++i) {
        cmStep* step = steps[i];
        // A step dispatched again since the report arrived is not the run
        // the report is about; a step that is not dispatched now is.
        cmStep::readLock(step, kApplied, __LINE__);
        const int64_t now = step->dispatchTime();
        cmStep::unlock(step, kApplied, __LINE__);
        if (now != 0 && now != times[i]) {
            dprintfx(dbg::ALWAYS,
                     "Step %s was dispatched again, at %s, after command %d was received for its "
                     "dispatch at %s; the command is ignored.\n",
                     step->id().c_str(), dispatch_time_text(now).c_str(),
                     static_cast<int>(commands[i]), dispatch_time_text(times[i]).c_str());
            step->rel_ref(kApplied);
            continue;
        }
        processPendingStatusUpdate(step, commands[i]);
    }
    return steps.size();
}

void cm::processPendingStatusUpdate(cmStep* step, AllCommands command) {
    const CmCommand* row = findCmCommand(command);
    if (row && row->pending)
        row->pending(step);
    else
        dprintfx(dbg::ALWAYS, "ERROR: This function does not process command %d for step %s\n",
                 static_cast<int>(command), step->id().c_str());
    step->rel_ref(kApplied);
}

void cm::processPendingWork() {
    const char* const fn = kPendingWork;
    lock_read(new_jobs_lock, new_jobs_lock.name(), fn);
    const int jobs = new_jobs.size();
    lock_release(new_jobs_lock, new_jobs_lock.name(), fn);
    const int reports = pendingStatusUpdates();
    if (reports == 0 && jobs == 0) return;
    if (reports > 0) {
        lock_write(serverpath.lock(), serverpath.name(), fn);
        lockQueues(fn);
        if (schedulerIs(scheduler_type::BACKFILL)) {
            JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
            lock_write(c->lock(), c->lock().name(), fn);
            processPendingStatusUpdates();
            lock_release(c->lock(), c->lock().name(), fn);
        } else {
            processPendingStatusUpdates();
        }
        lock_release(serverpath.lock(), serverpath.name(), fn);
    } else {
        lockQueues(fn);
    }
    if (jobs > 0 && scheduler) scheduler->processNewJobs(nullptr);
    unlockQueues(fn);
}

void cm::tapNegotiatorThread() {
    if (pending_work.exchange(0) == 0) return;
    dprintfx(dbg::DISPATCH, "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
    if (dispatch_interval.load() <= 0) {
        processPendingWork();
        return;
    }
    requestCycle(nullptr);
}
