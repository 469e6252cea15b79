// The processor managers of a machine: its CPUs (CpuManager), its
// multi-chip modules (McmManager, with one QwMcm per module) and its
// processor cores (PCoreManager, with one QwPCore per core).
//
// The library makes them for machines through factories that a program may
// replace (registerAlloc), so that they are of the program's classes; the
// machine owns the managers it has, and each manager owns its modules or
// cores. What a manager holds here is what the startd reports of the
// machine's topology (the CPU numbers, which CPUs each module and core has,
// the adapters of each module) and the ledgers of what is in use; the
// program's classes decide what fits and charge the ledgers.
//
// No locks of their own: the machine's lock guards them.
#pragma once

#include <vector>

#include "base/BitArray.h"
#include "base/String.h"
#include "model/ResourceAmount.h"
#include "model/ResourceAmountDiscrete.h"
#include "util/Context.h"

class CpuUsage;
class QwMachine;

// A machine's processors as its startd reports them: every CPU number, the
// modules (id, CPUs, adapter names) and the cores (the CPUs of each).
struct ProcessorTopology {
    struct Mcm {
        int id = 0;
        BitArray cpus;
        std::vector<string> adapters;
        bool operator==(const Mcm& o) const {
            return id == o.id && cpus == o.cpus && adapters == o.adapters;
        }
    };
    BitArray cpus;
    std::vector<Mcm> mcms;
    std::vector<BitArray> cores;

    bool empty() const { return cpus.isEmpty() && mcms.empty() && cores.empty(); }
};

// The topology as the machine record carries it (docs/wire.md, "Machines"):
// CPU sets as lists of CPU numbers. The readers refuse (false, out left as
// it was) a CPU number outside 0..kMaxCpu, a count that runs past the list,
// an entry that is not "id:name", or more than kMaxParts cores or modules.
namespace processor_wire {
constexpr int kMaxCpu = 16383;
constexpr int kMaxParts = 16384;
// The CPU numbers of a set, ascending.
std::vector<int> cpuList(const BitArray& cpus);
bool readCpuList(const std::vector<int>& list, BitArray& out);
// Each core as its CPU count, then its CPUs.
std::vector<int> coreList(const std::vector<BitArray>& cores);
bool readCoreList(const std::vector<int>& list, std::vector<BitArray>& out);
// Each module as its id, its CPU count, then its CPUs (adapters apart).
std::vector<int> mcmList(const std::vector<ProcessorTopology::Mcm>& mcms);
bool readMcmList(const std::vector<int>& list, std::vector<ProcessorTopology::Mcm>& out);
// Each module's adapters as "id:name", module by module.
std::vector<string> mcmAdapterList(const std::vector<ProcessorTopology::Mcm>& mcms);
// Gives the modules of out the adapters the list names (a module the list
// does not name has none; an entry naming no module of out is refused).
bool readMcmAdapterList(const std::vector<string>& list, std::vector<ProcessorTopology::Mcm>& out);
}  // namespace processor_wire

class CpuManager : public Context {
  public:
    using AllocFn = CpuManager* (*)();
    // Null puts back the library's own class.
    static void registerAlloc(AllocFn fn);
    // A new manager of the registered class.
    static CpuManager* allocate();

    CpuManager() = default;
    CpuManager(const CpuManager&) = delete;
    ~CpuManager() override = default;
    QW_Type sub_type() const override { return 123; }
    const char* type_name() const override { return "CpuManager"; }

    QwMachine* machine() const { return machine_; }
    void setMachine(QwMachine* m) { machine_ = m; }
    bool isConsumableCpusEnabled() const;

    // Every CPU number of the machine.
    const BitArray& availCpusBArray() const { return avail_cpus_; }
    void setAvailCpus(const BitArray& cpus) { avail_cpus_ = cpus; }
    // A copy of the real used set.
    BitArray usedCpusBArray() const { return used_cpus_.real(); }
    ResourceAmountDiscrete& usedCpus() { return used_cpus_; }
    const ResourceAmountDiscrete& usedCpus() const { return used_cpus_; }

  protected:
    QwMachine* machine_ = nullptr;  // the owner
    BitArray avail_cpus_;
    ResourceAmountDiscrete used_cpus_;
};

// One multi-chip module: its id, its CPUs, the names of its adapters and the
// tasks running on it (a used amount: real, per space, requirement).
class QwMcm : public Context {
  public:
    using AllocFn = QwMcm* (*)();
    static void registerAlloc(AllocFn fn);
    static QwMcm* allocate();

