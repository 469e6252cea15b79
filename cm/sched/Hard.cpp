#include "cm/sched/Hard.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <iterator>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/queues/PendingWork.h"
#include "cm/queues/QueueState.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/DispatchState.h"
#include "cm/sched/EndOfCycle.h"
#include "cm/sched/StepDecision.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"
#include "thread/Thread.h"
#include "thread/TracedHold.h"
#include "util/BTreeManager.h"

Hard::~Hard() = default;

void Hard::machineReported(cmMachine* machine) {
    groupMachine(machine);
}

void Hard::stepStarted(cmStep* step) {
    JobStartPreemptCollection::theInstance()->startSuccessEventHandler(step);
}

namespace {

constexpr uint64_t kTrace = dbg::TIMER;             // entry and exit of the cycle's functions
constexpr uint64_t kCheckTrace = 0x40000000000ULL;  // entry and exit of the checks
constexpr const char* kQueueLockName = "idle_queue.lock";

int64_t cycleTimeLimit() {
    QwCluster* c = QwConfig::this_cluster;
    return c ? c->getInt64("NEGOTIATOR_CYCLE_TIME_LIMIT", 0) : 0;
}

void lockStepPromotable(cmStep* s, const char* fn, int line) {
    dprintfx(dbg::LOCKING, "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n",
             fn, line, s->id().c_str(), s->recordLock().value());
    s->recordLock().pr_promote();
    dprintfx(dbg::LOCKING, "%s: Got promotable Step read lock, value = %d\n", fn,
             s->recordLock().value());
}

// The queue's first step, with a reference; p stands on it.
cmStep* firstStep(Hard::StepQueue& q, BT_Path::NodePath& p, const char* fn) {
    ReadGuard g(q.lock(), kQueueLockName, fn);
    cmStep* s = q.path().locate_first(p);
    if (s) s->get_ref(fn);
    return s;
}

// Under the queue's read lock: whether s (held by the caller) is still in
// the queue, and the step standing after it, or after the place its key
// would have, with a reference (null at the end). The walk holds that
// reference while s is decided, so a decision that takes the next step out
// of the queue leaves a record the walk can still look up. p is where the
// last call left the walk: while the queue is unchanged it still stands on
// s and the step after s is one step away; after any change s is looked up.
cmStep* stepAfter(Hard::StepQueue& q, cmStep* s, BT_Path::NodePath& p, bool& queued,
                  const char* fn) {
    ReadGuard g(q.lock(), kQueueLockName, fn);
    if (q.path().current(p) == s) {
        queued = true;
    } else {
        cmStep* found = q.path().locate_value(p, s);
        queued = found == s;
    }
    cmStep* next = q.path().locate_next(p);
    if (next) next->get_ref(fn);
    return next;
}

// Calls decide(step) for every step of the queue in order until it answers
// false. A step that left the queue before its turn is passed over and the
// walk goes on from its place (it used to end the walk, starving the steps
// behind a step that moves often). skipped counts those passed over.
template <class Fn>
void walkQueue(Hard::StepQueue& q, const char* fn, Fn decide, int* skipped = nullptr) {
    BT_Path::NodePath p(0, 5);
    cmStep* s = firstStep(q, p, fn);
    while (s) {
        bool queued = false;
        cmStep* next = stepAfter(q, s, p, queued, fn);
        bool goOn = true;
        if (!queued) {
            dprintfx(dbg::DISPATCH, "BF PR: step %s left the queue during the walk\n",
                     s->id().c_str());
            if (skipped) ++*skipped;
        } else {
            goOn = decide(s);
        }
        s->rel_ref(fn);
        s = next;
        if (!goOn) break;
    }
    if (s) s->rel_ref(fn);
}

// Calls f(step) for every step of the queue under the queue's read lock, in
// order: for the cycle's counts and marks, which change no queue (the caller
// holds the Queues lock), without the walk's lookups and references.
template <class Fn>
void scanQueue(Hard::StepQueue& q, const char* fn, Fn f) {
    ReadGuard g(q.lock(), kQueueLockName, fn);
    BT_Path::NodePath p(0, 5);
    for (cmStep* s = q.path().locate_first(p); s; s = q.path().locate_next(p)) f(s);
}

bool isCoscheduled(cmStep* s) {
    return s->stepVars().flag(StepVars::COSCHEDULED);
}

}  // namespace

