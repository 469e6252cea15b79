// The leftover cleaner's interval timer: every 10 minutes (set when the
// Kestrane objects are made) it removes from the control system the
// partitions this daemon defined and no longer stands for, while Kestrane
// support is configured and the system is active. It runs on its own thread
// without the thread-control lock.
#pragma once

#include "thread/IntervalTimer.h"

class CleanKsPartitions : public IntervalTimer {
  public:
    static constexpr int PERIOD_MS = 600000;
    CleanKsPartitions() = default;
    ~CleanKsPartitions() override { stop(); }
    int lock_needed() override { return 0; }
    void IntervalAction() override;
};
