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

class cmKsPartition;
class KsStep;

// The smallest partition, in compute nodes, that t I/O nodes of a base
// partition allow: 16, 32, 64, 128 or 512.
int minPartitionSizeFor(int ioNodes);

// The use counters (cm/ks/KsCounters.cpp). Every component counts its use
// now (the real amount), at each virtual space of the backfill timeline and
// as the requirement of the charge under way; a charge first spreads a
// partition's requirements over the components it occupies, then applies
// them in one pass. "Decrease" takes free resources (the use grows),
// "increase" gives them back. The reservation counters are charged only by
// reservations (cm/ks/KsReservedCharges.cpp), never by an apply pass.
enum class KsApply { DECREASE_VIRTUAL, INCREASE_VIRTUAL, DECREASE_REAL, INCREASE_REAL };
// The amount operation of that name on one counter.
void ksApply(ResourceAmount<int>& counter, KsApply op);
// The real amount and every space up to the range's end 0, and V0 as the real amount.
void ksZero(ResourceAmount<int>& counter);
// A counter's use over the range under test, and whether it is free of
// reservations there (one more unit within 1).
inline int ksUse(const ResourceAmount<int>& c) {
    return c.getVirtual();
}
inline bool ksReservationFree(const ResourceAmount<int>& c) {
    return c.testVirtual(1, 1) != 0;
}
// The busy rule: a component in conflict is "set aside for top-dog" when
// the timeline has later spaces, the test is at V0 and the component is free
// at V0; otherwise it is busy.
bool ksSetAsideForTopDog(bool freeAtV0);

struct cmKsQuarter {
    void addNodeCard(cmKsNodeCard* nc) { nodeCards.push_back(nc); }
    void initializeRequirementsOnResources() { stepsRunning.resetRequirement(); }
    void increaseRequirementsOnResources() { stepsRunning.increaseRequirement(1); }
    void decreaseRequirementsOnResources() { stepsRunning.decreaseRequirement(1); }
    void applyRequirements(KsApply op) { ksApply(stepsRunning, op); }
    void initializeVirtualResourcesFromVirtualSpace(int i) { stepsRunning.resetVirtual(i); }
    void cleanPartitionData() { ksZero(stepsRunning); }

    ResourceAmount<int> stepsRunning{AMOUNT_USED};
    bool includedInReservation = false;
    std::vector<cmKsNodeCard*> nodeCards;
};

class cmKsIONode : public KsIONode {
  public:
    ~cmKsIONode() override;
    int initResources(cmKsNodeCard* nc, rm_handle h);
    int updateResources(rm_handle h);

    // ---- counters (KsCounters.cpp)
    void initializeRequirementsOnResources() { exclusive.resetRequirement(); }
    void increaseRequirementsOnResources() { exclusive.increaseRequirement(1); }
    void decreaseRequirementsOnResources() { exclusive.decreaseRequirement(1); }
    void applyRequirements(KsApply op, const char* fn);
    void initializeVirtualResourcesFromVirtualSpace(int i);
    void cleanPartitionData();
    // ---- availability (KsAvailability.cpp)
    int test_schedule_with_requirements(bool have_this_resource, KsStep* step, int whatfor,
                                        bool ignoreState);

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

    // ---- counters (KsCounters.cpp); P is the partition charged, or null
    // for the whole node card
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(cmKsPartition* P);
    void decreaseRequirementsOnResources(cmKsPartition* P);
    void applyRequirements(KsApply op, cmKsPartition* P);
    void initializeVirtualResourcesFromVirtualSpace(int i);
    void cleanPartitionData();
    // ---- availability (KsAvailability.cpp)
    int test_schedule_with_requirements(cmKsPartition* P, bool have_this_resource, KsStep* step,
                                        int whatfor, bool ignoreState);
    // ---- reservations (KsReservedCharges.cpp)
    void reservationInclude(bool flag);
    void initializeReservationIncludeResources();
    // "NodeCard \"<id>\" of Quarter \"<q>\" BP \"<bp>\"" of the reasons.
    std::string label() const;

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

    // ---- counters (KsCounters.cpp); P is the partition charged, or null
    // for the whole base partition
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(cmKsPartition* P);
    void decreaseRequirementsOnResources(cmKsPartition* P);
    void applyRequirements(KsApply op, cmKsPartition* P);
    void initializeVirtualResourcesFromVirtualSpace(int i);
    void cleanPartitionData();
    // ---- availability (KsAvailability.cpp)
    int test_schedule_with_requirements(cmKsPartition* P, bool have_this_resource, KsStep* step,
                                        int whatfor, bool ignoreState);
    // ---- reservations (KsReservedCharges.cpp)
    void reservationInclude(bool flag);
    void initializeReservationIncludeResources();

    int ionode_count = 0;
    int min_partition_size = 0;
    ResourceAmount<int> exclusive{AMOUNT_USED};
    ResourceAmount<int> stepsRunning{AMOUNT_USED};
    ResourceAmount<int> wholeReservation{AMOUNT_USED};
    ResourceAmount<int> partReservation{AMOUNT_USED};
    bool includedInReservation = false;
    bool partlyIncludedInReservation = false;
    bool drainedMark = false;  // the drain mark placement reads
    // Taken out of use by the check of the wires in error (its state is then
    // 3) until the control system's state is stored again: no partition, small
    // or large, is placed on it.
    bool linkErrors = false;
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
    void cleanPartitionData() { portConnections.clear(); }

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

    // ---- counters (KsCounters.cpp)
    void initializeRequirementsOnResources() { exclusive.resetRequirement(); }
    void increaseRequirementsOnResources() { exclusive.increaseRequirement(1); }
    void decreaseRequirementsOnResources() { exclusive.decreaseRequirement(1); }
    void applyRequirements(KsApply op) { ksApply(exclusive, op); }
    void initializeVirtualResourcesFromVirtualSpace(int i);
    void cleanPartitionData();
    // ---- availability (KsAvailability.cpp)
    int test_schedule_with_requirements(bool have_this_resource, KsStep* step, int whatfor,
                                        bool ignoreState);
    int check_solution(KsStep* step, int whatfor);

    Context* from = nullptr;  // a cmKsSwitch or a cmKsBP
    Context* to = nullptr;
    ResourceAmount<int> exclusive{AMOUNT_USED};
    ResourceAmount<int> reservation{AMOUNT_USED};
    char includedInReservation = 0;
    int lineIndex = 0;
    int reuseWeight = 0;
};
