// The backfill scheduler (scheduler type 1): the dispatch cycle with top
// dogs, preemption, reservations and virtual spaces. It keeps the machine
// groups of the daemon (cm::machine_groups) current as startds report.
//
// The cycle (Hard.cpp) walks the fast-path, system-preempted, reservation
// and global wait queues in that order, holding "serverpath" and "Queues"
// for write; see "Dispatch cycle" in cm/sched/README.md for the locks, the
// thread-control hand-over and the deadline. The resource initialisation at
// its start is in CycleResources.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/String.h"
#include "cm/sched/Scheduler.h"

class Accumulator;
class Machine_Allocation;
class NodeMachineUsage;
class BitArray;
class MetaOrderAssignResources;
class MetaOrderScheduleMaxSubStep;
class MetaOrderSchedulingAid;
class MetaOrderStartStep;
class QwMCluster;
class ReservationAllocation;
class ResourceAllocation;
class TopDog;

class cmReservation;
template <class T, class K>
class BTreeManager;

class Hard : public Scheduler {
  public:
    using StepQueue = BTreeManager<cmStep, cmStep>;

    Hard() : Scheduler(BACKFILL) {}
    ~Hard() override;

    // ---- the cycle (Hard.cpp)
    // One cycle: takes "serverpath" and "Queues" for write, initialises the
    // cycle's resources, walks the queues in order under the deadline, runs
    // the end-of-cycle work, hands the thread-control lock over around the
    // release of "serverpath", and logs the cycle's duration.
    void do_dispatching() override;
    // Walks one queue in priority order, deciding each step; the caller
    // holds "serverpath" and "Queues" for write. A step that leaves the
    // queue meanwhile is passed over and the walk goes on after its place;
    // the walk ends after the step during which the deadline passed.
    void do_dispatching(StepQueue& queue, int64_t& deadline, cmReservation* reservation);
    // True (and logged) when the deadline is set and now lies beyond it.
    bool do_dispatching_time_is_up(int64_t deadline, const char* queueName);
    // After each decided step: admits the jobs received meanwhile and
    // decides the fast-path steps that arrived, at most two passes.
    // A step the cycle refuses at its limits, decided at once under its
    // write lock alone (StepDecision::refusedAtLimits), with the new jobs
    // and fast-path arrivals taken after it as after any decision; false
    // (nothing done) for a step the walk decides in full.
    bool refuseAtLimits(cmStep* step, int& position, int64_t& deadline,
                        cmReservation* reservation);
    void do_dispatching_process_interrupt(cmStep* step, int& position, int64_t& deadline,
                                          cmReservation* reservation);
    // Moves the decision's schedule result into the step under its write
    // lock (the caller holds it promotable).
    void do_dispatching_post_schedule_step(cmStep* step);
    // The decision of one step: places it now or leaves it waiting. The
    // caller holds the step's promotable read lock and the job-start
    // coordination lock for write.
    void do_dispatching_schedule_step(cmStep* step, int& position, int64_t& deadline,
                                      cmReservation* reservation);
    // Walks the active reservations: their waiting bound steps are decided
    // inside them, an idle REMOVE_ON_IDLE one is cancelled and a SHARED one
    // without waiting steps becomes ACTIVE_SHARED; true when one was
    // (reserved resources were freed). ReservationTimeline.cpp.
    bool do_dispatching_reservation(int64_t& deadline);
    // End of the cycle with "serverpath" still held; the immediate steps
    // after it was released.
    void do_dispatching_post_process();
    void interactive_steps_post_process();

