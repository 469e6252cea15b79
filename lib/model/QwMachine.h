// The library's machine record: what a machine's daemons report of it (load,
// memory, disk, startd state and times, adapters, consumable resources, run
// policy) and what the configuration says of it (features, pools, mode,
// START, limits), on the least record Machine (name, index, protocol version,
// queues). Programs derive their own machine class from it and register it
// (register_factories), so that every machine the library makes or reads is
// of that class.
//
// The record lock (recordLock()) is the machine lock: it guards every field
// below. Callers take it with lockMachine/lockMachineRead/unlockMachine,
// which trace "%s: Requesting lock for machine %s." and its two companions.
// Routing a machine does not lock it: whoever sends or reads one holds its
// lock.
//
// Changed-field set: the value setters compare a new value with the
// stored one and, when it differs, store it and mark the field's
// number: bit (number - changedBase()) of changedSpecs(), for
// numbers within the set. Received fields go through the same setters.
//
// Travels as a record of sub-type 6 (docs/wire.md, "Machines").
#pragma once

#include <cstdint>
#include <vector>

#include "base/BitVector.h"
#include "base/String.h"
#include "model/CpuManager.h"
#include "model/QwAdapter.h"
#include "model/QwRecordList.h"
#include "model/QwResource.h"
#include "model/QwRunpolicy.h"
#include "trans/Machine.h"

class AdapterReq;

// Field numbers of the machine record.
namespace machine_spec {
constexpr QW_Specification NAME = 25001;
constexpr QW_Specification CPUS = 25002;
constexpr QW_Specification REAL_MEMORY = 25003;  // MB
constexpr QW_Specification SWAP_SPACE = 25004;   // KB, the virtual memory
constexpr QW_Specification ARCHITECTURE = 25005;
constexpr QW_Specification TOTAL_REAL_MEMORY = 25006;  // MB
constexpr QW_Specification MACHINE_SPEED = 25007;
constexpr QW_Specification FEATURES = 25008;
constexpr QW_Specification POOLS = 25009;
constexpr QW_Specification ADAPTERS = 25010;
constexpr QW_Specification CUSTOM_METRIC = 25011;
constexpr QW_Specification RESOURCES = 25012;
constexpr QW_Specification DISK = 25013;  // KB
constexpr QW_Specification RUN_POLICY = 25014;
constexpr QW_Specification SCHEDD_STATE = 25015;
constexpr QW_Specification HEARTBEAT_STATUS = 25016;
constexpr QW_Specification SMT_STATE = 25017;
constexpr QW_Specification LARGE_PAGE_SIZE = 25018;   // bytes
constexpr QW_Specification LARGE_PAGE_COUNT = 25019;  // pages
constexpr QW_Specification RSET_SUPPORT_TYPE = 25020;
constexpr QW_Specification LEVEL = 25021;
constexpr QW_Specification PROVISION_NODE = 25022;
constexpr QW_Specification CONSUMABLE_CPUS = 25023;
constexpr QW_Specification ENFORCEMENT = 25024;
constexpr QW_Specification STEP_LIST = 25025;
constexpr QW_Specification ALIASES = 25026;
constexpr QW_Specification KEYBOARD_IDLE = 25028;
constexpr QW_Specification LOAD_AVERAGE = 25030;
constexpr QW_Specification TMP = 25036;  // KB
constexpr QW_Specification MASTER_NODE_EXCLUSIVE = 25040;
constexpr QW_Specification OPSYS = 25053;
constexpr QW_Specification SCHEDD_RUNS_HERE = 25073;
constexpr QW_Specification STARTD_CONFIGTIME = 25082;
constexpr QW_Specification STARTD_RUNNING = 25085;
constexpr QW_Specification STARTD_RUNS_HERE = 25086;
constexpr QW_Specification STARTD_ENTEREDSTATE = 25089;
constexpr QW_Specification STARTD_STATE = 25090;
constexpr QW_Specification PAGES_PAGED_IN = 25115;
constexpr QW_Specification PAGES_PAGED_OUT = 25116;
constexpr QW_Specification PAGES_FREED = 25117;
constexpr QW_Specification PAGES_SCANNED = 25118;
constexpr QW_Specification FREE_REAL_MEMORY = 25119;  // MB
constexpr QW_Specification HIERARCHICAL_LEVEL_DELAY = 25131;
constexpr QW_Specification LARGE_PAGE_FREE = 25135;  // pages
constexpr QW_Specification STARTD_MICROSEC_TIME = 25148;
constexpr QW_Specification RESERVATION_LIST = 25154;
// The job steps of the machine's schedd by state: an array of ScheddJobs
// (a machine without a schedd, or a record from before it, has none).
constexpr QW_Specification SCHEDD_JOBS = 25160;
// The machine's processors (sent only by a machine that reports them): its
// CPU numbers, its cores (each its CPU count, then its CPUs), its modules
// (each its id, CPU count, then CPUs) and the modules' adapters ("id:name").
constexpr QW_Specification PROCESSOR_CPUS = 25161;
constexpr QW_Specification PROCESSOR_CORES = 25162;
constexpr QW_Specification PROCESSOR_MCMS = 25163;
constexpr QW_Specification PROCESSOR_MCM_ADAPTERS = 25164;
}  // namespace machine_spec

