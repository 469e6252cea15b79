// The step state queues of the central manager: the dispatch queues
// (fast path, global wait, system preempted), the user-preempted and orphan
// indexes, the bare lists of held, completed and minimum steps, the six timed
// queues and the dirty bits of the waiting positions. One part of the cm
// object (cm/daemon/cm.h), which installs it; the step's records are
// filed here by the queues' operations (StepQueues.cpp, StepCompletion.cpp,
// StepLimits.cpp).
//
// Locks: the Queues lock (cm/records/RecordState.h) guards the bare lists;
// every filing holds it with the step's write lock. "queue_dirty_flags" is
// taken alone by the filings and before the dispatch queues' index locks by
// the renumbering.
#pragma once

#include "base/String.h"
#include "cm/queues/ThreadQueues.h"
#include "cm/records/Installed.h"
#include "cm/records/RecordOrders.h"
#include "thread/NamedLock.h"
#include "util/BTree.h"
#include "util/BTreeManager.h"

class cmStep;

class QueueState : public Installed<QueueState> {
  public:
    QueueState() = default;
    ~QueueState() = default;
    QueueState(const QueueState&) = delete;
    QueueState& operator=(const QueueState&) = delete;

    BTreeManager<cmStep, cmStep> fastpath{step_prio_compare, "fastpath"};
    BTreeManager<cmStep, cmStep> globalwaitpath{step_prio_compare, "globalwaitpath"};
    BTreeManager<cmStep, cmStep> systempreemptedpath{step_prio_compare, "Sys preempted path lock"};
    BTreeManager<cmStep, string> userpreemptedpath{step_id_compare, "userpreemptedpath"};
    BTreeManager<cmStep, cmStep> orphanpath{step_compare, "orphanpath"};

    InactiveQueue inactive_queue;
    RejectQueue reject_queue;
    WallClockHardQueue wallclock_hard_queue;
    WallClockSoftQueue wallclock_soft_queue;
    AssignedQueue assigned_queue;
    DeferredQueue deferred_queue;

    // Bits 1 system preempted, 2 global wait, 4 fast path: the waiting
    // positions of that queue need renumbering (update_queue_info).
    int queue_dirty_flags = 0;
    NamedLock queue_dirty_lock{"queue_dirty_flags"};

    // ---- static lists, built before main runs
    static BTree HoldList;
    static BTree MinumumList;
    static BTree CompletedList;
    static BTreePath<cmStep, cmStep> holdpath;
    static BTreePath<cmStep, cmStep> minimumpath;
    static BTreePath<cmStep, cmStep> completedpath;
};
