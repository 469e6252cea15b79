// The dispatch cycle's part of the data-staging scheduler (members of
// DstgSchedHelper and SchedWindowAllocation, cm/queues/DstgSchedHelper.h,
// cm/timeline/SchedWindow.h): under just-in-time staging the application
// step first gets a window at the inbound step's expected end, the inbound
// step starts only once that window exists, the staging steps are told the
// machines the application step will get, and the application step is placed
// the ordinary way once its data are in.
//
// Runs on the dispatch thread under "serverpath" and the Queues lock, with
// the promotable read lock of the step being decided; a step's lock is always
// taken before the window list's.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "cm/queues/DstgSchedHelper.h"
#include "cm/queues/PendingWork.h"
#include "cm/records/Accumulator.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/DispatchState.h"
#include "cm/sched/Hard.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/SchedWindow.h"
#include "cm/timeline/TimelineServices.h"
#include "cm/timeline/VirtualTimeline.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/VirtualSpaces.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"

namespace {

constexpr uint64_t kDstg = 0x20000;
constexpr uint64_t kDispatch = 0x100000;

using Ret = DstgSchedHelper::_ret_codes;

const char* idOf(const cmStep* s) {
    return s ? s->id().c_str() : "(null)";
}

// Null when no scheduler has been made yet or when it is of another kind, such as the external
// one; callers have to test the result.
Hard* hard() {
    return dynamic_cast<Hard*>(DispatchState::the().scheduler);
}

// A missing step or one without a master task counts as DSTG_NODE_ANY, so asksForHostLists is
// false for it.
int dstgNodeOf(const cmStep* s) {
    Task* master = s ? s->masterTask() : nullptr;
    return master ? master->dstgNode() : Task::DSTG_NODE_ANY;
}

bool asksForHostLists(const cmStep* s) {
    const int mode = dstgNodeOf(s);
    return mode == Task::DSTG_NODE_MASTER || mode == Task::DSTG_NODE_ALL;
}

// A host list the user gave, not one this scheduler wrote.
bool ownHostList(const cmStep* s) {
    // writeHostList sets dstgHostList, and that mark alone tells the two kinds of list apart.
    // Without it, a list written in one cycle would look like the user's in the next and could no
    // longer be replaced.
    return s->stepVars().hostList().size() > 0 && !s->dstgHostList;
}

// The dispatch cycle was asked to stop for a fast-path step.
bool fastPathStop() {
    // Both flags are needed: an arrived fast-path step stops nothing while the cycle is not
    // interruptible.
    Hard* h = hard();
    return h && h->dispatch_interruptible.load() &&
           PendingWork::the().fastpath_step_arrived.load() != 0;
}

void interrupt(Accumulator* placement, const char* where) {
    // Gives back the reference that schedule_step handed out, so the caller must not touch the
    // placement after this call.
    if (placement) placement->rel_ref("fastPath interrupt");
    if (Hard* h = hard()) h->dispatch_interrupted = true;
    dprintfx(kDispatch, "FASTPATH: do_dispatching() interrupted in location %s\n", where);
}

// The machines of a placement, node by node, each with the initiators of
// the step's node it was found for.
std::vector<std::pair<string, int>> machinesOf(cmStep* step, Accumulator* placement) {
    std::vector<std::pair<string, int>> out;
    for (int n = 0; placement && n < placement->max_nodes; ++n) {
        // A placement may have more nodes than the step has Node objects; the extra ones are read
        // as further copies of node 0. Without any Node the count is 1.
        Node* node = step->node(n) ? step->node(n) : step->node(0);
        const int count = node ? node->initiatorCount() : 1;
        UiLink<Machine_Allocation>* cur = nullptr;
        // Entries come out in node order, and a machine that holds several allocations appears
        // once for each. The order matters, because setHostListForStagingSteps takes the first
        // entry as the master machine.
        while (Machine_Allocation* a = placement->runlist[n]->next(cur))
            if (a->machine) out.emplace_back(a->machine->name(), count);
    }
    return out;
}

// Writes the machines as the step's host list, one node per machine. What
// this scheduler wrote before is replaced, never added to, so that a window
// placed again every cycle keeps one list. A step whose nodes hold a
// placement keeps them when the list needs other nodes (false).
bool writeHostList(cmStep* step, const std::vector<string>& hosts) {
    Vector<string>& list = step->stepVars().hostList();
    // The shape fits when there is one node per host and each node has a single instance. Three
    // hosts fit three such nodes, but not one node of up to three instances, which has to be
    // expanded below.
    bool sameShape = step->nodeCount() == static_cast<int>(hosts.size());
    for (int i = 0; sameShape && i < step->nodeCount(); ++i)
        sameShape = step->node(i)->maxInstances() == 1;
    // This test comes before the list is cleared, so a refused step keeps its old list untouched.
    if (!sameShape && step->virtuallyAssigned) return false;
    list.clear();
    for (size_t i = 0; i < hosts.size(); ++i) step->addHostList(hosts[i], static_cast<int>(i));
    if (!sameShape) step->expandHostList();
    step->dstgHostList = 1;
    return true;
}

// The step's promotable read lock, as the decision holds it.
void lockPromotable(cmStep* s, const char* fn, int line) {
    dprintfx(dbg::LOCKING, "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n",
             fn, line, idOf(s), s->recordLock().value());
    s->recordLock().pr_promote();
    dprintfx(dbg::LOCKING, "%s: Got Step read_to_promote lock, value = %d\n", fn,
             s->recordLock().value());
}

void release(cmStep* s, const char* fn, int line) {
    dprintfx(dbg::LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, line, idOf(s),
             s->recordLock().value());
    s->recordLock().v();
}

}  // namespace

