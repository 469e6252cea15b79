// Data-staging schedule windows, their allocations on the timeline, and the
// timeline side of DstgSchedHelper (its window list).
#include "cm/timeline/SchedWindow.h"

#include <cstdlib>

#include "cm/queues/DstgSchedHelper.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "cm/timeline/TimelineServices.h"
#include "cm/timeline/VirtualTimeline.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"

namespace {

const char* const kNoName = "No Name";

template <class Fn>
void forEachPlacedMachine(cmStep* step, Fn fn) {
    for (int i = 0; step && i < step->nodeCount(); ++i) {
        Node* node = step->node(i);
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
    endTime = step ? cmStep::addTime(start, step->expectedWallClockRemaining()) : start;
}

SchedWindow::~SchedWindow() {
    unassignStep();
    if (accumulator_) accumulator_->rel_ref("SchedWindow::~SchedWindow");
}

void SchedWindow::initSchedWindow() {
    refs_ = 0;
    step_ = nullptr;
    name_ = kNoName;
    startTime = endTime = consideredAt = Clock::now();
    accumulator_ = nullptr;
}

int SchedWindow::assignStep(cmStep* step) {
    if (!step) return 0;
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
    step->schedWindow = this;
    return 1;
}

int SchedWindow::unassignStep() {
    if (!step_) return 0;
    name_ = kNoName;
    if (step_->schedWindow == this) step_->schedWindow = nullptr;
    cmStep* s = step_;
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
    const int n = --refs_;
    refLock_.v();
    if (n < 0) QW_FATAL("SchedWindow::rel_ref: reference count below zero");
    if (n == 0) delete this;
    return n;
}

int SchedWindow::display_ref() {
    return refs_;
}

void SchedWindow::accumulator(Accumulator* a) {
    if (a == accumulator_) return;
    const char* const label = "void SchedWindow::accumulator(Accumulator*)";
    if (a) a->get_ref(label);
    if (accumulator_) accumulator_->rel_ref(label);
    accumulator_ = a;
}

// ---------------------------------------------------------------- allocations

SchedWindowAllocation::~SchedWindowAllocation() {
    removeUsage();
}

int64_t SchedWindowAllocation::expectedEndTime() {
    return window_ ? window_->endTime : 0;
}

int64_t SchedWindowAllocation::windowStartTime() const {
    return window_ ? window_->startTime : Clock::now();
}

cmStep* SchedWindowAllocation::windowStep() const {
    return window_ ? window_->step() : nullptr;
}

ResourceUpdatingContainer* SchedWindowAllocation::createResourceUpdatingContainer() {
    return new ResourceUpdatingSchedWindowAllocationContainer(this, expectedEndTime(), 1);
}

void SchedWindowAllocation::recordUsage() {
    forEachPlacedMachine(windowStep(), [this](cmMachine* m) { m->window_usage.insert_last(this); });
    TimelineServices* s = TimelineServices::get();
    if (!s) return;
    s->resourceAllocations().insert(this);
    s->getClusterAvailabilityVSpace()->addResourceContainer(createResourceUpdatingContainer());
}

void SchedWindowAllocation::removeUsage() {
    forEachPlacedMachine(windowStep(), [this](cmMachine* m) {
        while (m->window_usage.delete_elem(this)) {
        }
    });
    TimelineServices* s = TimelineServices::get();
    if (s) {
        SimpleVector<ResourceAllocation*>& list = s->resourceAllocations();
        for (int i = 0; i < list.size(); ++i) {
            if (list[i] != this) continue;
            list[i] = list[list.size() - 1];
            list.resize(list.size() - 1);
            break;
        }
        // No space is gathered only to take a holder out of it.
        if (ClusterAvailabilityVSpace* cas = s->existingClusterAvailabilityVSpace()) {
            const int at = cas->findSchedWindowAllocationContainer(this);
            if (at >= 0) cas->removeResourceContainer(at);
        }
    }
    if (virtualSpace > 0) {
        VirtualTimeline::removeVirtualSpace(virtualSpace);
        virtualSpace = -1;
    }
}

int schedWindowCompare(void* a, void* b) {
    const int64_t x = static_cast<SchedWindow*>(a)->startTime;
    const int64_t y = static_cast<SchedWindow*>(b)->startTime;
    return x < y ? -1 : (x > y ? 1 : 0);
}

int schedWindowAllocationCompare(void* a, void* b) {
    const int64_t x = static_cast<SchedWindowAllocation*>(a)->windowStartTime();
    const int64_t y = static_cast<SchedWindowAllocation*>(b)->windowStartTime();
    return x < y ? -1 : (x > y ? 1 : 0);
}

// ---------------------------------------------------------------- the helper's windows

int DstgSchedHelper::countOfSchedWindows() {
    return schedWindows.size();
}

void DstgSchedHelper::removeAllSchedWindows() {
    const char* const fn = "void DstgSchedHelper::removeAllSchedWindows()";
    lock_write(windowListLock, "_schedWindowListLock", fn);
    SimpleVector<SchedWindow*> gone = schedWindows;
    schedWindows.clear();
    lock_release(windowListLock, "_schedWindowListLock", fn);
    for (int i = 0; i < gone.size(); ++i)
        if (gone[i]) gone[i]->rel_ref(fn);
}

SchedWindowAllocation* DstgSchedHelper::findSchedWindowAllocationInResourceList(cmStep* step) {
    TimelineServices* s = TimelineServices::get();
    if (!s) return nullptr;
    SimpleVector<ResourceAllocation*>& list = s->resourceAllocations();
    for (int i = 0; i < list.size(); ++i) {
        auto* a = dynamic_cast<SchedWindowAllocation*>(list[i]);
        if (a && a->virtualSpace > 0 && a->windowStep() == step) return a;
    }
    return nullptr;
}

void DstgSchedHelper::insertSchedWindowVirtualSpaces(cmStep*, time_t from, time_t to) {
    const char* const fn =
        "void DstgSchedHelper::insertSchedWindowVirtualSpaces(cmStep*, time_t, time_t)";
    lock_read(windowListLock, "_schedWindowListLock", fn);
    for (int i = 0; i < schedWindows.size(); ++i) {
        SchedWindow* w = schedWindows[i];
        if (!w || !(from < w->startTime && w->startTime < to)) continue;
        if (findSchedWindowAllocationInResourceList(w->step())) continue;
        auto* a = new SchedWindowAllocation(w);
        a->virtualSpace = VirtualTimeline::addVirtualSpace(w->startTime);
        if (a->virtualSpace > 0) {
            a->recordUsage();
        } else {
            a->virtualSpace = -1;
            delete a;
        }
    }
    lock_release(windowListLock, "_schedWindowListLock", fn);
}
