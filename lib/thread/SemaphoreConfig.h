// The process's Configuration lock: held shared by every running framework
// thread, exclusively while the configuration is read or re-read. It knows
// what the calling thread holds, so that
//  - a thread may take it shared again while it holds it (no wait);
//  - a shared holder that asks for it exclusively first gives up its shared
//    hold and gets it back when it releases the exclusive one;
//  - a thread about to block for a long time (an event wait, a sleep, a socket
//    read) can set its shared hold aside (Suspend) and take it back after, so
//    that a reconfiguration waiting for every reader is not held up by it.
#pragma once

#include <vector>

#include "thread/Semaphore.h"

class SemaphoreConfig {
  public:
    // The Configuration lock of this process.
    static SemaphoreConfig& process();

    // Exclusive, shared, and the release of the calling thread's latest hold
    // (nothing when it holds none). caller names the calling function in the
    // traces.
    void p(const char* caller = "");
    void pr(const char* caller = "");
    void v(const char* caller = "");

    // Releases every hold of the calling thread (a thread that ends).
    void releaseAll(const char* caller = "");

    // What the calling thread holds.
    bool heldShared() const;  // shared, and not exclusively
    bool heldExclusive() const;
    int holds() const;

    SemState state() const { return sem_.state(); }
    // The semaphore's value: less than 0 while threads wait for it.
    int value() const { return sem_.value(); }

    // Sets the calling thread's shared hold aside for the life of the object
    // and takes it back afterwards. An exclusive hold is kept: it is never set
    // aside behind the holder's back.
    class Suspend {
      public:
        explicit Suspend(const char* caller);
        ~Suspend();
        Suspend(const Suspend&) = delete;
        Suspend& operator=(const Suspend&) = delete;
        bool suspended() const { return !saved_.empty(); }

      private:
        const char* caller_;
        std::vector<char> saved_;
    };

  private:
    SemaphoreConfig() = default;
    void traceUnlocked(const char* caller);
    void takeShared(const char* caller);
    void takeExclusive(const char* caller);
    Semaphore sem_;
};