// ---------------------------------------------------------------- timing

namespace {

// The inbound step's expected end from t. A running inbound step ends when
// its start said it would, not a whole run after now; an end already
// passed is now.
int64_t expectedEndOf(cmStep* in, int64_t t, int64_t now) {
    // A step that started at 1000 and is expected to end at 1600 gives 1600 when asked at 1400,
    // and 1700 when asked at 1700. Without a recorded end the estimate is made from t.
    if (in->isRunningLike() && in->expected_end_time > 0)
        return std::max(now, in->expected_end_time);
    return in->expectedEndTime(t);
}

}  // namespace

// The earliest start depends only on the inbound step. A step without one, or the inbound step
// itself, may start now, which is why an inbound step's own window is aimed at the current time.
time_t DstgSchedHelper::getEarliestStartTime(cmStep* step) {
    const int64_t now = Clock::now();
    cmStep* in = getDstgInStep(step);
    if (!in || step == in) return static_cast<time_t>(now);
    if (!in->schedWindow) return static_cast<time_t>(expectedEndOf(in, now, now));
    int64_t t;
    // Only a listed window that still lies ahead moves the estimate: the inbound step then ends
    // one run after the window's start, not after now. A window whose start has passed says
    // nothing about the end, so the step's state decides.
    if (findSchedWindowInList(in) >= 0 && in->schedWindow->startTime > now)
        t = in->expectedEndTime(in->schedWindow->startTime);
    else if (in->state() == Step::COMPLETED)
        t = now;
    else
        t = expectedEndOf(in, now, now);
    dprintfx(kDstg, "DSTG: (%s)Earliest Start Time=%d\n", idOf(step), i64toi32(t));
    return static_cast<time_t>(t);
}