    QwMcm() = default;
    QwMcm(const QwMcm&) = delete;
    ~QwMcm() override = default;
    QW_Type sub_type() const override { return 125; }
    const char* type_name() const override { return "QwMcm"; }

    int mcmId() const { return id_; }
    void setMcmId(int id) { id_ = id; }
    const BitArray& cpus() const { return cpus_; }
    void setCpus(const BitArray& cpus) { cpus_ = cpus; }
    int cpuCount() const { return cpus_.count(); }
    const std::vector<string>& adapterNames() const { return adapters_; }
    void setAdapterNames(const std::vector<string>& names) { adapters_ = names; }
    ResourceAmount<int>& taskCount() { return tasks_; }
    const ResourceAmount<int>& taskCount() const { return tasks_; }

    // Modules sort by id.
    bool operator<(const QwMcm& other) const { return id_ < other.id_; }

  private:
    int id_ = 0;
    BitArray cpus_;
    std::vector<string> adapters_;
    ResourceAmount<int> tasks_{AMOUNT_USED};
};

class McmManager : public Context {
  public:
    using AllocFn = McmManager* (*)();
    static void registerAlloc(AllocFn fn);
    static McmManager* allocate();

    McmManager() = default;
    McmManager(const McmManager&) = delete;
    ~McmManager() override;
    QW_Type sub_type() const override { return 123; }
    const char* type_name() const override { return "McmManager"; }

    QwMachine* machine() const { return machine_; }
    void setMachine(QwMachine* m) { machine_ = m; }

    // The modules in manager order.
    const std::vector<QwMcm*>& mcms() const { return mcms_; }
    // Takes the module (made by QwMcm::allocate); it goes last.
    void addMcm(QwMcm* mcm);
    void clearMcms();
    // The module of that id, or null.
    QwMcm* getMCM(const int& id) const;
    // Appends (once each) the ids of the modules whose CPUs the usage
    // touches.
    void getMcmIds(CpuUsage* usage, std::vector<int>& ids) const;
    // The id of the module the adapter (device) of that name belongs to;
    // -1 when no module has it.
    int getDeviceMcmId(const char* device) const;

  protected:
    QwMachine* machine_ = nullptr;  // the owner
    std::vector<QwMcm*> mcms_;     // owned
};

// One processor core: its CPUs (the hardware threads), the tasks running on
// it, the tasks among them that hold it exclusively, and the tasks the
// current fit test gave it.
class QwPCore : public Context {
  public:
    using AllocFn = QwPCore* (*)();
    static void registerAlloc(AllocFn fn);
    static QwPCore* allocate();

    QwPCore() = default;
    QwPCore(const QwPCore&) = delete;
    ~QwPCore() override = default;
    QW_Type sub_type() const override { return 154; }
    const char* type_name() const override { return "QwPCore"; }

    const BitArray& cpus() const { return cpus_; }
    void setCpus(const BitArray& cpus) { cpus_ = cpus; }
    int cpuCount() const { return cpus_.count(); }
    ResourceAmount<int>& runningTasks() { return running_; }
    const ResourceAmount<int>& runningTasks() const { return running_; }
    ResourceAmount<int>& exclusiveTasks() { return exclusive_; }
    const ResourceAmount<int>& exclusiveTasks() const { return exclusive_; }
    int fitTaskCount() const { return fit_task_count_; }
    void setTasksRunningAcc(int n) { fit_task_count_ = n; }

  private:
    BitArray cpus_;
    ResourceAmount<int> running_{AMOUNT_USED};
    ResourceAmount<int> exclusive_{AMOUNT_USED};
    int fit_task_count_ = 0;
};

class PCoreManager : public Context {
  public:
    using AllocFn = PCoreManager* (*)();
    static void registerAlloc(AllocFn fn);
    static PCoreManager* allocate();

    PCoreManager() = default;
    PCoreManager(const PCoreManager&) = delete;
    ~PCoreManager() override;
    QW_Type sub_type() const override { return 153; }
    const char* type_name() const override { return "PCoreManager"; }

    QwMachine* machine() const { return machine_; }
    void setMachine(QwMachine* m) { machine_ = m; }

    // The cores in manager order.
    const std::vector<QwPCore*>& cores() const { return cores_; }
    // Takes the core (made by QwPCore::allocate); it goes last.
    void addCore(QwPCore* core);
    void clearCores();
    // The CPU count of the first core with any CPU; 0 when none.
    int getSiblingCnt() const;

  protected:
    QwMachine* machine_ = nullptr;  // the owner
    std::vector<QwPCore*> cores_;  // owned
};
