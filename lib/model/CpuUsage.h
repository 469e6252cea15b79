// The CPUs of one task: a CPU set chosen by a machine's CPU, MCM or
// processor-core manager, with the ids of the MCMs its CPUs lie on.
//
// Ownership: counted with labelled get_ref/rel_ref under the usage's own
// lock; it starts at 0, the release that reaches 0 deletes it and a release
// below 0 aborts the program. Whoever keeps a usage (a placement, a node's
// machine usage, the vector a fit test fills) holds one reference.
#pragma once

#include <mutex>
#include <vector>

#include "base/BitArray.h"
#include "base/String.h"

class CpuUsage {
  public:
    CpuUsage() = default;
    explicit CpuUsage(const BitArray& cpus) : cpus_(cpus) {}
    CpuUsage(const CpuUsage&) = delete;
    CpuUsage& operator=(const CpuUsage&) = delete;

    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref() const;

    const BitArray& cpuBArray() const { return cpus_; }
    int cpuCnt() const { return cpus_.count(); }
    const std::vector<int>& mcmIds() const { return mcm_ids_; }
    // Adds each id not held yet, in order.
    void addMcmIds(const std::vector<int>& ids);
    void addMcmId(int id);

    // The CPU set in the bit arrays' text form, "[0-3]".
    operator string() const;

  private:
    ~CpuUsage() = default;

    mutable std::mutex lock_;
    int refs_ = 0;
    BitArray cpus_;
    std::vector<int> mcm_ids_;
};

// The CPUs of one task of a resource-set placement: one counted reference on
// a usage, or none for a task counted without CPUs.
class RSetUsage {
  public:
    // Takes a reference on the usage (null allowed).
    explicit RSetUsage(CpuUsage* usage);
    ~RSetUsage();
    RSetUsage(const RSetUsage&) = delete;
    RSetUsage& operator=(const RSetUsage&) = delete;

    CpuUsage* cpuUsage() const { return usage_; }

  private:
    CpuUsage* usage_;
};
