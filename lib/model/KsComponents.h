// The components of a Kestrane machine as the library keeps them and sends
// them to the status command: base partitions (KsBP) with their node cards
// (KsNodeCard) and I/O nodes (KsIONode), switches (KsSwitch) with their port
// connections (KsPortConnection), and the wires between them (KsWire). The
// central manager derives its own records from these (cm/ks/), adding the
// links between components and the counters placement needs.
//
// Every record is a counted Context; the lists inside a record hold one
// reference on each element, so a component goes with the last list that
// holds it. The records travel only in their fast form (routeFastPath,
// docs/wire.md "Kestrane inventory"); their tagged encode writes nothing.
// The machine's lock guards all of them (the components' own locks are never
// taken).
#pragma once

#include <cstdint>

#include "base/String.h"
#include "model/KsRefList.h"
#include "model/KsTypes.h"
#include "model/Size3D.h"
#include "util/Context.h"

class QwStream;

// One connection inside a switch: what enters on fromPort leaves on toPort,
// for the partition named.
class KsPortConnection : public Context {
  public:
    const char* type_name() const override { return "KsPortConnection"; }
    int encode(QwStream&) override { return 0; }
    int routeFastPath(QwStream& s) override;

    void toSwitchPort(int v) { toPort = rm_to_KsPort_t(v); }
    void fromSwitchPort(int v) { fromPort = rm_to_KsPort_t(v); }
    void currentPartitionState(int v) { partitionState = rm_to_KsPartitionState_t(v); }

    int toPort = KS_PORT_NAV;
    int fromPort = KS_PORT_NAV;
    string partitionId;
    int partitionState = KS_PARTITION_FREE;
};

class KsSwitch : public Context {
  public:
    QW_Type sub_type() const override { return ks_type::SWITCH; }
    int encode(QwStream&) override { return 0; }
    int routeFastPath(QwStream& s) override;
    Element* key() const { return Element::allocate_string(id); }
    int matches(Element*) const { return 0; }
    int enableRoute() const { return 1; }

    void ksSwitchState(int v) { state = v; }
    void ksSwitchDimension(int v) { dimension = v; }

    string id;
    int state = KS_SWITCH_UP;
    string bpId;
    int dimension = KS_DIM_NAV;
    KsRefList<KsPortConnection> portConnections;
};

class KsWire : public Context {
  public:
    ~KsWire() override;
    QW_Type sub_type() const override { return ks_type::WIRE; }
    int encode(QwStream&) override { return 0; }
    int routeFastPath(QwStream& s) override;
    Element* key() const { return Element::allocate_string(id); }
    int matches(Element*) const { return 0; }
    int enableRoute() const { return 1; }

    void ksWireState(int v) { state = v; }
    void currentPartitionState(int v) { partitionState = rm_to_KsPartitionState_t(v); }

    string id;
    int state = KS_WIRE_UP;
    string fromComponentId;
    int fromPort = KS_PORT_NAV;
    string toComponentId;
    int toPort = KS_PORT_NAV;
    string currentPartitionId;
    int partitionState = KS_PARTITION_FREE;
};

class KsIONode : public Context {
  public:
    QW_Type sub_type() const override { return ks_type::IO_NODE; }
    int encode(QwStream&) override { return 0; }
    int routeFastPath(QwStream& s) override;
    Element* key() const { return Element::allocate_string(id); }
    int matches(Element*) const { return 0; }
    int enableRoute() const { return 1; }

    string id;
    string fullName;  // the node card's full name, "-", the id
    string nodeCardId;
    string ipAddress;
    string currentPartitionId;
    int currentPartitionState = KS_PARTITION_FREE;
};

class KsNodeCard : public Context {
  public:
    QW_Type sub_type() const override { return ks_type::NODE_CARD; }
    int encode(QwStream&) override { return 0; }
    int routeFastPath(QwStream& s) override;
    Element* key() const { return Element::allocate_string(id); }
    int matches(Element*) const { return 0; }
    int enableRoute() const { return 1; }

    void ksNodeCardState(int v) { state = v; }
    void ksNodeCardQuarter(int v) { quarter = v; }
    void currentPartitionState(int v) { partitionState = rm_to_KsPartitionState_t(v); }

    string id;
    string fullName;  // the base partition's id, "-", the id
    string bpId;
    int state = KS_NODECARD_UP;
    int quarter = KS_QUARTER_NAV;  // 0-3, or 4 for none
    int ioNodeCount = 0;
    string currentPartitionId;
    int partitionState = KS_PARTITION_FREE;
    int sdb = 0;
    KsRefList<KsIONode> ioNodes;
};

class KsBP : public Context {
  public:
    QW_Type sub_type() const override { return ks_type::BP; }
    int encode(QwStream&) override { return 0; }
    int routeFastPath(QwStream& s) override;
    Element* key() const { return Element::allocate_string(id); }
    int matches(Element*) const { return 0; }
    // Whether an inventory reply carries this base partition.
    int enableRoute() const { return routeEnabled; }

    void basePartitionState(int v) { state = v; }
    void basePartitionCnodeMemory(int v) { cnodeMemory = v; }
    void currentPartitionState(int v) { partitionState = rm_to_KsPartitionState_t(v); }
    // The compute-node memory in megabytes the memory code stands for (-1
    // for a code we do not know).
    int get_real_memory() const;
    // The I/O nodes of all its node cards, as they reported.
    int ioNodeTotal() const;

    string id;
    int state = KS_BP_UP;
    Size3D rm_loc;    // the control system's location
    Size3D position;  // the place in the machine's topology order
    string currentPartitionId;
    int partitionState = KS_PARTITION_FREE;
    int sdb = 0;
    int drained = 0;
    int cnodeMemory = 0;
    KsRefList<KsNodeCard> nodeCards;
    int routeEnabled = 1;
};

namespace ks_route {
int size3D(QwStream& s, Size3D& v);
}  // namespace ks_route