namespace {

// The window's new start by the minimum interval from the windows of the
// cycle: onto one that starts shortly after the requested start, or M
// seconds after one that starts shortly before it, again until no window
// is that close (each move is later, so this ends).
int64_t spacedStart(SchedWindow* w, int64_t requested) {
    // With M=60, a request for 1000 and windows at 970 and 1040, the first round moves t to 970 +
    // 60 = 1030, because 970 is less than 60 seconds earlier. The second moves it to 1040, which
    // is less than 60 seconds later. The third finds nothing, since an equal start is no conflict,
    // and 1040 is returned.
    const int64_t m = DstgSchedHelper::dstgMinSchedulingInterval();
    dprintfx(kDstg, "DSTG: dstg_min_scheduling_interval = %d\n", static_cast<int>(m));
    TimelineServices* services = TimelineServices::get();
    if (!services) return requested;
    SimpleVector<ResourceAllocation*>& list = services->resourceAllocations();
    int64_t t = requested;
    bool moved = false;
    // Each window offers two places to move to, c and c + M, and t only grows, so there are at
    // most twice as many moves as list entries. The extra round is the one that finds no match.
    for (int round = 0; round <= 2 * list.size(); ++round) {
        bool matched = false;
        for (int i = 0; i < list.size() && !matched; ++i) {
            auto* a = dynamic_cast<SchedWindowAllocation*>(list[i]);
            // The list holds other kinds of allocation too, and the window being placed must not
            // push itself away from its own earlier start.
            if (!a || a->window() == w) continue;
            const int64_t c = a->windowStartTime();
            dprintfx(kDstg, "DSTG: Found existing SchedWindowAllocation at = %d\n", i64toi32(c));
            if (c < t && t - m < c) {
                dprintfx(kDispatch,
                         "DSTG: (%s) Requested start time: %d; Modified by minInterval to: %d\n",
                         w->name().c_str(), i64toi32(t), i64toi32(c + m));
                t = c + m;
                matched = true;
            } else if (t < c && c < t + m) {
                dprintfx(kDispatch,
                         "DSTG: (%s) Requested start time: %d; Moved to existing window at: %d\n",
                         w->name().c_str(), i64toi32(t), i64toi32(c));
                t = c;
                matched = true;
            }
        }
        if (!matched) break;
        moved = true;
    }
    if (!moved)
        dprintfx(kDispatch, "DSTG: Start time for new SchedWindowAllocation: %d\n", i64toi32(t));
    return t;
}

// The window starts at t and lasts as long as its step runs.
void retime(SchedWindow* w, int64_t t) {
    w->startTime = t;
    cmStep* s = w->step();
    // A window without a step gets no length and ends where it starts.
    w->endTime = s ? cmStep::addTime(t, s->expectedWallClockRemaining()) : t;
}

}  // namespace

// Gives the step a window and room in it. The caller holds the step's promotable read lock, as the
// dropPlacement calls rely on. The result is the recorded allocation, or null when no room was
// found; in that case the window itself stays with the step, and the next call takes the branch
// for an existing window.
SchedWindowAllocation* DstgSchedHelper::scheduleDstgStep(cmStep* step) {
    dprintfx(kDispatch, "DSTG: Attempting to schedule %s\n", idOf(step));
    const int64_t t = getEarliestStartTime(step);
    SchedWindowAllocation* a = nullptr;
    if (!step->schedWindow) {
        dprintfx(kDstg, "DSTG: Creating SchedWindow for %s with start time=%d.\n", idOf(step),
                 i64toi32(t));
        auto* w = new SchedWindow(step, t);
        if (!insertSchedWindowInList(w, step)) {
            dprintfx(kDstg, "DSTG: ERROR!! Insert found schedWindow(%p) already in the list.\n",
                     static_cast<void*>(w));
            // Nobody holds it: it goes, and the step keeps the window it has.
            w->get_ref(nullptr);
            w->rel_ref(nullptr);
            if (!step->schedWindow) return nullptr;
        }
        // The step's own pointer is used rather than w, because after a refused insert w is gone
        // and the step still has its earlier window.
        a = new SchedWindowAllocation(step->schedWindow);
    } else {
        SchedWindow* w = step->schedWindow;
        // The allocation made for this window before has to give up its placement first; otherwise
        // the step would compete with its own earlier hold while new room is sought.
        if (SchedWindowAllocation* old = findSchedWindowAllocationInResourceList(step)) {
            dprintfx(kDstg,
                     "DSTG: Recomputing SchedWindowAllocation for %s. WindowStartTime=%d New "
                     "time=%d\n",
                     idOf(step), i64toi32(w->startTime), i64toi32(t));
            old->dropPlacement(StepLock::PROMOTABLE);
            delete old;
        } else {
            dprintfx(kDstg,
                     "DSTG: Creating SchedWindowAllocation from existing SchedWindow for %s. "
                     "Previous start time %d; New Start time %d\n",
                     idOf(step), i64toi32(w->startTime), i64toi32(t));
        }
        a = new SchedWindowAllocation(w);
        // The window gets its new time before computeNewStartTime runs, because that method takes
        // the start of its search from the window.
        retime(w, spacedStart(w, t));
    }
    if (a->computeNewStartTime()) {
        a->recordUsage();
    } else {
        a->dropPlacement(StepLock::PROMOTABLE);
        delete a;
        a = nullptr;
    }
    // The report is written after success and failure alike, so a query shows the window's current
    // start even when no room was found this time.
    setQueryReport(step);
    return a;
}

