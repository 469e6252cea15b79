// The work waiting for the central manager's dispatch thread: jobs received
// from schedds and not yet admitted, the job-status reports whose handling
// waits for the end of a cycle (the ordinary and the fast-path list, with the
// dispatch time of the step when each entry was queued), the steps to be
// considered at once, and the marks that something arrived (pending_work,
// fastpath_step_arrived). One part of the cm object (cm/daemon/cm.h),
// which installs it: the inbound handlers fill it, the dispatch thread
// (cm/daemon/DispatchThread.cpp) and the schedulers take from it.
//
// Locks: "new_jobs_list" inside the Queues lock; "pending_status_update_lock"
// alone.
#pragma once

#include <atomic>
#include <cstdint>

#include "cm/records/Installed.h"
#include "thread/NamedLock.h"
#include "trans/AllCommands.h"
#include "util/SimpleVector.h"
#include "util/Vector.h"

class cmJob;
class cmStep;

class PendingWork : public Installed<PendingWork> {
  public:
    PendingWork() = default;
    ~PendingWork() = default;
    PendingWork(const PendingWork&) = delete;
    PendingWork& operator=(const PendingWork&) = delete;

    // Set by every producer of work for the dispatch thread; taken by
    // tapNegotiatorThread.
    std::atomic<int> pending_work{0};

    // Received jobs (each with a reference) under "new_jobs_list".
    Vector<cmJob*> new_jobs;
    NamedLock new_jobs_lock{"new_jobs_list"};

    // Set when a step of a fast-path class arrived; taken by the dispatch
    // thread and the backfill cycle.
    std::atomic<char> fastpath_step_arrived{0};
    // Steps to be considered at once: a list that is not empty starts the
    // next cycle at once.
    Vector<cmStep*> immediate_steps_list;

    // The pending job-status lists under "pending_status_update_lock".
    SimpleVector<cmStep*> pending_steps;
    SimpleVector<AllCommands> pending_commands;
    SimpleVector<cmStep*> pending_fastpath_steps;
    SimpleVector<AllCommands> pending_fastpath_commands;
    // The step's dispatch time when each pending entry was queued, so that a
    // report never acts on a step dispatched again since.
    SimpleVector<int64_t> pending_dispatch_times;
    SimpleVector<int64_t> pending_fastpath_dispatch_times;
    NamedLock pending_status_update_lock{"pending_status_update_lock"};
};
