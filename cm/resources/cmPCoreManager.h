// The central manager's processor-core manager of a machine and its core
// records: per core the tasks running on it and those holding it
// exclusively (now, per virtual space, and the pending requirement), and
// the fit test of a step's core request (check_usage), which tries
// combinations of cores, at most kMaxCombinations of them, and hands the
// CPUs of each chosen combination out through the CPU manager.
//
// A usage touches a core when their CPU sets meet; a request is strict when
// it asks for cores and may not fall back to plain CPUs, and only strict
// tasks count as exclusive. The machine's lock guards all of it.
#pragma once

#include <vector>

#include "base/BitArray.h"
#include "base/String.h"
#include "model/CpuManager.h"

class CpuUsage;
class PCoreReq;
class cmCpuManager;

class cmPCore : public QwPCore {
  public:
    static QwPCore* allocPCore() { return new cmPCore; }
    // "Tasks Running = <n>" when ConsumableCpus is scheduled, else the
    // core's CPUs that are in use now (used: the machine's real used set).
    string text(bool consumableCpus, const BitArray& used) const;
};

class cmPCoreManager : public PCoreManager {
  public:
    static constexpr int kMaxCombinations = 10002;

    static PCoreManager* allocPCoreMgr() { return new cmPCoreManager; }
    static cmPCoreManager* of(QwMachine* machine);

    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage* usage, const PCoreReq& req);
    void decreaseRequirementsOnResources(CpuUsage* usage, const PCoreReq& req);
    void decreaseRealResources(CpuUsage* usage, const PCoreReq& req);
    void increaseRealResources(CpuUsage* usage, const PCoreReq& req);
    void increaseRealResourcesByRequirements();
    void decreaseRealResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void initializeVirtualResources(int space);

    // Tasks of the request that fit, at least minTasks (else 0, with found
    // the tasks found when the cores fell short) and at most maxTasks,
    // within allowed when given; appends one usage per task.
    int check_usage(const PCoreReq& req, const int& minTasks, const int& maxTasks,
                    std::vector<CpuUsage*>& usages, const BitArray* allowed, const int& mode,
                    int& found) const;
    // For each core with enough free CPUs, its first cpusPerCore free ones.
    BitArray getCpusPerPCoreMask(const int& cpusPerCore, const int& mode) const;
    void getPCoreCpuArray(const std::vector<QwPCore*>& cores, BitArray& out) const;

  private:
    std::vector<QwPCore*> candidateCores(int need, int mode, const BitArray* allowed,
                                         const BitArray& used, const BitArray& realUsed) const;
    int fitOnCores(cmCpuManager& cpu, std::vector<QwPCore*>& cands, int n, int c, int cpc,
                   int effMode, int max, std::vector<CpuUsage*>& usages, const BitArray* allowed,
                   int mode) const;
    cmCpuManager* cpuManager() const;
    template <class Fn>
    void eachTouched(CpuUsage* usage, Fn fn);
};
