// The central manager's record of one machine of the cluster: the library's
// QwMachine plus what the daemon needs to schedule on the machine and follow
// its steps: the state flags of its two daemons, its place on the server path
// (machprio), its load estimate, its starter limits and usage amounts, its
// indexes of pending, running and placed steps, the steps its schedd owns,
// its reservations and its machine group.
//
// Every machine record of the daemon is a cmMachine: registerFactories()
// makes the library create this class wherever it makes a machine (the
// configuration load, Machine::get_machine, decoding a machine element).
//
// Numbering: the constructor gives the record the next machine number and
// files it at that index of cm::machines (under the "MachineNumber" lock);
// the destructor empties that slot again, so that the array never points at
// a record that is gone. Numbers are never handed out twice in one run: the
// scheduler's maps and the machine groups' bit arrays are indexed by them and
// keep what they learnt of a number. Without a daemon's machine index
// installed (MachineIndex::installed() null) a record gets number -1 and no
// slot. The record tells the daemon of its changes through RecordChanges
// (cm/records/RecordChanges.h), never through the scheduler.
//
// Locks: the machine lock (lockMachine and its companions, the record lock)
// guards every field; the state flags word is also atomic, so that a reader
// holding the lock shared may set a flag without racing another reader. The
// step indexes pending_steps, running_steps and machine_steps change under
// the machine lock in write mode; schedd_steppath has a lock of its own,
// taken after the machine lock; reservation_path changes under the machine
// lock in write mode and locks itself too.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "base/String.h"
#include "cm/records/ReportsAwaitingJobs.h"
#include "model/QwMachine.h"
#include "model/Reservation.h"
#include "model/ResourceAmount.h"
#include "stream/QwStream.h"
#include "trans/AllCommands.h"
#include "util/BTree.h"
#include "util/BTreeManager.h"
#include "util/UiList.h"

class ClassRec;
class QwStream;
class ResourceAllocation;
class RunClassRec;
class cmMachineGroup;
class McmAdapterReq;
class RSetReq;
class RSetUsage;
class cmReservation;
class cmStep;
class MachineIndex;
class QwMachineGroup;
class QwMachineGroupInstance;
class Expression;

// What a startd report changed that the scheduler must hear of
// (cmMachine::evalMachineStatus): nothing, an adapter's state (the machine
// must be reset; it wins over the other), the startd's availability.
enum StateChangeType_t : int {
    STATE_NOT_CHANGED = 0,
    STATE_ADAPTER_CHANGED = 1,
    STATE_STARTD_CHANGED = 2,
};

// The summaries of a machine that machine groups compare, built on demand
// and kept until cleanAllSummary. Names sort in byte order.
// Consumable resources but "RDMA": name -> initial amount.
using ResourceListSummary_t = std::map<string, uint64_t>;
// Names of the adapters that are not switch adapters, or are striped,
// sorted; per network id of a switch adapter (also inside an aggregate):
// (adapters ready, adapters not ready).
struct AdapterSummary_t {
    std::vector<string> names;
    std::map<uint64_t, std::pair<int, int>> networks;
};
// One multi-chip module as machine grouping compares it: its CPU count and,
// per network id of its adapters, how many of them are on that network.
// Summaries order by CPU count, then by their (network id, ports) pairs.
struct QwMcmSummary {
    int numCpus = 0;
    std::map<uint64_t, int> ports;
    bool operator<(const QwMcmSummary& o) const {
        if (numCpus != o.numCpus) return numCpus < o.numCpus;
        return ports < o.ports;
    }
    bool operator==(const QwMcmSummary& o) const {
        return numCpus == o.numCpus && ports == o.ports;
    }
};
using McmMgrSummary_t = std::vector<QwMcmSummary*>;  // owned elements
using FeatureListSummary_t = std::vector<string>;    // sorted
using PoolListSummary_t = std::vector<int>;          // sorted
// Per class entry of the run policy: name -> (state bits, maximum count).
using RunclassSummary_t = std::map<string, std::pair<int, int>>;

