// A step's processor affinity request (its resource set, "rset"): how its
// tasks are bound to CPUs, multi-chip modules (MCMs) or processor cores.
//
// - RSetReq: the request's type (the numbers of a machine's rset support
//   type: 0 MCM affinity, 1 CPUs, 2 always satisfied, 3 none), the
//   processor cores asked for, CPUs and parallel threads per task, and the
//   MCM and core requests below.
// - McmReq: memory affinity (0 required, 1 preferred, 2 none), adapter
//   affinity (3 required, 4 preferred, 5 none, 8 left as it is), task
//   spreading (7 one task per MCM in turns) and the adapter it names; it
//   reaches the rest of the request through the RSetReq that holds it.
// - PCoreReq: the core mode (0 none, 1 whole cores per task, 2 CPUs per task
//   over as many cores as needed), the count per task, the CPUs taken on
//   each core (0 all), the fallback flag (the request may be met by plain
//   CPUs, and its tasks do not hold their cores exclusively) and the
//   parallel threads to bind.
#pragma once

#include "base/String.h"

class RSetReq;

class PCoreReq {
  public:
    static constexpr int MODE_NONE = 0;
    static constexpr int MODE_CORES = 1;
    static constexpr int MODE_CPUS = 2;

    int coreMode() const { return core_mode_; }
    void setCoreMode(int m) { core_mode_ = m; }
    int countPerTask() const { return count_per_task_; }
    void setCountPerTask(int n) { count_per_task_ = n; }
    int cpusPerCore() const { return cpus_per_core_; }
    void setCpusPerCore(int n) { cpus_per_core_ = n; }
    int fallback() const { return fallback_; }
    void setFallback(int f) { fallback_ = f; }
    int parallelThreads() const { return parallel_threads_; }
    void setParallelThreads(int n) { parallel_threads_ = n; }

    bool requested() const { return core_mode_ != MODE_NONE; }
    // Tasks of a strict request hold their cores exclusively.
    bool strict() const { return requested() && fallback_ == 0; }
    // CPUs one task takes on a machine whose cores have `siblings` CPUs:
    // whole cores take the CPUs per core (all of a core when 0) of each
    // core, a request of CPUs its count; no request takes none.
    int cpuReq(int siblings) const;

  private:
    int core_mode_ = MODE_NONE;
    int count_per_task_ = 0;
    int cpus_per_core_ = 0;
    int fallback_ = 0;
    int parallel_threads_ = 0;
};

// The adapter an MCM request wants its tasks near, and how many of the
// tasks' adapters it asks for.
class McmAdapterReq {
  public:
    McmAdapterReq() = default;
    McmAdapterReq(const string& name, int count) : name_(name), count_(count) {}
    const string& name() const { return name_; }
    int count() const { return count_; }
    bool empty() const { return name_.empty(); }

  private:
    string name_;
    int count_ = 0;
};

class McmReq {
  public:
    static constexpr int MEM_REQUIRED = 0;
    static constexpr int MEM_PREFERRED = 1;
    static constexpr int MEM_NONE = 2;
    static constexpr int ADP_REQUIRED = 3;
    static constexpr int ADP_PREFERRED = 4;
    static constexpr int ADP_NONE = 5;
    static constexpr int UNCHANGED = 8;
    static constexpr int SPREAD = 7;

    int memoryAffinity() const { return memory_; }
    void setMemoryAffinity(int v) { memory_ = v; }
    int adapterAffinity() const { return adapter_; }
    void setAdapterAffinity(int v) { adapter_ = v; }
    int taskSpreading() const { return spreading_; }
    void setTaskSpreading(int v) { spreading_ = v; }
    // The adapter the tasks are to run near, and how many the request asks.
    const McmAdapterReq& adpReq() const { return adp_; }
    const string& adpReqName() const { return adp_.name(); }
    int adpReqCount() const { return adp_.count(); }
    void setAdpReq(const string& name, int count) { adp_ = McmAdapterReq(name, count); }

    // The request that holds this one (null for a request standing alone).
    const RSetReq* rset() const { return rset_; }
    void setRSet(const RSetReq* r) { rset_ = r; }
    // CPUs per task of the whole request (0 without one).
    int cpuReq() const;
    // The core request of the whole request (an empty one without it).
    const PCoreReq& pcoreReq() const;
    // Whether affinity is asked only as a preference.
    bool prefersMemory() const { return memory_ == MEM_PREFERRED; }
    bool prefersAdapter() const { return adapter_ == ADP_PREFERRED; }

  private:
    int memory_ = MEM_NONE;
    int adapter_ = ADP_NONE;
    int spreading_ = 0;
    McmAdapterReq adp_;
    const RSetReq* rset_ = nullptr;  // not owned
};

class RSetReq {
  public:
    static constexpr int RSET_MCM_AFFINITY = 0;
    static constexpr int RSET_CPUS = 1;
    static constexpr int RSET_ALWAYS = 2;
    static constexpr int RSET_NONE = 3;

    RSetReq() { mcm_.setRSet(this); }
    RSetReq(const RSetReq& o) { *this = o; }
    RSetReq& operator=(const RSetReq& o) {
        type_ = o.type_;
        cores_ = o.cores_;
        cpus_per_task_ = o.cpus_per_task_;
        parallel_threads_ = o.parallel_threads_;
        mcm_ = o.mcm_;
        mcm_.setRSet(this);
        pcore_ = o.pcore_;
        return *this;
    }

    int rsetType() const { return type_; }
    void setRSetType(int t) { type_ = t; }
    // Processor cores asked for; 0 asks for none.
    int pcoreCount() const { return cores_; }
    void setPCoreCount(int n) { cores_ = n; }
    int cpusPerTask() const { return cpus_per_task_; }
    void setCpusPerTask(int n) { cpus_per_task_ = n; }
    int parallelThreads() const { return parallel_threads_; }
    void setParallelThreads(int n) { parallel_threads_ = n; }
    McmReq& mcmReq() { return mcm_; }
    const McmReq& mcmReq() const { return mcm_; }
    PCoreReq& pcoreReq() { return pcore_; }
    const PCoreReq& pcoreReq() const { return pcore_; }

    // CPUs per task on a machine with that many threads per core: what the
    // core request takes when cores are asked for, else the CPUs per task.
    int cpuReq(int threadsPerCore) const;
    // Whether any affinity is asked at all.
    bool requested() const { return type_ != RSET_NONE || pcore_.requested(); }

  private:
    int type_ = RSET_NONE;
    int cores_ = 0;
    int cpus_per_task_ = 0;
    int parallel_threads_ = 0;
    McmReq mcm_;
    PCoreReq pcore_;
};
