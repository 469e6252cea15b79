// The scheduler family: the central manager hands every scheduling decision
// to one object of a class chosen by the cluster's scheduler type (0
// hold-and-defer, 1 backfill, 2 an external program). The object is made once,
// when the parameters are first read, and lives as long as the daemon.
//
// This is the family's frame: the type, the fields the classes share and the
// operations the daemon core calls. The scheduling passes themselves, the
// domain numbering and the wall-clock queues come with the queues they walk.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/String.h"
#include "cm/placement/SchedulingReasons.h"
#include "cm/records/SchedulerType.h"
#include "model/ResourceAmount.h"

class ClassRec;
class StartClassRec;
class Machine_Allocation;
class MachineExamCache;
class Node;
class cmJob;
class cmMachine;
class cmStep;

class Scheduler {
  public:
    using Type = scheduler_type::Type;
    static constexpr Type HOLD_AND_DEFER = scheduler_type::HOLD_AND_DEFER;
    static constexpr Type BACKFILL = scheduler_type::BACKFILL;
    static constexpr Type API = scheduler_type::API;
    static constexpr int INITIAL_BITS = 32;

    // Made only by create(); deleted with the daemon.
    virtual ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The scheduler for a cluster's scheduler type: 1 backfill, 2 the external
    // scheduler, any other value hold-and-defer. Logs which one is used.
    // scheduler_init() is the caller's to run (never for the external one).
    static Scheduler* create(int configuredType);

    // Prepares the scheduler after creation (the class domains).
    virtual void scheduler_init();
    // One scheduling pass over the queues, once per dispatch cycle.
    virtual void do_dispatching() = 0;
    // A machine changed in a way that makes the steps' machine maps stale.
    virtual void inform_changes(cmMachine* machine);
    // Keeps the step in the wall-clock limit queues.
    virtual void manage_wallclockqueue(cmStep* step);
    // A startd's report about the machine was applied (or failed to read);
    // no lock of the machine is held. Nothing here; the backfill scheduler
    // files the machine in its machine group.
    virtual void machineReported(cmMachine* machine);
    // The step started running (a JobStarted or ResumedJob report applied,
    // the step's write lock released). Nothing here; the backfill scheduler
    // tells its job-start coordination.
    virtual void stepStarted(cmStep* step);
    // Hook for a new machine; nothing uses it.
    virtual void addMachine(int machineNumber, cmMachine& machine);
    // Admits every job of the daemon's new-jobs list (taking "new_jobs_list";
    // the caller holds the Queues lock) and empties the list: each job goes
    // to out when it is given, else its reference is released. Defined with
    // the admission of new jobs.
    void processNewJobs(std::vector<cmJob*>* out);

    // The debug inventory of consumable resources and of the classes'
    // free nodes and initiators (ResourceInventory.cpp): each prints only
    // when its debug categories are on, and otherwise takes no lock.
    static void consumableResourceInventoryForCluster();
    static void consumableResourceInventoryForMachine(cmMachine* machine);
    static void printResourceInventoryForCluster();
    static void printResourceInventoryForMachine(cmMachine* machine);

    // ---- cluster-wide limits of a step (GlobalQuotas.cpp). Dispatch
    // thread; the caller holds the step's lock.
    // The most tasks of the step the cluster could ever hold; the limits
    // that keep it below the step's minimum go to the step's static reasons.
    int getMaxTasksPossibleOnCluster(cmStep* step);
    // Whether the step's minimum nodes and tasks fit the global limits at the
    // current instant (false) or the step must be bypassed (true); the most
    // nodes and tasks it may get go to maxNodes and maxTasks.
    bool globalResource_check(cmStep* step, int& maxNodes, int& maxTasks);
    // The job quotas: 0 within them, -1 not (the step's limit flags say which).
    int check_global_quotas(cmStep* step);

