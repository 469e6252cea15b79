// Partitions and virtual spaces the Kestrane tests build by hand over a
// loaded machine: each partition record is held with a reference for the
// test's length; the timeline gets later spaces for a test and is back to V0
// alone after it.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsPartition.h"
#include "model/VirtualSpaces.h"

namespace kstest {

class HeldPartition {
  public:
    explicit HeldPartition(cmKsPartition* p) : p_(p) { p_->get_ref(nullptr); }
    ~HeldPartition() { p_->rel_ref(nullptr); }
    HeldPartition(const HeldPartition&) = delete;
    HeldPartition& operator=(const HeldPartition&) = delete;
    cmKsPartition* operator->() const { return p_; }
    cmKsPartition* get() const { return p_; }

  private:
    cmKsPartition* p_;
};

// A small partition of the base partition's node cards (and, for fewer than
// 32 compute nodes, the first node card's I/O node ion).
inline cmKsPartition* smallPartition(cmKsMachine& m, const char* bp,
                                     std::initializer_list<const char*> cards, int cnodes,
                                     const char* ion = nullptr, const char* name = "") {
    auto* p = new cmKsPartition(&m);
    p->setName(string(name));
    cmKsBP* b = m.findBP(string(bp));
    p->bps.push_back(b);
    p->bpIds.push_back(b->id);
    for (const char* c : cards) {
        cmKsNodeCard* nc = b->findNodeCard(string(c));
        p->nodeCards.push_back(nc);
        p->nodeCardIds.push_back(nc->id);
    }
    if (ion) {
        cmKsNodeCard* nc = p->nodeCards.front();
        cmKsIONode* i = nc->findIONode(string(ion));
        p->ioNodes.push_back(i);
        p->ioNodeNames.push_back(nc->id + "-" + i->id);
    }
    p->small = 1;
    p->cnodeCount = cnodes;
    return p;
}

// A large partition of whole base partitions and the wires named.
inline cmKsPartition* largePartition(cmKsMachine& m, std::initializer_list<const char*> bps,
                                     std::initializer_list<const char*> wires,
                                     const char* name = "") {
    auto* p = new cmKsPartition(&m);
    p->setName(string(name));
    for (const char* id : bps) {
        cmKsBP* b = m.findBP(string(id));
        p->bps.push_back(b);
        p->bpIds.push_back(b->id);
    }
    for (const char* id : wires) {
        cmKsWire* w = m.findWire(string(id));
        p->wires.push_back(w);
        p->wireIds.push_back(w->id);
    }
    p->cnodeCount = 512 * static_cast<int>(p->bps.size());
    return p;
}

// The timeline with spaces V0..Vn-1 (at 0, 100, 200, ...) and the range
// current..last, for the test's length.
class Timeline {
  public:
    Timeline(int spaces, int current, int last) {
        VirtualSpaces& vs = virtual_spaces();
        vs.reset(0);
        for (int i = 1; i < spaces; ++i) vs.insertSpace(i, 100 * i);
        vs.setCurrentAndRangeEnd(current, last);
    }
    ~Timeline() { virtual_spaces().reset(0); }
    void range(int current, int last) { virtual_spaces().setCurrentAndRangeEnd(current, last); }
};

}  // namespace kstest