// ---------------------------------------------------------------- placing at the window

int SchedWindowAllocation::computeNewStartTime() {
    // Tries to place the window's step at the window's start and nowhere else. It gives 1 when the
    // allocation holds a placement and 0 otherwise, and it leaves the current virtual space and
    // range as it found them. An allocation that got 0 may still own a virtual space, so the
    // caller drops it with dropPlacement.
    cmStep* step = windowStep();
    Hard* h = hard();
    if (!step || !h) return 0;
    VirtualSpaces& vs = virtual_spaces();
    // The search relies on the step's machine map. It is rebuilt when machines were added since,
    // when it was marked stale, or when it is no newer than the last domain change; an equal time
    // counts as old, as the change may have come later in the same second.
    if (step->state() == Step::STATE_IDLE &&
        (step->map_machine_count < MachineIndex::the().machine_count || step->vectorMapStale > 0 ||
         step->vectorMapTime <= h->domain_changed_time.load()))
        h->create_vector_map(step);
    const int64_t b = windowStartTime();
    dprintfx(kDispatch, "DSTG: (%s) searchStartTime=%d\n", idOf(step), i64toi32(b));
    const int savedCurrent = vs.current();
    const int savedLast = vs.last();
    // Every exit after this point goes through leave, because the rest of the cycle works with the
    // space and range saved above.
    auto leave = [&](int rc) {
        vs.setCurrentAndRangeEnd(savedCurrent, savedLast);
        return rc;
    };
    // A negative number means that this allocation has no space of its own yet.
    if (virtualSpace < 0) {
        dprintfx(kDispatch, "DSTG: Calling addVirtualSpace %d for step %s. Now=%d\n", i64toi32(b),
                 idOf(step), i64toi32(Clock::now()));
        virtualSpace = VirtualTimeline::addVirtualSpace(b);
    }
    // Space 0 is the present and cannot serve as a window's space, so 0 counts as failure like a
    // negative number. The field goes back to -1 so that no later code takes it for a space of
    // this allocation.
    if (virtualSpace <= 0) {
        dprintfx(dbg::ALWAYS,
                 "DSTG: addVirtualSpace could not create a virtual space at %d for step %s. "
                 "Now=%d\n",
                 i64toi32(b), idOf(step), i64toi32(vs.instant(0)));
        virtualSpace = -1;
        return leave(0);
    }
    if (vs.instant(virtualSpace) <= vs.instant(0)) {
        dprintfx(kDstg,
                 "DSTG: (%s)Start time=%d; current time=%d; Moving virtual space to new time\n",
                 idOf(step), i64toi32(vs.instant(virtualSpace)), i64toi32(vs.instant(0)));
        VirtualTimeline::moveVirtualSpace(virtualSpace, b);
    }
    dprintfx(kDispatch, "DSTG: %s will be scheduled in V%d at %d\n", idOf(step), virtualSpace,
             i64toi32(vs.instant(virtualSpace)));
    // Narrowing the range to one space makes schedule_step test the window's instant instead of
    // looking for a later one.
    vs.setCurrentAndRangeEnd(virtualSpace, virtualSpace);
    Accumulator* placement = h->schedule_step(step, 0);
    // The request can arrive while schedule_step runs, so it is tested afterwards, before anything
    // is recorded. The interrupted case then leaves through the same exit as a failed search.
    if (fastPathStop()) {
        interrupt(placement, "4 part II (after schedule_step, for Dstg job.)");
        placement = nullptr;
    }
    if (!placement) {
        dprintfx(dbg::ALWAYS, "DSTG: Unable to schedule step %s at %d; Now=%d\n", idOf(step),
                 i64toi32(b), i64toi32(vs.instant(0)));
        return leave(0);
    }
    // The window keeps the placement because setHostListForStagingSteps later reads the
    // application step's machines from it.
    window()->accumulator(placement);
    if (asksForHostLists(step) && !ownHostList(step)) {
        std::vector<string> hosts;
        for (auto& [name, count] : machinesOf(step, placement)) hosts.push_back(name);
        // The step is held with a promotable read lock; writing its host list needs the write
        // lock, which is held just for the write and then turned back into what the caller
        // expects.
        step->recordLock().promote();
        writeHostList(step, hosts);
        step->recordLock().demote();
    }
    dprintfx(kDispatch, "DSTG: Scheduled step %s at %d in V%d; Time at V0 is %d\n", idOf(step),
             i64toi32(vs.instant(virtualSpace)), virtualSpace, i64toi32(vs.instant(0)));
    // schedule_step has run since the range was set, so it is set again before the placement is
    // held in the window's space.
    vs.setCurrentAndRangeEnd(virtualSpace, virtualSpace);
    holdPlacement(placement);
    // The reference from schedule_step goes last, once holdPlacement has finished with the
    // placement.
    placement->rel_ref("DSTG: window placement");
    return leave(1);
}

