// The central manager's model of the Kestrane machine. Two exist while
// Kestrane support is configured: the scheduling machine (loaded with mode 1
// at every dispatch cycle; it carries the topology tables placement uses)
// and the query machine (mode 2, loaded at every inventory query; no
// tables). A third, temporary one carries a partition inventory reply.
//
// What fills it, by file:
// - cm/ks/KsInventory.cpp: initResources (build from the control system),
//   updateResources (refresh in place; 5 when the control system no longer
//   matches, so that the manager wipes the model and builds it again),
//   wipeResources, find_bad_midplane_by_wires;
// - cm/ks/KsTopology.cpp: the position tables, the wiring of base
//   partitions, switches and wires, the base-partition order along each
//   torus dimension and the per-line wire indices;
// - cm/ks/KsLineSolutions.cpp: the line solutions (findWiring, addNewWiring,
//   the X split wires);
// - cm/ks/KsShapeTables.cpp: the shape and size tables and the rotations.
//
// Positions: the base partition at topology position (x, y, z) is
// bpAt(x, y, z), index x + X·(y + Y·z); rmToQWloc maps the same index of a
// control-system location to the topology index. The machine's own record
// lock guards the model, traced as "ks_machine.lock" (scheduling machine)
// or "ks_query_machine.lock" (query machine).
#pragma once

#include <cstdint>
#include <vector>

#include "cm/ks/BridgeApi.h"
#include "cm/ks/cmKsComponents.h"
#include "cm/ks/cmKsWiring.h"
#include "model/KsMachine.h"
#include "util/Hashtable.h"

class KsStep;
class cmKsPartition;
class cmKsPartitionManager;

class cmKsMachine : public KsMachine {
  public:
    cmKsMachine();
    ~cmKsMachine() override;

    // ---- inventory (KsInventory.cpp)
    int initResources(rm_handle ks, int mode);
    int updateResources(rm_handle ks, int mode);
    // Frees every component and table: the model is empty and not
    // initialized. Partitions built on it lose their component pointers.
    int wipeResources();
    void find_bad_midplane_by_wires(std::vector<string> fromIds, std::vector<string> toIds);

    // ---- topology (KsTopology.cpp)
    int allocDataStructures(int mode);
    int setupDataStructures(int mode);
    int wireBPsAndSwitches();
    int orderBPsRelativeToTopology();
    int orderBPsRelativeToTopology(int d);
    int computeBPOrderCycle(int d, int size, std::vector<cmKsSwitch*>& switches, int depth);
    int computeBPOrderXOrder(int d, int size, std::vector<cmKsSwitch*>& switches);
    int applyBPOrder(const std::vector<cmKsSwitch*>& switches, int d);
    void printBPOrders() const;
    void computeWireIndices();
    // Whether every line of every dimension is cabled as the line through the
    // origin (each difference logged).
    bool linesCabledAlike() const;
    static void insertWireToWireIndex(cmKsWire* wire, std::vector<cmKsWire*>& line);
    static bool SWinSWs(const cmKsSwitch* s, std::vector<cmKsSwitch*>::const_iterator first,
                        std::vector<cmKsSwitch*>::const_iterator last);
    // The line of dimension d through the other two coordinates a, b (for X:
    // y, z; for Y: x, z; for Z: x, y).
    std::vector<cmKsWire*>& wireLine(int d, int a, int b);

    // ---- line solutions (KsLineSolutions.cpp)
    int findWiring(int d, int connection, const KsMask& mask, std::vector<cmKsWire*>& wires,
                   std::vector<cmKsBP*>& bps);
    void addNewWiring(int d, int connection, const cmKsWiring& w);
    void wireOrderWithExtraSplitWires(const cmKsWiring& w, const std::vector<int>& positions,
                                      std::vector<int>* out);
    void printWiring(int d, int connection, int sizeIndex) const;
    void printWiring(int d, int connection) const;

    // ---- shape and size tables (KsShapeTables.cpp)
    void computeSizeToShapes();
    void computeSizeToWirings();
    void computeSizeToWiringsFromFullyConnectedTorusLoop(std::vector<cmKsWire*> wires,
                                                         std::vector<cmKsBP*> bps);
    void computeSizeToWiringsFromFullyConnectedTorusLoop2(std::vector<cmKsWire*> wires,
                                                          std::vector<cmKsBP*> bps);
    // Appends the shape's distinct rotations that fit the machine; each order
    // that does not fit adds its reason text to reasons (when given) once.
    void addValidRotationsOf(const Size3D& shape, std::vector<Size3D>& out,
                             std::vector<std::string>* reasons = nullptr) const;
    void sortShapesByRotationPreference(std::vector<Size3D>& shapes) const;
    int rotationPreference(const Size3D& s) const;

