// One-shot timers: enable(ms, event) posts the event with code 0 (when it is
// not posted already) once the clock has moved ms milliseconds on. All timers
// of the process are served by one timer thread that waits by the clock seam.
#pragma once

#include <cstdint>

class Event;

class Timer {
  public:
    Timer() = default;
    ~Timer();  // cancels
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Arms the timer (again, when it runs already). Answers 1 when armed, -1
    // for a time that is not positive and 0 without an event; neither of those
    // arms anything (a running timer keeps running).
    int enable(int64_t milliseconds, Event* event);
    // Disarms; after it returns the timer does not post.
    void cancel();

    bool is_running() const;
    // What is left until it fires, in milliseconds and in whole seconds
    // (rounded up); 0 when not running.
    int64_t remaining_ms() const;
    int64_t remaining_seconds() const;

  private:
    friend class TimerService;
    // Under the service's lock.
    bool armed_ = false;
    int64_t due_ = 0;
    uint64_t seq_ = 0;
    Event* event_ = nullptr;
};

// The thread that fires timers. Internal to the thread layer.
class TimerService {
  public:
    static void arm(Timer* t, int64_t due, Event* e);
    static void disarm(Timer* t);
    static bool running(const Timer* t);
    // The due time of a running timer.
    static bool due(const Timer* t, int64_t& out);
    // Fires a timer that has been taken off the armed list; with the service's lock held.
    static void fire(Timer* t);
    // Disarms every timer that would post this event.
    static void forgetEvent(Event* e);
};
