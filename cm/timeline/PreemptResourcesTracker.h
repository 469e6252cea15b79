// The virtual resource ledger: static operations that move steps, starting
// steps and top dogs in and out of the resource amounts the records hold
// (real amount, one value per virtual space, pending requirement). It has no
// data of its own.
//
// Every charge runs in two phases: the requirement counters of every record
// the step touches are cleared and filled with its needs under a preempt
// method (initialize/increase/decreaseRequirementsOnResources...), then each
// record is charged once per call with its pending requirement
// (...ByRequirements). A virtual charge covers the virtual spaces
// current..range end of virtual_spaces(); a real one the real amount and
// spaces 0..range end. Records are recognised per call by key (machine name,
// user, group, class, "class:user", schedd machine), so a machine that a
// step names in two nodes is charged once with the sum of both entries.
//
// Amounts reached: class (steps_running, num_node_avail, num_init_avail,
// cur_total_tasks), group and user (steps_running, cur_total_tasks), the
// class-user record (its two), each execution machine (steps_running,
// tasks_running = initiator_usage, dstg_tasks_run = dstg_initiator_usage,
// exclusive_use = exclusive_usage, the run classes' counts, each consumable
// resource), the schedd machine (steps_scheduled = scheduled_jobs), the
// step's current top dog's usage and the cluster's floating resources.
//
// Locks: the locking operations take the step's lock, then its machines'
// write locks in node order, each machine once (a per-call table), and give
// them back in reverse. The others expect the caller to hold the machines'
// locks. Class, user, group and floating amounts are guarded by the Queues
// lock the callers hold.
#pragma once

#include "base/String.h"
#include "model/ResourceAmount.h"
#include "util/Hashtable.h"
#include "util/SimpleVector.h"

class Context;
class ReservationAllocation;
class StartingCMStepContainer;
class cmMachine;
class cmReservation;
class cmStep;

using MachineLockTable =
    Hashtable<string, cmMachine*, hashfunction<string>, std::equal_to<string>>;

class PreemptResourcesTracker {
  public:
    enum _backfill_preempt_method : int32_t {
        SUSPEND = 0,
        TERMINATE = 1,
        ASSIGN_STEP = 2,
        ASSIGN_SUSPENDED_STEP = 3,
    };

    // "SUSPEND" .. "ASSIGN_SUSPENDED_STEP", "UNDEFINED" for anything else.
    static const char* toString(int method);

    // The real value, then each virtual space's value from V0 on: "%2d" and
    // ", %2d" when padded is 1, else "%d" and ",%d"; the unsigned form always
    // "%2lld" and ", %2lld".
    static string resourceAmountToString(ResourceAmount<int>& amount, int padded);
    static string resourceAmountToString(ResourceAmount<unsigned long>& amount);

    // The reports of the daemon information request (LedgerReports.cpp),
    // written to the log at category 1: the machines' counters against what
    // their steps hold; the step index with each step's place in the
    // job-start collection (made when missing); every amount the ledger
    // keeps. They take no lock: the caller holds "serverpath" (read), the
    // Queues lock, the collection's lock (read) and "global_steppath" (read).
    static void printAnalysis();
    static void printGlobalStepPath();
    static void printInventory();
    // The Kestrane machine's components, partitions and their use now and at
    // each virtual space (KestraneLedger.cpp), at category 1; the switch
    // connections and wires at 0x10000000000. The caller holds
    // "ks_machine.lock".
    static void printKestraneInventory();
    static void printKestranePartitionInventory();
    // The step's machine entries, only when category 0x100000 is on.
    static void printMachineList(cmStep* step);
    // Each server-path machine's count of virtually preempted steps.
    static void printVirtuallyPreemptedStepCounts();

    // Fills virtual space v of every ledger amount as a copy of space v-1
    // (V0 from the real amount): users and their class-user records, groups,
    // classes, the machines of both server paths (one lock at a time), the
    // scheduler's amount, the floating resources, the top dogs.
    static void initializeVirtualResourcesFromVirtualSpace(const int& v);

