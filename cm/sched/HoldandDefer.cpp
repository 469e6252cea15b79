/*
 * Matches waiting steps to machines, one negotiation cycle at a time. A cycle takes the machine
 * tree's write lock and the queues lock, refreshes the stamps of each machine's run classes, then
 * walks the machines twice: the first pass honours preferences, the second ignores them and skips
 * machines flagged ASSIGNED. For each machine the waiting queues of its open classes are scanned,
 * and the best step found across those classes is assigned and perhaps started. The verdict 1, 0
 * or -1 passes up from the single checks to the run class, where it decides how soon that class is
 * scanned again. Steps on the minimum queue are started only when both passes come up empty.
 */
#include "cm/sched/HoldandDefer.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/sched/FitChecks.h"
#include "cm/queues/PendingWork.h"
#include "cm/queues/QueueState.h"
#include "cm/queues/Queues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RecordState.h"
#include "cm/records/RejectedStepMach.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/resources/StepResources.h"
#include "cm/sched/DispatchState.h"
#include "cm/sched/GlobalQuotas.h"
#include "cm/sched/StepStart.h"
#include "config/ContextVariables.h"
#include "config/Expression.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/QwRunpolicy.h"
#include "model/StepVars.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"

namespace {

constexpr uint64_t kNegotiate = 0x100000;
constexpr uint64_t kStepWalk = 0x4000;
// kStepWalk plus bit 0x2, used for the second half of a message whose first half was logged
// without a newline.
constexpr uint64_t kStepWalkMore = 0x4002;
constexpr uint64_t kLocks = 0x20;

// Microseconds since the daemon started: the run and step stamps.
double stampNow() {
    const int64_t ms = Clock::nowMillis();
    const auto start = static_cast<int64_t>(RecordState::the().start_time);
    // Whole seconds and the millisecond remainder are scaled separately. With start_time 1000 and
    // a clock of 1002345 ms this gives 2 * 1000000 + 345 * 1000 = 2345000.
    return static_cast<double>(ms / 1000 - start) * 1000000.0 +
           static_cast<double>(ms % 1000) * 1000.0;
}

const char* nameOf(const cmMachine* m) {
    return m->name().c_str();
}

// A user's REQUIREMENTS or PREFERENCES text is parsed on its own, so that
// whatever it holds it stays one operand: a text that is not a single bare
// expression (it names a statement, or does not parse) cannot be decided.
// 1 true, 0 false, -1 undecidable.
template <typename... Src>
int evaluateUserText(const char* name, const string& text, Src... sources) {
    std::string shown = std::string(name) + " = (" + text.c_str() + ")";
    if (std::string(name) == "REQUIREMENTS")
        dprintfx(kNegotiate, "requirement str %s \n", shown.c_str());
    ExprPtr e = scan_expr(std::string_view(text.c_str()));
    // A null parse result or a statement gives -1 rather than 0, so the caller can tell "cannot
    // say" from "no".
    if (!e || e->isStatement()) return -1;
    int value = 0;
    if (evaluate_bool(e.get(), &value, sources...) < 0) return -1;
    return value ? 1 : 0;
}

bool holdsMachine(const cmStep* s, const cmMachine* m) {
    // Compares machine pointers, not names. A null run_mach ends the loop at once, so a count
    // without an array reads as "holds nothing".
    for (int i = 0; i < s->runMachCount && s->run_mach; ++i)
        if (s->run_mach[i] == m) return true;
    return false;
}

// Memory in KB; negative figures count as 0. true when the machine's memory
// lets the step's image in.
bool memoryFits(cmStep* step, cmMachine* m) {
    const char* id = step->id().c_str();
    const char* name = nameOf(m);
    const int64_t image = step->stepVars().imageSize();
    const int largePage = step->stepVars().largePage();
    const int64_t swap = std::max<int64_t>(0, m->get_swap_space());
    // Each figure is clamped before it is scaled, so a negative page size and a negative free
    // count cannot multiply into a positive amount. Free real memory is multiplied by 1024 and
    // large pages divided by 1024 so that both compare with the image size in KB: 16777216 * 10 /
    // 1024 = 163840 KB.
    const int64_t real = std::max<int64_t>(0, m->get_free_real_memory()) * 1024;
    const int64_t lpMem = std::max<int64_t>(0, m->get_large_page_size()) *
                          std::max<int64_t>(0, m->get_large_page_free()) / 1024;
    const auto ll = [](int64_t v) { return static_cast<long long>(v); };
    // Without the combined algorithm swap space alone must hold the image. For an image of 500000
    // KB, swap of 400000 KB and free real memory of 200, this branch refuses, while the combined
    // sum 400000 + 204800 = 604800 would be enough.
    if (!fitcheck::freePagingPlusRealMemory()) {
        if (largePage == 2) {
            dprintfx(kNegotiate,
                     "Step %s has specified large_page = M. Machine %s can not be used for this "
                     "step unless vm_image_algorithm = free_paging_space_plus_free_real_memory.\n",
                     id, name);
            return false;
        }
        if (swap < image) {
            dprintfx(kNegotiate,
                     "Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) "
                     "of Step %s.\n",
                     ll(swap), name, ll(image), id);
            return false;
        }
        return true;
    }
    // The value 2 counts large pages alone, 1 adds them to swap and real memory, and other values
    // leave them out.
    if (largePage == 2) {
        if (lpMem >= image) return true;
        dprintfx(kNegotiate,
                 "Step %s has specified large_page = M. The free Large Page memory (%lld KB) of "
                 "machine %s is less than the image_size requirement (%lld KB) of step.\n",
                 id, ll(lpMem), name, ll(image));
        return false;
    }
    if (largePage == 1) {
        if (swap + real + lpMem >= image) return true;
        dprintfx(kNegotiate,
                 "Sum of swap space (%lld KB), free real memory (%lld KB), and free Large Page "
                 "memory (%lld KB) of machine %s is less than  image_size requirement (%lld KB) "
                 "of Step %s.\n",
                 ll(swap), ll(real), ll(lpMem), name, ll(image), id);
        return false;
    }
    if (swap + real >= image) return true;
    dprintfx(kNegotiate,
             "Sum of swap space (%lld KB), and free real memory (%lld KB) of machine %s is less "
             "than image_size requirement (%lld KB) of Step %s.\n",
             ll(swap), ll(real), name, ll(image), id);
    return false;
}

}  // namespace