    // ---- scale-across steps (cm/scaleacross/: StepScheduling.cpp the
    // decision and the main cluster's procedure, Synchronization.cpp the
    // clusters' cycles kept in step, ScaleAcrossTopDog.cpp the future start,
    // LocalOrders.cpp a local cluster's orders). Every start time exchanged
    // is a delta from T_NOW (ScaleAcrossState::scaleAcrossTNow).
    // The decision of a scale-across step: the main cluster's procedure or
    // a local cluster's, by this cluster's role; a cluster that is neither
    // skips the step (logged).
    void schedule_scale_across_step(cmStep* step);
    // The main cluster's turn of the step in this cycle, bounded by the
    // step's timer (the scale-across time-out): synchronise the local
    // clusters on it, ask those that hold it and follow this cycle for
    // offers now, distribute and start; else make it a scale-across top
    // dog. Its reasons go to the scheduling reasons and its query message.
    void schedule_scale_across_step_main(cmStep* step);
    // Offers for a start now from the active clusters, distributed; true
    // when the step was started.
    bool schedule_scale_across_now_main(cmStep* step, const std::vector<QwMCluster*>& active);
    // The active clusters' scheduling aids: the step's release and consume
    // times (deltas) and each cluster's aid in the offer table.
    void get_scale_across_scheduling_aid_main(cmStep* step,
                                              const std::vector<QwMCluster*>& active);
    // The earliest future start over the active clusters; true when the
    // step became a scale-across top dog.
    bool schedule_scale_across_top_dog_main(cmStep* step, const std::vector<QwMCluster*>& active);
    // Cycle start on the main cluster: the idle scale-across steps'
    // jobs distributed again where they are missing, their arrivals awaited,
    // and the clusters that hold them prepared for the cycle's synchronisation.
    void initializeScaleAcrossStepsMain();
    void prepare_scale_across_step_main(cmStep* step);
    // The main cluster's synchronisation of the local clusters: on the
    // dispatch cycle (null; fixes T_NOW) or on one step; waits at most half
    // the scale-across time-out for the answers.
    void synchronizeWithLocalClusters(cmStep* step);
    // Releases the local clusters that answered (the cycle's end).
    void unsynchronizeWithLocalClusters();
    // A local cluster's table of its idle scale-across steps (cycle start).
    void initializeScaleAcrossIdleStepHash();
    // A local cluster's queue walk, before each step: while synchronised, a
    // scale-across step waits for the main cluster to name the step to
    // work on, and one named out of the walk's order is decided first.
    void processScaleAcrossSynchronization(cmStep* step, int& position, int64_t& deadline,
                                           cmReservation* reservation);
    cmStep* getNextScaleAcrossSynchronizeStep(cmStep* current);
    // The idle step of the current per-step synchronisation (a reference
    // of the idle-step table's), or null.
    cmStep* getScaleAcrossSynchronizeStep();
    void waitNextScaleAcrossSynchronizeStep();
    // A local cluster's answer to a pending synchronisation order.
    void respondToMainWithSynchronization();
    // A local cluster's turn of the step: the main cluster's orders for it,
    // worked through while the main keeps this cluster synchronised on it.
    void schedule_scale_across_step_local(cmStep* step);
    void schedule_scale_across_step_local(cmStep* step, MetaOrderScheduleMaxSubStep* order,
                                          int& space);
    void get_scale_across_scheduling_aid_local(cmStep* step, MetaOrderSchedulingAid* order);
    void assign_scale_across_step_local(cmStep* step, MetaOrderAssignResources* order, int& space,
                                        bool& futureAssigned);
    void start_scale_across_step_local(cmStep* step, MetaOrderStartStep* order);
    // After the step's decision on a local cluster: late orders answered
    // empty, and while synchronised on the step, its further orders awaited.
    void post_schedule_scale_across_step(cmStep* step);
    // The cycle's scale-across start (after the resources' initialisation)
    // and end (after the queues): the main cluster prepares and
    // synchronises, then releases; a local cluster numbers its steps and
    // fills its idle-step table, then, while the main keeps it synchronised,
    // answers and decides the steps the main names.
    void scaleAcrossCycleStart();
    void scaleAcrossCycleEnd(int64_t& deadline);
    // Set for the cycle when this cluster is a local cluster of a
    // scale-across configuration (its walks then follow the main's orders).
    bool scale_across_local_cycle = false;