// ---------------------------------------------------------------- the cycle

bool Hard::do_dispatching_time_is_up(int64_t deadline, const char* queueName) {
    if (DispatchState::the().ending.load(std::memory_order_relaxed)) return true;
    if (deadline == 0 || Clock::now() <= deadline) return false;
    dprintfx(dbg::ALWAYS,
             "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle without "
             "examining steps in the %s queue.\n",
             i64toi32(cycleTimeLimit()), queueName ? queueName : "");
    return true;
}

void Hard::do_dispatching() {
    const char* const fn = "void Hard::do_dispatching()";
    RecordState& records = RecordState::the();
    MachineIndex& machines = MachineIndex::the();
    QueueState& queues = QueueState::the();
    DispatchState& dispatch = DispatchState::the();
    JobStartPreemptCollection::theInstance();
    dprintfx(kTrace, "do_dispatching: Entered\n");

    // 2. The server path, then the queues, for the whole cycle.
    TracedHold<> serverpath(machines.serverpath.lock(), HoldMode::EXCLUSIVE,
                            {" LOCK: Requested lock for serverpath in Hard::do_dispatching\n",
                             " LOCK: Acquired lock for serverpath in Hard::do_dispatching\n",
                             " LOCK: Released lock for serverpath in Hard::do_dispatching\n"});
    records.lockQueues("do_dispatching");

    // 3, 4.
    int64_t now = Clock::now();
    const auto started = std::chrono::steady_clock::now();
    dprintfx(dbg::ALWAYS, "QW: Enter Hard::do_dispatching(). NOW = %d. Cycle %d Start.\n",
             i64toi32(now), dispatch.cycle_number);
    int64_t deadline = 0;
    const int64_t limit = cycleTimeLimit();
    if (limit > 0) {
        dprintfx(dbg::ALWAYS, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n",
                 i64toi32(limit));
        deadline = cmStep::addTime(now, limit);
    }

    skipped_without_initiators = 0;
    // 5. Nothing interrupts the initialisation.
    dispatch_interruptible = false;
    initializeResources(now, machines_with_free_initiators, machines_with_free_dstg_initiators,
                        num_domains, false, nullptr);
    // The main cluster prepares its scale-across steps and synchronises the
    // local clusters on this cycle; a local cluster notes its steps' order.
    scaleAcrossCycleStart();
    dispatch_interruptible = true;
    // The steps' maps share the machine examinations for the cycle's length.
    beginExamCycle();

    // 7. The fast path is not interrupted by another fast-path arrival.
    dprintfx(dbg::DISPATCH, "BF PR: total fastpath job steps = %d\n", queues.fastpath.count());
    if (!do_dispatching_time_is_up(deadline, "fastpath steps")) {
        dispatch_interruptible = false;
        do_dispatching(queues.fastpath, deadline, nullptr);
        dispatch_interruptible = true;
    }

    // 8.
    dprintfx(dbg::DISPATCH, "BF PR: total preempted job steps = %d\n",
             queues.systempreemptedpath.count());
    if (!do_dispatching_time_is_up(deadline, "preempted steps"))
        do_dispatching(queues.systempreemptedpath, deadline, nullptr);

    // 9. The reservations always have their turn; it checks the deadline
    // itself.
    if (do_dispatching_reservation(deadline) && queues.systempreemptedpath.count() > 0 &&
        !do_dispatching_time_is_up(deadline, "preempted steps (2)")) {
        dprintfx(dbg::DISPATCH,
                 "BF PR: reserved resources have been freed - reconsidering preempted steps.\n");
        dprintfx(dbg::DISPATCH, "BF PR: total preempted job steps = %d\n",
                 queues.systempreemptedpath.count());
        do_dispatching(queues.systempreemptedpath, deadline, nullptr);
    }

    // 10.
    if (!do_dispatching_time_is_up(deadline, "global wait")) {
        dprintfx(dbg::DISPATCH, "Calling do_dispatching for globalwaitpath.\n");
        do_dispatching(queues.globalwaitpath, deadline, nullptr);
    }
    // The main cluster releases the local clusters; a local cluster decides
    // the steps the main still names until it is released.
    scaleAcrossCycleEnd(deadline);

    // 11, 12.
    dispatch_interruptible = false;
    dispatch_interruptible = true;
    endExamCycle();
    if (skipped_without_initiators > 0)
        dprintfx(dbg::ALWAYS,
                 "There are no machines with available initiators, skipped %d steps.\n",
                 skipped_without_initiators);
    do_dispatching_post_process();

    // 13. The server path goes with control given up. A listener that keeps
    // control and waits here for the Queues lock gives control up while it
    // waits (every semaphore wait does), so taking control back cannot wait
    // for it; see "Dispatch cycle" in cm/sched/README.md.
    dprintfx(dbg::DISPATCH, "Losing control, then releasing serverpath lock.\n");
    const bool hadControl = Thread::hasControl();
    if (hadControl) Thread::loseControl();
    serverpath.release();
    dprintfx(dbg::DISPATCH, "Gaining control.\n");
    if (hadControl) Thread::gainControl();
    dprintfx(dbg::DISPATCH, "Gained control.\n");

    // 14, 15.
    interactive_steps_post_process();
    records.unlockQueues("do_dispatching");

    // 16.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    dispatch.dispatch_time_total += seconds;
    dprintfx(dbg::ALWAYS,
             "QW: Do_hard_dispatching_time = %f seconds, cumulative = %f Cycle %d End.\n", seconds,
             dispatch.dispatch_time_total, dispatch.cycle_number);
    dispatch.cycle_number = dispatch.cycle_number >= INT_MAX ? 0 : dispatch.cycle_number + 1;
    dprintfx(kTrace, "do_dispatching: Exiting(%d)\n", 0);
    (void)fn;
}