// ---------------------------------------------------------------- starting

void DstgSchedHelper::startDstgStep(cmStep* step, Accumulator* placement) {
    dprintfx(kDispatch, "DSTG: Attempting to start %s\n", idOf(step));
    // The window's own placement, if it gave one, goes before the start's.
    removeSchedWindowForStep(step, StepLock::PROMOTABLE);
    // The room is taken in the virtual timeline first, then the step is given its placement, and
    // only then does it join the starting steps, so that it is complete when it gets there. The
    // caller still owns its reference to the placement and releases it after this call.
    Hard* h = hard();
    if (h) h->virtual_assign_step(step, placement);
    step->setAccForJobStart(placement);
    JobStartPreemptCollection::theInstance()->addStartingCMStep(step);
}

// ---------------------------------------------------------------- what queries show

void DstgSchedHelper::setQueryReport(cmStep* step) {
    // Without an application step the staging step has nothing to wait for and can never be
    // placed, so the user is told to cancel the job instead of being shown a start time.
    cmStep* app = getDstgAppStep(step);
    if (!app) {
        Hard::setQueryMessage(
            step, string("No data-staging dependent application step was found in this job.\n"),
            true);
        Hard::setQueryMessage(step,
                              string("This step cannot be scheduled. Cancel and check for error "
                                     "in job command file before re-submission.\n"),
                              false);
        return;
    }
    SchedWindow* w = step->schedWindow;
    if (w) step->consideredAt(w->consideredAt);
    string first;
    if (isInbound(step)) {
        first = string::format(
            "This step is an inbound data staging step. It can only be scheduled after (%s) can "
            "be scheduled.\n",
            idOf(app));
    } else if (isApplication(step) && step->number() <= 1) {
        // Only the application step that waits for the inbound data, numbered 0 or 1, gets this
        // text; later ones are scheduled the ordinary way.
        cmStep* in = getDstgInStep(step);
        first = string::format(
            "This application step is dependent on completion of the inbound data staging step "
            "%s.\n",
            in ? idOf(in) : "");
    }
    Hard::setQueryMessage(step, first, true);
    if (!w) return;
    char when[64] = {0};
    const time_t start = static_cast<time_t>(w->startTime);
    // ctime_r ends its text with a newline, so the fallback for a time it cannot convert adds one
    // as well.
    if (!ctime_r(&start, when)) snprintf(when, sizeof when, "%d\n", i64toi32(w->startTime));
    Hard::setQueryMessage(step, string::format("This step has been scheduled to start at %s", when),
                          false);
}

// ---------------------------------------------------------------- host lists