    // Tests put a recorder here: when set it decides each step in place of
    // do_dispatching_schedule_step (same locks held, same arguments).
    std::function<void(cmStep*, int, cmReservation*)> decision_hook;

    // ---- cycle bookkeeping over the queues (Hard.cpp); the caller holds
    // "serverpath" and "Queues" for write.
    // Clears the newly-arrived mark of every step of the scheduling queues,
    // the waiting queues of the active reservations among them.
    void initializeStepJustArrived();
    // Numbers the steps of the system-preempted and global wait queues in
    // walk order; the second writes first, first + 1, ... and answers the
    // next free number.
    void initializeStepQueuePositions();
    int initializeStepQueuePositions(StepQueue& queue, int first);
    // The longest expected remaining wall-clock time of the waiting steps,
    // kept in longest_wall_clock; the second is one queue's (0 when empty).
    int64_t computeLongestWallClockLimit();
    int64_t computeLongestWallClockLimit(StepQueue& queue);
    // Whether the step speaks for its coscheduled set in this walk (always
    // for a step that is not coscheduled); marks the other members.
    bool isStepPrimaryCoSchedule(cmStep* step, StepQueue& queue);
    // Whether a step bound to an occurrence of a recurring reservation may
    // be decided now: not while an earlier occurrence is the current one
    // (a recurring step, or one bound firm). ReservationTimeline.cpp.
    bool arrivedOccurrenceDispatchingTime(cmStep* step, cmReservation* reservation);

    // ---- reservations on the timeline (ReservationTimeline.cpp; see
    // "Virtual timeline" in cm/timeline/README.md). The caller holds
    // "serverpath" and the Queues lock for write.
    // Enters the occurrences of reservations that overlap [start, end) as
    // allocations with virtual spaces of their own (the reservation named,
    // and with occurrence set its occurrences from occurrence on, are left
    // out; include counts a first occurrence that is no longer waiting).
    void insert_reservation_virtual_space(int64_t start, int64_t end, string* name, int occurrence,
                                          int include);
    // Each allocation gets a virtual space at the time its machines are
    // held (V0's time when that has passed), is charged to its end, listed
    // and added to the availability space.
    void addReservationVirtualSpace(const SimpleVector<ResourceAllocation*>& list, bool fake_start);
    // Gives the allocation's machines back and takes it off the list, the
    // availability space and its virtual space; the caller deletes it.
    void removeReservationAllocation(ResourceAllocation* a);
    // Every allocation of the reservation (of a recurring one only those of
    // its ended occurrences, when it names some), removed and deleted.
    void removeReservationAllocationfromResourcesAllocationList(cmReservation* r);
    // A cancelled reservation: its allocations go, and its machines are
    // freed when it holds them now.
    void cancel_reservation(cmReservation* r);
    // Every allocation without the keep flag goes, then the availability
    // space.
    void clearReservationVirtualSpace();
    // Lifts the reservation's claims from the occurrence on: its
    // allocations into removed, and the record that holds machines now
    // (active) gives them back in real terms.
    void removeReservationVirtualSpace(cmReservation* r, int occurrence,
                                       SimpleVector<ResourceAllocation*>& removed,
                                       cmReservation*& active);
    // Around one step's attempt to start now: the claims of the reservation
    // it is decided in (or that it is bound to soft) are lifted before and
    // put back after.
    void reservation_prepare_schedule_step(cmStep* step, cmReservation* r,
                                           SimpleVector<ResourceAllocation*>& removed,
                                           cmReservation*& active);
    void reservation_post_schedule_step(SimpleVector<ResourceAllocation*>& removed,
                                        cmReservation*& active);
    // Status 1 marks the reservation's machines reserved (a machine another
    // reservation holds gets the overlap mark instead), 0 frees them; the
    // allocation of its start goes. Nothing for a recurring reservation
    // itself (its occurrences hold the machines).
    void change_reserved_machine_status(cmReservation* r, int status);
    // False (with the reason) when a step bound firm would outlast its
    // reservation and RESERVATION_CAN_BE_EXCEEDED is off; true with skip 1.
    bool stepWCLLessThanReservationDuration(cmStep* step, int skip);
    // The reservation's first allocation of the list, or the one starting at
    // start; null when there is none.
    ReservationAllocation* reservation_in_resource_list(cmReservation* r);
    ReservationAllocation* reservation_in_resource_list(cmReservation* r, int64_t start);
    // The kept allocation of the reservation (or of the recurring one an
    // occurrence belongs to) starting at start in the change resource list;
    // null when there is none.
    ReservationAllocation* reservation_in_change_resource_list(cmReservation* r, int64_t start);
    // At a cycle's (or a reservation request's) start: the kept allocations
    // of the alternate occurrences get virtual spaces again, except those of
    // the reservation of id (given: its own go to the change resource
    // list); every other reservation allocation of the list goes.
    void recover_alt_resource_reservation_occurrence(string* id);
    // A step bound firm to a reservation of machines runs on those only:
    // true with their bits (by machine number) and the reservation's id.
    bool stepReservationMachines(cmStep* step, BitArray& machines, string& reservationId);