    // ---- use counters (KsCounters.cpp); P null stands for the whole machine
    // (and, where said, every partition of the partition manager's table)
    int initializeRequirementsOnResources(cmKsPartition* P);
    int increaseRequirementsOnResourcesBy(cmKsPartition* P);
    int decreaseRequirementsOnResourcesBy(cmKsPartition* P);
    int decreaseVirtualResourcesByRequirements(cmKsPartition* P);
    int increaseVirtualResourcesByRequirements(cmKsPartition* P);
    int increaseRealResourcesByRequirements(cmKsPartition* P);
    int decreaseRealResourcesByRequirements(KsStep* step, cmKsPartition* P);
    int initializeVirtualResourcesFromVirtualSpace(const int& i);
    int cleanPartitionData();
    // Gives back the references of the required partitions and forgets them.
    void releaseRequiredPartitions();

    // ---- reservations (KsReservedCharges.cpp): one unit on the reservation
    // counters of what a reservation's partition record names; 0, or 1 for
    // a null record or a name the machine lacks (what was charged stays)
    int decreaseVirtualResourcesByReservedPartition(KsPartition* rp);
    int increaseVirtualResourcesByReservedPartition(KsPartition* rp);
    int decreaseRealResourcesByReservedPartition(KsPartition* rp);
    int increaseRealResourcesByReservedPartition(KsPartition* rp);
    // The include marks of the components of the reservation a dispatch
    // schedules inside: cleared, then set from its partition record.
    int initializeReservationIncludeResources();
    int addReservationToIncludeResources(KsPartition* rp, const string& reservationId);

    // ---- availability (KsAvailability.cpp, KsSolutionCheck.cpp)
    int test_schedule_with_requirements(KsStep* step, cmKsPartition* P, bool reuse, int whatfor,
                                        bool ignoreState);
    int check_solution(cmKsWiring& wX, cmKsWiring& wY, cmKsWiring& wZ, KsStep* step, int whatfor,
                       bool splitWires);
    // The X wire order of a box: the solution's own, or with the split wires
    // between its positions.
    std::vector<int> xWireOrder(cmKsWiring& wX, const std::vector<int>& xs, bool splitWires);

    // ---- lookups
    int size(int d) const;
    int bpCount() const { return machineSize.x * machineSize.y * machineSize.z; }
    cmKsBP* bpAt(int x, int y, int z) const;
    // The base partition at position p along d on the line through the origin.
    cmKsBP* originLineBP(int d, int p) const;
    cmKsBP* findBP(const string& id) const;
    cmKsSwitch* findSwitch(const string& id) const;
    cmKsWire* findWire(const string& id) const;
    bool tablesAllocated() const { return allocated_; }
    // Bytes the topology tables hold (the position arrays, the shape and
    // wiring tables and the wire indices), for the benchmark's report.
    size_t tableBytes() const;

    // Partitions whose component pointers point into this model: the wipe
    // empties their component vectors, the machine's end unbinds them.
    void bindPartition(cmKsPartition* p);
    void unbindPartition(cmKsPartition* p);

    // ---- the tables
    std::vector<cmKsBP*> bpsByPosition;  // index x + X·(y + Y·z)
    std::vector<int> rmToQWloc;
    std::vector<std::vector<Size3D>> sizeToShapes;  // N + 1 lists
    // [connection MESH/TORUS][dimension] → one list per size index.
    std::vector<std::vector<cmKsWiring>> sizeToWirings[2][3];
    std::vector<std::vector<std::vector<cmKsWire*>>> wireIndexToWire_X;  // [Y][Z]
    std::vector<std::vector<std::vector<cmKsWire*>>> wireIndexToWire_Y;  // [X][Z]
    std::vector<std::vector<std::vector<cmKsWire*>>> wireIndexToWire_Z;  // [X][Y]

    std::vector<cmKsPartition*> requiredPartitions;  // each holds a reference
    // The partition manager over this machine, whose table the whole-machine
    // passes include (set and cleared by the manager).
    cmKsPartitionManager* partitionManager = nullptr;
    Hashtable<string, cmKsBP*> bpTable;
    Hashtable<string, cmKsSwitch*> switchTable;
    Hashtable<string, cmKsWire*> wireTable;
    Hashtable<string, cmKsBP*> drainedBPTable;

  private:
    int readSizes(rm_handle ks, Size3D& machine, Size3D& bp, int counts[3], bool logAsInit);
    int initBPs(rm_handle ks, int count);
    int initSwitches(rm_handle ks, int count);
    int initWires(rm_handle ks, int count);
    int updateBPs(rm_handle ks, int count, int mode);
    int updateSwitches(rm_handle ks, int count);
    int updateWires(rm_handle ks, int count);
    void deriveFromLoop(std::vector<cmKsWire*>& wires, std::vector<cmKsBP*>& bps, int i);
    void unbindAll();

    bool allocated_ = false;
};
