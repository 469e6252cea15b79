// The data-staging scheduling object: the windows in which data-staging steps
// are scheduled, and the test whether a step's data-staging dependency lets it
// be queued. The least form the queued limits and the reconfiguration need:
// no windows are made yet, so every step may be queued as far as data
// staging is concerned.
#pragma once

#include <mutex>

class cmStep;

class DstgSchedHelper {
  public:
    // The single helper, made with no windows on first use (any thread).
    static DstgSchedHelper* theInstance();

    int countOfSchedWindows();
    void removeAllSchedWindows();
    // 1 when the step may be queued as far as data staging is concerned;
    // 0 after filing the step in its class-user and class-group not-queued
    // queues itself. The caller holds the Queues lock and the step's lock.
    int evaluateDstgDependency(cmStep* step);

  private:
    DstgSchedHelper() = default;
    std::mutex m_;
    int windows_ = 0;
};