void DstgSchedHelper::setHostListForStagingSteps(cmStep* step, SchedWindow* window) {
    // Turns the application step's placement into host lists for the steps around it. It needs a
    // window that already has a placement, and it expects the caller to hold the promotable lock
    // of step, one of the staging steps, but not that of the application step, which is
    // write-locked here.
    const char* const fn =
        "void DstgSchedHelper::setHostListForStagingSteps(cmStep*, SchedWindow*)";
    cmStep* in = getDstgInStep(step);
    cmStep* out = getDstgOutStep(step);
    cmStep* app = getDstgAppStep(step);
    if (!app) {
        dprintfx(dbg::ALWAYS,
                 "DSTG: No application step is dependent on data staging. Check for JCF errors.\n");
        return;
    }
    if (!in && !out) {
        dprintfx(kDispatch, "DSTG: ERROR Inbound and outbound staging steps for %s not found",
                 idOf(step));
        return;
    }
    if (!window || !window->accumulator()) {
        dprintfx(kDispatch, "DSTG: ERROR Accumulator for %s not found",
                 window ? window->name().c_str() : idOf(app));
        return;
    }
    std::vector<std::pair<string, int>> machines;
    // With task geometry and no host list of the user's, the machines are not used to pin
    // anything: the vector stays empty and the method ends below.
    const bool pinnable = ownHostList(app) || app->taskGeometry().empty();
    if (pinnable) machines = machinesOf(app, window->accumulator());
    if (machines.empty()) {
        // No machine to stage to: the staging steps run where they fit.
        dprintfx(dbg::ALWAYS,
                 "DSTG: The placement of %s names no machine; the host lists of its staging "
                 "steps are left as they are.\n",
                 idOf(app));
        return;
    }
    const string master = machines.front().first;
    dprintfx(kDstg, "DSTG: Master machine name is %s\n", master.c_str());

    // The application step runs where its window found room (unless it
    // names its own machines or places by task geometry or blocking).
    if (!ownHostList(app) && app->taskGeometry().empty() && app->blocking() == 0) {
        std::vector<string> hosts;
        for (size_t j = 0; j < machines.size(); ++j) {
            dprintfx(kDstg, "DSTG: Adding host %s to hostlist of %s at index %d\n",
                     machines[j].first.c_str(), idOf(app), static_cast<int>(j));
            hosts.push_back(machines[j].first);
        }
        // decideInbound has released the application step before this call, so a plain write lock
        // can be taken.
        cmStep::writeLock(app, fn, __LINE__);
        if (!writeHostList(app, hosts))
            dprintfx(dbg::ALWAYS, "DSTG: %s holds a placement; its host list is kept.\n",
                     idOf(app));
        cmStep::unlock(app, fn, __LINE__);
    }

    for (cmStep* staging : {in, out}) {
        if (!staging) continue;
        // The thread already holds the promotable lock of the step it was called for and must
        // promote it; asking for a second, separate write lock would wait for itself. The other
        // staging step is not held and is locked from the start.
        const bool self = staging == step;
        if (self) {
            dprintfx(dbg::LOCKING,
                     "%s-%d: Attempting to promote lock on Step %s to write, value = %d\n", fn,
                     __LINE__, idOf(staging), staging->recordLock().value());
            staging->recordLock().promote();
            dprintfx(dbg::LOCKING, "%s: Promoted to Step write lock, value = %d\n", fn,
                     staging->recordLock().value());
        } else {
            cmStep::writeLock(staging, fn, __LINE__);
        }
        std::vector<string> hosts;
        // With a placement on machines A, B and C, a step that stages on the master gets the list
        // A, and the other kinds get A, B, C.
        if (dstgNodeOf(staging) == Task::DSTG_NODE_MASTER) {
            dprintfx(kDstg, "DSTG: Adding host %s to hostlist to run master task of %s\n",
                     master.c_str(), idOf(staging));
            hosts.push_back(master);
        } else {
            for (auto& [name, count] : machines) {
                dprintfx(kDstg, "DSTG: Adding host %s to hostlist of %s\n", name.c_str(),
                         idOf(staging));
                hosts.push_back(name);
            }
        }
        // A list from the user wins over the placement. A staging step that holds a placement of
        // another shape also keeps its list, as writeHostList refuses it.
        if (!ownHostList(staging)) writeHostList(staging, hosts);
        if (self) {
            dprintfx(dbg::LOCKING, "%s-%d: Demoting lock on Step %s to read, value = %d\n", fn,
                     __LINE__, idOf(staging), staging->recordLock().value());
            // Each lock goes back the way it came: the caller's step returns to the promotable
            // read lock, the other one is let go.
            staging->recordLock().demote();
        } else {
            cmStep::unlock(staging, fn, __LINE__);
        }
    }
}

// ---------------------------------------------------------------- the decision