    // ---- START_CLASS (StartClasses.cpp)
    // The limits a rule set gives the class: the "allclasses" limit and the
    // class's own (2147483647 each when unnamed); false for a null rule set
    // or when no entry matched.
    bool getStartClassConstraints(StartClassRec* rules, ClassRec* cls, int& allLimit,
                                  int& ownLimit);
    // 0 when the step's START_CLASS rules let it start on its machines (or
    // on the machine), -1 when not. No constraint here; the backfill
    // scheduler checks them.
    virtual int checkStartClass(cmStep* step, bool includeRequirement);
    virtual int checkStartClass(cmStep* step, cmMachine* machine, bool includeRequirement);

    // ---- eligibility map (cm/sched/EligibilityMap.cpp)
    // Builds the step's machine map; for a coscheduled step the map of every
    // member of its set (the step's read lock is promoted for its own build,
    // every other member is locked for writing around its build).
    void create_vector_map(cmStep* step);
    // Builds one step's map; the caller holds the step's write lock.
    void do_create_vector_map(cmStep* step);
    // Between these two the maps built share one cache of machine
    // examinations and one snapshot of the machine index (the backfill cycle
    // opens it for its length). Dispatch thread. Opening an open one starts
    // it afresh.
    void beginExamCycle();
    void endExamCycle();
    MachineExamCache* examCycle() const { return examCache_.get(); }

    // ---- fit checks (cm/sched/FitChecks.cpp)
    // The machine's state for the step: 0 usable, -1 not usable, 1 not
    // until an adapter of network "sn_single" is ready. reusable: the
    // placement tested this machine for the step before; the state checks
    // are skipped.
    int check_machine(cmStep* step, cmMachine* machine, bool reusable);
    // How many of the Node's tasks the allocation's machine can still take
    // (into slots): 0, -2 machine not usable, -1 no slot, 1 adapters, or the
    // affinity check's result.
    int get_free_machine_slots(cmStep* step, Node* node, Machine_Allocation* allocation, int& slots,
                               bool reusable);
    // Whether one more instance of the step's Node fits on the allocation's
    // machine: 0, -2 machine not usable, -1 a limit, the class, a start
    // class or the consumables, 1 adapters, or the affinity check's result.
    int check_resources(cmStep* step, Node* node, Machine_Allocation* allocation, bool reusable);
    // Processor affinity check. Only its least form exists: a step that
    // asks for none passes with an unlimited count.
    virtual int check_rset_usage(cmStep* step, Node* node, Machine_Allocation* allocation, int mode,
                                 int& count);
    // Adapter check (cm/sched/AdapterChecks.cpp): the Node instances the
    // allocation's machine's adapters can take (INT_MAX without adapter
    // requirements), 0 when they cannot. Service mode 1 counts the machine
    // empty; the others count the windows steps hold now.
    virtual int check_adapter_usage(cmStep* step, Node* node, Machine_Allocation* allocation,
                                    int mode, int what);
    int check_au_for_nonstarted_job(cmStep* step, Node* node, Machine_Allocation* allocation,
                                    int mode, int mpl);
    int check_au_for_started_job(cmStep* step, Node* node, Machine_Allocation* allocation,
                                 int mode, int mpl);

    int type() const { return type_; }
    bool isBackfill() const { return type_ == BACKFILL; }
    bool isApi() const { return type_ == API; }

    int machines_with_free_initiators = 0;
    int machines_with_free_dstg_initiators = 0;
    // Seconds; reports of several machines tell changes at the same time.
    std::atomic<int64_t> domain_changed_time{1};
    int num_domains = 0;
    int NumberOfBits = INITIAL_BITS;
    // Machines with no task running, per instant ("# of idle machines
    // available (R, V0)"): filled each cycle, moved by the machines' resource
    // roles as tasks come and go.
    ResourceAmount<int> idle_machines{AMOUNT_AVAILABLE};

  protected:
    explicit Scheduler(int type);

  private:
    const int type_;
    std::unique_ptr<MachineExamCache> examCache_;
};