void Hard::do_dispatching(StepQueue& queue, int64_t& deadline, cmReservation* reservation) {
    const char* const fn =
        "void Hard::do_dispatching(BTreeManager<cmStep, cmStep>&, long&, cmReservation*)";
    JobStartPreemptCollection* jsc = JobStartPreemptCollection::theInstance();
    dprintfx(kTrace, "do_dispatching(BTreeManager): Entered\n");

    // 2. Every step speaks for itself until its set's primary is taken:
    // the marked ones (the dispatch thread alone marks them) are cleared.
    {
        std::vector<cmStep*> marked;
        scanQueue(queue, fn, [&](cmStep* s) {
            if (!s->nonPrimaryCoscheduleMark) return;
            s->get_ref(fn);
            marked.push_back(s);
        });
        for (cmStep* s : marked) {
            cmStep::writeLock(s, fn, __LINE__);
            s->nonPrimaryCoscheduleMark = 0;
            cmStep::unlock(s, fn, __LINE__);
            s->rel_ref(fn);
        }
    }

    // 3.
    if (reservation) {
        dprintfx(dbg::RESERVATION, "RES: scheduling inside reservation %s\n",
                 reservation->id().c_str());
        includeReservationKestraneResources(reservation);
    } else {
        dprintfx(dbg::RESERVATION, "RES: scheduling outside reservation.\n");
    }

    // 4.
    int position = 0;
    walkQueue(queue, fn, [&](cmStep* s) {
        if (refuseAtLimits(s, position, deadline, reservation)) {
            if (do_dispatching_time_is_up(deadline, "")) return false;
            ++position;
            return true;
        }
        if (!isCoscheduled(s) || isStepPrimaryCoSchedule(s, queue)) {
            // A synchronised local cluster waits here for the main cluster
            // at a scale-across step.
            if (scale_across_local_cycle)
                processScaleAcrossSynchronization(s, position, deadline, reservation);
            // For write: the decision admits steps into the collection and a
            // reader (the job query) must not see it half changed.
            lock_write(jsc->lock(), jsc->lock().name(), fn);
            lockStepPromotable(s, fn, __LINE__);
            const bool scaleAcross = s->scaleAcross() != 0;
            const bool wasInterruptible = dispatch_interruptible.load();
            if (scaleAcross) dispatch_interruptible = false;
            if (decision_hook) {
                decision_hook(s, position, reservation);
            } else {
                do_dispatching_schedule_step(s, position, deadline, reservation);
            }
            do_dispatching_post_schedule_step(s);
            if (scaleAcross) dispatch_interruptible = wasInterruptible;
            cmStep::unlock(s, fn, __LINE__);
            do_dispatching_process_interrupt(s, position, deadline, reservation);
            lock_release(jsc->lock(), jsc->lock().name(), fn);
            if (do_dispatching_time_is_up(deadline, "")) return false;
        }
        ++position;
        return true;
    });
    dprintfx(kTrace, "do_dispatching(BTreeManager): Exiting(%d)\n", position);
}

