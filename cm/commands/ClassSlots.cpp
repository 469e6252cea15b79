/*
 * Works out how many slots one machine lends a class and gathers such shares per class.
 * machineShare turns a machine's counts into a Share without touching the lists. A caller finds
 * the class's entry with indexOf, then hands the Share to add to sum it in, or to assign to
 * replace what is there.
 */
#include "cm/commands/ClassSlots.h"

#include <algorithm>
#include <climits>

namespace class_slots {

// With 4 slots, 1 step running, a limit of 3 and 2 starters in use, the maximum is 3, and free is
// the lesser of 3 unused slots and 1 starter left, so 1, with both starter bits set.
Share machineShare(const MachineClass& c) {
    Share s;
    const int limit = c.limit < 0 ? INT_MAX : c.limit;
    const bool full = c.inUse >= limit;
    if (limit < c.slots) {
        s.maximum = limit;
        s.constraint = FREE_BY_STARTERS | MAXIMUM_BY_STARTERS;
    } else {
        s.maximum = c.slots;
    }
    if (c.drained || c.unavailable || full) {
        if (full) s.constraint |= FREE_BY_STARTERS;
        return s;
    }
    const int unusedSlots = std::max(c.slots - c.running, 0);
    // In 64 bits: a limit of none minus a negative count must not wrap.
    const long long startersLeft = static_cast<long long>(limit) - c.inUse;
    const int freeStarters = static_cast<int>(std::max(startersLeft, 0LL));
    if (startersLeft < 1 || freeStarters < unusedSlots) s.constraint |= FREE_BY_STARTERS;
    s.free = std::min(unusedSlots, freeStarters);
    return s;
}

// A negative maxSteps means no limit.
bool classLimitReached(int maxSteps, int running) {
    return maxSteps == 0 || (maxSteps > 0 && running >= maxSteps);
}

}  // namespace class_slots

int ClassSlotLists::indexOf(const string& name, bool* isNew) {
    for (int i = 0; i < names.size(); ++i)
        if (names[i] == name) {
            if (isNew) *isNew = false;
            return i;
        }
    names.insert(name);
    free.insert(0);
    maximum.insert(0);
    constraints.insert(0);
    if (isNew) *isNew = true;
    return names.size() - 1;
}

void ClassSlotLists::add(int index, const class_slots::Share& s) {
    free[index] += s.free;
    maximum[index] += s.maximum;
    constraints[index] |= s.constraint;
}

void ClassSlotLists::assign(int index, const class_slots::Share& s) {
    free[index] = s.free;
    maximum[index] = s.maximum;
    constraints[index] = s.constraint;
}
