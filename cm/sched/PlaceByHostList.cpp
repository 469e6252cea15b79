// Placement of a step that names its machines: Node i runs on the i-th host
// of the step's host list. Each host is tested with the fit test of
// placement by nodes after two pre-checks (affinity and adapters on any
// fabric); only a step whose every unplaced Node failed on adapter
// resources asks for another fabric.
#include <climits>
#include <string>

#include "cm/records/Accumulator.h"
#include "cm/sched/FitChecks.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/sched/Hard.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/QwResource.h"
#include "model/StepVars.h"

using namespace fitcheck;

namespace {

const char* const kFn = "int Hard::schedule_by_hostlist(cmStep*, Accumulator*, uint64_t, int)";
constexpr uint64_t kMethods = 0x40000000000ULL;  // entry and exit of the placement methods

// Whether the machine is in the index the placement walks: the server
// list, or the reservation machine index for a reservation's selection.
bool inIndex(MachineIndex& index, cmMachine* m, int whatfor) {
    if (whatfor != 1) return m->flagIsSet(cmMachine::ON_SERVERPATH);
    BT_Path::NodePath p(0, 5);
    return index.reservation_machines.path().locate_value(p, m) == m;
}

// Whether a Node before n already has machine m.
bool servesEarlierNode(Accumulator* placement, int n, cmMachine* m) {
    for (int e = 0; e < n; ++e) {
        UiLink<Machine_Allocation>* cur = nullptr;
        while (Machine_Allocation* a = placement->runlist[e]->next(cur))
            if (a->machine == m) return true;
    }
    return false;
}

// The pre-checks on any fabric, before a host's fit test: false (with the
// reason) when the machine cannot meet the step's affinity or adapters at
// all. The caller holds the machine's lock.
bool precheckAffinity(Hard& hard, cmStep* step, Node* node, cmMachine* m) {
    // A machine without affinity support serves a step that asks for none.
    if (!fitcheck::affinityNeeded(step, m)) return true;
    Machine_Allocation* probe = newMachineAllocation(m, "byHostlist rset check");
    int tasks = INT_MAX;
    const int rc = hard.check_rset_usage(step, node, probe, 1, tasks);
    probe->rel_ref("Hostlist rset check");
    if (rc == 0) return true;
    dprintfx(dbg::DISPATCH, "MCM check fails in machine %s for step %s\n", m->name().c_str(),
             step->id().c_str());
    reason(format("Machine %s cannot be used: cannot meet the affinity requirement.\n",
                  m->name().c_str()));
    return false;
}

bool precheckAdapters(Hard& hard, cmStep* step, Node* node, cmMachine* m) {
    if (step->adapterReqCount() == 0) return true;
    Machine_Allocation* probe = newMachineAllocation(m, "byHostlist adp check");
    const int n = hard.check_adapter_usage(step, node, probe, 1, 2);
    probe->rel_ref("Hostlist adp check");
    if (n != 0) return true;
    dprintfx(dbg::DISPATCH, "Adapter check fails in machine %s for step %s\n", m->name().c_str(),
             step->id().c_str());
    reason(format("Machine %s cannot be used: cannot meet the adapter requirement.\n",
                  m->name().c_str()));
    return false;
}

}  // namespace