// The machine's change time and its change count. The count goes up with
// every store of the time and with every other change of what the
// eligibility map examines (reports, configuration, run classes, group,
// charges of the cycle), so that a result computed under the machine lock
// stays usable, without the lock, for as long as the count is unchanged.
// Both are atomic: the dispatch cycle reads them without the machine lock.
//
// Every change of any machine also goes into a short process-wide log (the
// change's place in allChanges() and the machine's id), so that a walk over
// the machines remembered at one allChanges() value can learn which machines
// changed since and look at those alone.
class MachineChangeTime {
  public:
    MachineChangeTime() : id_(nextId_.fetch_add(1, std::memory_order_relaxed)) {}
    MachineChangeTime(const MachineChangeTime&) = delete;
    MachineChangeTime& operator=(const MachineChangeTime&) = delete;
    MachineChangeTime& operator=(int64_t seconds) {
        time_.store(seconds, std::memory_order_release);
        touch();
        return *this;
    }
    operator int64_t() const { return time_.load(std::memory_order_acquire); }
    void touch() {
        changes_.fetch_add(1, std::memory_order_acq_rel);
        const uint64_t at = all_.fetch_add(1, std::memory_order_acq_rel);
        log_[at % kLogSize].store(logWord(at, id_), std::memory_order_release);
    }
    uint64_t changes() const { return changes_.load(std::memory_order_acquire); }
    // The changes of every machine of the process: unchanged, no machine
    // changed.
    static uint64_t allChanges() { return all_.load(std::memory_order_acquire); }
    // Unique within the process, never reused.
    uint32_t id() const { return id_; }

    // The ids of the machines changed from allChanges() value `from` up to
    // `to` (taken later), one per change, into ids. False when the log no
    // longer holds them all, or a change counted has not been logged yet:
    // the caller then has to look at every machine.
    static bool changedBetween(uint64_t from, uint64_t to, std::vector<uint32_t>& ids) {
        ids.clear();
        if (to < from || to - from > kLogSize) return false;
        for (uint64_t at = from; at < to; ++at) {
            const uint64_t w = log_[at % kLogSize].load(std::memory_order_acquire);
            if ((w >> 32) != ((at + 1) & 0xffffffffu)) return false;
            ids.push_back(static_cast<uint32_t>(w));
        }
        return true;
    }
    static constexpr uint64_t kLogSize = 4096;

  private:
    // The change's place + 1 (low 32 bits; 0 is an empty slot) over the id.
    static uint64_t logWord(uint64_t at, uint32_t id) {
        return ((at + 1) & 0xffffffffu) << 32 | id;
    }
    std::atomic<int64_t> time_{0};
    std::atomic<uint64_t> changes_{0};
    const uint32_t id_;
    static inline std::atomic<uint64_t> all_{0};
    static inline std::atomic<uint32_t> nextId_{0};
    static inline std::atomic<uint64_t> log_[kLogSize] = {};
};

// A machine's count of virtually preempted steps, and how many machines of
// the process have any, so that placement can tell in one read that no
// machine has.
class VirtualPreemptCount {
  public:
    VirtualPreemptCount() = default;
    VirtualPreemptCount(const VirtualPreemptCount&) = delete;
    VirtualPreemptCount& operator=(const VirtualPreemptCount&) = delete;
    ~VirtualPreemptCount() { *this = 0; }
    VirtualPreemptCount& operator=(int n) {
        const int old = value_.exchange(n, std::memory_order_acq_rel);
        if ((old != 0) != (n != 0)) machines_.fetch_add(n != 0 ? 1 : -1, std::memory_order_acq_rel);
        return *this;
    }
    int value() const { return value_.load(std::memory_order_acquire); }
    operator int() const { return value(); }
    static int machinesWithAny() { return machines_.load(std::memory_order_acquire); }

  private:
    std::atomic<int> value_{0};
    static inline std::atomic<int> machines_{0};
};

class cmMachine : public QwMachine {
  public:
    // The central manager's bits of the state flags word.
    enum StateFlag : int {
        CONNECTED = 0x1,                  // the machine's schedd is connected
        SCHEDD_UP = 0x2,                  // the schedd is up
        STARTD_UP = 0x4,                  // the startd is available
        SERVERPATH_CHANGE = 0x8,          // the server-path membership must change
        VERIFY_STARTD = 0x10,             // send VerifyJobs when the startd comes up
        SEND_ALL_ACTIVE = 0x20,           // a send-all-jobs exchange is under way
        ON_SERVERPATH = 0x40,             // filed in the server path
        ASSIGNED = 0x80,                  // a step was assigned to the machine
        NOT_VERIFIED = 0x100,             // jobs not verified since the machine was down
        HEARD_FROM = 0x200,               // heard from; queries list it
        MASTER_NODE_EXCLUSIVE = 0x400,    // the configuration's master_node_exclusive
        STARTD_SEEN = 0x1000,             // the first startd report was processed
        VERIFY_SENT = 0x2000,             // VerifyJobs sent; initiators tested per report
        INITIATORS_UNACCOUNTED = 0x4000,  // running starters not accounted for
        VERIFY_JOBS_DUE = 0x8000,         // VerifyJobs due at the next monitoring pass
    };

