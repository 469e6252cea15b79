// The timer manager's face that the daemon's framework calls: the timers
// themselves are served by TimerService's one thread, so locking and
// posting here have nothing to do; what is left is the manager's select
// time, taken from its window time when it gets ready, and its reading of
// the time of day.
#pragma once

#include <cstdint>

class TimerMgr {
  public:
    void init() {}
    void lock() {}
    void unlock() {}
    void cancelPost() {}

    // The next select waits for the window time.
    void ready() { select_timer = window_time; }
    // Reads the time of day (by the clock seam) into the manager's clock.
    void refetchTod();

    // Milliseconds.
    int64_t select_timer = 0;
    int64_t window_time = 0;
    // Milliseconds since the epoch, as last read.
    int64_t tod = 0;
};