// The positions of the schedd's job-step counts in SCHEDD_JOBS.
namespace schedd_jobs {
enum : int {
    RUNNING,
    PENDING,
    STARTING,
    IDLE,
    UNEXPANDED,
    HELD,
    REMOVED,
    REMOVE_PENDING,
    COMPLETED,
    TOTAL,
    COUNT
};
}  // namespace schedd_jobs

// What the heartbeat of a machine's startd last said.
enum HeartbeatStatus_t : int { HB_UNKNOWN = 0, HB_UP = 1, HB_DOWN = 2 };

class QwMachine : public Machine {
  public:
    // The changed-field set covers numbers base .. base + size - 1.
    static constexpr int kChangedBase = 25000;
    static constexpr int kChangedSize = 200;

    // Bits of the enforcement word (enforceResources() and the others).
    enum Enforcement : int {
        ENFORCE_RESOURCES = 0x1,
        ENFORCE_CPU = 0x2,
        ENFORCE_MEMORY = 0x4,
        ENFORCE_VMEMORY = 0x8,
        ENFORCE_LARGE_PAGE_MEMORY = 0x10,
    };

    QwMachine();
    ~QwMachine() override;

    // Makes Machine::get_machine and the decoding of machine records (sub-type
    // 6) create plain QwMachines, and registers the adapter and resource
    // record classes; programs with their own machine class register theirs.
    static void register_factories();

    const char* type_name() const override { return "QwMachine"; }

    // Names a record that is not in the machine index (a simulated machine,
    // a record read from a peer); false for one in the index.
    bool setName(const string& name) { return setUnindexedName(name); }

    // ---- the machine lock
    void lockMachine(const char* caller);
    void lockMachineRead(const char* caller);
    void unlockMachine(const char* caller);

    // ---- configuration
    // Reads the machine's stanza (or the "default" one) of the installed
    // configuration: features, pools, mode, START, the schedd's job limit,
    // master-node exclusiveness, adapters, address and ports. 1, or 0 with no
    // configuration installed.
    virtual int init(const string& name);
    // 1 once a configuration (and so the "default" machine stanza) is installed.
    virtual int default_is_initialized();
    virtual int reInit();
    // Whether the installed configuration writes a machine stanza of this
    // machine's name (the "default" stanza does not count): the machine is
    // one of the cluster's as configured now. False without a configuration.
    virtual bool isCurrent() const;
    // The schedd's limit of running jobs as configured; -1: none.
    int get_max_jobs_scheduled() const { return max_jobs_scheduled_; }

    // ---- the changed-field set
    int changedBase() const { return kChangedBase; }
    int changedSize() const { return kChangedSize; }
    const BitVector& changedSpecs() const { return changed_; }
    bool specChanged(QW_Specification spec) const;
    void markChanged(QW_Specification spec);
    void clearChanged() { changed_.clearAll(); }