    // What the library makes for a machine from now on: a cmMachine, also
    // for decoded machine elements (sub-type 6); and the central manager's
    // processor managers.
    static void registerFactories();

    cmMachine();
    ~cmMachine() override;

    QW_Type type() const override { return QW_CONTEXT; }
    QW_Type sub_type() const override { return 6; }
    const char* type_name() const override { return "QwMachine"; }

    // Labelled reference counting; with debug categories 0x200000000 and
    // 0x10000 both on, "+REF(MACHINE): ..." and "-REF(MACHINE): ..." lines.
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // Finishes the record once its configuration is known (after the
    // library read the machine's stanza): logs the number and adapters, keeps
    // the initial amount of ConsumableCpus and hands the machine to the
    // scheduler.
    void cmInit(const string& name);

    // ---- the state flags word
    int state_flags() const { return state_flags_.load(std::memory_order_acquire); }
    bool flagIsSet(int flag) const { return (state_flags() & flag) != 0; }
    void setFlag(int flag) { state_flags_.fetch_or(flag, std::memory_order_acq_rel); }
    void clearFlag(int flag) { state_flags_.fetch_and(~flag, std::memory_order_acq_rel); }
    void set_connected(int flag) { flag ? setFlag(CONNECTED) : clearFlag(CONNECTED); }

    // ---- changes the eligibility map must hear of (see MachineChangeTime)
    uint64_t changeCount() const { return changed_time.changes(); }
    void noteChange() { changed_time.touch(); }

    // ---- small queries and operations
    // 1 when one of the machine's adapters matches adapter, else 0.
    int hasAdapter(QwAdapter* adapter);
    cmMachineGroup* getMachineGroup() const { return machine_group; }
    // Keeps a counted reference on the group; the old group's is released.
    void setMachineGroup(cmMachineGroup* group);
    HeartbeatStatus_t machineHeartbeatStatusValue() override;
    void setMachineHeartbeatStatusValue(HeartbeatStatus_t status) override;

