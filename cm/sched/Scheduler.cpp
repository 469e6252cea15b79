/*
 * Picks the scheduler object for a configured type and holds the behaviour its kinds inherit
 * unless they override it. Startup runs create() first and then scheduler_init(), which walks the
 * class and machine trees, so classes and machines that are to share in the domains have to be in
 * those trees by then. Later calls keep shared state current: inform_changes() stamps times that
 * tell when machine data went stale, and manage_wallclockqueue() moves steps in and out of the two
 * limit queues held by QueueState. The examination cache exists only between beginExamCycle() and
 * endExamCycle().
 */
#include "cm/sched/Scheduler.h"

#include <algorithm>
#include <vector>

#include "cm/placement/MachineExamCache.h"
#include "cm/queues/QueueState.h"
#include "cm/records/ClassRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/API_scheduler.h"
#include "cm/sched/Hard.h"
#include "cm/sched/HoldandDefer.h"
#include "log/Log.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"
#include "util/BTreeManager.h"

// Empty at start: the decision of the first step finds no reasons listed.
std::vector<ReasonText> SchedulingReasons::reasons;

Scheduler::Scheduler(int type) : type_(type) {}

// Defined here, where MachineExamCache is a complete type; the header only declares it, and the
// unique_ptr member could not be destroyed there.
Scheduler::~Scheduler() = default;

Scheduler* Scheduler::create(int configuredType) {
    if (configuredType == API) {
        dprintfx(dbg::ALWAYS,
                 "The API scheduler will be used, the bitmap is currently %d bit long .n",
                 INITIAL_BITS);
        return new API_scheduler();
    }
    if (configuredType == BACKFILL) {
        dprintfx(dbg::ALWAYS,
                 "The BACKFILL scheduler will be used, the bitmap is currently %d bit long .\n",
                 INITIAL_BITS);
        return new Hard();
    }
    dprintfx(dbg::ALWAYS, "The Hold_and_Defer scheduler will be used.\n");
    return new HoldandDefer();
}

void Scheduler::scheduler_init() {
    const char* const fn = "virtual void Scheduler::scheduler_init()";
    // The classes numbered in index order...
    {
        BTreeManager<ClassRec, char>& classes = RecordState::the().classpath;
        // Held only for this block, so the class tree's lock is released before the first machine
        // lock is requested.
        WriteGuard g(classes.lock(), "classpath", fn);
        BT_Path::NodePath p(0, 5);
        int next = 0;
        for (ClassRec* c = classes.path().locate_first(p); c; c = classes.path().locate_next(p))
            c->domain = ++next;
    }
    // ...then the classes a machine serves joined into one domain: the first
    // known domain among them, else the smallest number.
    constexpr int kNone = 99999999;
    // Domain numbers already given to an earlier machine. Example: classes A, B, C start as 1, 2,
    // 3. A machine serving B and C finds nothing known, takes the minimum 2 and lists it. A next
    // machine serving A and C finds C's 2 known, so A becomes 2 as well and the list stays at one
    // entry.
    std::vector<int> known;
    BTreePath<cmMachine, cmMachine>& path = MachineIndex::the().serverpath.path();
    BT_Path::NodePath cursor(0, 5);
    for (cmMachine* m = path.locate_first(cursor); m; m = path.locate_next(cursor)) {
        const char* name = m->name().c_str();
        dprintfx(dbg::LOCKING,
                 " LOCK: Requested lock for cm_machine for machine %s in Scheduler::scheduler_init\n",
                 name);
        m->lockMachine(fn);
        dprintfx(dbg::LOCKING,
                 " LOCK: Acquired lock for cm_machine for machine %s in Scheduler::scheduler_init\n",
                 name);
        int candidate = kNone;
        bool existing = false;
        for (RunClassRec* rc = m->runclasses.locate_first(); rc; rc = m->runclasses.locate_next()) {
            if (!rc->class_rec) continue;
            const int d = rc->class_rec->domain;
            if (std::find(known.begin(), known.end(), d) != known.end()) {
                candidate = d;
                existing = true;
                // A known domain outranks a smaller number seen earlier in the walk, so the search
                // ends here.
                break;
            }
            candidate = std::min(candidate, d);
        }
        // A second walk is needed because the candidate is settled only once the first has ended,
        // possibly early by the break.
        for (RunClassRec* rc = m->runclasses.locate_first(); rc; rc = m->runclasses.locate_next())
            if (rc->class_rec) rc->class_rec->domain = candidate;
        if (!existing) known.push_back(candidate);
        dprintfx(dbg::DISPATCH, "For machine %s, existing domain is %d, its domain is %d\n", name,
                 existing ? 1 : 0, candidate);
        m->unlockMachine(fn);
        dprintfx(dbg::LOCKING,
                 " LOCK: Released lock for cm_machine for machine %s in ::scheduler_init\n", name);
    }
    // Domains keep the numbers of classes, so numbers may have gaps: with only domain 2 listed,
    // the count is 1.
    num_domains = static_cast<int>(known.size());
    dprintfx(dbg::DISPATCH, "Number of domains is %d\n", num_domains);
}

void Scheduler::beginExamCycle() {
    // An open cache is replaced and destroyed, so pointers obtained from examCycle() earlier must
    // not be used afterwards.
    examCache_ = std::make_unique<MachineExamCache>();
}

void Scheduler::endExamCycle() {
    examCache_.reset();
}

void Scheduler::inform_changes(cmMachine* machine) {
    const int64_t now = Clock::now();
    // Stamped before the null test: a call without a machine still marks the cluster as changed.
    // Both stamps use the one clock reading, so they agree.
    domain_changed_time.store(now);
    if (!machine) return;
    machine->changed_time = now;
    dprintfx(dbg::PARAMS,
             "inform_changes: machine %s has changes which cause bit map to be refreshed, time is "
             "%d\n",
             machine->name().c_str(), static_cast<int>(now));
}

void Scheduler::manage_wallclockqueue(cmStep* step) {
    if (!step) return;
    QueueState& queues = QueueState::the();
    const int st = step->state();
    const bool leaves = st == Step::STATE_IDLE || st == Step::COMPLETED || st == Step::REMOVED;
    const bool enters = st == Step::PENDING || st == Step::RUNNING;
    // In other states the step keeps whatever queue places it has.
    if (!leaves && !enters) return;
    const int64_t now = Clock::now();
    // A negative limit means the step has no such limit and its queue is left alone; zero counts
    // as a limit.
    if (step->stepVars().hardWallClockLimit() >= 0) {
        if (leaves) {
            queues.wallclock_hard_queue.dequeue(step);
        } else {
            // An expiry not worked out yet counts from now.
            if (step->expected_end_time == 0) step->expected_end_time = step->expectedEndTime(now);
            queues.wallclock_hard_queue.enqueue(step);
        }
    }
    const int64_t soft = step->stepVars().softWallClockLimit();
    if (soft >= 0) {
        if (leaves) {
            queues.wallclock_soft_queue.dequeue(step);
        } else {
            // Only an unset end time is worked out, so a repeated call does not push the expiry
            // back. Time already used is taken off: a soft limit of 3600 with 600 used ends 3000
            // after now.
            if (step->soft_limit_end_time == 0)
                step->soft_limit_end_time = cmStep::addTime(now, soft - step->wallClockUsed());
            queues.wallclock_soft_queue.enqueue(step);
        }
    }
}

void Scheduler::addMachine(int, cmMachine&) {}

void Scheduler::machineReported(cmMachine*) {}

void Scheduler::stepStarted(cmStep*) {}