    // ---- reported values, each with its marking setter
    const string& get_architecture() const { return architecture_; }
    virtual void set_architecture(const string& v);
    const string& get_opsys() const { return opsys_; }
    virtual void set_opsys(const string& v);
    int get_cpus() const { return cpus_; }
    virtual void set_cpus(int v);
    int64_t get_real_memory() const { return real_memory_; }
    virtual void set_real_memory(int64_t v);
    int64_t get_total_real_memory() const { return total_real_memory_; }
    virtual void set_total_real_memory(int64_t v);
    int64_t get_swap_space() const { return swap_space_; }
    virtual void set_swap_space(int64_t v);
    int get_custom_metric() const { return custom_metric_; }
    virtual void set_custom_metric(int v);
    int64_t get_disk() const { return disk_; }
    virtual void set_disk(int64_t v);
    int64_t get_free_real_memory() const { return free_real_memory_; }
    virtual void set_free_real_memory(int64_t v);
    int64_t get_large_page_free() const { return large_page_free_; }
    virtual void set_large_page_free(int64_t v);
    int64_t get_large_page_size() const { return large_page_size_; }
    virtual void set_large_page_size(int64_t v);
    int64_t get_large_page_count() const { return large_page_count_; }
    virtual void set_large_page_count(int64_t v);
    double get_load_average() const { return load_average_; }
    virtual void set_load_average(double v);
    int get_master_node_exclusive() const { return master_node_exclusive_; }
    // The machine stanza's reservation_permitted (true unless it says no).
    bool reservationPermitted() const { return reservation_permitted_; }
    void setReservationPermitted(bool v) { reservation_permitted_ = v; }
    virtual void set_master_node_exclusive(int v);
    int64_t get_pages_freed() const { return pages_freed_; }
    virtual void set_pages_freed(int64_t v);
    int64_t get_pages_paged_in() const { return pages_paged_in_; }
    virtual void set_pages_paged_in(int64_t v);
    int64_t get_pages_paged_out() const { return pages_paged_out_; }
    virtual void set_pages_paged_out(int64_t v);
    int64_t get_pages_scanned() const { return pages_scanned_; }
    virtual void set_pages_scanned(int64_t v);
    int get_startd_configtime() const { return startd_configtime_; }
    virtual void set_startd_configtime(int v);
    int get_startd_microsec_time() const { return startd_microsec_time_; }
    virtual void set_startd_microsec_time(int v);
    int get_startd_enteredstate() const { return startd_enteredstate_; }
    virtual void set_startd_enteredstate(int v);
    int get_startd_running() const { return startd_running_; }
    virtual void set_startd_running(int v);
    const string& get_startd_state() const { return startd_state_; }
    virtual void set_startd_state(const string& v);
    int get_keyboard_idle() const { return keyboard_idle_; }
    virtual void set_keyboard_idle(int v);
    int64_t get_tmp() const { return tmp_; }
    virtual void set_tmp(int64_t v);
    double get_hierarchical_level_delay() const { return hierarchical_level_delay_; }
    // A value not above 0 is stored as 0.
    virtual void set_hierarchical_level_delay(double v);
    int get_startd_runs_here() const { return startd_runs_here_; }
    virtual void set_startd_runs_here(int v);
    int get_schedd_runs_here() const { return schedd_runs_here_; }
    virtual void set_schedd_runs_here(int v);

