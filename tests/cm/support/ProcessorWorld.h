// Fixtures of the processor manager tests: a machine with numbered CPUs,
// cores of consecutive CPUs and modules of consecutive CPUs, whose managers
// are the central manager's, and helpers to write and read CPU sets.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "base/BitArray.h"

class CpuUsage;
class QwMachine;
class RSetUsage;
class cmCpuManager;
class cmMcmManager;
class cmPCoreManager;

namespace proctest {

struct Shape {
    int cpus = 8;
    int siblings = 0;  // CPUs per core; 0: no cores
    int perMcm = 0;    // CPUs per module; 0: no modules
    bool consumable = true;
    int smt = 1;
};

class ProcessorMachine {
  public:
    explicit ProcessorMachine(const Shape& shape);
    ~ProcessorMachine();
    ProcessorMachine(const ProcessorMachine&) = delete;
    ProcessorMachine& operator=(const ProcessorMachine&) = delete;

    QwMachine& machine() { return *machine_; }
    cmCpuManager& cpu();
    cmMcmManager& mcm();
    cmPCoreManager& cores();
    // Marks the CPUs used now (and in every space).
    void use(std::initializer_list<int> cpus);
    // Marks the CPUs used in space i only.
    void useInSpace(int space, std::initializer_list<int> cpus);

  private:
    QwMachine* machine_;
};

BitArray bits(std::initializer_list<int> cpus);
// The CPU numbers of each usage, in order; the usages are released and the
// vector emptied.
std::vector<std::vector<int>> take(std::vector<CpuUsage*>& usages);
std::vector<std::vector<int>> take(std::vector<RSetUsage*>& usages);
std::vector<int> numbers(const BitArray& set);

}  // namespace proctest