namespace {

// An inbound step: its application step's window first, then the inbound
// step now, else in a window of its own.
Ret decideInbound(DstgSchedHelper& d, cmStep* step) {
    const char* const fn =
        "DstgSchedHelper::_ret_codes DstgSchedHelper::checkScheduleDstgStep(cmStep*)";
    dprintfx(kDstg, "DSTG: %s is a inbound dstg step\n", idOf(step));
    cmStep* app = DstgSchedHelper::getDstgAppStep(step);
    if (!app) {
        dprintfx(dbg::ALWAYS,
                 "DSTG: No application step is dependent on data staging. Check for JCF errors.\n");
        d.setQueryReport(step);
        return DstgSchedHelper::NOT_SCHEDULED;
    }
    // The step's lock is given up before the application step's is taken, so two step locks are
    // not held together here. The caller expects to hold the step on return, so it is locked again
    // before the result is looked at.
    release(step, fn, __LINE__);
    lockPromotable(app, fn, __LINE__);
    SchedWindowAllocation* appWindow = d.scheduleDstgStep(app);
    release(app, fn, __LINE__);
    lockPromotable(step, fn, __LINE__);
    // Staging data before the application step has a place to run would be pointless, so without
    // its window the inbound step does not start either.
    if (!appWindow) return DstgSchedHelper::NOT_SCHEDULED;

    dprintfx(kDispatch, "DSTG: %s dstgNode is %d\n", idOf(step), dstgNodeOf(step));
    // The list has to be written before schedule_step below, so that the inbound step is placed on
    // the machines the application step will get.
    if (asksForHostLists(step) && !ownHostList(step))
        d.setHostListForStagingSteps(step, appWindow->window());

    Hard* h = hard();
    Accumulator* placement = h ? h->schedule_step(step, 0) : nullptr;
    // The interrupt releases the placement, so this has to return before the start. The
    // application step's window stays for the next cycle.
    if (fastPathStop()) {
        interrupt(placement,
                  "4 part I (after schedule_step, before scheduleDstgStep/startDstgStep, for Dstg "
                  "job.)");
        return DstgSchedHelper::NOT_SCHEDULED;
    }
    if (placement) {
        d.startDstgStep(step, placement);
        placement->rel_ref("dstg started");
        return DstgSchedHelper::STARTED;
    }
    // No room now, so the step gets a window of its own. The answer is NOT_SCHEDULED with or
    // without it, because nothing has been started; the window only keeps the room.
    if (SchedWindowAllocation* own = d.scheduleDstgStep(step)) {
        dprintfx(kDispatch, "DSTG: Data staging step %s was scheduled in the future at %d\n",
                 idOf(step), i64toi32(own->windowStartTime()));
    } else {
        dprintfx(kDispatch, "DSTG: Data staging step %s could not be scheduled in the future\n",
                 idOf(step));
        // The application step's window stays; its allocation of this
        // cycle goes with the placement it gave the step.
        release(step, fn, __LINE__);
        // Dropping the placement touches the application step, so its promotable lock is needed
        // once more, again in exchange for this step's lock. The step is locked again at the end
        // for the caller.
        lockPromotable(app, fn, __LINE__);
        appWindow->dropPlacement(DstgSchedHelper::StepLock::PROMOTABLE);
        delete appWindow;
        release(app, fn, __LINE__);
        lockPromotable(step, fn, __LINE__);
    }
    return DstgSchedHelper::NOT_SCHEDULED;
}

// An application step numbered 0 or 1: a window at its inbound step's
// expected end until the inbound step has completed, then the ordinary way.
Ret decideApplication(DstgSchedHelper& d, cmStep* step) {
    dprintfx(kDispatch, "DSTG: %s is an application step\n", idOf(step));
    cmStep* in = DstgSchedHelper::getDstgInStep(step);
    if (!in) {
        dprintfx(kDstg,
                 "DSTG: (%s) is an app step without a DstgIn Step. Will schedule NOW, then "
                 "TopDog.\n",
                 idOf(step));
        return DstgSchedHelper::SCHEDULE_NORMALLY;
    }
    // Without a listed window for the inbound step its state decides. If it has a window, the
    // application step goes straight on to the test of its own window below.
    if (d.findSchedWindowInList(in) < 0) {
        dprintfx(kDstg, "DSTG: Current state of dstgIn Step %s is %s.\n", idOf(in),
                 Step::stateName(in->state()));
        switch (in->state()) {
            case Step::COMPLETED:
                // The data are in, so the window has served its purpose; it is removed first, or
                // its hold would stand in the way of the ordinary placement.
                d.removeSchedWindowForStep(step);
                return DstgSchedHelper::SCHEDULE_NORMALLY;
            case Step::RUNNING:
                // A running inbound step has a known end, so an existing window is kept if it
                // already has its allocation for this cycle and is placed again if not. Without a
                // window the case leaves the switch and one is made below.
                if (step->schedWindow) {
                    if (d.findSchedWindowAllocationInResourceList(step))
                        return DstgSchedHelper::NOT_SCHEDULED;
                    d.scheduleDstgStep(step);
                    return DstgSchedHelper::SCHEDULED_FUTURE;
                }
                break;
            default:
                dprintfx(kDstg, "DSTG: DstgIn step %s has no schedwindow. Current state is %s.\n",
                         idOf(in), Step::stateName(in->state()));
                // The inbound step neither runs nor has a planned start, so there is no end to aim
                // at, and a window left from before would hold room for nothing.
                d.removeSchedWindowForStep(step);
                return DstgSchedHelper::NOT_SCHEDULED;
        }
    }
    SchedWindow* w = step->schedWindow;
    // A placed window stays while it starts no earlier than the data can be there. With a start of
    // 5000 it is kept for an earliest start of 4800, but placed again once that moves to 5200.
    if (w && w->accumulator() && w->startTime >= d.getEarliestStartTime(step)) {
        dprintfx(kDstg, "DSTG: (%s) appstep has already been scheduled at %d.\n", idOf(step),
                 i64toi32(w->startTime));
        return DstgSchedHelper::SCHEDULED_FUTURE;
    }
    dprintfx(kDstg, "DSTG: (%s) appstep will be scheduled in the future.\n", idOf(step));
    d.scheduleDstgStep(step);
    return DstgSchedHelper::SCHEDULED_FUTURE;
}

// An outbound step: now or not at all; it never gets a window.
Ret decideOutbound(DstgSchedHelper& d, cmStep* step) {
    dprintfx(kDispatch, "DSTG: %s is an outbound data staging step\n", idOf(step));
    Hard* h = hard();
    // The data to be staged out exist already, so there is no later moment to plan for; a failed
    // search is simply repeated when the step is next looked at.
    Accumulator* placement = h ? h->schedule_step(step, 0) : nullptr;
    if (fastPathStop()) {
        interrupt(placement,
                  "4 part III (after schedule_step, before startDstgStep, for Dstg job.)");
        return DstgSchedHelper::NOT_SCHEDULED;
    }
    if (!placement) return DstgSchedHelper::NOT_SCHEDULED;
    d.startDstgStep(step, placement);
    // The reference from schedule_step is released only after startDstgStep has handed the
    // placement to the step.
    placement->rel_ref("start dstg step");
    return DstgSchedHelper::STARTED;
}

}  // namespace