    // ---- other reported and configured values
    double get_machine_speed() const { return machine_speed_; }
    void set_machine_speed(double v) { machine_speed_ = v; }
    int get_smt_state() const { return smt_state_; }
    void set_smt_state(int v) { smt_state_ = v; }
    int get_rset_support_type() const { return rset_support_type_; }
    void set_rset_support_type(int v) { rset_support_type_ = v; }
    const string& level() const { return level_; }
    void set_level(const string& v) { level_ = v; }
    int get_provision_node() const { return provision_node_; }
    void set_provision_node(int v) { provision_node_ = v; }
    bool isConsumableCpusEnabled() const { return consumable_cpus_ != 0; }
    void setConsumableCpusEnabled(bool on) { consumable_cpus_ = on ? 1 : 0; }
    int enforcement() const { return enforcement_; }
    void setEnforcement(int bits) { enforcement_ = bits; }
    int enforceResources() const { return (enforcement_ & ENFORCE_RESOURCES) ? 1 : 0; }
    int enforceCpu() const { return (enforcement_ & ENFORCE_CPU) ? 1 : 0; }
    int enforceMemory() const { return (enforcement_ & ENFORCE_MEMORY) ? 1 : 0; }
    int enforceVMemory() const { return (enforcement_ & ENFORCE_VMEMORY) ? 1 : 0; }
    int enforceLargePageMemory() const {
        return (enforcement_ & ENFORCE_LARGE_PAGE_MEMORY) ? 1 : 0;
    }
    const std::vector<string>& features() const { return features_; }
    void set_features(const std::vector<string>& v) { features_ = v; }
    const std::vector<int>& pools() const { return pools_; }
    void set_pools(const std::vector<int>& v) { pools_ = v; }
    const std::vector<string>& aliases() const { return aliases_; }
    void set_aliases(const std::vector<string>& v) { aliases_ = v; }
    // 0 when name is the machine's name or one of its aliases, else non-zero.
    int nameCompare(const char* name) const;

    // ---- state kept by the daemons that hold the record
    // 0 while the machine's schedd is up, 7 when down.
    int get_schedd_state() const { return schedd_state_; }
    void set_schedd_state(int v) { schedd_state_ = v; }
    virtual HeartbeatStatus_t machineHeartbeatStatusValue();
    virtual void setMachineHeartbeatStatusValue(HeartbeatStatus_t status);
    int adapterStateChanged() const { return adapter_state_changed_; }
    void setAdapterStateChanged(int v) { adapter_state_changed_ = v; }
    int64_t lastUpdateTime() const { return last_update_time_; }
    void setLastUpdateTime(int64_t t) { last_update_time_ = t; }
    int scheddFenced() const { return schedd_fenced_; }
    void setScheddFenced(int v) { schedd_fenced_ = v; }
    // The schedd's job-step counts by schedd_jobs position; empty when the
    // record carries none (0 each).
    const std::vector<int>& schedd_jobs() const { return schedd_jobs_; }
    int schedd_job_count(int position) const {
        return position >= 0 && static_cast<size_t>(position) < schedd_jobs_.size()
                   ? schedd_jobs_[static_cast<size_t>(position)]
                   : 0;
    }
    void set_schedd_jobs(const std::vector<int>& counts) { schedd_jobs_ = counts; }

    // ---- the machine's step identifiers
    const std::vector<string>& step_list() const { return step_list_; }
    // Empties the list and, with a list given, takes its identifiers.
    virtual void set_step_list(const std::vector<string>* list);
    virtual void append_step_list(const std::vector<string>& list);
    virtual void append_step(const string& id);

    // ---- reservations naming the machine, as last received
    virtual std::vector<string> get_reservation_list();

    // ---- adapters, resources, run policy, processor managers
    QwRecordList<QwAdapter>& adapters() { return adapters_; }
    // The machine's adapter of that name, or null.
    QwAdapter* find_adapter(const char* name) const;
    // The machine's adapter for a step's requirement: the adapter of that
    // name, else one of the network the requirement names ("sn_all",
    // "sn_single" and longer "ib..." names: a switch adapter; "multilink" and
    // "ml0": a multilink adapter; any other: an adapter of that network
    // type). Null when none.
    QwAdapter* get_adapter(const AdapterReq* req) const;
    // Drops the adapters that are no longer current; answers how many.
    int scrubAdapterList();
    QwResourceList& resources() { return resources_; }
    // The run policy (the machine keeps it); null until reported or configured.
    QwRunpolicy* runpolicy() const { return runpolicy_; }
    // The run policy, made when there is none.
    QwRunpolicy& ensureRunpolicy();
    void setRunpolicy(QwRunpolicy* policy);
    // Made on first use through the registered factories.
    CpuManager* cpuManager();
    McmManager* mcmManager();
    PCoreManager* pcoreManager();
    bool hasPCoreManager() const { return pcore_mgr_ != nullptr; }
    bool hasCpuManager() const { return cpu_mgr_ != nullptr; }
    bool hasMcmManager() const { return mcm_mgr_ != nullptr; }
    // Gives the managers the reported processors. Modules and cores are made
    // anew only when they differ from those held, so that what they count
    // survives the reports of an unchanged machine; the CPU set is taken
    // as it comes (the used sets keep their CPUs).
    void setProcessorTopology(const ProcessorTopology& topology);
    // The processors as the managers hold them.
    ProcessorTopology processorTopology() const;

