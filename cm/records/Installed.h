// The daemon's one object of a state class. The cm object is made of the
// state classes of its concerns (RecordState, MachineIndex, QueueState, ...);
// it installs each of its parts when it is made and takes them out again
// when it goes, so that code of a lower room that has no daemon to ask (a
// record the library made, a timer's action) reaches the part it needs, and
// only that part: S::the() where the daemon always exists (no part installed
// is the program's own fault and ends it), S::installed() (null while none
// is) where a record may live without one (a machine record made before the
// daemon or released after it).
//
// A test that needs one part alone may make an object of the state class
// and install it itself; installing replaces the one installed before.
#pragma once

#include <atomic>

#include "log/Fatal.h"

template <class S>
class Installed {
  public:
    static S* installed() { return slot().load(std::memory_order_acquire); }
    static S& the() {
        S* part = installed();
        if (!part) QW_FATAL("No daemon state is installed for this operation.");
        return *part;
    }
    static void install(S* part) { slot().store(part, std::memory_order_release); }
    // Takes part out, unless another object was installed since.
    static void uninstall(S* part) {
        S* expected = part;
        slot().compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }

  protected:
    Installed() = default;
    ~Installed() = default;

  private:
    static std::atomic<S*>& slot() {
        static std::atomic<S*> part{nullptr};
        return part;
    }
};