// Decides what the cycle does with one step of a staging job. The caller holds the step's
// promotable read lock and still holds it on return, although decideInbound lets go of it in
// between. SCHEDULE_NORMALLY hands the step back to the ordinary scheduling; with the other
// results it has been dealt with here.
DstgSchedHelper::_ret_codes DstgSchedHelper::checkScheduleDstgStep(cmStep* step) {
    // Data staged at submission are not tied to the application step's start, so no step of such a
    // job needs a window.
    if (dstgTime() == AT_SUBMIT) {
        dprintfx(kDstg, "DSTG: (%s) dstg_time is AT_SUBMIT\n", idOf(step));
        return SCHEDULE_NORMALLY;
    }
    dprintfx(kDstg, "DSTG: checkScheduleDstgStep() is looking at %s\n", idOf(step));
    if (isInbound(step)) return decideInbound(*this, step);
    if (isApplication(step) && step->number() <= 1) return decideApplication(*this, step);
    // Application steps numbered 2 or higher fail the test above and come here; they do not wait
    // for the inbound step directly and need no window of this kind.
    if (!isOutbound(step)) {
        dprintfx(kDstg, "DSTG: (%s:%s) will be scheduled now, or as TopDog.\n", idOf(step),
                 step->stepVars().className().c_str());
        return SCHEDULE_NORMALLY;
    }
    return decideOutbound(*this, step);
}
