// The central manager's MCM manager of a machine and its module records:
// per module the tasks running on it (now, per virtual space, and the
// pending requirement), and the fit test of a step's MCM request
// (check_usage): single modules first, then pairs and larger groups while
// affinity is only preferred, relaxing the preferences step by step; the
// CPUs within a module are counted by the CPU or processor-core manager.
//
// A usage touches a module when their CPU sets meet. Per-module results of a
// fit test are kept by module id. The machine's lock guards all of it.
#pragma once

#include <list>
#include <map>
#include <vector>

#include "base/BitArray.h"
#include "base/String.h"
#include "model/CpuManager.h"

class CpuUsage;
class McmAdapterReq;
class McmReq;
class QwMachine;
class RSetUsage;
class cmCpuManager;
class cmPCoreManager;

class cmMcm : public QwMcm {
  public:
    static QwMcm* allocMcm() { return new cmMcm; }
    // "Tasks Running = <n>" when ConsumableCpus is scheduled, else the
    // module's CPUs that are in use now (used: the machine's real used set).
    string text(bool consumableCpus, const BitArray& used) const;
};

class cmMcmManager : public McmManager {
  public:
    using Counts = std::map<int, int>;                           // by module id
    using UsageLists = std::map<int, std::vector<CpuUsage*>>;  // by module id, one reference each

    static McmManager* allocMcmMgr() { return new cmMcmManager; }
    static cmMcmManager* of(QwMachine* machine);

    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage* usage);
    void decreaseRequirementsOnResources(CpuUsage* usage);
    void decreaseRealResources(CpuUsage* usage);
    void increaseRealResources(CpuUsage* usage);
    void increaseRealResourcesByRequirements();
    void decreaseRealResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void initializeVirtualResources(int space);

    // 0 when at least minTasks (at most maxTasks) tasks of the request fit,
    // with met the tasks and level the negative count of tasks placed only
    // by a relaxed preference; else a reason (-1 short now, -2 nothing
    // free, 1 another fabric may do) with met 0. Mode 0 appends one
    // RSetUsage per task (each the vector's to delete).
    int check_usage(const McmReq& req, const int& minTasks, const int& maxTasks,
                    std::vector<RSetUsage*>& usages, const cmMcm* unused, const int& mode, int& met,
                    int& level) const;

    // ---- the steps of the fit test
    void createSingleMcmUsages(const std::list<QwMcm*>& order, Counts& cpuTasks, UsageLists& lists,
                               Counts& adpTasks, const McmReq& req, const int& maxTasks,
                               const int& mode) const;
    int checkSingleMcmUsages(const std::vector<int>& combo, const Counts& cpuTasks,
                             const Counts& adpTasks, const McmReq& req) const;
    int check_createMultiMcmsUsages(std::vector<CpuUsage*>& spanning, const BitArray& taken,
                                    const std::vector<int>& combo, const McmReq& req,
                                    const int& maxTasks, const int& mode) const;
    int getNextSingleMcmCombination(std::vector<int>& ids, std::vector<int>& combo) const;
    int getNextMultiMcmCombination(std::vector<int>& ids, std::vector<int>& combo) const;
    string determineLackingResource(const McmReq& req, const Counts& cpuTasks,
                                    const Counts& adpTasks) const;
    void deleteSingleMcmUsages(UsageLists& lists) const;
    void mcmsCpuArray(std::vector<int>::const_iterator first, std::vector<int>::const_iterator last,
                      BitArray& out) const;
    void mcmsAdpList(std::vector<int>::const_iterator first, std::vector<int>::const_iterator last,
                     std::vector<string>& out) const;
    void sortMcmCpusbyUsedCpu(std::list<QwMcm*>& out) const;

  private:
    struct Collect;
    int collectMcmUsages(Collect& c, int k) const;
    int capacityTasks(const McmReq& req, int max, int mode, int smt) const;
    int refuseShortfall(const McmReq& req, const Counts& cpuTasks, const Counts& adpTasks,
                        size_t comboSize, int min, int T, int smt, std::vector<RSetUsage*>& usages,
                        size_t start, int& met, int& level) const;
    cmCpuManager* cpuManager() const;
    cmPCoreManager* pcoreManager() const;
    // Tasks of the request the CPUs (within allowed) can take: by the CPU
    // manager, or by the core manager when cores are asked for.
    int countTasks(const McmReq& req, int maxTasks, std::vector<CpuUsage*>& usages,
                   const BitArray* allowed, int mode) const;
    // Tasks the module's adapters can serve near the module.
    int adapterTasks(const McmReq& req, int maxTasks, const QwMcm& mcm, int mode) const;
    template <class Fn>
    void eachTouched(CpuUsage* usage, Fn fn);
};

// The tasks near the named adapters of the machine that the request's
// adapter can serve (windows free, or all of them in mode 1, over the
// windows a task takes), summed in list order until needed is reached
// (cmMachine::checkAffinityAdapterUsage; cm/resources/MachineAffinity.cpp).
int affinityAdapterTasks(const QwMachine& m, const McmAdapterReq* req, int needed,
                         const std::vector<string>& adapters, int mode);

// The text of a machine's SMT state as refusals show it.
const char* smtStateName(int state);
