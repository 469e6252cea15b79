// What the resource accounting keeps of a step apart from the step record:
// the tasks a step has on one machine, whether it counts as a data-staging
// step or uses its machines exclusively, its real-resources flag, the
// consumable units each step holds on each machine, and the real charge of a
// step's whole demand that the backfill scheduler makes for a step it finds
// already placed (the ledger's charge of a step that ends by terminating).
//
// Locks: the consumable record has a mutex of its own, taken alone (inside a
// machine lock). The charge takes one machine lock at a time, the schedd
// machine's last; the class, user and group counters are guarded by the
// Queues lock the callers hold.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/String.h"
#include "model/RSetReq.h"

class CpuUsage;
class Node;
class NodeMachineUsage;
class QwResource;
class RunClassRec;
class cmMachine;
class cmStep;

class StepResources {
  public:
    // Step-variable flag: the step's real resources are charged.
    static constexpr uint32_t REAL_RESOURCES = 0x80;

    // Tasks of the node on the machine of the usage: the node's tasks per
    // instance times the instances the usage holds (0 for a missing one).
    static int tasksOn(const Node* node, const NodeMachineUsage* usage);
    // The step's tasks over all its nodes and machines.
    static int totalTasks(const cmStep* step);
    // A data-staging step: either data-staging flag of its variables, or a
    // class marked data staging. Both the charge and the release ask this,
    // so a step's tasks always come back to the counter they went to.
    static bool isDstg(const cmStep* step);
    // The step uses each of its machines exclusively (node usage 3 or 4).
    static bool notShared(const cmStep* step);

    static bool hasRealResources(const cmStep* step);
    static void setRealResources(cmStep* step, bool on);
    // The machine's required counts of the placement under consideration
    // cleared: steps, starters (data-staging too), exclusive use, the run
    // classes' counts and the CPUs. The caller holds the machine's lock.
    static void resetRequirements(cmMachine& m);

    // Consumable resources: the units of every requirement of the node,
    // times tasks, taken from the machine's resources of the same names at
    // their current multiprogramming index and recorded for the step; and
    // everything the step holds on the machine given back. Requirements
    // that name no resource of the machine charge nothing.
    static void consume(cmMachine* machine, const Node* node, int tasks, const string& stepId);
    // and the starters recorded by holdStarters and the CPUs recorded by
    // holdCpus, all given back.
    static void release(cmMachine* machine, const string& stepId);
    // The ledger's real charge of one resource: units taken from its real
    // amount (and spaces 0..last) and recorded for the step, on the machine
    // or, with no machine, among the cluster's floating resources.
    static void consumeUnits(cmMachine* machine, QwResource* resource, uint64_t units,
                             const string& stepId);
    // A running step's hold of the resource on the machine lowered to units
    // (never raised): what it held above that goes back to the resource's
    // real amount. Answers the units given back.
    static uint64_t lowerHeld(cmMachine* machine, QwResource* resource, uint64_t units,
                              const string& stepId);
    // The floating units the step holds, given back.
    static void releaseFloating(const string& stepId);

    // The starters a step given the machine by the hold-and-defer
    // negotiation takes there: the tasks of its instance on the machine's
    // starters (its data-staging starters for a data-staging step), and on
    // the count of the run class all tasks but the first, which the
    // assignment counts with the machine's steps and gives back with them.
    // Recorded for the step, so that release gives back what was taken.
    // Called under the machine's lock.
    static void holdStarters(cmMachine* machine, RunClassRec* rc, int tasks, bool dstg,
                             const string& stepId);
    // The CPUs chosen for the tasks the negotiation puts on the machine
    // (hold-and-defer): taken from the machine's CPU, MCM and core managers
    // at once, so that no other step is given them while the step waits for
    // its other machines or runs; recorded for the step (a reference on
    // each usage), so that release gives back what was taken. Called under
    // the machine's lock.
    static void holdCpus(cmMachine* machine, const std::vector<CpuUsage*>& usages,
                         const PCoreReq& cores, const string& stepId);
    // The starters recorded for the step on the machine (0 none).
    static int heldStarters(const string& machine, const string& stepId);
    // The CPU usages recorded for the step on the machine (0 none).
    static int heldCpuUsages(const string& machine, const string& stepId);
    // The units of the resource the step holds on the machine.
    static uint64_t held(const string& machine, const string& resource, const string& stepId);

    // The backfill scheduler's real charge of a placed step: on each of its
    // machines the steps, tasks (ordinary or data staging), exclusive use and
    // run-class starters through the machine's execution role; the schedd
    // machine's scheduled steps; the running steps and tasks of its class,
    // user, group and class-user record; its consumable units. Sets the
    // real-resources flag.
    static void chargeReal(cmStep* step);

  private:
    struct Key {
        std::string machine, resource, step;
        bool operator<(const Key& o) const {
            if (machine != o.machine) return machine < o.machine;
            if (step != o.step) return step < o.step;
            return resource < o.resource;
        }
    };
    // Starters a negotiated step holds on one machine.
    struct Starters {
        int tasks = 0;       // on the machine's (data-staging) starters
        int classTasks = 0;  // on the run class's count, beyond the first
        bool dstg = false;
        std::string className;
    };
    static std::mutex mutex_;
    static std::map<Key, uint64_t> held_;
    // Keyed by machine and step (the resource left empty).
    static std::map<Key, Starters> starters_;
    // CPUs a negotiated step holds on one machine, keyed like starters_.
    struct Cpus {
        std::vector<CpuUsage*> usages;  // one reference each
        PCoreReq cores;
    };
    static std::map<Key, Cpus> cpus_;
};
