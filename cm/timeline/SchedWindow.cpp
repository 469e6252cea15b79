// Data-staging schedule windows, their allocations on the timeline, and the
// timeline side of DstgSchedHelper (its window list).
#include "cm/timeline/SchedWindow.h"

#include <cstdlib>
#include <vector>

#include "cm/queues/DstgSchedHelper.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "cm/timeline/TimelineServices.h"
#include "cm/timeline/VirtualTimeline.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/VirtualSpaces.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"

namespace {

const char* const kNoName = "No Name";

// Calls fn once for each placement, so a machine used by two nodes is passed twice. A null step
// gives no calls.
template <class Fn>
void forEachPlacedMachine(cmStep* step, Fn fn) {
    for (int i = 0; step && i < step->nodeCount(); ++i) {
        Node* node = step->node(i);
        // A null node ends the whole walk, while a usage without a cmMachine ends only the walk of
        // its node.
        if (!node) break;
        for (int j = 0; j < node->machineCount(); ++j) {
            NodeMachineUsage* u = node->usage(j);
            auto* m = u ? dynamic_cast<cmMachine*>(u->machine()) : nullptr;
            if (!m) break;
            fn(m);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- windows

SchedWindow::SchedWindow() {
    initSchedWindow();
}

SchedWindow::SchedWindow(cmStep* step) {
    initSchedWindow();
    assignStep(step);
}

SchedWindow::SchedWindow(cmStep* step, int64_t start) {
    initSchedWindow();
    assignStep(step);
    startTime = start;
    // The window lasts the step's remaining wall clock time. Without a step it is empty, with its
    // end equal to its start.
    endTime = step ? cmStep::addTime(start, step->expectedWallClockRemaining()) : start;
}

SchedWindow::~SchedWindow() {
    // Takes the window off its step, so the step is not left with a pointer to a deleted window.
    unassignStep();
    if (accumulator_) accumulator_->rel_ref("SchedWindow::~SchedWindow");
}

void SchedWindow::initSchedWindow() {
    // A new window has no references, not even its creator's. The first get_ref brings the count
    // to 1, and the release that matches it deletes the window.
    refs_ = 0;
    step_ = nullptr;
    name_ = kNoName;
    // One clock reading serves all three times, so they start out equal.
    startTime = endTime = consideredAt = Clock::now();
    accumulator_ = nullptr;
}

// Returns 1 when the step is taken and 0 when it is null or the window already has one. The
// constructors ignore this result.
int SchedWindow::assignStep(cmStep* step) {
    if (!step) return 0;
    // Even the same step is refused a second time, which keeps the window to a single reference on
    // its step.
    if (step_) {
        dprintfx(0x100000,
                 "ERROR: Step (%s) being assigned to SchedWindow (%s). Step(%s) was already "
                 "assigned to this window.\n",
                 step->id().c_str(), name_.c_str(), step_->id().c_str());
        return 0;
    }
    step->get_ref("SchedWindow::assignStep");
    step_ = step;
    name_ = step->id();
    // The pointer back to the window is not counted, and it replaces that of any other window the
    // step had.
    step->schedWindow = this;
    return 1;
}

int SchedWindow::unassignStep() {
    if (!step_) return 0;
    name_ = kNoName;
    // Cleared only if it still points here: if window B took the step after window A, letting go
    // of A must not cut the step from B.
    if (step_->schedWindow == this) step_->schedWindow = nullptr;
    cmStep* s = step_;
    // The member is cleared before the release, since the release may drop the last reference to
    // the step.
    step_ = nullptr;
    s->rel_ref("SchedWindow::unassignStep");
    return 1;
}

int SchedWindow::get_ref(const char*) {
    refLock_.p();
    const int n = ++refs_;
    refLock_.v();
    return n;
}

int SchedWindow::rel_ref(const char*) {
    refLock_.p();
    // The new count is copied under the lock, so the decision to delete rests on this call's own
    // result and not on a later change.
    const int n = --refs_;
    refLock_.v();
    if (n < 0) QW_FATAL("SchedWindow::rel_ref: reference count below zero");
    // Deleted only after the unlock, because the lock is a member of the window. A caller must not
    // touch the window after its last release; the returned count is a local copy.
    if (n == 0) delete this;
    return n;
}

int SchedWindow::display_ref() {
    return refs_;
}

void SchedWindow::accumulator(Accumulator* a) {
    if (a == accumulator_) return;
    const char* const label = "void SchedWindow::accumulator(Accumulator*)";
    // The new one is referenced before the old one is released. Null is accepted and just drops
    // the old one.
    if (a) a->get_ref(label);
    if (accumulator_) accumulator_->rel_ref(label);
    accumulator_ = a;
}

// ---------------------------------------------------------------- allocations

SchedWindowAllocation::~SchedWindowAllocation() {
    // Deleting an allocation takes it off the machines, the resource list and the availability
    // space, so none of them keeps a pointer to it.
    removeUsage();
}

int64_t SchedWindowAllocation::expectedEndTime() {
    return window_ ? window_->endTime : 0;
}

int64_t SchedWindowAllocation::windowStartTime() const {
    // Without a window the start is the present time, while expectedEndTime gives 0.
    return window_ ? window_->startTime : Clock::now();
}

cmStep* SchedWindowAllocation::windowStep() const {
    return window_ ? window_->step() : nullptr;
}

ResourceUpdatingContainer* SchedWindowAllocation::createResourceUpdatingContainer() {
    return new ResourceUpdatingSchedWindowAllocationContainer(this, expectedEndTime(), 1);
}

// Must run after virtualSpace is set, since the holder made here takes the first position of its
// range from it.
void SchedWindowAllocation::recordUsage() {
    listedOn_.clear();
    forEachPlacedMachine(windowStep(), [this](cmMachine* m) {
        m->window_usage.insert_last(this);
        // Remembered apart from the step, whose placement may have changed by the time the entries
        // are removed.
        listedOn_.push_back(m);
    });
    TimelineServices* s = TimelineServices::get();
    if (!s) return;
    s->resourceAllocations().insert(this);
    s->getClusterAvailabilityVSpace()->addResourceContainer(createResourceUpdatingContainer());
}

void SchedWindowAllocation::removeUsage() {
    // The machines it was listed on, whatever the step holds by now.
    for (cmMachine* m : listedOn_) {
        // Repeated until nothing is found, because a machine placed more than once was given one
        // entry for each placement.
        while (m->window_usage.delete_elem(this)) {
        }
    }
    listedOn_.clear();
    TimelineServices* s = TimelineServices::get();
    if (s) {
        SimpleVector<ResourceAllocation*>& list = s->resourceAllocations();
        for (int i = 0; i < list.size(); ++i) {
            if (list[i] != this) continue;
            // The last entry fills the gap, so the order is not kept: removing A from A, B, C
            // leaves C, B.
            list[i] = list[list.size() - 1];
            list.resize(list.size() - 1);
            break;
        }
        // No space is gathered only to take a holder out of it.
        if (ClusterAvailabilityVSpace* cas = s->existingClusterAvailabilityVSpace()) {
            // The holder has only a plain pointer to this allocation, so it must leave the
            // availability space before the allocation is gone.
            const int at = cas->findSchedWindowAllocationContainer(this);
            if (at >= 0) cas->removeResourceContainer(at);
        }
    }
    // Comes last, once the holder that covers the space is out. Setting -1 makes a second call
    // skip this step, and V0 is never removed here.
    if (virtualSpace > 0) {
        VirtualTimeline::removeVirtualSpace(virtualSpace);
        virtualSpace = -1;
    }
}

// Charges the step from the window's own space up to the last space that its end reaches. With
// space 2 and an end that reaches space 4, V2 to V4 are charged.
void SchedWindowAllocation::ledger(bool charge) {
    cmStep* step = windowStep();
    if (!step || virtualSpace <= 0) return;
    VirtualSpaces& vs = virtual_spaces();
    const int cur = vs.current();
    const int last = vs.last();
    vs.setCurrentAndRangeEnd(virtualSpace,
                             vs.computeLastInterferingVirtualSpace(expectedEndTime()));
    // The tracker operations used here take no locks, so the machines are locked around them. The
    // earlier range is put back afterwards.
    PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
    if (charge)
        PreemptResourcesTracker::decreaseVirtualResourcesBy(
            step, PreemptResourcesTracker::TERMINATE, false);
    else
        PreemptResourcesTracker::increaseVirtualResourcesBy(
            step, PreemptResourcesTracker::TERMINATE, false);
    PreemptResourcesTracker::unlockMachinesOf(step);
    vs.setCurrentAndRangeEnd(cur, last);
}

void SchedWindowAllocation::holdPlacement(Accumulator* placement) {
    cmStep* step = windowStep();
    TimelineServices* s = TimelineServices::get();
    // Does nothing for a step that already has a virtual placement, so placed_ is true only for a
    // placement this allocation made and may take back.
    if (!step || !placement || !s || placed_ || step->virtuallyAssigned) return;
    s->virtualAssignStep(step, placement);
    placed_ = true;
    // Charged after the assignment; dropPlacement undoes the two in reverse order.
    ledger(true);
}

void SchedWindowAllocation::dropPlacement(StepLock held) {
    const char* const fn = "void SchedWindowAllocation::dropPlacement(StepLock)";
    cmStep* step = windowStep();
    TimelineServices* s = TimelineServices::get();
    if (!placed_ || !step || !s) return;
    // The charge is given back while the step still has its placement, which the unassignment
    // below takes away.
    ledger(false);
    placed_ = false;
    // A step on its way holds the placement of its start by now.
    if (step->isRunningLike()) return;
    switch (held) {
        case StepLock::PROMOTABLE:
            // The unassignment runs under the exclusive lock in each case. Here the caller's
            // promotable lock is raised and lowered again, so the caller holds afterwards what it
            // held before.
            step->recordLock().promote();
            s->virtualUnassignSingleStep(step);
            step->recordLock().demote();
            break;
        case StepLock::WRITE:
            s->virtualUnassignSingleStep(step);
            break;
        case StepLock::NONE:
            // The lock is taken here, so a caller that passes NONE must not hold the step's lock
            // already.
            cmStep::writeLock(step, fn, __LINE__);
            s->virtualUnassignSingleStep(step);
            cmStep::unlock(step, fn, __LINE__);
            break;
    }
}

int schedWindowCompare(void* a, void* b) {
    const int64_t x = static_cast<SchedWindow*>(a)->startTime;
    const int64_t y = static_cast<SchedWindow*>(b)->startTime;
    // Compared and not subtracted, since the difference of two 64-bit times may not fit in an int.
    // Starts of 100 and 200 give -1, equal starts give 0.
    return x < y ? -1 : (x > y ? 1 : 0);
}

int schedWindowAllocationCompare(void* a, void* b) {
    // An allocation without a window counts as starting now, so its place in the order depends on
    // when the comparison runs.
    const int64_t x = static_cast<SchedWindowAllocation*>(a)->windowStartTime();
    const int64_t y = static_cast<SchedWindowAllocation*>(b)->windowStartTime();
    return x < y ? -1 : (x > y ? 1 : 0);
}

// ---------------------------------------------------------------- the helper's windows

namespace {
const char* const kListLock = "_schedWindowListLock";
constexpr uint64_t kDstg = 0x20000;
}  // namespace

int DstgSchedHelper::countOfSchedWindows() {
    return schedWindows.size();
}

// The position returned holds only while the list is unchanged. The lock is released before the
// return, so a caller that goes on to change the list must search again.
int DstgSchedHelper::findSchedWindowInList(cmStep* step) {
    const char* const fn = "int DstgSchedHelper::findSchedWindowInList(cmStep*)";
    lock_read(windowListLock, kListLock, fn);
    int at = -1;
    for (int i = 0; i < schedWindows.size() && at < 0; ++i)
        if (schedWindows[i] && schedWindows[i]->step() == step) at = i;
    lock_release(windowListLock, kListLock, fn);
    return at;
}

int DstgSchedHelper::insertSchedWindowInList(SchedWindow* window, cmStep* step) {
    const char* const fn = "bool_t DstgSchedHelper::insertSchedWindowInList(SchedWindow*, cmStep*)";
    // A step has at most one window in the list, so a second insertion returns 0 and takes no
    // reference.
    if (!window || findSchedWindowInList(step) >= 0) return 0;
    lock_write(windowListLock, kListLock, fn);
    schedWindows.insert(window);
    // This is the list's own reference, given back when the window is removed.
    window->get_ref(nullptr);
    lock_release(windowListLock, kListLock, fn);
    return 1;
}

int DstgSchedHelper::removeSchedWindowInList(cmStep* step) {
    const char* const fn = "bool_t DstgSchedHelper::removeSchedWindowInList(cmStep*)";
    const int at = findSchedWindowInList(step);
    // Searching under the read lock first spares the write lock when there is nothing to remove.
    if (at < 0) return 0;
    lock_write(windowListLock, kListLock, fn);
    SchedWindow* gone = nullptr;
    // Looked up again: the list may have changed since the search.
    for (int i = 0; i < schedWindows.size() && !gone; ++i) {
        if (!schedWindows[i] || schedWindows[i]->step() != step) continue;
        gone = schedWindows[i];
        dprintfx(kDstg, "DSTG: Removing schedwindow for %s\n", step->id().c_str());
        // Filled from the end, so positions found earlier are no longer valid.
        schedWindows[i] = schedWindows[schedWindows.size() - 1];
        schedWindows.resize(schedWindows.size() - 1);
    }
    lock_release(windowListLock, kListLock, fn);
    if (!gone) return 0;
    // Released after the list lock, because this may delete the window and with it release the
    // step.
    gone->rel_ref(nullptr);
    return 1;
}

void DstgSchedHelper::removeSchedWindowForStep(cmStep* step) {
    // This form is for callers that hold the step's lock in its promotable mode; others must name
    // what they hold.
    removeSchedWindowForStep(step, SchedWindowAllocation::StepLock::PROMOTABLE);
}

void DstgSchedHelper::removeSchedWindowForStep(cmStep* step, DstgSchedHelper::StepLock held) {
    if (!step) return;
    if (SchedWindowAllocation* a = findSchedWindowAllocationInResourceList(step)) {
        // The allocation goes before the window, since dropPlacement reaches the step through the
        // window and removing the window below may free it. Deleting the allocation then removes
        // its entries and its virtual space.
        a->dropPlacement(held);
        delete a;
    }
    if (SchedWindow* w = step->schedWindow) {
        if (!removeSchedWindowInList(step))
            dprintfx(kDstg, "DSTG: ERROR!! Remove could not find (%p) in schedWindowList\n",
                     static_cast<void*>(w));
    }
}

int DstgSchedHelper::removeAllSchedWindows() {
    const char* const fn = "int DstgSchedHelper::removeAllSchedWindows()";
    lock_write(windowListLock, kListLock, fn);
    // The copy takes over the references of the list, which is emptied under the same lock, so
    // each window is released exactly once.
    SimpleVector<SchedWindow*> gone = schedWindows;
    for (int i = 0; i < gone.size(); ++i) {
        SchedWindow* w = gone[i];
        if (!w) continue;
        dprintfx(kDstg, "DSTG: Removing SW[%d]: (%p;%s;%d;%d)\n", i, static_cast<void*>(w),
                 w->name().c_str(), i64toi32(w->startTime), i64toi32(w->endTime));
    }
    schedWindows.clear();
    lock_release(windowListLock, kListLock, fn);
    // Released outside the lock: a window that goes releases its step.
    for (int i = 0; i < gone.size(); ++i)
        if (gone[i]) gone[i]->rel_ref(nullptr);
    return 0;
}

SchedWindowAllocation* DstgSchedHelper::findSchedWindowAllocationInResourceList(cmStep* step) {
    TimelineServices* s = TimelineServices::get();
    if (!s) return nullptr;
    SimpleVector<ResourceAllocation*>& list = s->resourceAllocations();
    for (int i = 0; i < list.size(); ++i) {
        auto* a = dynamic_cast<SchedWindowAllocation*>(list[i]);
        // Allocations without a virtual space of their own are passed over, so one marked -1 does
        // not count as the step's.
        if (a && a->virtualSpace > 0 && a->windowStep() == step) return a;
    }
    return nullptr;
}

void DstgSchedHelper::insertSchedWindowVirtualSpaces(cmStep*, time_t from, time_t to) {
    const char* const fn =
        "void DstgSchedHelper::insertSchedWindowVirtualSpaces(cmStep*, time_t, time_t)";
    lock_read(windowListLock, kListLock, fn);
    // Copies the pointers only and takes no references, so the windows must stay alive until the
    // loop ends.
    SimpleVector<SchedWindow*> windows = schedWindows;
    lock_release(windowListLock, kListLock, fn);
    // Entered outside the list lock: the timeline calls out.
    for (int i = 0; i < windows.size(); ++i) {
        SchedWindow* w = windows[i];
        // Both bounds are excluded: for 100 to 200, a window starting at 150 is entered, and those
        // at 100 or 200 are not.
        if (!w || !(from < w->startTime && w->startTime < to)) continue;
        // Makes repeated calls harmless: a window whose step already has a space is not given a
        // second one.
        if (findSchedWindowAllocationInResourceList(w->step())) continue;
        auto* a = new SchedWindowAllocation(w);
        // The space comes first, because recordUsage puts a holder into the availability space
        // that reads it.
        a->virtualSpace = VirtualTimeline::addVirtualSpace(w->startTime);
        if (a->virtualSpace > 0) {
            a->recordUsage();
        } else {
            // No space was obtained. The mark keeps the destructor from removing one, and nothing
            // has been listed yet.
            a->virtualSpace = -1;
            delete a;
        }
    }
}

void DstgSchedHelper::endOfCycle() {
    if (countOfSchedWindows() > 0)
        dprintfx(0x100000, "DSTG: Total SchedWindows = %d.\n", countOfSchedWindows());
    TimelineServices* s = TimelineServices::get();
    if (!s) return;
    // Collected first, since each deletion takes an entry out of the resource list and moves the
    // last one into its place, which would make a loop over the list skip entries.
    std::vector<SchedWindowAllocation*> mine;
    SimpleVector<ResourceAllocation*>& list = s->resourceAllocations();
    for (int i = 0; i < list.size(); ++i)
        if (auto* a = dynamic_cast<SchedWindowAllocation*>(list[i])) mine.push_back(a);
    for (SchedWindowAllocation* a : mine) {
        // Takes the write lock of each step whose placement it gives back, so the caller must hold
        // none of these. Only the allocations go; the windows stay in the helper's list.
        a->dropPlacement(SchedWindowAllocation::StepLock::NONE);
        delete a;
    }
}
