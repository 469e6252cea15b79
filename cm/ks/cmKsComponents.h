// The central manager's records of the Kestrane machine's components: base
// partitions (cmKsBP, with four quarters cmKsQuarter), node cards, I/O
// nodes, switches and wires. Each derives from the library's record
// (model/KsComponents.h) and adds the links between components that the
// wiring sets up (cm/ks/KsTopology.cpp), the use counters placement charges,
// and the reads from the control system: initResources builds a component
// from a bridge handle, updateResources refreshes it in place
// (cm/ks/cmKsComponents.cpp; the wire's in cm/ks/KsTopology.cpp).
//
// Pointers between components hold no references: the machine's lists do.
// The machine's lock guards everything here.
#pragma once

#include <vector>

#include "cm/ks/BridgeApi.h"
#include "model/KsComponents.h"
#include "model/ResourceAmount.h"
#include "util/Hashtable.h"

class cmKsBP;
class cmKsNodeCard;
class cmKsSwitch;
class cmKsWire;

// The smallest partition, in compute nodes, that t I/O nodes of a base
// partition allow: 16, 32, 64, 128 or 512.
int minPartitionSizeFor(int ioNodes);

struct cmKsQuarter {
    void addNodeCard(cmKsNodeCard* nc) { nodeCards.push_back(nc); }

    ResourceAmount<int> stepsRunning{AMOUNT_USED};
    bool includedInReservation = false;
    std::vector<cmKsNodeCard*> nodeCards;
};

class cmKsIONode : public KsIONode {
  public:
    ~cmKsIONode() override;
    int initResources(cmKsNodeCard* nc, rm_handle h);
    int updateResources(rm_handle h);

    ResourceAmount<int> exclusive{AMOUNT_USED};
    ResourceAmount<int> reservation{AMOUNT_USED};
    bool includedInReservation = false;
    int reuseWeight = 0;
};

class cmKsNodeCard : public KsNodeCard {
  public:
    ~cmKsNodeCard() override;
    int initResources(cmKsBP* bp, rm_handle h);
    int updateResources(rm_handle h);
    cmKsIONode* findIONode(const string& ionId) const;

    ResourceAmount<int> exclusive{AMOUNT_USED};
    ResourceAmount<int> stepsRunning{AMOUNT_USED};
    ResourceAmount<int> wholeReservation{AMOUNT_USED};
    ResourceAmount<int> partReservation{AMOUNT_USED};
    bool includedInReservation = false;
    bool partlyIncludedInReservation = false;
    int reuseWeight = 0;
    cmKsQuarter* quarterOf = nullptr;  // null: in no quarter
    std::vector<cmKsIONode*> ioNodeVec;

  private:
    void logCounters(const char* fn);
};

class cmKsBP : public KsBP {
  public:
    ~cmKsBP() override;
    int initResources(rm_handle h);
    int updateResources(rm_handle h, int mode);

    // Its switch of dimension d, the wire from it into that switch and the
    // wire from that switch back into it; null when there is none.
    cmKsSwitch* getSwitch(int d) const;
    cmKsWire* toSwitchWire(int d) const;
    cmKsWire* fromSwitchWire(int d) const;
    cmKsNodeCard* findNodeCard(const string& ncId) const;

    int ionode_count = 0;
    int min_partition_size = 0;
    ResourceAmount<int> exclusive{AMOUNT_USED};
    ResourceAmount<int> stepsRunning{AMOUNT_USED};
    ResourceAmount<int> wholeReservation{AMOUNT_USED};
    ResourceAmount<int> partReservation{AMOUNT_USED};
    bool includedInReservation = false;
    bool partlyIncludedInReservation = false;
    bool drainedMark = false;  // the drain mark placement reads
    std::vector<cmKsSwitch*> switches;
    std::vector<cmKsWire*> outWires;
    std::vector<cmKsWire*> inWires;
    cmKsQuarter quarters[4];
    int reuseWeight = 0;
    Hashtable<string, cmKsNodeCard*> nodeCardTable;

  private:
    // Reads the node cards again (update): 5 when one is not in the model.
    int rereadNodeCards(const char* fn);
    void setIONodeTotal(int total);
};

class cmKsSwitch : public KsSwitch {
  public:
    ~cmKsSwitch() override;
    int initResources(rm_handle h);
    int updateResources(rm_handle h);

    cmKsBP* bp = nullptr;
    std::vector<cmKsWire*> outWires;
    std::vector<cmKsWire*> inWires;
};

class cmKsWire : public KsWire {
  public:
    ~cmKsWire() override;
    int initResources(rm_handle h);
    int updateResources(rm_handle h);

    bool isFromBP() const { return from && from->sub_type() == ks_type::BP; }
    bool isToBP() const { return to && to->sub_type() == ks_type::BP; }
    cmKsSwitch* fromSwitch() const {
        return from && !isFromBP() ? static_cast<cmKsSwitch*>(from) : nullptr;
    }
    cmKsSwitch* toSwitch() const {
        return to && !isToBP() ? static_cast<cmKsSwitch*>(to) : nullptr;
    }
    // The base partition at the source end: the source itself, or the
    // source switch's base partition.
    cmKsBP* fromBP() const;
    // The dimension of the switch at either end (source first); 3, logged,
    // for a wire without a switch.
    int ksDimension() const;
    bool operator<(const cmKsWire& other) const;

    Context* from = nullptr;  // a cmKsSwitch or a cmKsBP
    Context* to = nullptr;
    ResourceAmount<int> exclusive{AMOUNT_USED};
    ResourceAmount<int> reservation{AMOUNT_USED};
    char includedInReservation = 0;
    int lineIndex = 0;
    int reuseWeight = 0;
};
