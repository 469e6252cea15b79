// The central manager's CPU manager of a machine: which CPUs are in use now
// (the real set), at each virtual space of the dispatch cycle and by the
// placement under consideration (the required set); how many tasks of a
// step fit and which CPUs each gets (check_usage); and whether a usage
// clashes with what is used or required over the current span
// (test_schedule_with_requirements).
//
// Spaces: real changes touch the real set and spaces 0..last, virtual
// changes spaces current..last of the process's virtual-space set.
//
// The factory is registered with the library (cmMachine.cpp), so that the
// manager every machine gets is of this class. The machine's lock guards it.
// The MCM and processor-core managers are in cmMcmManager.h and
// cmPCoreManager.h.
#pragma once

#include <vector>

#include "base/BitArray.h"
#include "model/CpuManager.h"

class CpuUsage;

class cmCpuManager : public CpuManager {
  public:
    // CPU positions a walk looks at, at the most.
    static constexpr int kMaxPositions = 10002;

    static CpuManager* allocCpuMgr() { return new cmCpuManager; }
    // Registers the factories of this manager, the MCM and core managers and
    // their module and core records with the library.
    static void registerProcessorFactories();
    // The CPU manager of a machine as this class (null when it is not).
    static cmCpuManager* of(QwMachine* machine);

    cmCpuManager();

    int lastReleasedCpu() const { return last_released_cpu; }
    void setLastReleasedCpu(int cpu) { last_released_cpu = cpu; }

    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage* usage);
    void decreaseRequirementsOnResources(CpuUsage* usage);
    // A task starts: its CPUs are used now and in spaces 0..last.
    void decreaseRealResources(CpuUsage* usage);
    // A task ends: its CPUs are free now and in spaces 0..last.
    void increaseRealResources(CpuUsage* usage);
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    // Space i becomes a copy of space i-1 (of the real set when i is 0).
    void initializeVirtualResources(int space);

    // True when neither the required CPUs nor the usage's are used in any
    // space of the span, and the usage takes no required CPU.
    bool test_schedule_with_requirements(CpuUsage* usage) const;

    // How many tasks of cpusPerTask CPUs each fit, at least minTasks (else
    // 0) and at most maxTasks, within allowed when given; appends one usage
    // per task handed out (each with one reference, the vector's). Mode 0
    // counts what is used over the span, 1 the machine as empty.
    int check_usage(const int& cpusPerTask, const int& minTasks, const int& maxTasks,
                    std::vector<CpuUsage*>& usages, const BitArray* allowed, const int& mode) const;

    // The union of the used sets over spaces current..last.
    BitArray usedOverSpan() const;

  private:
    void growTo(const CpuUsage* usage, bool requiredOnly);
    void markReal(const BitArray& cpus, bool used);
    void markVirtual(const BitArray& cpus, bool used);

    int last_released_cpu;
};
