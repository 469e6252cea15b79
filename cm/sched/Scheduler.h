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

// One reason text, shared: a refusal that reads the same for every step
// that meets the same machine state is formatted once and the steps' lists
// hold it, not copies of it. Its hash is taken once, when it is made.
class ReasonText {
  public:
    ReasonText(const char* text);  // NOLINT: a text is a reason
    ReasonText(const string& text);
    ReasonText(const string& text, size_t hash);
    // A text kept to be handed to many steps (a machine's refusal); a report
    // may share a long run of such texts (SchedulingReasons::getSharedReport).
    static ReasonText kept(const string& text);
    const string& text() const { return body_->text; }
    operator const string&() const { return body_->text; }  // NOLINT
    size_t hash() const { return body_->hash; }
    // Whether both hold the one same text object.
    bool same(const ReasonText& other) const { return body_ == other.body_; }
    // The hash every reason text is known by.
    static size_t hashOf(const string& text);

  private:
  public:
    struct Body {
        Body(const string& t, size_t h) : text(t), hash(h) {}
        string text;
        size_t hash;
        bool kept = false;
        // Where the list last took this object (under the list's mutex);
        // the list tells it is there only when that place still holds it.
        mutable size_t listedAt = static_cast<size_t>(-1);
    };
    const Body* body() const { return body_.get(); }

  private:
    std::shared_ptr<const Body> body_;
};

// A run of reason texts offered to many steps' lists in one piece (the
// refusals of a kept placement walk): made once, it holds its texts each once
// in the order first offered, an index of their hashes and their joined text,
// so that a list that takes the whole run need not take it text by text.
// Immutable once made; shared between threads.
class ReasonRun {
  public:
    static std::shared_ptr<const ReasonRun> make(const std::vector<ReasonText>& offered);
    // The distinct texts, in the order first offered.
    const std::vector<ReasonText>& texts() const { return texts_; }
    // The place of an equal text, or -1.
    size_t find(const string& text, size_t hash, const ReasonText::Body* body = nullptr) const;
    // How many texts lead the run before the first one that is not kept,
    // their joined text (null when none lead), and the joined text of the
    // rest of the run.
    size_t keptLead() const { return keptLead_; }
    const std::shared_ptr<const string>& leadText() const {
        join();
        return leadText_;
    }
    const string& tailText() const {
        join();
        return tailText_;
    }

  private:
    void join() const;
    std::vector<ReasonText> texts_;
    std::vector<size_t> slots_;  // open addressing: a place plus one, 0 empty
    size_t keptLead_ = 0;
    // Joined once, on first use.
    mutable std::once_flag joined_;
    mutable std::shared_ptr<const string> leadText_;
    mutable string tailText_;
};

// The reasons why the step under decision was not placed, each text once.
// The dispatch cycle and the reservation commands both place steps, so the
// list is guarded (cm/sched/SchedulingReasons.cpp); an index of the texts' hashes
// keeps adding a text constant-time however many machines refused the step,
// and a shared text already listed is known by identity without a compare.
// A list may begin with a whole ReasonRun taken in one piece (addRun); the
// vector then holds only the texts listed after the run, and every question
// and report answers for the run and the vector together.
struct SchedulingReasons {
    static std::vector<ReasonText> reasons;
    // Appends the text unless an equal text is listed.
    static void addReason(const string& text);
    static void addReason(const char* text) { addReason(string(text)); }
    static void addReason(const ReasonText& text);
    // addReason for each text in turn, under one hold of the list.
    static void addReasons(const std::vector<ReasonText>& texts);
    // addReasons for the run's texts: an empty list takes the run itself.
    static void addRun(const std::shared_ptr<const ReasonRun>& run);
    // Appends every reason to out, in the order added, and empties the list.
    static void getReport(string& out);
    // The same report in two parts: the leading run of kept texts as one
    // shared text (the same object for every report that begins with the
    // same run, null when the run is short), then the rest appended to rest.
    static std::shared_ptr<const string> getSharedReport(string& rest);
    // Empties the list.
    static void clear();
    // Whether an equal text is listed; how many are.
    static bool contains(const string& text);
    static int count();

    // While set on a thread, every shared text that thread offers is kept
    // in offered (listed or not), and any other text sets other.
    struct Recorder {
        std::vector<ReasonText> offered;
        bool other = false;
    };
    static void record(Recorder* recorder);
};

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
    // free nodes and initiators (ConsumableInventory.cpp): each prints only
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

    // ---- eligibility map (cm/placement/EligibilityMap.cpp)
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

    // ---- fit checks (cm/placement/FitChecks.cpp)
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