bool Hard::refuseAtLimits(cmStep* step, int& position, int64_t& deadline,
                          cmReservation* reservation) {
    const char* const fn = "bool Hard::refuseAtLimits(cmStep*, int&, long&, cmReservation*)";
    if (decision_hook || scale_across_local_cycle || !StepDecision::refusalAtOnce() ||
        isCoscheduled(step))
        return false;
    // The step's write lock alone: the refusal touches neither the
    // job-start collection nor another step.
    cmStep::writeLock(step, fn, __LINE__);
    const bool refused = StepDecision::refusedAtLimits(*this, step);
    if (refused)
        for (Accumulator* a = step->accForJobStart; a; a = a->nextInChain())
            a->traverseMachineAllocations([](Machine_Allocation& m) {
                if (m.machine) m.machine->noteChange();
            });
    cmStep::unlock(step, fn, __LINE__);
    if (!refused) return false;
    // The new jobs are admitted as after every decision; a fast-path
    // arrival is taken under the collection's lock, as the walk takes it.
    processNewJobs(nullptr);
    if (dispatch_interruptible && PendingWork::the().fastpath_step_arrived.load() != 0) {
        JobStartPreemptCollection* jsc = JobStartPreemptCollection::theInstance();
        lock_write(jsc->lock(), jsc->lock().name(), fn);
        do_dispatching_process_interrupt(step, position, deadline, reservation);
        lock_release(jsc->lock(), jsc->lock().name(), fn);
    }
    return true;
}

void Hard::do_dispatching_process_interrupt(cmStep* step, int& position, int64_t& deadline,
                                            cmReservation* reservation) {
    const char* const fn =
        "void Hard::do_dispatching_process_interrupt(cmStep*, int&, long&, cmReservation*)";
    QueueState& queues = QueueState::the();
    PendingWork& pending = PendingWork::the();
    int passes = 0;
    do {
        // 1.
        processNewJobs(nullptr);
        // 2, 3.
        if (!dispatch_interruptible || pending.fastpath_step_arrived.load() == 0) break;
        pending.fastpath_step_arrived = 0;
        ++passes;
        dprintfx(dbg::DISPATCH, "FASTPATH: do_dispatching processing fastpath interrupt\n");
        dispatch_interruptible = false;
        // 4. The fast-path steps that arrived during the decision.
        walkQueue(queues.fastpath, fn, [&](cmStep* s) {
            if (!(s->cmFlags & cmStep::JUST_ARRIVED)) return true;
            lockStepPromotable(s, fn, __LINE__);
            s->cmFlags &= ~cmStep::JUST_ARRIVED;
            if (decision_hook) {
                decision_hook(s, position, reservation);
            } else {
                do_dispatching_schedule_step(s, position, deadline, reservation);
            }
            do_dispatching_post_schedule_step(s);
            cmStep::unlock(s, fn, __LINE__);
            return true;
        });
        // 5.
        dispatch_interruptible = true;
        // 6. The decision the arrival cut short, once more.
        if (dispatch_interrupted.exchange(false) && step) {
            if (passes > 1) dispatch_interruptible = false;
            lockStepPromotable(step, fn, __LINE__);
            if (decision_hook) {
                decision_hook(step, position, reservation);
            } else {
                do_dispatching_schedule_step(step, position, deadline, reservation);
            }
            do_dispatching_post_schedule_step(step);
            cmStep::unlock(step, fn, __LINE__);
            dispatch_interruptible = true;
        }
        // 7.
    } while (dispatch_interruptible && pending.fastpath_step_arrived.load() != 0 && passes <= 1);
    dprintfx(kTrace, "do_dispatching_process_interrupt: Exiting(%d)\n", passes);
}