HoldandDefer::~HoldandDefer() = default;

void HoldandDefer::do_dispatching() {
    do_negotiations(DispatchState::the());
}

void HoldandDefer::do_negotiations(DispatchState& d) {
    const char* const fn = "cm::do_negotiations";
    RecordState& records = RecordState::the();
    BTreeManager<cmMachine, cmMachine>& serverpath = MachineIndex::the().serverpath;
    const int64_t t0 = Clock::nowMillis();
    dprintfx(kLocks, " LOCK: Requested lock for serverpath in cm::do_negotiations\n");
    // The machine tree is locked before the queues, and both stay held over the whole scan. Code
    // that needs both must take them in this order, or two threads could each wait for the other.
    lock_write(serverpath.lock(), serverpath.name(), fn);
    dprintfx(kLocks, " LOCK: Acquired lock for serverpath in cm::do_negotiations\n");
    dprintfx(kLocks, " LOCK: Update Queues lock requested for %s\n", "do_negotiations");
    records.lockQueues(fn);
    dprintfx(kLocks, " LOCK: Update Queues lock was acquired for %s\n", "do_negotiations");
    const int64_t now = Clock::now();

    // Deferred run classes whose time passed start afresh; the others take
    // their class's rescan mark.
    int servers = 0;
    BT_Path::NodePath sp(0, 5);
    for (cmMachine* m = serverpath.path().locate_first(sp); m;
         m = serverpath.path().locate_next(sp)) {
        ++servers;
        dprintfx(dbg::LOCKING, "%s: Requesting lock for machine %s.\n", fn, nameOf(m));
        m->lockMachine(fn);
        dprintfx(dbg::LOCKING, "%s: Acquired lock for machine %s.\n", fn, nameOf(m));
        BT_Path::NodePath rp(0, 5);
        for (RunClassRec* rc = m->runclasses.locate_first(rp); rc;
             rc = m->runclasses.locate_next(rp)) {
            // A run_stamp of 0 already means that the next scan looks at the whole queue, so there
            // is nothing to reset or mark.
            if (rc->run_stamp == 0) continue;
            // defer_stamp is the time of the first undecidable scan. The comparison is strict:
            // with a stamp of 1000 and an interval of 300 the class is still deferred at 1300 and
            // reset at 1301.
            if (rc->defer_stamp != 0 && now - rc->defer_stamp > d.rescan_interval) {
                dprintfx(kNegotiate,
                         "Machine %s class %s defer time passed, will rescan all steps\n",
                         nameOf(m), rc->class_rec ? rc->class_rec->name : "");
                rc->run_stamp = 0;
                rc->defer_stamp = 0;
                rc->flags &= ~RunClassRec::RESCAN;
            } else if (rc->class_rec && (rc->class_rec->flags & ClassRec::RESCAN)) {
                rc->flags |= RunClassRec::RESCAN;
            }
        }
        m->unlockMachine(fn);
        dprintfx(dbg::LOCKING, "%s: Released lock for machine %s.\n", fn, nameOf(m));
        consumableResourceInventoryForMachine(m);
    }
    // This must follow the machine loop, which still reads the RESCAN flag of the classes to copy
    // it to their run classes.
    records.classpath.scan(&ClassRec::set_scan_off, nullptr, nullptr);
    consumableResourceInventoryForCluster();
    dprintfx(kNegotiate, "Count of available servers is %d\n", servers);

    Vector<cmMachine*> loaded(0, 5);
    // Both passes run whatever the first one returns, and pass 1 must come first because it clears
    // the ASSIGNED flags that pass 0 tests. The list of loaded machines is shared, so load
    // averages are adjusted once for both.
    const int preferred = negotiate_machs(d, &loaded, 1);
    const int any = negotiate_machs(d, &loaded, 0);
    if (loaded.size() > 0) {
        d.adjust_loadavg_machs(&loaded, nullptr);
        loaded.resize(0);
    }

    // A machine takes at most one step in a cycle's pass, so a find means there may be more to
    // place, and another cycle is requested instead of starting steps that hold only their
    // minimum.
    if (preferred || any) {
        dprintfx(kNegotiate, "cm::do_negotiations requests NEGOTIATOR CYCLE\n");
        d.requestCycle(fn);
    } else {
        // Steps that hold their minimum start once no machine found a step.
        std::vector<cmStep*> minimum;
        BT_Path::NodePath mp(0, 5);
        for (cmStep* s = QueueState::minimumpath.locate_first(mp); s; s = QueueState::minimumpath.locate_next(mp))
            minimum.push_back(s);
        for (cmStep* s : minimum) {
            cmStep::writeLock(s, fn, __LINE__);
            d.start_step(s);
            cmStep::unlock(s, fn, __LINE__);
            QueueState::the().dequeue_minimum(s);
        }
    }

    lock_release(serverpath.lock(), serverpath.name(), fn);
    dprintfx(kLocks, " LOCK: Released lock for serverpath in cm::do_negotiations\n");
    // Reset while the queues lock is still held, so the store cannot overlap with another holder
    // of that lock.
    PendingWork::the().pending_work.store(0);
    records.unlockQueues(fn);
    dprintfx(kLocks, " LOCK: Queues lock was released for %s\n", "do_negotiations");

    // In seconds. t0 was read before the locks were requested, so time spent waiting for them is
    // included.
    const double elapsed = static_cast<double>(Clock::nowMillis() - t0) / 1000.0;
    negotiation_time_total += elapsed;
    dprintfx(kNegotiate, "Do_negotiations time = %f seconds, cumulative = %f\n", elapsed,
             negotiation_time_total);
}