int Hard::schedule_by_hostlist(cmStep* step, Accumulator* placement, uint64_t, int whatfor) {
    dprintfx(kMethods, "schedule_by_hostlist: Entered\n");
    auto leave = [](int rc) {
        dprintfx(kMethods, "schedule_by_hostlist: Exiting(%d)\n", rc);
        return rc;
    };
    const char* id = step->id().c_str();
    const int nodes = std::min(step->nodeCount(), placement->max_nodes);
    // The cluster's floating resources hold every Node's tasks together,
    // or no host can help: each Node's resolution takes its units beside
    // those of the Nodes before it.
    QwResourceList& floating = ClusterResources::floating();
    floating.initResolveResources();
    resetResolution(step, nodes);
    int resolved = 0;
    for (int i = 0; whatfor != 1 && i < nodes; ++i) {
        Node* node = step->node(i);
        const int r = ClusterResources::resolveResources(node, node->initiatorCount());
        resolved = r < 0 || resolved < 0 ? -1 : resolved + r;
    }
    // What the check took is no one's: the hosts' own tests come next.
    floating.initResolveResources();
    if (resolved < 0) {
        reason(string("Floating consumable resources are not sufficient.\n"));
        return leave(-1);
    }
    dprintfx(dbg::DISPATCH, "schedule_by_hostlist: cm_step node count is %d max_nodes is %d\n",
             step->nodeCount(), placement->max_nodes);
    FirmReservation firm;
    if (whatfor != 1) firm.bound = stepReservationMachines(step, firm.machines, firm.id);
    MachineIndex& index = MachineIndex::the();
    const Vector<string>& hosts = step->stepVars().hostList();
    const bool interactive = step->job() && step->job()->interactive();
    int toGo = nodes;
    int adapterFailures = 0;
    bool precheck = true;
    for (int i = 0; i < nodes; ++i) {
        Node* node = step->node(i);
        const char* host = i < hosts.size() ? hosts[i].c_str() : "";
        dprintfx(dbg::DISPATCH, "schedule_by_hostlist:host list index is %i, machine is %s\n", i,
                 host);
        auto* m = static_cast<cmMachine*>(Machine::find_machine(host, 1));
        if (!m) {
            reason(format("Machine %s in hostlist is not in the cluster.\n", host));
            precheck = false;
            continue;
        }
        if (firm.excludes(m)) {
            dprintfx(dbg::RESERVATION | dbg::DISPATCH,
                     "RES(schedule_by_hostlist): Machine %s is not in reservation %s.\n", host,
                     firm.id.c_str());
            reason(format("Machine %s in hostlist is not in reservation %s.\n", host,
                          firm.id.c_str()));
            precheck = false;
            m->rel_ref(kFn);
            continue;
        }
        if (!inIndex(index, m, whatfor)) {
            reason(format("Machine %s in hostlist is unavailable.\n", host));
            precheck = false;
            m->rel_ref(kFn);
            continue;
        }
        const char* name = m->name().c_str();
        // A host named twice (or by two of its names) would carry two
        // Nodes, each tested against what the machine had before either.
        if (servesEarlierNode(placement, i, m)) {
            reason(format("Machine %s in hostlist is named for more than one node.\n", name));
            precheck = false;
            m->rel_ref(kFn);
            continue;
        }
        m->lockMachineRead(kFn);
        dprintfx(dbg::DISPATCH, "schedule_by_hostlist:Step %s is looking at Machine %s\n", id,
                 name);
        const int reuse = reuse_check(step, placement, i, m);
        bool test = reuse == 0 || reuse == 1;
        if (reuse == 0) {
            const string& mode = machineMode(m);
            dprintfx(dbg::DISPATCH, "schedule_by_hostlist: machine %s mode is %s\n", name,
                     mode.c_str());
            if (interactive && mode == "batch") {
                dprintfx(dbg::DISPATCH,
                         "Interactive step %s cannot run on machine %s, machine mode is %s\n", id,
                         name, mode.c_str());
                reason(format("Interactive step cannot run on machine %s, machine mode is %s.\n",
                              name, mode.c_str()));
                precheck = false;
                test = false;
            } else if (!interactive && mode == "interactive") {
                const string text = format(
                    "Batch step %s cannot run on machine %s, machine mode is %s\n", id, name,
                    mode.c_str());
                reason(text);
                dprintfx(dbg::DISPATCH, "%s", text.c_str());
                precheck = false;
                test = false;
            } else if (!precheck) {
                // An earlier host is missing: the step cannot run, so the
                // hosts after it are not tested on their first test.
                test = false;
            } else if (!precheckAffinity(*this, step, node, m) ||
                       !precheckAdapters(*this, step, node, m)) {
                dprintfx(dbg::LOCKING,
                         " LOCK: Released lock for cm_machine for machine %s in "
                         "Hard::schedule_by_hostlist\n",
                         name);
                precheck = true;
                test = false;
            }
        }
        if (test) {
            Machine_Allocation* alloc = newMachineAllocation(m, kFn);
            const int rc = whatfor == 1 ? 0 : check_resources(step, node, alloc, reuse == 1);
            if (rc == 1) ++adapterFailures;
            if (rc == -2 && placement->unusable) placement->unusable->set(m->machine_number);
            if (rc == 0 || rc == 1) {
                dprintfx(dbg::DISPATCH, "Machine %s is marked reusable for step %s.\n", name, id);
                if (placement->reusable[i]) placement->reusable[i]->set(m->machine_number);
            }
            if (rc == 0) {
                placement->runlist[i]->insert_last(alloc);
                placement->incrementTaskCount(node->initiatorCount());
                --toGo;
            } else {
                alloc->rel_ref(kFn);
            }
        }
        m->unlockMachine(kFn);
        m->rel_ref(kFn);
    }
    if (toGo == 0) return leave(0);
    dprintfx(dbg::DISPATCH,
             "by_hostlist: There are %d Node types failed(%d due to adapter resource), if these "
             "two number are not equal, no need to try next fabric.\n",
             toGo, adapterFailures);
    return leave(toGo == adapterFailures ? 1 : -1);
}