    // ---- the Kestrane machine (KestraneCycle.cpp, KestranePlacement.cpp)
    // The machine, its partitions and jobs read again, the running steps
    // attached to their partitions and the use counters rebuilt for now.
    // reservationId names the reservation whose resources are being chosen
    // anew (its partition is not counted), reservationMode a reservation
    // request's preparation, which changes nothing in the control system.
    void initializeKestraneResources(string* reservationId, bool reservationMode);
    // The idle steps claim the reusable partitions they could use.
    void preschedule_kestrane_reusable_partitions(StepQueue& idle);
    // The partition for a Kestrane step into the placement: 0, or -1 with
    // the reasons added. The caller holds the step's write lock. It reads
    // only the Kestrane room, so the reservation selection calls it too.
    static int schedule_kestrane(cmStep* step, Accumulator* placement, int whatfor);
    // After the step's machines were found (schedule_by_nodes): its
    // partition, named when it is new; 0, or -1 when there is none. The
    // caller holds the step's promotable read lock.
    int placeKestranePartition(cmStep* step, Accumulator* placement, int whatfor);
    // The reusable partitions' use charged back at the cycle's end.
    void chargeReusableKestranePartitions();
    // Inside a reservation with a Kestrane partition, only its components
    // may serve the steps bound to it.
    void includeReservationKestraneResources(cmReservation* reservation);

    // ---- resource initialisation at the start of a cycle (CycleResources.cpp)
    void initializeResources(int64_t& start, int& freeInitiators, int& freeDstgInitiators,
                             int& domains, bool skipTopDogs, string* reservationId);
    // Marks the waiting steps that a step queued after them may preempt
    // (cm/preempt/StepPreemptDependencies.h).
    void initializeStepPreemptDependencies();

    // The virtual spaces a placement at the current one must fit in: from
    // it to the last one before the step's expected end, so that a step
    // placed now cannot take what a top dog or a reservation holds later;
    // the reservations that overlap the step's run are entered first (a
    // step bound soft: all but its own from its occurrence on; bound firm:
    // those from its reservation's end on). Mode 1 (machine selection for a
    // reservation) changes nothing (TopDogs.cpp).
    void calculateInterfereTime(cmStep* step, int mode);

    // ---- top dogs (TopDogs.cpp, over cm/timeline/TopDogSearch.h)
    // The step's earliest future start as a top dog, searched up to the
    // last holder's end plus longest_wall_clock; null when none. Sets
    // dispatch_interrupted when a fast-path arrival stopped the search.
    TopDog* compute_top_dog_start_time(cmStep* step);
    void removeTopDogConsumer(TopDog* dog);
    void initializePersistentTopDogs();

