// The central manager's interval timers. Each starts stopped; the daemon's
// start-up and its parameters give them their periods. ShowThreadCount writes
// the transaction-count report; MonitorMachines (cm/daemon/MachineMonitor.h) runs
// machine monitoring; Rebalance (cm/queues/Rebalance.h) the priority rebalance; the
// actions of the others come with the work they do (the Kestrane partition
// cleaner, the polling of local central managers) and do nothing until then.
#pragma once

#include "cm/daemon/MachineMonitor.h"
#include "cm/queues/Rebalance.h"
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

class CleanKsPartitions : public IntervalTimer {
  public:
    static constexpr int PERIOD_MS = 600000;
    CleanKsPartitions() = default;
    ~CleanKsPartitions() override { stop(); }
    int lock_needed() override { return 0; }
    void IntervalAction() override {}
};

class MonitorLocalCMs : public IntervalTimer {
  public:
    MonitorLocalCMs() = default;
    ~MonitorLocalCMs() override { stop(); }
    int lock_needed() override { return 0; }
    void IntervalAction() override {}
};
