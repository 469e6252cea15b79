// The data-staging scheduling object: the windows in which data-staging steps
// are scheduled, and the test whether a step's data-staging dependency lets it
// be queued. The least form the queued limits and the reconfiguration need:
// no windows are made yet, so every step may be queued as far as data
// staging is concerned.
#pragma once

#include <ctime>
#include <mutex>

#include "thread/Semaphore.h"
#include "util/SimpleVector.h"

class SchedWindow;
class SchedWindowAllocation;
class cmStep;

class DstgSchedHelper {
  public:
    // The single helper, made with no windows on first use (any thread).
    static DstgSchedHelper* theInstance();

    // The windows in the list (read without the lock), and all of them
    // released (timeline side, cm/timeline/SchedWindow.cpp).
    int countOfSchedWindows();
    void removeAllSchedWindows();
    // 1 when the step may be queued as far as data staging is concerned;
    // 0 after filing the step in its class-user and class-group not-queued
    // queues itself. The caller holds the Queues lock and the step's lock.
    int evaluateDstgDependency(cmStep* step);

    // The schedule windows (cm/timeline/SchedWindow.h), one reference each,
    // under windowListLock ("_schedWindowListLock"). Their timeline side is
    // defined with the windows (cm/timeline/SchedWindow.cpp):
    SimpleVector<SchedWindow*> schedWindows{0, 5};
    Semaphore windowListLock{1, 0, 0};
    // The window allocation of the step that owns a virtual space, or null.
    SchedWindowAllocation* findSchedWindowAllocationInResourceList(cmStep* step);
    // Puts on the timeline the windows that start strictly inside
    // (from, to) and whose step has no allocation there yet.
    void insertSchedWindowVirtualSpaces(cmStep* step, time_t from, time_t to);

  private:
    DstgSchedHelper() = default;
};