// Returns 1 when at least one machine found a step, else 0. The caller must hold the machine tree
// and queues locks; each machine's own lock is taken here in turn.
int HoldandDefer::negotiate_machs(DispatchState& d, Vector<cmMachine*>* loaded, int pass) {
    const char* const fn = "cm::negotiate_machs";
    // One stamp, taken before any queue is read, serves the whole pass. A step stamped while the
    // pass runs is therefore not older than run_stamp and still passes the stamp test at the next
    // rescan.
    const double passStamp = stampNow();
    auto& serverpath = MachineIndex::the().serverpath;
    const int64_t now = Clock::now();
    int found = 0;
    BT_Path::NodePath sp(0, 5);
    for (cmMachine* m = serverpath.path().locate_first(sp); m;
         m = serverpath.path().locate_next(sp)) {
        auto* alloc = new Machine_Allocation;
        alloc->get_ref(fn);
        alloc->machine = m;
        dprintfx(kLocks, " LOCK: Requested lock for cm_machine for machine %s in %s\n", nameOf(m),
                 fn);
        m->lockMachine(fn);
        dprintfx(kLocks, " LOCK: Acquired lock for cm_machine for machine %s in %s\n", nameOf(m),
                 fn);
        // Pairs with the get_ref and lockMachine above. Each way out of the loop body must call it
        // exactly once, with the machine locked, or the allocation leaks or the machine stays
        // locked.
        auto done = [&] {
            alloc->rel_ref(fn);
            m->unlockMachine(fn);
            dprintfx(kLocks, " LOCK: Released lock for cm_machine for machine %s in %s\n",
                     nameOf(m), fn);
        };

        if (m->flagIsSet(cmMachine::SERVERPATH_CHANGE)) {
            dprintfx(kNegotiate, "Machine %s is no longer available.\n", nameOf(m));
            done();
            continue;
        }
        if (pass == 1) {
            m->clearFlag(cmMachine::ASSIGNED);
        } else if (m->flagIsSet(cmMachine::ASSIGNED)) {
            done();
            continue;
        }
        // A coarse test against both starter pools together: with 4 ordinary and 2 data staging
        // starters the machine is busy at 6. Whether the pool a given step needs has room is
        // tested later in machineVerdict.
        if (m->steps_running.getVirtual() >= m->max_starters + m->max_dstg_starters) {
            dprintfx(kNegotiate,
                     "Machine %s is busy: steps_running(real, virt)=(%d, %d), max_starters=%d, "
                     "dstg_max_starters=%d\n",
                     nameOf(m), m->steps_running.getReal(), m->steps_running.getVirtual(),
                     m->max_starters, m->max_dstg_starters);
            done();
            continue;
        }

        dprintfx(kNegotiate, "Looking for step to run on machine %s, pass=%d\n", nameOf(m), pass);
        // Kept across the machine's run classes, so steps of different classes compete for the one
        // place.
        cmStep* chosen = nullptr;
        BT_Path::NodePath rp(0, 5);
        for (RunClassRec* rc = m->runclasses.locate_first(rp); rc;
             rc = m->runclasses.locate_next(rp)) {
            ClassRec* c = rc->class_rec;
            if (!c) continue;
            dprintfx(kNegotiate, "\tChecking class %s max=%d count=%d steps=%d\n", c->name, rc->max,
                     rc->count.getVirtual(), c->waiting_queue.count());
            if (rc->count.getVirtual() >= rc->max) {
                dprintfx(kNegotiate, "\t\tRunClass %s is busy: steps_running=%d, max=%d\n", c->name,
                         rc->count.getVirtual(), rc->max);
                continue;
            }
            // A negative maxjobs means no limit, while 0 closes the class. Virtual counts are
            // compared, and the real ones are only logged.
            if (c->maxjobs >= 0 && c->steps_running.getVirtual() >= c->maxjobs) {
                dprintfx(kNegotiate,
                         "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d), max=%d\n",
                         c->name, c->steps_running.getReal(), c->steps_running.getVirtual(),
                         c->maxjobs);
                continue;
            }
            // Stays 0 when the class is not scanned. In pass 0 run_stamp still moves forward then,
            // so a step that should be looked at again needs RESCAN set on its class as well as a
            // fresh stamp.
            int answer = 0;
            if (rc->run_stamp == 0 || (rc->flags & RunClassRec::RESCAN))
                answer = negotiate_steps(d, alloc, rc, &c->waiting_queue, chosen, pass);
            // Only pass 0 closes a scan: after pass 1 a step may have been refused for its
            // preferences alone and must still be seen. An answer of 1 leaves the stamps as they
            // are, because the steps behind the one taken were not looked at.
            if (pass == 0 && answer != 1) {
                if (rc->run_stamp == 0) rc->defer_stamp = 0;
                // The first undecidable scan sets the time and later ones keep it, so repeated
                // rescans cannot push the deadline back. Undecided at 1000 and again at 1100, the
                // stamp remains 1000.
                if (answer == -1 && rc->defer_stamp == 0) rc->defer_stamp = now;
                rc->flags &= ~RunClassRec::RESCAN;
                rc->run_stamp = passStamp;
                dprintfx(kNegotiate, "\t\tRunClass done scanning, run_stamp=%f, defer_stamp=%d\n",
                         rc->run_stamp, static_cast<int>(rc->defer_stamp));
            }
        }

        if (chosen) {
            // negotiate_steps released the step's lock after its verdict, so it is taken again for
            // the assignment and the start.
            cmStep::writeLock(chosen, fn, __LINE__);
            // The CPUs the chosen step's tasks are bound to here.
            alloc->clearUsages();
            if (d.scheduler && fitcheck::affinityNeeded(chosen, m) && chosen->nodeCount() > 0) {
                int count = 0;
                d.scheduler->check_rset_usage(chosen, chosen->node(0), alloc, 0, count);
            }
            if (d.assign_step(alloc, chosen, loaded) == 1) {
                // start_step runs without the machine lock but with the step still locked. The
                // lock is retaken afterwards because done() releases it.
                m->unlockMachine(fn);
                d.start_step(chosen);
                m->lockMachine(fn);
            }
            cmStep::unlock(chosen, fn, __LINE__);
            // Set whenever a step was chosen, even if assign_step did not return 1 and nothing was
            // started.
            found = 1;
        }
        done();
    }
    return found;
}

