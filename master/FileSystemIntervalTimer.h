// The periodic check of the watched file systems: every monitor is checked
// once when the timer is made (on the thread that builds it) and then every
// interval of minutes on the timer's own thread, without the global
// thread-control lock. The timer owns its monitors.
#pragma once

#include "master/FileSystemMonitor.h"
#include "thread/IntervalTimer.h"

class FileSystemIntervalTimer : public IntervalTimer {
  public:
    FileSystemIntervalTimer(FileSystemMonitorList monitors, int minutes);
    ~FileSystemIntervalTimer() override;

    void IntervalAction() override { work(); }
    void work();

    // Stops the timer, waits until its action is idle and deletes it, on a
    // thread of its own ("FileSystemIntervalTimer::destroy"), so that the
    // caller (a reconfiguration holding the Configuration lock) never waits
    // for a check. When no thread can start, the timer is only stopped.
    static void destroy(FileSystemIntervalTimer* timer);
    static void destroy(void* timer);

    const FileSystemMonitorList& monitors() const { return monitors_; }

  private:
    FileSystemMonitorList monitors_;
};
