// The step state queues of the central manager: the dispatch queues
// (fast path, global wait, system preempted), the user-preempted and orphan
// indexes, the bare lists of held, completed and minimum steps, the six timed
// queues and the dirty bits of the waiting positions, with the filings that
// keep a step in the queues of its state (StepQueues.cpp), complete and
// terminate it (StepCompletion.cpp) and apply the queued and running limits
// (StepLimits.cpp). One part of the cm object (cm/daemon/cm.h), which
// installs it, so the daemon's names (cm::enqueue_step, ...) keep working
// and a lower room files a step through QueueState::the().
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

    // ---- the filings. The caller holds the Queues lock and the step's
    // write lock (and a reference on the step).
    void enqueue_step(cmStep* step);  // files a step in the queues of its state
    void dequeue_step(cmStep* step);  // takes it out of them
    void enqueue_step_idle(cmStep* step);
    // 1 when the step had no machines and was discarded as Terminated.
    int enqueue_step_running(cmStep* step);
    void enqueue_step_preempted(cmStep* step);
    void enqueue_step_user_preempted(cmStep* step);
    void enqueue_step_system_preempted(cmStep* step);
    // 1 when filed (removed), 0 when the step was there (absent) already.
    int enqueue_hold(cmStep* step);
    int enqueue_completed(cmStep* step);
    int enqueue_minimum(cmStep* step);
    int dequeue_hold(cmStep* step);
    int dequeue_completed(cmStep* step);
    int dequeue_minimum(cmStep* step);
    void enqueue_fastpath(cmStep* step);
    void enqueue_globalwait(cmStep* step);
    void dequeue_fastpath(cmStep* step);
    void dequeue_globalwait(cmStep* step);
    void enqueue_systempreempted(cmStep* step);
    void enqueue_userpreempted(cmStep* step);
    int dequeue_systempreempted(cmStep* step);  // 1 when the step was found
    int dequeue_userpreempted(cmStep* step);    // 1 when the step was found
    void dequeue_preempted(cmStep* step);

    // ---- completion and termination (StepCompletion.cpp)
    // dependent: 1 on the handler's own calls for released dependants. 1
    // when the step was Completed at its last filing already.
    int enqueue_step_completed(cmStep* step, int dependent);
    // The step leaves every index of the daemon.
    void enqueue_step_terminated(cmStep* step);

    // ---- queued, idle and running limits (StepLimits.cpp)
    // Decides whether a step counts as queued for its user, group and class
    // and files it in their queues.
    void add_to_user(cmStep* step);
    void addmax_step(cmStep* step);  // admits one held-back Not Queued step
    // The step no longer counts as queued; held-back steps may be let in.
    void unqueue_step(cmStep* step);
    // After a step left the pending or running states: the steps held back
    // by a running limit that no longer binds are marked for a rescan.
    void check_maxrunning(cmStep* step);
    // Scan callback (step, a step to leave out, null): an Idle step is marked
    // for another look by the scheduler.
    static void set_rescan_on(cmStep* step, void* exclude, void* extra);
    // The two steps exchange their places in the dispatch order (unless
    // either has a fixed system priority).
    static void swap_key(cmStep* a, cmStep* b);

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
