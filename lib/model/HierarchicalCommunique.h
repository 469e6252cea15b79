// The hierarchical communication among a step's hosts, a tree of fan-out F
// from the first host.
#pragma once

class HierarchicalCommunique {
  public:
    // The fan-out of a step that names none.
    static inline int global_fanout = 2;
};
