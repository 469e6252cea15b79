// The map from transaction number to the driver that answers it, filled by
// the process's initialisation before any listener runs and read-only after,
// so the listener threads read it without a lock.
#pragma once

#include <vector>

#include "base/String.h"

class Machine;
class QwStream;

class CommandTable {
  public:
    // Numbers are carried in 24 bits.
    static constexpr int kMaxNumber = 0xFFFFFF;

    using RunFn = int (*)(QwStream& stream, Machine* machine, void* data);

    struct Entry {
        string name;
        RunFn run = nullptr;
    };

    // Sets the entry of number (name and driver); a number registered again
    // has both overwritten. Numbers outside 0 to kMaxNumber are refused (false).
    bool registerCommand(int number, const char* name, RunFn run);
    // The entry of number; an empty one (no name, no driver) when never registered.
    const Entry& entry(int number) const;
    bool has(int number) const { return entry(number).run != nullptr; }
    // Number of registered entries.
    int count() const;
    void clear();

  private:
    std::vector<Entry> entries_;
};
