// The Kestrane machine as the library keeps it and as the inventory query
// (transaction 150) sends it to the status command: its sizes, boot images,
// identifier and step counts, and the lists of its base partitions,
// switches, wires and (in a partition inventory reply only) partitions. The
// central manager's machine model (cm/ks/cmKsMachine.h) derives from it.
//
// The lists hold one reference on each record; a machine that goes gives
// them back (partitions, wires, switches, then base partitions), which
// deletes every component no other list still holds. Its fast form is in
// docs/wire.md, "Kestrane inventory".
#pragma once

#include <cstdint>
#include <vector>

#include "model/KsComponents.h"
#include "model/KsPartition.h"

class KsMachine : public Context {
  public:
    // The default boot images a new partition gets, in this order.
    enum Image : int {
        MLOADER = 0,
        OLDER_1,
        OLDER_2,
        OLDER_3,
        CN_LOAD,
        IO_LOAD,
        SMP_MLOADER,
        SMP_CN_LOAD,
        SMP_IO_LOAD,
        IMAGE_COUNT
    };

    KsMachine() = default;
    ~KsMachine() override;

    QW_Type type() const override { return QW_CONTEXT; }
    QW_Type sub_type() const override { return ks_type::MACHINE; }
    const char* type_name() const override { return "KsMachine"; }
    int encode(QwStream&) override { return 0; }
    int routeFastPath(QwStream& s) override;
    Element* key() const { return Element::allocate_string(machineId); }
    int matches(Element*) const { return 0; }
    int enableRoute() const { return 1; }

    // Stamps the record with the clock's time before it is sent.
    void setLastUpdate();
    // Only the named base partitions travel (null: every one again).
    void enableBPRoute(const std::vector<string>* names);

    // Empties the four lists (partitions, wires, switches, base partitions).
    void clearLists();

    KsRefList<KsBP> BPs;
    KsRefList<KsSwitch> Switches;
    KsRefList<KsWire> Wires;
    KsRefList<KsPartition> Partitions;
    Size3D bpSize;
    Size3D fullBpSize;
    Size3D bpsPerFullSize{1, 1, 1};
    Size3D machineSize;
    Size3D fullSizeMachine;
    string images[IMAGE_COUNT];
    string machineId;
    int ksStepCount = 0;
    int ksRunningStepCount = 0;
    bool initialized = false;
    int64_t lastUpdate = 0;
    int min_ks_partition = 0;
};