void Hard::do_dispatching_post_schedule_step(cmStep* step) {
    const char* const fn = "void Hard::do_dispatching_post_schedule_step(cmStep*)";
    // The decision's result goes into the step under its write lock. The
    // lock's value is read for the traces only (it takes the lock's mutex).
    const bool traced = Printer::defPrinter().shows(dbg::LOCKING);
    if (traced)
        dprintfx(dbg::LOCKING, "%s-%d: Attempting to promote lock on Step %s to write, value = %d\n",
                 fn, __LINE__, step->id().c_str(), step->recordLock().value());
    step->recordLock().promote();
    if (traced)
        dprintfx(dbg::LOCKING, "%s: Promoted to Step write lock, value = %d\n", fn,
                 step->recordLock().value());
    // The machines of a placement were charged: what the cycle learnt of
    // them is renewed.
    for (Accumulator* a = step->accForJobStart; a; a = a->nextInChain()) {
        a->traverseMachineAllocations([](Machine_Allocation& m) {
            if (m.machine) m.machine->noteChange();
        });
    }
    if (traced)
        dprintfx(dbg::LOCKING, "%s-%d: Demoting lock on Step %s to read, value = %d\n", fn,
                 __LINE__, step->id().c_str(), step->recordLock().value());
    step->recordLock().demote();
    // A local cluster answers the orders that came for the step after its
    // decision.
    if (scale_across_local_cycle && step->scaleAcross()) post_schedule_scale_across_step(step);
}

void Hard::do_dispatching_schedule_step(cmStep* step, int& position, int64_t& deadline,
                                        cmReservation* reservation) {
    StepDecision::decide(*this, step, position, deadline, reservation);
}

void Hard::do_dispatching_post_process() {
    EndOfCycle::postProcess(*this);
}

void Hard::interactive_steps_post_process() {
    EndOfCycle::interactiveSteps(*this);
}

// ---------------------------------------------------------------- messages

void Hard::setQueryMessage(cmStep* step, const string& text, bool clear) {
    StepDecision::setQueryMessage(step, text, clear);
}

void Hard::setConsideredAt(cmStep* step, int64_t t) {
    StepDecision::setConsideredAt(step, t);
}

// ---------------------------------------------------------------- bookkeeping

void Hard::initializeStepJustArrived() {
    const char* const fn = "void Hard::initializeStepJustArrived()";
    QueueState& queues = QueueState::the();
    dprintfx(kTrace, "initializeStepJustArrived: Entered\n");
    int n = 0;
    // Only the steps that carry the mark are locked and cleared (the
    // dispatch thread alone sets it, so it reads the marks unlocked); they
    // are held while the queue's lock is given up.
    std::vector<cmStep*> marked;
    auto clear = [&](StepQueue& q) {
        scanQueue(q, fn, [&](cmStep* s) {
            ++n;
            if (!(s->cmFlags & cmStep::JUST_ARRIVED)) return;
            s->get_ref(fn);
            marked.push_back(s);
        });
        for (cmStep* s : marked) {
            cmStep::writeLock(s, fn, __LINE__);
            s->cmFlags &= ~cmStep::JUST_ARRIVED;
            cmStep::unlock(s, fn, __LINE__);
            s->rel_ref(fn);
        }
        marked.clear();
    };
    for (StepQueue* q : {&queues.fastpath, &queues.systempreemptedpath, &queues.globalwaitpath})
        clear(*q);
    // The steps waiting in an active reservation are walked in this cycle
    // too: a step that came bound (or was bound or released while held)
    // would otherwise carry its mark for good and never start there. Each
    // reservation is held by a reference, as the cycle's walk holds them.
    ReservationState& state = ReservationState::the();
    std::vector<cmReservation*> active;
    {
        ReadGuard g(state.active_reservation_path.lock(), "active_reservation_path.lock", fn);
        BT_Path::NodePath p(0, 5);
        BTreePath<cmReservation, cmReservation>& path = state.active_reservation_path.path();
        for (cmReservation* a = path.locate_first(p); a; a = path.locate_next(p)) {
            a->get_ref(fn);
            active.push_back(a);
        }
    }
    for (cmReservation* a : active) {
        // A recurring reservation's steps are bound to the series, which the
        // global index holds under the occurrence's base id.
        a->readLock(fn);
        const bool occurrence = a->occurrence_record;
        const string id = a->id();
        a->unlock(fn);
        cmReservation* r = a;
        if (occurrence) {
            string base = cut_occurrence_id(id).first;
            r = state.global_reservation_path.find_r(&base);
        } else {
            r->get_ref(fn);
        }
        if (r) {
            clear(r->reswaitpath);
            r->rel_ref(fn);
        }
        a->rel_ref(fn);
    }
    dprintfx(kTrace, "initializeStepJustArrived: Exiting(%d)\n", n);
}

