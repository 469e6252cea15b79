// The central manager's record of one partition of the Kestrane control
// system: the library's record (model/KsPartition.h) with pointers into the
// machine model it was read against (its base partitions, wires, node cards
// and I/O nodes), so that placement and the use counters charge exactly the
// components it occupies, and the marks of its life here.
//
// A record is read from the control system (initResources, loadResources),
// copied from a requested or reserved partition (initializeFromKsPartition),
// or made empty under a name and filled by placement. Its life cycle in the
// control system (define, boot, users and owner, HTC mode, free, remove) is
// in cm/ks/KsPartitionLifecycle.cpp; its reuse weights in
// cm/ks/KsReuseWeights.cpp.
//
// Counted: every holder takes a reference (get_ref) and gives it back
// (rel_ref); the last release deletes it. While it lives its name is claimed
// (KsPartitionClaims), so that the leftover cleaner never removes from the
// control system a partition a record of this daemon still stands for. The
// component pointers hold no references; a wipe of the machine empties them
// (the machine keeps the records bound to it). Callers hold
// "ks_part_manager.lock" for records of the partition table and
// "ks_machine.lock" while component pointers are followed or changed.
#pragma once

#include <string>
#include <vector>

#include "cm/ks/BridgeApi.h"
#include "cm/ks/KsStep.h"
#include "cm/ks/cmKsComponents.h"
#include "cm/ks/cmKsWiring.h"
#include "model/KsPartition.h"
#include "model/ResourceAmount.h"

class cmKsBP;
class cmKsIONode;
class cmKsMachine;
class cmKsNodeCard;
class cmKsWire;

// The names of the partitions live records of this daemon stand for, and of
// the ids being defined in the control system right now.
class KsPartitionClaims {
  public:
    static void claim(const std::string& name);
    static void release(const std::string& name);
    static bool claimed(const std::string& name);

    // Holds a claim for a scope (an id being tried in the control system).
    class Hold {
      public:
        explicit Hold(const std::string& name) : name_(name) { claim(name_); }
        ~Hold() { release(name_); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

      private:
        std::string name_;
    };
};

class cmKsPartition : public KsPartition {
  public:
    // The description this daemon writes into every partition it defines.
    static constexpr const char* kOurDescription = "Quernwright Partition";

    explicit cmKsPartition(cmKsMachine* machine);
    ~cmKsPartition() override;

    // Renames the record (and moves its claim).
    void setName(const string& n);

    // ---- reading (cmKsPartition.cpp)
    int initResources(rm_handle h);
    int loadResources();
    bool initializeFromKsPartition(KsPartition* source);
    void setDefaultParameters();
    bool isOnDrain(const KsClassCheck* step) const;
    // Empties the id lists, the component vectors and the switch list.
    int wipeResources();

    // ---- life cycle (KsPartitionLifecycle.cpp)
    // Defines the partition for a step (its id for the logs and its partition
    // type), then reads it back.
    int addPartition(const string& stepId, int stepPartitionType);
    int createPartition();
    int destroyPartition();
    int removePartition();
    int setOwner(const string& owner);
    bool userExists(const string& user) const;
    int addUser(const string& user);
    bool checkUser(const string& user) const;
    int setUser(const string& user);
    int ClearUsers();
    int setPartitionTypeForHTC(int type);
    int SetImageForHTC();
    int addPartitionBPs(rm_handle h);
    int addPartitionSwitches(rm_handle h);

    // ---- its own counter (KsCounters.cpp): the machine's passes charge it
    void initializeRequirementsOnResources() { exclusive.resetRequirement(); }
    void increaseRequirementsOnResources() { exclusive.increaseRequirement(1); }
    void decreaseRequirementsOnResources() { exclusive.decreaseRequirement(1); }
    void applyRequirements(KsApply op) { ksApply(exclusive, op); }
    void initializeVirtualResourcesFromVirtualSpace(int i) { exclusive.resetVirtual(i); }

    // ---- placement's wiring of a new partition (KsSolutionCheck.cpp)
    void setWiring(cmKsWiring& wX, cmKsWiring& wY, cmKsWiring& wZ, bool splitWires);
    void updateSwitches(cmKsWire* in, cmKsWire* out);

    // ---- reuse weights (KsReuseWeights.cpp)
    void update_reuse_weights();
    void compute_reuse_weight_vector();
    void reuse_weight_vector_insert(int w, const string& name);
    bool compare_reuse_weight_vector(const cmKsPartition* other) const;
    std::string reuse_weight_vector_string() const;
    void get_interfering_partitions(std::vector<string>& out) const;

    // ---- the machine model
    cmKsMachine* machine() const { return ks_mach; }
    // The machine's model is being wiped: the component pointers go.
    void dropComponents();
    // The machine goes: the record no longer refers to it.
    void machineGone();

    KsStep* runningStep = nullptr;  // not counted
    string runningJob;
    cmKsMachine* ks_mach = nullptr;
    std::vector<cmKsBP*> bps;
    std::vector<cmKsWire*> wires;
    std::vector<cmKsNodeCard*> nodeCards;
    std::vector<cmKsIONode*> ioNodes;
    bool initialized = false;
    bool inDatabase = false;
    bool createdHere = false;
    bool usable = true;
    bool topDogInterference = false;
    int reuseWeight = 0;
    bool destroyed = false;
    ResourceAmount<int> exclusive{AMOUNT_USED};
    std::vector<int> reuseWeightVector;
    std::vector<string> weight1Names;
    std::vector<string> weight2Names;

  private:
    int readBPs(rm_handle h, int count, string& usage, cmKsBP*& lastFound);
    int readSwitches(rm_handle h, int count);
    void resolveWires();
    int readNodeCards(rm_handle h, int count, cmKsBP* lastFound, string& usage, int& ioNodeTotal);
    int readUsers(rm_handle h, int count);
    void computeSize(int psets, int ioNodeTotal);
    int readState(int& state) const;
    int setImages(const string& mloader, const string& cnload, const string& ioload,
                  const char* what);
};

// "insert_unique": appends value unless an equal one is in the vector.
void insert_unique(const string& value, std::vector<string>& v);

// The next partition id: "QW", the local time as yymmddHHMMSS and a two-digit
// sequence (01 to 99, then 01 again).
std::string generatePartitionID();
