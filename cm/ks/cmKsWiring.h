// A line solution: for one dimension of the machine, a set of positions on a
// line (the BP mask) and the cables of that line (by their line index) that
// join the base partitions there as an open chain (MESH) or a closed loop
// (TORUS), which may pass through the switches of base partitions outside
// the mask. Every solution is found on the line through the machine's origin
// and applies to every parallel line through the wires' line indices.
//
// The search itself (cmKsMachine::findWiring, cm/ks/KsLineSolutions.cpp)
// finds the solution with the fewest switch-to-switch cables; the size tables
// (cm/ks/KsShapeTables.cpp) keep one solution per mask.
#pragma once

#include <string>
#include <vector>

#include "base/String.h"

class cmKsBP;
class cmKsWire;

using KsMask = std::vector<bool>;

class cmKsWiring {
  public:
    // Records a wire list and its base partitions: the wires' line indices
    // are set in wire_mask (never cleared here) and listed in wireOrder, the
    // ids written into wireIds and bpIds. A null entry (a base partition
    // without its cable) is left out.
    void setWires(const std::vector<cmKsWire*>& wires, std::vector<cmKsBP*> bps);
    // "bp_mask: 0110 wire_mask: 0001... 3 5 7", and when verbose
    // " : 2 BPs B1 B2 : 3 wires W3 W5 W7 ".
    std::string toString(bool verbose) const;
    int bpCount() const;
    int wireCount() const;

    KsMask bp_mask;
    KsMask wire_mask;
    std::vector<int> wireOrder;
    string bpIds;
    string wireIds;
};

// count bits, bit i the bit i of value.
KsMask int_to_bit_vector(int value, int count);
// The set bits form one run without wrapping (an empty or full mask does).
bool is_contiguous(const KsMask& mask);
// The set bits form one run that wraps from the last position to the first
// (true for an empty mask; false for a full one and a run that ends at the
// last position).
bool is_contiguous_wrap(const KsMask& mask);
// Where the search of a mask starts.
int getFirstBPinMask(int connection, const KsMask& mask);
std::string maskText(const KsMask& mask);
int countBits(const KsMask& mask);
