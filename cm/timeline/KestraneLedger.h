// The Kestrane machine's part of the virtual resource ledger: a step that
// holds a Kestrane partition charges the partition's components with the
// rest of what it holds, in the virtual spaces or in the real amounts, and a
// new virtual space copies the machine's counters. Each call does nothing
// unless Kestrane support is on, the scheduling machine exists and (for a
// step) the step holds a partition. None takes a lock: the callers hold
// "ks_machine.lock" where the Part asks for it (lockedMachine below).
#pragma once

#include "thread/NamedLock.h"

class cmKsMachine;
class cmStep;

namespace ks_ledger {

// The scheduling machine while Kestrane support is on, else null.
cmKsMachine* machine();
void initializeRequirements(cmStep* step);
void increaseRequirements(cmStep* step);
void decreaseRequirements(cmStep* step);
void virtualPass(cmStep* step, bool increase);
void realCharge(cmStep* step);
void openVirtualSpace(int v);

// "ks_machine.lock" held for write for a scope, when there is a machine.
class LockedMachine {
  public:
    explicit LockedMachine(const char* caller);
    ~LockedMachine();
    LockedMachine(const LockedMachine&) = delete;
    LockedMachine& operator=(const LockedMachine&) = delete;
    cmKsMachine* get() const { return machine_; }

  private:
    cmKsMachine* machine_;
    const char* caller_;
};

}  // namespace ks_ledger
