// What the class query answers of each class: the maximum and the free
// slots the machines give it, and why fewer are free (the constraint bits).
// The arithmetic of one machine's share is kept apart from the records so
// that it can be checked case by case.
#pragma once

#include "base/String.h"
#include "util/Vector.h"

namespace class_slots {

// Constraint bits.
constexpr int FREE_BY_STARTERS = 0x1;     // free slots limited by the machine's starter limit
constexpr int MAXIMUM_BY_STARTERS = 0x2;  // maximum slots limited by the starter limit
constexpr int FREE_BY_CLASS_LIMIT = 0x4;  // free slots limited by the class's running-step limit

// What one machine knows of one of its classes.
struct MachineClass {
    int slots = 0;         // the class's slots on the machine
    int running = 0;       // steps of the class running there
    int limit = -1;        // the machine's starter limit (negative: none)
    int inUse = 0;         // starters in use on the machine
    bool drained = false;  // the class is drained on the machine
    bool unavailable = false;  // the machine drains, is suspended or flushes
};

struct Share {
    int maximum = 0;
    int free = 0;
    int constraint = 0;
};

// The machine's contribution to the class.
Share machineShare(const MachineClass& c);

// Whether a class's running-step limit keeps any more steps out: a limit of
// 0, or a positive limit its running steps reach.
bool classLimitReached(int maxSteps, int running);

}  // namespace class_slots

// The class query's answer: four lists in step, one entry per class in the
// order the classes were first met.
class ClassSlotLists {
  public:
    // The index of the class, appended with zeros when new (isNew then true).
    int indexOf(const string& name, bool* isNew);
    // Adds a machine's share to the class's entry.
    void add(int index, const class_slots::Share& s);
    // Sets the class's entry (the cluster's own count of a class).
    void assign(int index, const class_slots::Share& s);

    Vector<string> names{0, 5};
    Vector<int> free{0, 5};
    Vector<int> maximum{0, 5};
    Vector<int> constraints{0, 5};
};
