// The common base of the framework's waitable objects (locks, events, timers):
// each can be made ready, which releases or wakes whoever waits on it.
#pragma once

class SynchronizationEvent {
  public:
    virtual ~SynchronizationEvent() = default;
    virtual void post_ready() = 0;
};