    // ---- query messages (Hard.cpp)
    // Appends text to the step's query message, emptying it first when
    // clear is set.
    static void setQueryMessage(cmStep* step, const string& text, bool clear);
    static void setConsideredAt(cmStep* step, int64_t t);

    // ---- placement at the current virtual space (cm/sched/ScheduleStep.cpp,
    // cm/sched/PlaceByNodes.cpp)
    // Where the step (or its whole coscheduled set, as a chain) can run now:
    // a placement holding one reference for the caller, or null. whatfor: 0
    // dispatching, 1 machine selection for a reservation (no global limits,
    // no resource tests, the reservation machine index). The caller holds
    // the step's lock.
    Accumulator* schedule_step(cmStep* step, int whatfor);
    // The same for exactly one step.
    Accumulator* do_schedule_step(cmStep* step, int whatfor);
    // 0 when every Node's runlist holds at least its minimum, else -1.
    int minimum_nodes(cmStep* step, Accumulator* placement);
    // The placement methods: 0 placed, 1 not on this fabric but another may
    // help, any other value not placed at all (cm/sched/PlaceByNodes.cpp,
    // cm/sched/PlaceByTasks.cpp for blocking and packing, PlaceByGeometry.cpp,
    // PlaceByHostList.cpp).
    int schedule_by_nodes(cmStep* step, Accumulator* placement, uint64_t fabric, int whatfor);
    int schedule_by_blocking(cmStep* step, Accumulator* placement, uint64_t fabric, int whatfor);
    int schedule_by_packing(cmStep* step, Accumulator* placement, uint64_t fabric, int whatfor);
    int schedule_by_hostlist(cmStep* step, Accumulator* placement, uint64_t fabric, int whatfor);
    int schedule_by_task_geometry(cmStep* step, Accumulator* placement, uint64_t fabric,
                                  int whatfor);
    // What earlier fabric attempts learnt of machine m for Node n: -2 not
    // usable for the step, -1 tested and not usable for n, 1 tested and
    // usable (test again in reuse mode), 0 first test (now marked tested).
    int reuse_check(cmStep* step, Accumulator* placement, int n, cmMachine* m);
    // Fills the run lists from the non-preferred lists: 0, or -1 when a
    // Node cannot reach its minimum.
    int preference_nodes(cmStep* step, Accumulator* placement, int whatfor);
    // Task geometry: machine m offered to the open rows (1 when the
    // placement is complete); a machine kept as a candidate slot of the rows
    // from row on; the top row moved down over the slots (1 when complete);
    // the rows completed from slots and non-preferred machines (0, or -1).
    int check_all_nodes(cmStep* step, Accumulator* placement, cmMachine* m, int& rowsToGo,
                        int whatfor);
    int process_secondary_nodes(cmStep* step, Accumulator* placement, Machine_Allocation* alloc,
                                int preferred, int row);
    int move_top_row_down(cmStep* step, Accumulator* placement, int& rowsToGo);
    int preference_nodes_for_tg(cmStep* step, Accumulator* placement);
    // Placements made; rotates the first fabric tried.
    uint64_t fabric_attempts = 0;

    // Keeps the machine in a group of machines alike with it: it stays in
    // its group while it still matches it, else joins another group that
    // takes it, else founds one (its old group, emptied, is used again under
    // a new number). Called after each startd report with no lock of the
    // machine held; takes the machine lock, then "globalMachineGroup_lock",
    // then one group's lock at a time. Drops the machine's cached summaries.
    void groupMachine(cmMachine* machine);
    // Groups the machine (groupMachine).
    void machineReported(cmMachine* machine) override;
    // The job-start coordination hears of the started step.
    void stepStarted(cmStep* step) override;

