// The one source of "now" for the whole program. Every timer, delay queue and
// timed wait asks this clock, so that tests can stop time, move it by hand and
// see the waiters react at once, without sleeping.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

class Clock {
  public:
    // A deadline that never comes.
    static constexpr int64_t FOREVER = std::numeric_limits<int64_t>::max();

    // Seconds and milliseconds since the epoch.
    static int64_t now();
    static int64_t nowMillis();

    // Test mode: time stands at the given instant until advance() or setMillis()
    // moves it; every timed wait in progress re-examines its deadline at once.
    static void setManual(int64_t millis);
    static void setMillis(int64_t millis);
    static void advance(int64_t millis);
    // Back to the system's clock.
    static void setReal();
    static bool isManual();

    // Waits on cv, with lk held on entry and on return, until pred() holds or the
    // clock reaches deadlineMillis; answers pred(). Like any condition wait it
    // releases lk while it waits, also briefly on entry and on exit, so pred()
    // must be read under lk. Callers notify cv when what pred() reads changes.
    template <class Pred>
    static bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                          int64_t deadlineMillis, Pred pred);

    // Sleeps by this clock (a moved clock ends the sleep at once).
    static void sleepUntil(int64_t deadlineMillis);
    static void sleepFor(int64_t millis);

    // Number of timed waits in progress; lets a test see a waiter settle.
    static int waiters();

    // Test mode for the life of the object; the system clock afterwards.
    class ManualScope {
      public:
        explicit ManualScope(int64_t startMillis = 1700000000000LL) { setManual(startMillis); }
        ~ManualScope() { setReal(); }
        ManualScope(const ManualScope&) = delete;
        ManualScope& operator=(const ManualScope&) = delete;
    };

  private:
    struct Waiter {
        std::mutex* mutex;
        std::condition_variable* cv;
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
    };
    static Waiter* head_;  // timed waits in progress, under the registry mutex
    static int count_;
    static void enroll(Waiter* w);
    static void leave(Waiter* w);
    // One blocking step of a timed wait: until notified or, by the system
    // clock, until the deadline (at most a bounded slice, so that a jump of
    // the system clock is noticed).
    static void waitStep(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                         int64_t deadlineMillis);
    static void wakeAll();
};

template <class Pred>
bool Clock::waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                      int64_t deadlineMillis, Pred pred) {
    if (pred()) return true;
    if (nowMillis() >= deadlineMillis) return false;
    // Enrolment happens without lk held: whoever moves the clock takes the
    // registry and then each waiter's mutex, never the other way round.
    Waiter w{lk.mutex(), &cv};
    lk.unlock();
    enroll(&w);
    lk.lock();
    while (!pred() && nowMillis() < deadlineMillis) waitStep(lk, cv, deadlineMillis);
    lk.unlock();
    leave(&w);
    lk.lock();
    return pred();
}
