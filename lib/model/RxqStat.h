// What the workload manager counts for one step on one machine, as its
// startd answers the statistics query (qwq -w): the step's CPU and its real,
// virtual and large-page memory, each as a snapshot and, for CPU the total
// and for real and virtual memory the high water mark. A plain value record:
// no lock of its own.
//
// Travels as a record of sub-type 79, tagged form (docs/wire.md,
// "Statistics query").
#pragma once

#include <cstdint>

#include "util/Context.h"

class RxqStat : public Context {
  public:
    static constexpr QW_Type kType = 79;
    static constexpr QW_Specification kSpecCpuTotal = 79001;
    static constexpr QW_Specification kSpecCpuSnapshot = 79002;
    static constexpr QW_Specification kSpecRealMemorySnapshot = 79003;
    static constexpr QW_Specification kSpecRealMemoryHighWater = 79004;
    static constexpr QW_Specification kSpecVirtualMemorySnapshot = 79005;
    static constexpr QW_Specification kSpecVirtualMemoryHighWater = 79006;
    static constexpr QW_Specification kSpecLargePageSnapshot = 79007;

    RxqStat();
    ~RxqStat() override;

    // Makes received records of sub-type 79 RxqStats.
    static void registerFactory();

    QW_Type sub_type() const override { return kType; }
    const char* type_name() const override { return "RxqStat"; }

    int64_t cpuTotal = 0;
    int cpuSnapshot = 0;
    int realMemorySnapshot = 0;
    int64_t realMemoryHighWater = 0;
    int64_t virtualMemorySnapshot = 0;
    int64_t virtualMemoryHighWater = 0;
    int largePageSnapshot = 0;

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;
};