namespace {

// The step's own bars on this machine: a rescan stamp the class passed, a
// recent rejection, its schedd down or a running-step limit of its schedd,
// user or group (each marked on the step). False when one bars it.
bool passesStepLimits(cmStep* s, RunClassRec* rc, cmMachine* m, const char* id,
                      const char* mname) {
    // Equal stamps pass: with run_stamp 5000000 a step stamped 4000000 is skipped and one stamped
    // 5000000 is looked at. A run_stamp of 0 bars no step stamped 0 or later.
    if (rc->run_stamp > s->rescanStamp) {
        dprintfx(kStepWalk, "Step %s bypassed by machine %s, run_stamp=%f,step_stamp=%f.\n",
                 id, mname, rc->run_stamp, s->rescanStamp);
        return false;
    }
    dprintfx(kStepWalk, "Machine %s looking at step %s:\n", mname, id);
    UiLink<RejectedStepMach>* cur = nullptr;
    while (RejectedStepMach* r = s->rejectedMachines.next(cur)) {
        if (r->machine != m) continue;
        dprintfx(kStepWalk, "\tStep %s was recently rejected by machine %s", id, mname);
        dprintfx(kStepWalkMore, " - step skipped\n");
        return false;
    }
    // A step whose schedd is gone waits for it to come back.
    if (s->hasFlag(Step::SCHEDD_DOWN)) {
        dprintfx(kStepWalk, "\tSchedd for step %s is not available; step skipped\n", id);
        return false;
    }
    // The three bits are cleared together before one is set, so the step shows only the limit that
    // stopped it last. The caller turns a refusal here into 0, not -1, so a limit does not by
    // itself defer the run class.
    const uint32_t limitBits =
        GlobalQuotas::SCHEDD_JOBS | GlobalQuotas::USER_JOBS | GlobalQuotas::GROUP_JOBS;
    if (cmMachine* sm = s->scheddMachine) {
        const int v = sm->scheduled_jobs.getVirtual();
        // A negative maximum means no limit, here and for users and groups below; 0 stops all
        // steps.
        if (sm->max_jobs_scheduled >= 0 && v >= sm->max_jobs_scheduled) {
            dprintfx(kStepWalk, "\tSchedd on machine %s running %d steps with maximum",
                     nameOf(sm), v);
            dprintfx(kStepWalkMore, " of %d; step skipped\n", sm->max_jobs_scheduled);
            s->clearFlag(limitBits);
            s->setFlag(GlobalQuotas::SCHEDD_JOBS);
            return false;
        }
    }
    if (UserRec* u = s->userRec; u && u->max_steps_running >= 0 &&
                                 u->steps_running.getVirtual() >= u->max_steps_running) {
        dprintfx(kStepWalk,
                 "\tUser %s running %d real steps, %d virtual steps with maximum of %d;",
                 u->name ? u->name : "", u->steps_running.getReal(),
                 u->steps_running.getVirtual(), u->max_steps_running);
        dprintfx(kStepWalkMore, " step skipped\n");
        s->clearFlag(limitBits);
        s->setFlag(GlobalQuotas::USER_JOBS);
        return false;
    }
    if (GroupRec* g = s->groupRec; g && g->max_steps_running >= 0 &&
                                   g->steps_running.getVirtual() >= g->max_steps_running) {
        dprintfx(kStepWalk,
                 "\tGroup %s running %d real steps, %d virtual steps with maximum of %d;",
                 g->name ? g->name : "", g->steps_running.getReal(),
                 g->steps_running.getVirtual(), g->max_steps_running);
        dprintfx(kStepWalkMore, " step skipped\n");
        s->clearFlag(limitBits);
        s->setFlag(GlobalQuotas::GROUP_JOBS);
        return false;
    }
    s->clearFlag(limitBits);
    return true;
}

// The machine's side: its start expression, master-only use, adapters,
// starters, the class's initiators, consumable and floating resources,
// memory, and the step's requirements and (first pass) preferences.
// 1 the machine takes it, -1 undecidable, 0 refused.
int machineVerdict(DispatchState& d, Machine_Allocation* alloc, RunClassRec* rc, cmStep* s, int pass,
                   bool masterOnly, const char* id) {
    cmMachine* m = alloc->machine;
    const char* mname = nameOf(m);
    if (QwRunpolicy* policy = m->runpolicy()) {
        if (Expression* start = policy->start_expr()) {
            int value = 0;
            // A failed evaluation and a plain false both give -1, so the step is tried again after
            // the defer time.
            if (evaluate_bool(start, &value, static_cast<Context*>(s),
                              static_cast<Context*>(m)) < 0 ||
                !value) {
                dprintfx(kStepWalk,
                         "\tStart expression could not be evaluated or evaluated to "
                         "FALSE\n");
                return -1;
            }
        }
    }
    // The checks below that need a node use the step's first one; a step without nodes is refused.
    Node* first = s->nodeCount() > 0 ? s->node(0) : nullptr;
    if (!first) return 0;
    // A step that already holds machines may take neither a master-only machine nor one it holds.
    // The two branches after this apply only to the step's first machine.
    if (s->runMachCount > 0) {
        if (masterOnly) {
            dprintfx(kStepWalk,
                     "\tSkip master only machine for step with machines "
                     "assigned\n");
            return 0;
        }
        if (holdsMachine(s, m)) {
            dprintfx(kStepWalk, "\tMachine %s already assigned to step %s;", mname, id);
            dprintfx(kStepWalkMore, " step skipped\n");
            return 0;
        }
    } else if (masterOnly && s->jobType() != 1 && s->jobType() != 2) {
        dprintfx(kStepWalk, "\tThis machine can only be used as a parallel job master\n");
        return 0;
    } else if (!masterOnly && s->classRec && (s->classRec->flags & ClassRec::MASTER_NODE)) {
        dprintfx(kStepWalk,
                 "\tThis machine is not reserved for master use only, and job "
                 "requires a master\n");
        return -1;
    }
    if (s->adapterReqCount() > 0 && d.scheduler &&
        d.scheduler->check_adapter_usage(s, first, alloc, 0, 2) == 0) {
        dprintfx(kStepWalk,
                 "\tUser space step cannot be assigned, adapter not available.\n");
        return -1;
    }
    // Its tasks' processors; the CPUs are chosen for the step given the
    // machine in the end.
    if (d.scheduler && fitcheck::affinityNeeded(s, m)) {
        int count = 0;
        d.scheduler->check_rset_usage(s, first, alloc, 0, count);
        alloc->clearUsages();
        // A step that merely prefers affinity goes on even when no instance fits.
        if (count < 1 && !fitcheck::affinityOnlyPreferred(s)) {
            dprintfx(kStepWalk, "\tMachine %s cannot meet the affinity requirement of step %s\n",
                     mname, id);
            return -1;
        }
    }
    // The instance puts all its tasks on this machine: each takes a
    // starter of the machine and of the class, and its share of
    // the consumable resources. Free ones come back as steps end.
    const int tasks = std::max(1, first->initiatorCount());
    const bool dstg = StepResources::isDstg(s);
    const int starters = dstg ? m->max_dstg_starters : m->max_starters;
    const int busy = (dstg ? m->dstg_initiator_usage : m->initiator_usage).getVirtual();
    // Data staging steps draw on their own pool. With 8 starters, 5 busy and 4 tasks, 4 > 3 gives
    // -1. If usage exceeds the limit the difference is negative and also refuses; only the logged
    // figure is raised to 0.
    if (tasks > starters - busy) {
        dprintfx(kStepWalk, "\tMachine %s has %d of %d starters free, step %s needs %d;",
                 mname, std::max(0, starters - busy), starters, id, tasks);
        dprintfx(kStepWalkMore, " step skipped\n");
        return -1;
    }
    const int classBusy = rc->count.getVirtual();
    if (tasks > rc->max - classBusy) {
        dprintfx(kStepWalk,
                 "\tClass %s has %d of %d initiators free on machine %s, step %s needs "
                 "%d;",
                 rc->class_rec ? rc->class_rec->name : "", std::max(0, rc->max - classBusy),
                 rc->max, mname, id, tasks);
        dprintfx(kStepWalkMore, " step skipped\n");
        return -1;
    }
    if (fitcheck::consumableInstances(first, m, false) < 1) return -1;
    // The instance's tasks also take their floating units.
    if (ClusterResources::floatingTasks(first, false) < tasks) return -1;
    // Too little memory gives 0, unlike the shortages above, so it does not defer the class.
    if (!memoryFits(s, m)) return 0;

    int fits = 1;
    if (!first->requirements().empty()) {
        fits = evaluateUserText("REQUIREMENTS", first->requirements(),
                                static_cast<Context*>(m), static_cast<Context*>(s),
                                static_cast<Context*>(s->job()));
        if (fits < 0) {
            dprintfx(kNegotiate, "\tRequirements cannot yet be determined for step %s\n",
                     id);
            return -1;
        }
    }
    // Tested only once the requirements hold. Undecidable preferences become 0 rather than -1,
    // since pass 0 ignores them and can still place the step on this machine.
    if (fits && pass == 1 && !first->preferences().empty()) {
        fits = evaluateUserText("PREFERENCES", first->preferences(),
                                static_cast<Context*>(s), static_cast<Context*>(m));
        if (fits < 0) {
            dprintfx(kNegotiate,
                     "Step %s has preferences which cannot yet be determined \n", id);
            fits = 0;
        }
    }
    if (!fits) {
        dprintfx(kStepWalk, "\tRequirements FALSE; step skipped\n");
        return 0;
    }
    return 1;
}

}  // namespace