int Hard::initializeStepQueuePositions(StepQueue& queue, int first) {
    const char* const fn =
        "int Hard::initializeStepQueuePositions(BTreeManager<cmStep, cmStep>&, int)";
    int next = first;
    walkQueue(queue, fn, [&](cmStep* s) {
        s->queuePosition = next++;
        return true;
    });
    return next;
}

void Hard::initializeStepQueuePositions() {
    QueueState& queues = QueueState::the();
    int next = initializeStepQueuePositions(queues.systempreemptedpath, 0);
    initializeStepQueuePositions(queues.globalwaitpath, next);
}

int64_t Hard::computeLongestWallClockLimit(StepQueue& queue) {
    const char* const fn =
        "int64_t Hard::computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>&)";
    int64_t longest = 0;
    scanQueue(queue, fn, [&](cmStep* s) { longest = std::max(longest, s->expectedWallClockRemaining()); });
    return longest;
}

int64_t Hard::computeLongestWallClockLimit() {
    QueueState& queues = QueueState::the();
    longest_wall_clock = 0;
    const int64_t a = computeLongestWallClockLimit(queues.systempreemptedpath);
    const int64_t b = computeLongestWallClockLimit(queues.globalwaitpath);
    longest_wall_clock = std::max(a, b);
    return longest_wall_clock;
}

bool Hard::isStepPrimaryCoSchedule(cmStep* step, StepQueue& queue) {
    const char* const fn =
        "bool Hard::isStepPrimaryCoSchedule(cmStep*, BTreeManager<cmStep, cmStep>&)";
    if (!isCoscheduled(step)) return true;
    if (step->nonPrimaryCoscheduleMark) return false;
    cmJob* job = step->job();
    if (!job) return true;
    cmStep::writeLock(step, fn, __LINE__);
    bool failed = false;
    UiLink<Step>* cursor = nullptr;
    for (Step* m = job->getFirstCoscheduleStep(cursor); m; m = job->getNextCoscheduleStep(cursor)) {
        auto* member = static_cast<cmStep*>(m);
        bool queued;
        {
            ReadGuard g(queue.lock(), kQueueLockName, fn);
            BT_Path::NodePath p(0, 5);
            queued = queue.path().locate_value(p, member) == member;
        }
        const char* text = nullptr;
        if (!queued) {
            text =
                "Step %s cannot be scheduled because coschedule step %s(state %s) is not in the "
                "same queue.\n";
        } else if (!member->isSchedulable()) {
            text = member->state() == Step::STATE_IDLE || member->state() == Step::PREEMPTED
                       ? "Step %s cannot be scheduled because coschedule step %s(state %s) is "
                         "waiting to be started.\n"
                       : "Step %s cannot be scheduled because coschedule step %s(state %s) is not "
                         "in Idle or Preempted state.\n";
        }
        if (text) {
            string t(qw_format(text, step->id().c_str(), member->id().c_str(),
                               Step::stateName(member->state()))
                         .c_str());
            dprintfx(dbg::DISPATCH, "%s", t.c_str());
            setQueryMessage(step, t, true);
            failed = true;
        }
        if (member != step) member->nonPrimaryCoscheduleMark = 1;
    }
    if (failed) setConsideredAt(step, virtual_spaces().instant(0));
    cmStep::unlock(step, fn, __LINE__);
    return !failed;
}

namespace {

constexpr uint64_t kGroupingLog = dbg::PARAMS;
const char* const kFn = "void Hard::groupMachine(cmMachine*)";

void lockGroup(cmMachineGroup* g) {
    dprintfx(dbg::LOCKING, "%s: Requesting lock for machine group %p.\n", kFn,
             static_cast<void*>(g));
    g->lock().p();
    dprintfx(dbg::LOCKING, "%s: Acquired lock for machine group %p.\n", kFn, static_cast<void*>(g));
}

void lockGroupShared(cmMachineGroup* g) {
    dprintfx(dbg::LOCKING, "%s: Requesting shared lock for machine group %p.\n", kFn,
             static_cast<void*>(g));
    g->lock().pr();
    dprintfx(dbg::LOCKING, "%s: Acquired shared lock for machine group %p.\n", kFn,
             static_cast<void*>(g));
}

void unlockGroup(cmMachineGroup* g) {
    g->lock().v();
    dprintfx(dbg::LOCKING, "%s: Released lock for machine group %p.\n", kFn, static_cast<void*>(g));
}

void joinGroup(cmMachineGroup* g, cmMachine* m) {
    lockGroup(g);
    g->addMachine(m);
    unlockGroup(g);
}

}  // namespace

