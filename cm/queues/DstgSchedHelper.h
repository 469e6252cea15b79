// The data-staging scheduler: the steps of a data-staging job (an inbound
// staging step first, the application step that waits for it, an outbound
// staging step that waits for the application step) and when each of them
// may be queued and placed.
//
// Its members live with their concerns:
//   - here (cm/queues/DstgSchedHelper.cpp): the job's staging steps, and the
//     dependencies: whether a step may be queued (evaluateDstgDependency,
//     from cm::add_to_user), and what the end of a step frees or terminates
//     (checkDstgDependentSteps, from the job-start coordination's terminate
//     handler). Both run under the Queues lock their callers hold;
//   - cm/timeline/SchedWindow.cpp: the list of schedule windows and their
//     allocations on the cycle's timeline;
//   - cm/sched/DstgScheduling.cpp: the decision of the dispatch cycle for
//     every step of a data-staging job under just-in-time staging, the
//     windows' timing, the start of a staging step, the query report and
//     the host lists of the staging steps.
//
// A dependency text is a list of step ids separated by blanks; an id is
// matched and dropped whole, every time it occurs, so that the id of step
// 1 never matches inside the id of step 10.
#pragma once

#include <ctime>

#include "base/String.h"
#include "thread/Semaphore.h"
#include "util/SimpleVector.h"

class Accumulator;
class SchedWindow;
class SchedWindowAllocation;
class cmStep;

class DstgSchedHelper {
  public:
    // What the dispatch cycle does with a step after checkScheduleDstgStep.
    enum _ret_codes {
        SCHEDULE_NORMALLY = 0,  // place it the ordinary way (now, else as a top dog)
        STARTED = 1,            // placed now and handed to the job-start coordination
        SCHEDULED_FUTURE = 2,   // it has (or keeps) a window in the future
        NOT_SCHEDULED = 3,      // not placed in this cycle
    };
    // How a caller holds a step's lock.
    enum class StepLock { PROMOTABLE, WRITE, NONE };
    // The cluster's dstg_time.
    static constexpr int JIT = 0;
    static constexpr int AT_SUBMIT = 1;

    // The single helper, made with no windows on first use (any thread).
    static DstgSchedHelper* theInstance();

    // ---- the steps of a data-staging job
    static bool isInbound(const cmStep* s);
    static bool isOutbound(const cmStep* s);
    // A staging-dependent application step (neither staging kind).
    static bool isApplication(const cmStep* s);
    // The job has a staging step or a staging-dependent application step.
    static bool inDstgJob(cmStep* s);
    // The job's first step when it is an inbound step; its first outbound
    // step; its first application step numbered 1 whose dependency is not
    // empty and that has not ended. Null when there is none.
    static cmStep* getDstgInStep(cmStep* s);
    static cmStep* getDstgOutStep(cmStep* s);
    static cmStep* getDstgAppStep(cmStep* s);
    // The cluster's dstg_time and dstg_min_scheduling_interval.
    static int dstgTime();
    static int dstgMinSchedulingInterval();

    // ---- dependency texts
    static bool dependencyNames(const string& text, const string& id);
    // The text without id (every occurrence), its other ids in their order.
    static string dropFromDependency(const string& text, const string& id);

    // ---- dependencies (here)
    // 1 when the step may be counted as queued; 0 after filing it in its
    // class-user and class-group not-queued queues. The caller holds the
    // Queues lock and the step's lock.
    int evaluateDstgDependency(cmStep* step);
    // Drops the ids of the job's ended steps from the step's dependency.
    void verifyDstgDependencies(cmStep* step);
    // Drops the ended step from the dependent's dependency and queues the
    // dependent afresh when nothing is left. Always 0.
    int removeDstgDependency(cmStep* dependent, cmStep* ended);
    // The end of a step of the job: its dependents are freed, or terminated
    // when an inbound step did not complete; its window goes. Always 1.
    int checkDstgDependentSteps(cmStep* step);
    // A reconfiguration changed dstg_time: from just in time to at submit,
    // every window goes and every queued application step that still waits
    // for its inbound step is held as at-submit staging holds it. The
    // caller holds the Queues lock.
    void reconfigured(int before, int after);
    void holdWaitingApplicationSteps();

    // ---- the window list (cm/timeline/SchedWindow.cpp), under
    // windowListLock ("_schedWindowListLock"); one reference per window
    int countOfSchedWindows();
    int findSchedWindowInList(cmStep* step);
    int insertSchedWindowInList(SchedWindow* window, cmStep* step);
    int removeSchedWindowInList(cmStep* step);
    // The step's window allocation goes (the placement it gave the step
    // taken back, under the lock as the caller holds it: its promotable
    // read lock unless said), then its window.
    void removeSchedWindowForStep(cmStep* step);
    void removeSchedWindowForStep(cmStep* step, StepLock held);
    // Empties the list; answers 0.
    int removeAllSchedWindows();
    // The window allocation of the step that owns a virtual space, or null.
    SchedWindowAllocation* findSchedWindowAllocationInResourceList(cmStep* step);
    // Puts on the timeline the windows that start strictly inside
    // (from, to) and whose step has no allocation there yet.
    void insertSchedWindowVirtualSpaces(cmStep* step, time_t from, time_t to);
    // At the end of a dispatch cycle: logs the windows and takes every
    // window allocation off the timeline, with the placements they gave
    // their steps.
    void endOfCycle();

    // ---- the dispatch cycle (cm/sched/DstgScheduling.cpp); the caller
    // holds "serverpath", the Queues lock and the step's promotable read
    // lock, which the operations give up and take again
    _ret_codes checkScheduleDstgStep(cmStep* step);
    time_t getEarliestStartTime(cmStep* step);
    SchedWindowAllocation* scheduleDstgStep(cmStep* step);
    void startDstgStep(cmStep* step, Accumulator* placement);
    void setQueryReport(cmStep* step);
    void setHostListForStagingSteps(cmStep* step, SchedWindow* window);

    SimpleVector<SchedWindow*> schedWindows{0, 5};
    Semaphore windowListLock{1, 0, 0};

  private:
    DstgSchedHelper() = default;
    // Into the class-user and class-group not-queued queues.
    static void hold(cmStep* step);
    // Out of the queues, counted and filed afresh.
    static void requeue(cmStep* step);
};
