// Machine groups of the library: the attributes that many machines of a
// cluster share, reported once per machine ahead of its machine record, and
// the groups that collect the machines reporting alike attributes.
//
// QwMachineGroupInstance: one set of shared attributes (architecture,
// operating system, CPUs, real memory, features, and the swap space the
// startd measured). Its startd sends it first in every report; the receiver
// keeps one instance per set of similar attributes and lists the machines
// that reported it. Similar: every attribute equal (texts exactly). The swap
// space differs from machine to machine, so the receiver takes it into the
// machine record and clears it in the instance (update_swap(-1)) before it
// compares.
//
// QwMachineGroup: a named group of instances; every machine belongs to one
// (the cluster's group "default" unless a program assigns another). It names
// the instances it is given and finds the one similar to a new report.
//
// Locks: an instance's record lock guards its attributes, its
// "memberMachinesLock" its member list; a group's record lock guards its
// instances and its name counter and comes before an instance's record lock
// (findSimilar); the member lock is taken alone. Both are counted
// records (Context): the group holds a reference on each instance, a machine
// on its group and on its instance; an instance lists its machines without
// references (a machine leaves its instance before it goes).
//
// An instance travels as a record of sub-type 193 (docs/wire.md, "Machine
// group instances"); a group never travels.
#pragma once

#include <cstdint>
#include <vector>

#include "base/String.h"
#include "thread/Semaphore.h"
#include "util/Context.h"

class Machine;
class QwMachine;

constexpr QW_Type QW_MACHINE_GROUP_INSTANCE = 193;
constexpr QW_Type QW_MACHINE_GROUP = 194;

constexpr QW_Specification QW_SPEC_MGI_NAME = 25281;
constexpr QW_Specification QW_SPEC_MGI_ARCHITECTURE = 25282;
constexpr QW_Specification QW_SPEC_MGI_OPSYS = 25283;
constexpr QW_Specification QW_SPEC_MGI_CPUS = 25284;
constexpr QW_Specification QW_SPEC_MGI_REAL_MEMORY = 25285;
constexpr QW_Specification QW_SPEC_MGI_SWAP = 25286;
constexpr QW_Specification QW_SPEC_MGI_FEATURES = 25287;

class QwMachineGroupInstance : public Context {
  public:
    QwMachineGroupInstance();
    // A copy of other's name and attributes, with no members.
    explicit QwMachineGroupInstance(const QwMachineGroupInstance& other);
    ~QwMachineGroupInstance() override;

    // What the startd of machine reports: the machine's shared attributes and
    // its swap space.
    static QwMachineGroupInstance* fromMachine(QwMachine& machine);
    // Registers the record class with the record factories.
    static void register_factory();

    QW_Type sub_type() const override { return QW_MACHINE_GROUP_INSTANCE; }
    const char* type_name() const override { return "QwMachineGroupInstance"; }

    const string& name() const { return name_; }
    void setName(const string& name) { name_ = name; }
    const string& architecture() const { return architecture_; }
    void setArchitecture(const string& v) { architecture_ = v; }
    const string& opsys() const { return opsys_; }
    void setOpsys(const string& v) { opsys_ = v; }
    int cpus() const { return cpus_; }
    void setCpus(int v) { cpus_ = v; }
    int64_t realMemory() const { return real_memory_; }
    void setRealMemory(int64_t v) { real_memory_ = v; }
    const std::vector<string>& features() const { return features_; }
    void setFeatures(const std::vector<string>& v) { features_ = v; }
    // The swap space (KB) the startd measured; -1 when the instance carries none.
    int64_t swap() const { return swap_; }
    // Sets the swap space; -1 clears it, so that instances of machines that
    // differ only in their swap space are similar.
    void update_swap(int64_t value) { swap_ = value; }

    // Every attribute equal, the name and the members aside. The caller
    // holds the read lock of the instance it keeps.
    bool isSimilar(const QwMachineGroupInstance& other) const;

    // ---- member machines, under "memberMachinesLock"
    Semaphore& memberMachinesLock() { return members_lock_; }
    // Lists the machine once (no reference); takes the lock.
    void addMachine(Machine* machine);
    // Takes it off the list: 1, or 0 when it was not listed; takes the lock.
    int removeMachine(Machine* machine);
    // Members listed; the caller holds the lock (read is enough).
    int memberCount() const { return static_cast<int>(members_.size()); }
    bool isMember(Machine* machine) const;

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    string name_;
    string architecture_;
    string opsys_;
    int cpus_ = 0;
    int64_t real_memory_ = 0;
    int64_t swap_ = -1;
    std::vector<string> features_;
    Semaphore members_lock_;
    std::vector<Machine*> members_;
};

class QwMachineGroup : public Context {
  public:
    explicit QwMachineGroup(const string& name);
    // Releases the instances it still holds.
    ~QwMachineGroup() override;
    QwMachineGroup(const QwMachineGroup&) = delete;
    QwMachineGroup& operator=(const QwMachineGroup&) = delete;

    // The cluster's group "default", made on first use and kept for the
    // life of the process; answered without a reference.
    static QwMachineGroup* defaultGroup();

    QW_Type sub_type() const override { return QW_MACHINE_GROUP; }
    const char* type_name() const override { return "QwMachineGroup"; }
    const string& name() const { return name_; }

    // A new name for an instance of the group: the group's name, ".mgi." and
    // a number that grows by one per call.
    string generateInstanceName();
    // Files the instance (a reference for the group); nothing when it is
    // filed already.
    void addInstance(QwMachineGroupInstance* instance);
    // Takes it out, releasing the group's reference: 1, or 0 when absent.
    int deleteInstance(QwMachineGroupInstance* instance);
    // The filed instance similar to candidate, with a reference for the
    // caller; null when none is.
    QwMachineGroupInstance* findSimilar(const QwMachineGroupInstance& candidate);
    int instanceCount();

  private:
    string name_;
    int next_instance_ = 1;
    std::vector<QwMachineGroupInstance*> instances_;  // counted
};
