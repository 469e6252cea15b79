// The dispatch cycle's state: the scheduler the daemon dispatches with, the
// settings that time the cycles and the counts the schedulers keep. One part
// of the cm object (cm/daemon/cm.h), which installs it.
#pragma once

#include <atomic>

#include "cm/records/Installed.h"

class Scheduler;

class DispatchState : public Installed<DispatchState> {
  public:
    DispatchState() = default;
    ~DispatchState() = default;
    DispatchState(const DispatchState&) = delete;
    DispatchState& operator=(const DispatchState&) = delete;

    // Made once when the parameters are first read (Scheduler::create);
    // null before. The daemon deletes it when it goes.
    Scheduler* scheduler = nullptr;
    // Copied from the administration configuration for the scheduler; 1
    // until then.
    int scheduler_setting = 1;
    // 1 when the external (API) scheduler is in use.
    int api_scheduler = 0;
    // Backfill scheduling passes so far (wraps to 0 after 2147483647) and
    // the seconds they took.
    int cycle_number = 0;
    double dispatch_time_total = 0;

    // R, seconds: how long a hold-and-defer run class stays deferred.
    int rescan_interval = 0;
    std::atomic<int> min_cycle_delay{0};    // D, seconds
    std::atomic<int> dispatch_interval{0};  // I, seconds; 0: cycles only on request
};