    // ---- copying reported values from another record of the same machine
    // CPUs, disk, load average, real memory, swap space, keyboard idle, tmp,
    // startd configuration time, startd entered state, startd running, in
    // that order, through the marking setters.
    void update_status_from_startd(QwMachine& other);

    // ---- the record codec
    // Writes the fields this record encodes, in their order.
    int encode(QwStream& s) override;
    // Whether encode writes the field on that stream; a peer that knows only
    // part of the record (a startd, which knows nothing of the schedd)
    // leaves the rest out, so that the receiver keeps its own.
    virtual bool encodes(QW_Specification /*spec*/, const QwStream& /*s*/) const { return true; }
    int decode(QW_Specification spec, QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    // Expression variables by name (any case): Machine, Arch, OpSys, Cpus,
    // Memory, TotalMemory, VirtualMemory, FreeRealMemory, Disk, Tmp, LoadAvg,
    // KeyboardIdle, CustomMetric, Speed, Feature, Pool, State, Machine_Mode,
    // MasterNodeExclusive; else the record's attributes.
    Element* fetch(const char* name) override;
    int do_insert(QW_Specification spec, Element* e) override;
    Element* key() { return Element::allocate_string(name()); }
    int matches(Element* key);
    int enableRoute() { return 1; }

  protected:
    // Owned processor managers; the destructor deletes what is left.
    CpuManager* cpu_mgr_ = nullptr;
    McmManager* mcm_mgr_ = nullptr;
    PCoreManager* pcore_mgr_ = nullptr;

  private:
    template <class T>
    void setMarked(T& field, const T& value, QW_Specification spec);
    void setMarkedText(string& field, const string& value, QW_Specification spec);
    void adoptName(const string& name);

    BitVector changed_;
    int max_jobs_scheduled_ = -1;

    string architecture_;
    string opsys_;
    int cpus_ = 0;
    int64_t real_memory_ = 0;
    int64_t total_real_memory_ = 0;
    int64_t swap_space_ = 0;
    int custom_metric_ = 0;
    int64_t disk_ = 0;
    int64_t free_real_memory_ = 0;
    int64_t large_page_free_ = 0;
    int64_t large_page_size_ = 0;
    int64_t large_page_count_ = 0;
    double load_average_ = 0;
    int master_node_exclusive_ = 0;
    bool reservation_permitted_ = true;
    int64_t pages_freed_ = 0;
    int64_t pages_paged_in_ = 0;
    int64_t pages_paged_out_ = 0;
    int64_t pages_scanned_ = 0;
    int startd_configtime_ = 0;
    int startd_microsec_time_ = 0;
    int startd_enteredstate_ = 0;
    int startd_running_ = 0;
    string startd_state_;
    int keyboard_idle_ = 0;
    int64_t tmp_ = 0;
    double hierarchical_level_delay_ = 0;
    int startd_runs_here_ = -1;
    int schedd_runs_here_ = -1;

    double machine_speed_ = 1.0;
    int smt_state_ = 2;
    int rset_support_type_ = 3;
    string level_;
    int provision_node_ = 0;
    int consumable_cpus_ = 0;
    int enforcement_ = 0;
    std::vector<string> features_;
    std::vector<int> pools_;
    std::vector<string> aliases_;

    int schedd_state_ = 7;
    HeartbeatStatus_t heartbeat_ = HB_UNKNOWN;
    int adapter_state_changed_ = 0;
    int64_t last_update_time_ = 0;
    int schedd_fenced_ = 0;
    std::vector<int> schedd_jobs_;

    std::vector<string> step_list_;
    std::vector<string> reservation_list_;

    QwRecordList<QwAdapter> adapters_;
    QwResourceList resources_;
    QwRunpolicy* runpolicy_ = nullptr;  // with a reference
};
