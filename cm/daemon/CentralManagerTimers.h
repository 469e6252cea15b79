// The central manager's interval timers. Each starts stopped; the daemon's
// start-up and its parameters give them their periods. ShowThreadCount writes
// the transaction-count report; MonitorMachines (cm/daemon/MachineMonitor.h) runs
// machine monitoring; Rebalance (cm/daemon/Rebalance.h) the priority rebalance; the
// Kestrane partition cleaner CleanKsPartitions (cm/ks/CleanKsPartitions.h) its
// leftover partitions. The polling of local central managers is
// scale-across's (cm/scaleacross/ScaleAcrossState.h).
#pragma once

#include "cm/daemon/MachineMonitor.h"
#include "cm/ks/CleanKsPartitions.h"
#include "cm/daemon/Rebalance.h"
#include "thread/IntervalTimer.h"

// Adds up every machine's transaction counts and writes them at category
// 0x20000000.
class ShowThreadCount : public IntervalTimer {
  public:
    static constexpr int PERIOD_MS = 300000;
    ShowThreadCount() = default;
    ~ShowThreadCount() override { stop(); }
    void IntervalAction() override;
};