// Walks one class's queue in its own order and stops at the first step the machine takes, so that
// order decides within a class. Otherwise it returns -1 if any step was undecidable, and 0 if all
// were refused or the queue is empty.
int HoldandDefer::negotiate_steps(DispatchState& d, Machine_Allocation* alloc, RunClassRec* rc,
                                  BTreePath<cmStep, cmStep>* steps, cmStep*& chosen, int pass) {
    const char* const fn = "cm::negotiate_steps";
    cmMachine* m = alloc->machine;
    const char* mname = nameOf(m);
    const bool masterOnly = m->flagIsSet(cmMachine::MASTER_NODE_EXCLUSIVE);
    int result = 0;
    BT_Path::NodePath p(0, 5);
    for (cmStep* s = steps->locate_first(p); s; s = steps->locate_next(p)) {
        cmStep::writeLock(s, fn, __LINE__);
        const char* id = s->id().c_str();
        // The step's verdict: 1 chosen, -1 undecidable, 0 refused.
        const int v = passesStepLimits(s, rc, m, id, mname)
                          ? machineVerdict(d, alloc, rc, s, pass, masterOnly, id)
                          : 0;
        dprintfx(kLocks, "%s: Releasing lock on Step %s , value = %d\n", fn, id, 0);
        cmStep::unlock(s, fn, __LINE__);
        if (v == 1) {
            // A step from an earlier class is replaced only when the comparison is above zero; on
            // a tie it stays. The return is 1 either way, so this class's stamps are left alone
            // and its step can be found again next cycle.
            if (!chosen || step_prio_compare(chosen, s) > 0) chosen = s;
            return 1;
        }
        if (v < 0) result = -1;
    }
    return result;
}
