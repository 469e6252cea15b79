// The central manager's machines as a whole: the machine array by machine
// number, the server path (the machines ordered by MACHPRIO), the cloud
// server path, the reservation machine index, the table of machine groups,
// and the settings that every machine is weighed with (the load increment of
// a start, the limit of steps per machine). One part of the cm object
// (cm/daemon/cm.h), which installs it; the machine records and the rooms
// that walk machines reach it as MachineIndex::installed().
//
// Lock order: "serverpath" before a machine lock; a machine lock before
// "globalMachineGroup_lock" before a group's lock; "MachineNumber" is taken
// alone.
#pragma once

#include "cm/records/Installed.h"
#include "cm/records/RecordOrders.h"
#include "thread/NamedLock.h"
#include "util/BTreeManager.h"
#include "util/Hashtable.h"
#include "util/Vector.h"

class cmMachine;
class cmMachineGroup;

class MachineIndex : public Installed<MachineIndex> {
  public:
    static constexpr int NO_LIMIT = 2147483647;

    MachineIndex() = default;
    ~MachineIndex() = default;
    MachineIndex(const MachineIndex&) = delete;
    MachineIndex& operator=(const MachineIndex&) = delete;

    // The array by machine number: each record files itself at the next
    // number under "MachineNumber" and empties its slot when it goes
    // (cm/records/cmMachine.cpp); numbers are not handed out again.
    Vector<cmMachine*> machines;
    int machine_count = 0;
    NamedLock machine_number_lock{"MachineNumber"};

    BTreeManager<cmMachine, cmMachine> serverpath{machine_prio_compare, "serverpath"};
    BTreeManager<cmMachine, cmMachine> cloudserverpath{machine_prio_compare, "Cloudserverpath"};
    BTreeManager<cmMachine, cmMachine> reservation_machines{RESmachine_prio_compare,
                                                            "reservation_machines"};

    // The machine groups by number, one reference each (the backfill
    // scheduler's grouping keeps it).
    Hashtable<int, cmMachineGroup*> machine_groups;
    NamedLock machine_groups_lock{"globalMachineGroup_lock"};
    // Dissolves the machine groups when the index goes: groups and their
    // members hold references on each other (cm/records/cmMachineGroup.cpp).
    struct MachineGroupsOwner {
        explicit MachineGroupsOwner(MachineIndex* i) : index(i) {}
        ~MachineGroupsOwner();
        MachineIndex* index;
    } machine_groups_owner{this};

    // The load estimate a task adds to its machine ("CM Loadavg Increment").
    double loadavg_increment = 0;
    // The most steps a machine runs at once: no limit unless the cluster's
    // workload-manager support sets it to 64.
    int max_steps_running_per_machine = NO_LIMIT;
};
