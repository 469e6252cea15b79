// The dispatch cycle's state: the scheduler the daemon dispatches with, the
// settings that time the cycles and the counts the schedulers keep, with the
// assignment of machines to a step and the load raise of the machines that
// receive one (StepStart.cpp). One part of the cm object (cm/daemon/cm.h),
// which installs it, so the daemon's names (cm::assign_step, ...) keep
// working.
#pragma once

#include <atomic>

#include "cm/records/Installed.h"
#include "util/Vector.h"

class Context;
class Machine_Allocation;
class Scheduler;
class cmMachine;
class cmStep;

class DispatchState : public Installed<DispatchState> {
  public:
    DispatchState() = default;
    virtual ~DispatchState() = default;
    DispatchState(const DispatchState&) = delete;
    DispatchState& operator=(const DispatchState&) = delete;

    // ---- what the hold-and-defer negotiation asks of the whole daemon,
    // which implements both (cm/daemon/cm.h)
    // Wakes the dispatch thread for a cycle on behalf of who.
    virtual void requestCycle(const char* who) = 0;
    // Starts the step: it becomes Pending with a new dispatch time and its
    // JobStart order is queued to its schedd. The caller holds the Queues
    // lock and the step's write lock.
    virtual void start_step(cmStep* step) = 0;

    // ---- step assignment and load (StepStart.cpp)
    // Gives the allocation's machine to the step and holds the step until it
    // has its machines: 1 when it must be started now, 0 when it waits.
    // Machines that count for a step at its minimum go to loaded. The caller
    // holds the Queues lock, the step's and the machine's write locks.
    int assign_step(Machine_Allocation* alloc, cmStep* step, Vector<cmMachine*>* loaded);
    // Scan callback: appends the step (with a reference) to the list (a
    // Vector<cmStep*>*) when the machine is one of its assigned machines.
    static void check_machine_assigned(Context* step, void* list, void* machine);
    // Raises the load average of each machine by its task count (1 without
    // a list) and files it again on the server path, whose write lock the
    // caller holds.
    void adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* tasks);
    // The same for every machine of the step's Nodes with its tasks there.
    void adjust_loadavg(cmStep* step);

    // Made once when the parameters are first read (Scheduler::create);
    // null before. The daemon deletes it when it goes.
    Scheduler* scheduler = nullptr;
    // Copied from the administration configuration for the scheduler; 1
    // until then.
    int scheduler_setting = 1;
    // 1 when the external (API) scheduler is in use.
    int api_scheduler = 0;
    // Backfill scheduling passes so far (wraps to 0 after 2147483647) and
    // the seconds they took.
    int cycle_number = 0;
    double dispatch_time_total = 0;

    // R, seconds: how long a hold-and-defer run class stays deferred.
    int rescan_interval = 0;
    std::atomic<int> min_cycle_delay{0};    // D, seconds
    std::atomic<int> dispatch_interval{0};  // I, seconds; 0: cycles only on request
    // Set once the daemon ends: a cycle under way stops at its next step and
    // no other begins, so that the end waits for no cycle.
    std::atomic<bool> ending{false};
};