    // Field 25154 is the list of reservations that include the machine,
    // the step list the ids of machine_steps; the rest is the library's.
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return QwMachine::fetch(name); }
    // The identifiers of the reservations in reservation_path, in index
    // order.
    virtual std::vector<string> build_reservation_list();
    // The job steps of this machine's schedd by state (schedd_jobs
    // positions), counted now; what the machine record sends as
    // SCHEDD_JOBS. Empty when the schedd holds none. Takes the lock of
    // schedd_steppath and each step's read lock.
    std::vector<int> scheddJobCounts();
    // The route flag of the machine query's answer: the only stream on
    // which the record carries the schedd's counts (counted as it goes).
    static constexpr RouteFlag_t kMachineQueryRoute = 0x38000020;
    bool encodes(QW_Specification spec, const QwStream& s) const override {
        return spec != machine_spec::SCHEDD_JOBS || s.routeFlag() == kMachineQueryRoute;
    }
    // Under the machine's write lock: the reservation joins (leaves)
    // reservation_path, which holds one reference on it. A null
    // reservation, one already there (not there) is logged and changes
    // nothing.
    void addReservation(Reservation* reservation);
    void removeReservation(Reservation* reservation);
    // ---- what reservations ask of the machine (cm/reservation/MachineSelection.cpp)
    // The id of the reservation that holds the machine at virtual space v:
    // at V0 the first active reservation naming it, at a later space the
    // first reservation allocation of the cycle that owns that space; ""
    // otherwise.
    string getOverlapReservationID(int v);
    // The machine's level (RESprio) for a reservation of [begin, end], the
    // reservation being changed given or null, for a requester who needs
    // level need (4 a user, 3 an administrator): 0 not permitted, 1 held
    // by another reservation over the prepared virtual spaces, 2 running
    // steps end after begin, 3 only its preemptable steps do (given to an
    // administrator when RESERVATION_PRIORITY is HIGH), 4 free. Sets
    // already_reserved when the changed reservation holds the machine.
    // Takes the machine lock.
    int availableForReservation(int64_t begin, int64_t end, cmReservation* existing, int need);
    // The latest expected end of the running steps (subset 0 all, 1 the
    // non-preemptable ones; steps bound to the changed reservation are
    // passed over), 0 with none; kept in latest_end_time. Machine lock held.
    int64_t runningStepsEndtime(int subset, cmReservation* existing);
    // Readiness at a reservation's set-up: 0 available, 2 startd down or
    // not running here, 3 a non-preemptable step bound to no reservation
    // runs, 4 flushed, 5 draining or drained, 6 suspended.
    int prepareForReservationUse();
    // A running step on the machine is bound to the reservation id (its
    // occurrence number aside). Takes the machine lock.
    bool runningBoundSteps(const string& id);
    // The ranking's results, the keys of the reservation machine index.
    int RESprio = 0;
    int64_t latest_end_time = 0;
    int already_reserved = 0;
    // Not 0 while the step last started here asked for the machine's START
    // expression to decide (read by cmStep::AnyStartExprSteps).
    int start_expr_mark = 0;

    // ---- startd reports (cm/protocol/cmMachineReports.cpp)
    // Reads one startd report (the machine group instance, then the machine
    // record) into the machine and acts on it: 1 when the machine record was
    // read, 0 when the instance or the record could not be. Called with no
    // lock held; takes "serverpath" (read), then the machine lock.
    int startdInfo(QwStream& stream);
    // Reads the machine group instance that opens a report and files the
    // machine in the matching instance of its machine group: 1, or 0 when the
    // instance could not be read. A machine without a machine group has the
    // instance read past and logged.
    int receive_machine_group_instance(QwStream& stream);
    // Folds the heartbeat status into STARTD_UP (machine lock held).
    StateChangeType_t evalMachineStatus();
    // Whether the machine changed enough for the scheduler after a report
    // (changed: what the report found so far); keeps the load estimate.
    int update_from_context(int changed);
    // The machine's group instance and its configured machine group, each
    // with a reference for the caller (null when there is none).
    QwMachineGroupInstance* getMachineGroupInstance();
    QwMachineGroup* getConfiguredMachineGroup();
    // Replaces the configured group (a reference is kept; null: none).
    void setConfiguredMachineGroup(QwMachineGroup* group);
    // Replaces the current instance (a reference is kept; null: none).
    void setMachineGroupInstance(QwMachineGroupInstance* instance);

    // ---- the server path (cmMachineServerPath.cpp)
    // Re-evaluates MACHPRIO and whether the machine may be on the server
    // path, and starts the server-path thread when a change is due and none
    // is pending. The caller holds the machine lock (write).
    int update_serverpath();
    // The server-path thread's body: do_update_serverpath on the machine
    // (a cmMachine*, which the starter handed over with a reference).
    static void start_update_serverpath(void* machine);
    // Applies the pending change under "serverpath" (write) and the machine
    // lock (write).
    void do_update_serverpath();
    // The changes a report batch collected (ServerPathBatch), each machine
    // handed over with a reference: applied under one exclusive hold of
    // "serverpath", each under its machine's lock, then released.
    static void apply_serverpath_changes(const std::vector<cmMachine*>& machines);
    // One change, "serverpath" held exclusively by the caller.
    void apply_serverpath_change(MachineIndex& index);
    // Raises the load estimate by tasks times the load increment and files
    // the new MACHPRIO in machprio. The caller has taken the machine out of
    // the server path and files it again afterwards.
    void adjust_loadavg(int tasks);
    // 1 when the starters, the verification and START let the machine on
    // the server path.
    int check_server_avail();
    // 1 when the startd state is "Idle", "Running" or "Busy".
    int check_state_avail();
    // Whether the machine belongs on the cloud server path: it has a
    // provisioning node. Configuration and the server path ask this alone.
    bool onCloudServerPath() const { return get_provision_node() > 0; }
    // Server-path threads started and not yet finished, process-wide, and
    // changes a report batch holds for its end.
    static int serverpathThreadsRunning();

    // ---- initiators, summaries and requirements (cmMachineInitiators.cpp)
    // Rebuilds the run-class records and the starter limits from the run
    // policy (machine lock held; takes "classpath").
    void set_initiators();
    // Whether the starters in use are accounted for by known steps; keeps
    // NOT_VERIFIED, INITIATORS_UNACCOUNTED, VERIFY_JOBS_DUE and VERIFY_SENT.
    void check_initiators();
    // Each built when absent and then kept (machine lock held).
    ResourceListSummary_t* getResourceListSummary();
    AdapterSummary_t* getAdapterSummary();
    McmMgrSummary_t* getMcmMgrSummary();
    FeatureListSummary_t* getFeatureListSummary();
    PoolListSummary_t* getPoolListSummary();
    RunclassSummary_t* getRunclassSummary();
    // Sibling processors of the first core that has any (0 when none; -1
    // without a processor-core manager); cached in pcore_sibling_count.
    int getPCoreMgrSiblingCnt();
    // The text of the run policy's START expression ("" when there is none).
    string getSTARTExpr();
    // Builds every absent summary and the sibling count; answers getSTARTExpr().
    string doAllSummary();
    // Frees the summaries; the sibling count goes back to -1, the START text
    // to "".
    void cleanAllSummary();
    // 0 when the step's REQUIREMENTS hold on the machine (or it has none),
    // -9 when they do not, -8 when they cannot be evaluated.
    int checkStepRequirements(cmStep* step);
    // The same for a reservation's machine type: the machine has the type as
    // a feature. The type is one string whatever characters it holds.
    int checkMachineTypeRequirements(const string& type);
    // The run policy's machine mode is "exclusive".
    bool isExclusive() const;

    // ---- processor affinity (cm/resources/MachineAffinity.cpp)
    // How many tasks, at least fewest and at most most, the machine's
    // processors can bind for the step's rset request in the service mode
    // (0 against what is used over the current span, 1 the machine as
    // empty); count gets the tasks, level the preference level, usages one
    // usage per task chosen (the caller's, one reference each). 0 satisfied,
    // -1 not enough now, -2 impossible on this machine; the refusals record
    // their machine results (720, 796, 815).
    int checkRSetUsage(const RSetReq& req, int fewest, int most, std::vector<RSetUsage*>& usages,
                       int mode, int& count, int& level) const;
    // The tasks near the adapters of the list (names of this machine's
    // adapters) that can take the request's adapter, summed in list order
    // until needed is reached.
    int checkAffinityAdapterUsage(const McmAdapterReq* req, int needed,
                                  const std::vector<string>& adapters, int mcmId, int mode) const;

    // ---- step indexes (each under the machine lock, write mode)
    // Files the step in pending_steps / running_steps of this machine (its
    // first machine): 1 when filed, 0 when it was there. Either way files it
    // in machine_steps of every machine of its run_mach where it is missing
    // and adds its id to that machine's step list, one machine lock at a time.
    int enqueue_pending(cmStep* step);
    int enqueue_running(cmStep* step);
    // Takes the step out of pending_steps / running_steps: 1, or 0 when it
    // was not there. machine_steps is left alone.
    int dequeue_pending(cmStep* step);
    int dequeue_running(cmStep* step);

    // The machine's record of the class, made and filed in runclasses when
    // there is none (the caller holds the machine lock). The machine owns its
    // run-class records.
    RunClassRec* get_runclass(ClassRec* cls);
    // The record of the class named, or null (the caller holds the machine
    // lock). The record last found is tried first: the steps of one class
    // ask every machine for the same class in turn.
    RunClassRec* find_runclass(const char* name);
    // Forgets the record last found; called before a record is deleted.
    void forget_runclass() {
        last_runclass_.store(nullptr, std::memory_order_relaxed);
        noteChange();
    }

    // ---- resource roles (MachineResources.cpp)
    // The role in which a step's or a reservation's demand reaches the
    // machine: as an execution machine, as the step's schedd, as a machine
    // of a reservation.
    enum _cm_machine_type : int32_t {
        MACHINE_EXEC = 0,
        MACHINE_SCHEDD = 1,
        MACHINE_RESERVATION = 2,
    };
    // Move the pending requirements of the role's counters: back to the
    // virtual spaces current..last, out of them, or out of the real amount
    // and spaces 0..last. As an execution machine the run classes' starter
    // counts and the scheduler's idle-machine count follow. The caller
    // holds the machine lock (write).
    void increaseVirtualResourcesByRequirements(_cm_machine_type role);
    void decreaseVirtualResourcesByRequirements(_cm_machine_type role);
    void decreaseRealResourcesByRequirements(_cm_machine_type role);
    // Takes one step's share (tasks, exclusive use, data-staging tasks) out
    // of the role's pending requirements; with other of the same class as
    // step, out of that class's run-class requirement too.
    void decreaseRequirementsOnResources(_cm_machine_type role, cmStep* step, int tasks,
                                         int exclusive, cmStep* other, int dstgTasks);

    // ---- the machine's schedd (cm/protocol/cmMachineSchedd.cpp)
    // Reads a schedd's status report (its machine record) into this record
    // and brings the schedd state in line with it: 1 when the record was
    // read, 0 when not. Takes the machine lock itself; a fenced schedd's
    // report is read past and changes nothing.
    int scheddInfo(QwStream& stream);
    // At the start of every schedd report: marks the machine heard from and
    // connects it, resetting a schedd that reports itself up. Takes the
    // machine lock itself (and the Queues lock before it when it resets).
    void schedd_up();
    // Marks the schedd up and queues the orders that resynchronise it: kind
    // ScheddReset a reset of this cluster's schedd, RemoteScheddReset one of
    // another cluster's. Called with the Queues lock and the machine lock
    // (write) held.
    void schedd_reset(AllCommands kind);
    // Marks the schedd down and files again the steps that need it. Called
    // with the Queues lock and the machine lock (write) held; gives the
    // machine lock up while it moves steps and holds it again on return.
    void schedd_down();
    // Both daemons of the machine are down. Called as schedd_down is.
    void machine_down();
    // 1 while the schedd is up; else ends the send-all exchange and answers 0.
    // Takes the machine lock itself and the schedd's steps' locks inside it,
    // so the caller holds the Queues lock.
    int check_schedd();
    // After the schedd sent all its jobs: the steps it did not send again
    // are terminated. The caller holds the Queues lock and not the machine's.
    void verify_steps();
    // Callbacks of scans over schedd_steppath: set or clear the step's verify
    // flag; collect (with a reference) into list the steps whose flag is set.
    // A call they were not made for ends the program.
    static int set_verify_on(cmStep* step, void* a, void* b);
    static int set_verify_off(cmStep* step, void* a, void* b);
    static int add_verify_steps(cmStep* step, void* list, void* b);

    // ==== members, in declaration order (defaults set by the constructor)
    int config_consumable_cpus = 0;
    int startd_configtime_seen = 0;
    int startd_microsec_seen = 0;
    float adjusted_loadavg = 0;
    int loadavg_adjustments = 0;
    float machprio = 0;
    float new_machprio = 0;
    int down_checks = 0;
    // The usage amounts the resource accounting keeps: scheduled_jobs counts
    // the steps of this schedd that hold resources (steps_scheduled),
    // initiator_usage the tasks of ordinary steps running here
    // (tasks_running), dstg_initiator_usage those of data-staging steps
    // (dstg_tasks_running), exclusive_usage 1 while a step uses the machine
    // exclusively (exclusive_use), reservation_usage the reservations that
    // hold it, steps_running the steps running here.
    ResourceAmount<int> scheduled_jobs;
    ResourceAmount<int> initiator_usage;
    ResourceAmount<int> dstg_initiator_usage;
    ResourceAmount<int> exclusive_usage;
    UiList<ResourceAllocation> topdog_usage;
    UiList<ResourceAllocation> window_usage;
    int preempt_mark = 0;
    VirtualPreemptCount virtual_preempted;
    ResourceAmount<int> reservation_usage;
    int max_jobs_scheduled = 0;
    int preempted_initiators = 0;
    int dstg_preempted_initiators = 0;
    int max_starters = 0;
    int max_dstg_starters = 0;
    int64_t last_swap_space = 0;
    int64_t last_disk = 0;
    // Seconds; set when a change of the machine must refresh the steps' maps.
    // Every store also counts as a change (changeCount()).
    MachineChangeTime changed_time;
    int machine_number = -1;
    ResourceAmount<int> steps_running;

  private:
    // The trees of the indexes come before their paths.
    BTree pending_tree_;
    BTree running_tree_;
    BTree runclass_tree_;
    // Readers under the shared machine lock update it, so it is atomic.
    std::atomic<RunClassRec*> last_runclass_{nullptr};
    BTree machine_steps_tree_;

  public:
    BTreePath<cmStep, cmStep> pending_steps;
    BTreePath<cmStep, cmStep> running_steps;
    // By class name (runclass_name_compare; the key is the name).
    BTreePath<RunClassRec, char> runclasses;
    BTreePath<cmStep, cmStep> machine_steps;
    BTreeManager<cmStep, cmStep> schedd_steppath;
    // The schedd's reports about steps of the jobs a send-all exchange is
    // bringing (SEND_ALL_ACTIVE), kept until the jobs are admitted.
    ReportsAwaitingJobs awaiting_reports;
    // Steps found running when the daemon restarted, settled at the
    // startd's first report; each entry holds a reference.
    UiList<cmStep> unaccounted_recovery_steps;
    UiList<cmStep> preemption_recovery_steps;
    // The reservations that reserve the machine, one reference each.
    BTreeManager<Reservation, Reservation> reservation_path;
    // The reservation that holds the machine now, and whether a second one
    // claimed it meanwhile (under the machine lock).
    string reserving_reservation;
    unsigned char reservation_overlap = 0;
    int res_rank_a = 0;
    int64_t res_rank_b = 0;
    int res_rank_c = 0;
    cmMachineGroup* machine_group = nullptr;  // with a reference
    string start_expr_text;
    int pcore_sibling_count = -1;
    char reserved_flag = 0;
    string reserved_text;
    // The summaries, owned; null until built.
    ResourceListSummary_t* p_rlSummary = nullptr;
    AdapterSummary_t* p_adpSummary = nullptr;
    McmMgrSummary_t* p_mcmMgrSummary = nullptr;
    FeatureListSummary_t* p_flSummary = nullptr;
    PoolListSummary_t* p_plSummary = nullptr;
    RunclassSummary_t* p_runclassSummary = nullptr;

  private:
    int enqueue_step(cmStep* step, BTreePath<cmStep, cmStep>& index, const char* where,
                     const char* requested);
    int dequeue_step(cmStep* step, BTreePath<cmStep, cmStep>& index, const char* where);
    // Files step in this machine's machine_steps and step list (caller holds
    // the machine lock).
    void file_machine_step(cmStep* step);
    void clearMachineNumber();
    // The first report's work: reservations naming the machine (collected
    // with references into reservations_found), the recovery lists, the
    // fair-share processor count.
    // The first startd report's work under the machine's lock; the steps
    // whose preempted-window books wait for it land in window_recovery (with
    // a reference each) for the caller to rebuild once the lock is given up.
    void first_report_work(std::vector<cmReservation*>& reservations_found,
                           std::vector<cmStep*>& window_recovery);
    // The consumable corrections that bound configured amounts by what the
    // startd reported.
    void correct_consumables();
    // Evaluates the cluster's MACHPRIO on the machine with its load average
    // set to the estimate for the time of the evaluation: true with the value
    // in *value, or false with -1000000000.0 there.
    bool evaluate_machprio(float* value);
    // Takes the machine out of the cloud server path, keeping the index's
    // reference for cloud_insert: true when it was there. cloud_insert files
    // it again (carried: the reference cloud_remove kept). Each takes
    // "Cloudserverpath" itself.
    bool cloud_remove();
    void cloud_insert(bool carried);
    // machprio takes value (the machine is not in the server path index); a
    // machine on the cloud server path is filed again under it.
    void set_machprio(float value);

    QwMachineGroupInstance* machine_group_instance_ = nullptr;  // counted
    QwMachineGroup* configured_group_ = nullptr;                // counted
    // A server-path thread could not be started: the next report starts one
    // (machine lock).
    bool serverpath_thread_failed_ = false;

    std::atomic<int> state_flags_{0};
};

// Orders machine records by machine number, larger numbers first: -1 when
// a's number is larger, 1 when smaller, 0 when equal.
int machine_index_compare(void* a, void* b);

// The machine index's print walk (a scan without a function): each machine
// with its MACHPRIO and load estimate, read under its lock.
template <class K>
struct BTreeIndexTraits<cmMachine, K> {
    static constexpr bool get_takes_reference = true;
    static cmMachine* get_missing(K*) { return nullptr; }
    static void print(cmMachine* machine);
};

void print_machine_entry(cmMachine* machine);

template <class K>
void BTreeIndexTraits<cmMachine, K>::print(cmMachine* machine) {
    print_machine_entry(machine);
}
