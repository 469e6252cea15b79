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
// keep what they learnt of a number. Without a daemon object (cm::thecm
// null) a record gets number -1 and no slot.
//
// Locks: the machine lock (lockMachine and its companions, the record lock)
// guards every field; the state flags word is also atomic, so that a reader
// holding the lock shared may set a flag without racing another reader. The
// step indexes pending_steps, running_steps and machine_steps change under
// the machine lock in write mode; schedd_steppath and reservations have locks
// of their own, taken after the machine lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/String.h"
#include "model/QwMachine.h"
#include "model/ResourceAmount.h"
#include "util/BTree.h"
#include "util/BTreeManager.h"
#include "util/UiList.h"

class ClassRec;
class QwStream;
class ResourceAllocation;
class RunClassRec;
class cmMachineGroup;
class cmReservation;
class cmStep;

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

    // ---- small queries and operations
    // 1 when one of the machine's adapters matches adapter, else 0.
    int hasAdapter(QwAdapter* adapter);
    cmMachineGroup* getMachineGroup() const { return machine_group; }
    // Keeps a counted reference on the group; the old group's is released.
    void setMachineGroup(cmMachineGroup* group);
    HeartbeatStatus_t machineHeartbeatStatusValue() override;
    void setMachineHeartbeatStatusValue(HeartbeatStatus_t status) override;

    // Specification 25154 is the list of reservations that include the
    // machine; the rest is the library's.
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return QwMachine::fetch(name); }
    // The identifiers of the reservations in the reservations index, in
    // index order.
    virtual std::vector<string> build_reservation_list();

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

    // ==== members, in declaration order (defaults set by the constructor)
    int config_consumable_cpus = 0;
    int startd_configtime_seen = 0;
    int startd_microsec_seen = 0;
    float adjusted_loadavg = 0;
    int loadavg_adjustments = 0;
    float machprio = 0;
    float new_machprio = 0;
    int down_checks = 0;
    ResourceAmount<int> scheduled_jobs;
    ResourceAmount<int> initiator_usage;
    ResourceAmount<int> dstg_initiator_usage;
    ResourceAmount<int> exclusive_usage;
    UiList<ResourceAllocation> topdog_usage;
    UiList<ResourceAllocation> window_usage;
    int preempt_mark = 0;
    int virtual_preempted = 0;
    ResourceAmount<int> reservation_usage;
    int max_jobs_scheduled = 0;
    int preempted_initiators = 0;
    int dstg_preempted_initiators = 0;
    int max_starters = 0;
    int max_dstg_starters = 0;
    int64_t last_swap_space = 0;
    int64_t last_disk = 0;
    int64_t changed_time = 0;  // seconds
    int machine_number = -1;

  private:
    // The trees of the indexes come before their paths.
    BTree pending_tree_;
    BTree running_tree_;
    BTree runclass_tree_;
    BTree machine_steps_tree_;

  public:
    BTreePath<cmStep, cmStep> pending_steps;
    BTreePath<cmStep, cmStep> running_steps;
    // By class name (runclass_name_compare; the key is the name).
    BTreePath<RunClassRec, char> runclasses;
    BTreePath<cmStep, cmStep> machine_steps;
    BTreeManager<cmStep, cmStep> schedd_steppath;
    // Steps found running when the daemon restarted, settled at the
    // startd's first report; each entry holds a reference.
    UiList<cmStep> unaccounted_recovery_steps;
    UiList<cmStep> preemption_recovery_steps;
    BTreeManager<cmReservation, cmReservation> reservations;
    int res_rank_a = 0;
    int64_t res_rank_b = 0;
    int res_rank_c = 0;
    cmMachineGroup* machine_group = nullptr;  // with a reference
    string start_expr_text;
    int pcore_sibling_count = -1;
    char reserved_flag = 0;
    string reserved_text;

  private:
    int enqueue_step(cmStep* step, BTreePath<cmStep, cmStep>& index, const char* where,
                     const char* requested);
    int dequeue_step(cmStep* step, BTreePath<cmStep, cmStep>& index, const char* where);
    // Files step in this machine's machine_steps and step list (caller holds
    // the machine lock).
    void file_machine_step(cmStep* step);
    void clearMachineNumber();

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
