// The ledger entry of a set of CPU numbers (a machine's used CPUs): the real
// set (in use now), one set per storage slot of the virtual spaces (in use at
// each future instant of the dispatch cycle) and the required set (what the
// placement under consideration would take). The CPU manager works on the
// parts directly; this type only keeps them and maps spaces to slots.
//
// A space whose slot lies beyond the per-slot array reads as the empty set;
// writing one grows the array with empty sets. No lock: the machine's lock
// guards it.
#pragma once

#include <vector>

#include "base/BitArray.h"
#include "model/VirtualSpaces.h"

class ResourceAmountDiscrete {
  public:
    ResourceAmountDiscrete() : virtual_space_set(&virtual_spaces()) {}

    VirtualSpaces* virtualSpaceSet() const { return virtual_space_set; }

    BitArray& real() { return real_; }
    const BitArray& real() const { return real_; }
    BitArray& required() { return required_; }
    const BitArray& required() const { return required_; }

    // The set of space i, made (empty) when its slot is past the array.
    BitArray& space(int i) { return slotSet(virtual_space_set->slot(i)); }
    // The set of space i, or null when its slot is past the array.
    const BitArray* findSpace(int i) const {
        int slot = virtual_space_set->slot(i);
        if (slot < 0 || slot >= static_cast<int>(slots_.size())) return nullptr;
        return &slots_[static_cast<size_t>(slot)];
    }
    BitArray& slotSet(int slot) {
        if (slot < 0) slot = 0;
        if (slot >= static_cast<int>(slots_.size())) slots_.resize(static_cast<size_t>(slot) + 1);
        return slots_[static_cast<size_t>(slot)];
    }
    int slotCount() const { return static_cast<int>(slots_.size()); }

  private:
    VirtualSpaces* virtual_space_set;  // not owned
    BitArray real_;
    std::vector<BitArray> slots_;  // by storage slot
    BitArray required_;
};