void Hard::groupMachine(cmMachine* m) {
    if (!m) return;
    MachineIndex& machines = MachineIndex::the();
    dprintfx(kGroupingLog, "grouping machine %s entered \n", m->name().c_str());
    m->lockMachine(kFn);

    cmMachineGroup* old = m->getMachineGroup();
    int oldNumber = 0;
    std::vector<int> tried;
    cmMachineGroup* found = nullptr;
    cmMachineGroup* reuse = nullptr;
    bool regroup = true;

    // 1, 2. The machine's group, while it still matches. The membership the
    // test reads changes under the group's lock, so it is asked under it.
    if (old) {
        lockGroup(old);
        const bool stays = old->isIn(m);
        if (stays) {
            old->unsetPending(m);
            unlockGroup(old);
            regroup = false;
        } else {
            old->get_ref("Hard::groupMachine, 1_isIn, begin of mg reuse protection..");
            old->delMachine(m);
            oldNumber = old->number();
            tried.push_back(oldNumber);
            unlockGroup(old);
        }
    }

    if (regroup) {
        // 3. Another group that takes the machine.
        {
            ReadGuard g(machines.machine_groups_lock, "globalMachineGroup_lock, canGroup others?",
                        kFn);
            for (auto it = machines.machine_groups.begin(); it != machines.machine_groups.end();
                 ++it) {
                cmMachineGroup* group = it.value();
                if (old && group->number() == oldNumber) continue;
                tried.push_back(group->number());
                if (group->canGroup(m)) {
                    joinGroup(group, m);
                    found = group;
                    break;
                }
            }
        }

        // 4. An old group left empty leaves the table; it may found again.
        if (old) {
            WriteGuard g(machines.machine_groups_lock,
                         "globalMachineGroup_lock, current group reusable?", kFn);
            lockGroupShared(old);
            const int members = old->countAll();
            const int number = old->number();
            unlockGroup(old);
            if (members == 0 && number == oldNumber) {
                if (cmMachineGroup** entry = machines.machine_groups.lookup(number)) {
                    cmMachineGroup* listed = *entry;
                    machines.machine_groups.erase(number);
                    listed->rel_ref(
                        "Hard::groupMachine, 2.2_regroup, remove from global machine group path.");
                }
                if (!found) reuse = old;
            }
        }

        // 5. Groups added meanwhile, else a group of the machine's own.
        if (!found) {
            WriteGuard g(machines.machine_groups_lock, "globalMachineGroup_lock, try reuse/new.",
                         kFn);
            std::vector<int> numbers;
            for (auto it = machines.machine_groups.begin(); it != machines.machine_groups.end();
                 ++it)
                numbers.push_back(it.key());
            std::sort(numbers.begin(), numbers.end());
            std::sort(tried.begin(), tried.end());
            std::vector<int> untried;
            std::set_difference(numbers.begin(), numbers.end(), tried.begin(), tried.end(),
                                std::back_inserter(untried));
            for (int n : untried) {
                cmMachineGroup* group = *machines.machine_groups.lookup(n);
                if (group->canGroup(m)) {
                    joinGroup(group, m);
                    found = group;
                    break;
                }
            }
            if (!found) {
                cmMachineGroup* group =
                    (reuse && reuse->number() == oldNumber) ? reuse : new cmMachineGroup;
                group->init(*m);
                joinGroup(group, m);
                machines.machine_groups.insert(group->number(), group);
                group->get_ref(
                    "Hard::groupMachine, 2.2_regroup, new/reuse a mg, add it to/back global "
                    "machine group path.");
            }
        }

        // 6.
        if (old) old->rel_ref("Hard::groupMachine, 2_group, end of mg reuse protection.");
    }

    // 7. The summaries are built again for the next comparison.
    m->cleanAllSummary();
    m->unlockMachine(kFn);
    dprintfx(kGroupingLog, "grouping machine %s exiting.\n", m->name().c_str());
}