    // START_CLASS: every machine of the step's nodes, in node order (the
    // first refusal, else the last answer); one machine against the rules of
    // the step's class and the cluster's "allclasses" rules. With
    // includeRequirement the pending requirement counts as running
    // (StartClasses.cpp).
    int checkStartClass(cmStep* step, bool includeRequirement) override;
    int checkStartClass(cmStep* step, cmMachine* machine, bool includeRequirement) override;

    // ---- preemption (PreemptionDecision.cpp)
    // Starts the step by preempting the shortest sufficient prefix of what
    // its class rules allow, in the job sort heuristic's order: true when
    // it was handed to the job-start collection with its victims (starting
    // steps and top dogs of the prefix preempted at once), false when
    // preemption cannot help now (the ledger is then as before). The caller
    // holds the step's promotable read lock and the collection's lock,
    // which the preempt space gives up and takes again (the collection for
    // write).
    bool schedule_step_using_preemption(cmStep* step);

    // ---- a placed step against the ledger's limits (ScheduleWithRequirements.cpp)
    // Whether the step, on the machines its Nodes hold, fits every limit of
    // the ledger with the pending requirements counted on top (for a
    // coscheduled step: its whole set, earliest end first, each on top of
    // the ones before it, whose demands stay in the requirements). method is
    // the preempt method its demand is counted under. The caller holds the
    // step's lock and its machines' write locks.
    bool test_schedule_with_requirements(cmStep* step, int method);
    bool do_test_schedule_with_requirements(cmStep* step, int method, bool adapterFlag);

    // ---- virtual assignment of placements (cm/sched/VirtualAssignment.cpp)
    // Writes a placement into the step (its assigned machines and its
    // Nodes' machines with their instance counts) so that later decisions of
    // the cycle see it; a coscheduled set's chain gives each member its own
    // placement, in the job's coschedule order. The caller holds the step's
    // promotable read lock; the single form promotes it around each change
    // and takes every machine of the placement for write, each once.
    void virtual_assign_step(cmStep* step, Accumulator* placement);
    void virtual_assign_single_step(cmStep* step, Accumulator* placement);
    // Hands the allocation's CPU usages (each with a reference of its own)
    // to the Node's usage of the machine; the ledger charges them from there.
    void virtual_assign_cpus_adps(NodeMachineUsage* usage, Machine_Allocation* allocation,
                                  int tasks, int flag);
    // Takes the recorded placement out again, exactly what the assignment
    // wrote. The single form needs the step's write lock; the set form
    // locks each member in turn and leaves the step write-locked.
    void virtual_unassign_step(cmStep* step);
    void virtual_unassign_single_step(cmStep* step);
    // Tests the kept job-start placement against the machines' state now:
    // 0 done, -1 no placement kept, -2 an affinity check failed, -3 a
    // machine has no free adapter.
    int completeUsageDataForJobStart(cmStep* step);
    // 1 when every machine of the step's Nodes is still on the server path.
    int verify_assigned_resources(cmStep* step);

    // ---- query messages of the step decision (cm/sched/StepDecision.cpp)
    // The step's messages become its eligibility map's static reasons; the
    // quota reason bits of its limit flags are cleared. A coscheduled set
    // gets the same in every member.
    static void addStaticReasons(cmStep* step);
    static void clearQueryData(cmStep* step);

    // While set, the long computations of a cycle stop when a fast-path step
    // arrives; dispatch_interrupted tells that one did. The dispatch thread
    // writes both, listeners may read them.
    std::atomic<bool> dispatch_interruptible{true};
    std::atomic<bool> dispatch_interrupted{false};
    // Seconds (computeLongestWallClockLimit).
    int64_t longest_wall_clock = 0;
    // Steps this cycle passed over because no machine had a free initiator:
    // the cycle logs their count once, not a line each.
    int skipped_without_initiators = 0;
};