    // ---- requirement counters
    static void initializeRequirementsOnResources(cmStep* step, int method);
    static void increaseRequirementsOnResourcesBy(cmStep* step, int method);
    static void decreaseRequirementsOnResourcesBy(cmStep* step, int method);

    // ---- charges
    static void increaseVirtualResourcesByRequirements(cmStep* step, int method, int increment,
                                                       bool coschedule);
    static void decreaseVirtualResourcesByRequirements(cmStep* step, int method, int increment,
                                                       bool coschedule);
    static void decreaseRealResourcesByRequirements(cmStep* step, int method);
    static void increaseVirtualResourcesBy(cmStep* step, int method, bool coschedule);
    static void decreaseVirtualResourcesBy(cmStep* step, int method, bool coschedule);
    static void decreaseRealResourcesBy(cmStep* step, int method);
    // A starting step's needs net of what its direct victims free.
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* c, int method);
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* c, int method);
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* c);
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* c);
    // The same under the locks: the step's read lock and its machines'.
    static void increaseVirtualResourcesWithLockingBy(cmStep* step, int method);
    static void decreaseVirtualResourcesWithLockingBy(cmStep* step, int method);
    // The starting step's write lock (unless it is locked), its direct
    // victims' and its machines'.
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, int method,
                                                           cmStep* locked);
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, int method,
                                                           cmStep* locked);
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c,
                                                           cmStep* locked);
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c,
                                                           cmStep* locked);

    // ---- reservations: one unit of each machine's reservation use
    // (ReservationLedger.cpp; the cmReservation forms, which read the
    // reservation's machine index, in cm/reservation/ReservationLedger.cpp).
    // Decrease charges (the machines become less available), increase gives
    // back. The vector forms expect the machines locked and act on
    // current..range end (nothing when the range is empty); the locking
    // forms lock the machines in order, log "BF PR: VR -V%d..%d(%s)" and
    // its companions, and give a Kestrane partition to the Kestrane machine
    // (its reservation counters, under "ks_machine.lock"). The real forms
    // act on the real value and V0..range end, nothing before V0 exists.
    static void decreaseVirtualResourcesBy(SimpleVector<cmMachine*>& machines);
    static void increaseVirtualResourcesBy(SimpleVector<cmMachine*>& machines);
    static void decreaseVirtualResourcesWithLockingBy(cmReservation* r);
    static void decreaseVirtualResourcesWithLockingBy(ReservationAllocation* a);
    static void increaseVirtualResourcesWithLockingBy(ReservationAllocation* a);
    static void increaseRealResourcesWithLockingBy(cmReservation* r);
    static void decreaseRealResourcesWithLockingBy(cmReservation* r);
    // The same over a list of machines (the reservation's, in index order).
    static void virtualByReservation(SimpleVector<cmMachine*>& machines, Context* partition,
                                     const string& id, bool increase);
    static void realByReservation(SimpleVector<cmMachine*>& machines, Context* partition,
                                  const string& id, bool increase);

    // ---- machine locks and marks
    // Write-locks the step's machines, each once per pass: with a table the
    // machines already in it are skipped and new ones entered; without one a
    // table of the call's own keeps a machine named by two nodes from being
    // locked twice. coschedule true without a table locks nothing.
    static void lockMachinesOf(cmStep* step, MachineLockTable* table, bool coschedule);
    // Releases the step's machines, each once.
    static void unlockMachinesOf(cmStep* step);
    // Releases every machine of the table; the table is not emptied.
    static void unlockMachinesOf(MachineLockTable& table);
    static void lockMachinesOf(SimpleVector<cmMachine*>& machines);
    static void unlockMachinesOf(SimpleVector<cmMachine*>& machines);
    static void markMachinesOf(cmStep* step);
    static void unmarkMachinesOf(cmStep* step);
};
