/*
 * Starts a waiting step, or resumes a preempted one, on behalf of an external scheduler that has
 * chosen the machines itself. do_command checks the requester, finds the step, and under the
 * queues lock and the step's write lock runs three stages: checkRequest turns the machine names
 * into a list with one entry per task, buildNetworkUsages derives or checks the network usages for
 * it, and start_step_ext2 commits both. A preempted step skips the second stage and is refiled by
 * reassign_step. The first result other than OK ends the sequence and becomes the reply. The step
 * is not placed or refiled until the checks have passed.
 */
#include "cm/commands/StartCommand.h"

#include <strings.h>

#include <grp.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "api/JobControlParms.h"
#include "cm/commands/CommandServices.h"
#include "cm/protocol/JobControlOrders.h"
#include "cm/queues/QueueState.h"
#include "cm/records/Accumulator.h"
#include "cm/records/ClassRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RecordState.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/StepResources.h"
#include "cm/sched/DispatchState.h"
#include "cm/sched/Scheduler.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "model/AdapterReq.h"
#include "model/QwAdapter.h"
#include "stream/QwStream.h"
#include "thread/NamedLock.h"
#include "util/BTreeManager.h"
#include "log/Log.h"

namespace {

const char* const kLabel = "StartCommand::do_command";
// Either direction makes a step a data staging step, which is counted against separate starter
// limits.
constexpr uint32_t kDataStaging = StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND;

bool sameNoCase(const string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// The adapter requirement asks for one switch network that the usages must name.
bool needsNetworkId(const string& adapter) {
    // The ib prefix is matched without regard to case and needs a name longer than three
    // characters, so ib0 does not qualify while a longer ib name does.
    return adapter == "sn_single" ||
           (adapter.length() > 3 && strncasecmp(adapter.c_str(), "ib", 2) == 0);
}


// The adapter usages' protocols: each task's windows with the first task's
// protocols, only known protocols and modes, each protocol in one mode,
// and MPI_ZOFT and PVM alone.
int verifyProtocols(Vector<string>& protocols, Vector<string>& subsystems, int devicesPerTask) {
    // The zero test must come first, because devicesPerTask is the divisor here and below. With 2
    // devices per task, 5 protocols cannot be shared out evenly and are refused.
    if (devicesPerTask == 0 || protocols.size() % devicesPerTask != 0)
        return StartCommand::UNEVEN_USAGES;
    // The loop starts at the second task, and the remainder picks the first task's entry for the
    // same window. With 2 devices per task, entry 5 is window 1 of task 2 and is compared with
    // entry 1.
    for (int i = devicesPerTask; i < protocols.size(); ++i) {
        const string& pattern = protocols[i % devicesPerTask];
        if (!(protocols[i] == pattern)) {
            dprintfx(dbg::ALWAYS,
                     "Window %d on task %d has protocol %s but previous tasks had protocol %s.\n",
                     i % devicesPerTask, i / devicesPerTask, protocols[i].c_str(), pattern.c_str());
            return StartCommand::PROTOCOL_MISMATCH;
        }
    }
    // Remembers the mode first seen for each protocol; a different one later is refused as mixed.
    // An entry without a mode counts as an empty mode, so it does not mix with one that names IP
    // or US.
    std::map<std::string, std::string> modes;
    bool mpiZoft = false, pvm = false, other = false;
    for (int i = 0; i < protocols.size(); ++i) {
        const string& p = protocols[i];
        const string mode = i < subsystems.size() ? subsystems[i] : string("");
        if (sameNoCase(p, "MPI_ZOFT")) {
            mpiZoft = true;
        } else if (sameNoCase(p, "PVM")) {
            pvm = true;
        } else if (sameNoCase(p, "MPI") || sameNoCase(p, "ZOFT")) {
            other = true;
        } else {
            return StartCommand::UNKNOWN_PROTOCOL;
        }
        auto it = modes.find(p.str());
        if (it == modes.end()) {
            modes[p.str()] = mode.str();
        } else if (it->second != mode.str()) {
            dprintfx(dbg::ALWAYS,
                     "The protocol for %s communication is specified as both IP and User\n",
                     p.c_str());
            return StartCommand::MIXED_MODES;
        }
    }
    // MPI and ZOFT set the same flag, so they may appear together; MPI_ZOFT and PVM each tolerate
    // no company.
    if (mpiZoft && (pvm || other)) {
        dprintfx(dbg::ALWAYS, "MPI_ZOFT cannot be specified with any other protocol\n");
        return StartCommand::EXCLUSIVE_PROTOCOL;
    }
    if (pvm && other) {
        dprintfx(dbg::ALWAYS, "PVM cannot be specified with any other protocol\n");
        return StartCommand::EXCLUSIVE_PROTOCOL;
    }
    // An empty mode is accepted at this point. Conflicts between protocols were reported first, so
    // they take precedence over an unknown mode.
    for (const auto& [protocol, mode] : modes) {
        if (!mode.empty() && strcasecmp(mode.c_str(), "US") != 0 &&
            strcasecmp(mode.c_str(), "IP") != 0) {
            dprintfx(dbg::ALWAYS, "%s is an unrecognized protocol\n", mode.c_str());
            return StartCommand::UNKNOWN_MODE;
        }
    }
    return StartCommand::OK;
}

}  // namespace

// A request that cannot be decoded is answered at once with NO_CONTEXT; otherwise a single reply
// at the end carries the result. The tests go from the general to the particular: which scheduler
// is in charge, who is asking, whether the step exists, then the step itself.
void StartCommand::do_command() {
    logReceipt(dbg::PARAMS, "Got Start command\n", "Start");
    Parms<StartParms> parms = decodeParms<StartParms>();
    dprintfx(dbg::PARAMS, "After route of StartParms\n");
    if (!parms || !initialize_for_usercommand(parms.get())) {
        dprintfx(dbg::ALWAYS, "Error found processing Start command\n");
        if (!reply(NO_CONTEXT)) setStatus(0);
        return;
    }
    int result = OK;
    if (!schedulerIs(scheduler_type::API)) {
        dprintfx(dbg::ALWAYS, "Internal scheduler on, can't start job.\n");
        result = INTERNAL_SCHEDULER;
    } else if (secServicesOn()) {
        // With security services on, membership in the configured group decides alone, and the
        // ordinary administrator test is not consulted.
        if (!requesterInSecAdminGroup()) {
            dprintfx(dbg::ALWAYS,
                     "VQNZSEC is enabled and %s is not an administrator, job start command "
                     "rejected.\n",
                     requesterName.c_str());
            result = NOT_ADMINISTRATOR;
        }
    } else if (!requesterIsAdministrator()) {
        dprintfx(dbg::ALWAYS, "%s not an adminstrator, job start command rejected.\n",
                 requesterName.c_str());
        result = NOT_ADMINISTRATOR;
    }
    cmStep* step = nullptr;
    if (result == OK) {
        const char* const fn = "virtual void StartCommand::do_command()";
        dprintfx(dbg::PARAMS, "Received Start Command for step %s\n", parms->stepId().c_str());
        string id = parms->stepId();
        dprintfx(dbg::LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
        // The lookup returns the step with a reference, which keeps it in existence while this
        // thread waits for the locks below. It is released after they are given back.
        step = RecordState::installed()->global_steppath.find_r(&id);
        dprintfx(dbg::LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
        if (!step) {
            dprintfx(dbg::ALWAYS, "Step %s not found by Start command.\n", id.c_str());
            result = NO_STEP;
        }
    }
    if (step) {
        const char* const fn = "virtual void StartCommand::do_command()";
        // The switch networks the cluster's machines report, read before the
        // Queues lock ("serverpath", then one machine at a time).
        const std::set<uint64_t> networks = clusterNetworkIds();
        // The queues are locked before the step and released after it. Both stay held from the
        // state check to the start, so the step cannot leave the checked state in between.
        lockQueues(kLabel);
        cmStep::writeLock(step, fn, __LINE__);
        std::vector<cmMachine*> machines;
        std::vector<QwNetworkUsage> usages;
        // Fills machines, which the next two stages depend on. A preempted step skips the usages
        // stage because it resumes with the ones it has; reassign_step asks the adapters about
        // those.
        result = checkRequest(step, *parms, machines);
        if (result == OK && step->state() != Step::PREEMPTED)
            result = buildNetworkUsages(step, *parms, machines, networks, usages);
        if (result == OK) result = start_step_ext2(step, machines, usages);
        cmStep::unlock(step, fn, __LINE__);
        unlockQueues(kLabel);
        step->rel_ref(fn);
    }
    // Sent after the locks have been released, so a slow requester does not hold up the queues.
    if (!reply(result)) {
        dprintfx(dbg::ALWAYS, "Error sending ack for Start command.\n");
        setStatus(0);
    }
}

// Accepts an idle step that is also marked as queued, or a preempted one. The idle step takes the
// machines named in the request; for the preempted one the request's names are ignored and its own
// machine list is used. In both cases machines receives one entry for each call of check_mach that
// succeeds, and the first failure is returned.
int StartCommand::checkRequest(cmStep* step, StartParms& parms, std::vector<cmMachine*>& machines) {
    const char* const fn = "int StartCommand::checkRequest(cmStep*, StartParms&)";
    const int st = step->state();
    const bool preempted = st == Step::PREEMPTED;
    if ((st != Step::STATE_IDLE && !preempted) ||
        (st == Step::STATE_IDLE && !(step->cmFlags & cmStep::QUEUED_STEP))) {
        dprintfx(dbg::ALWAYS, "Step %s is not in a valid state to be started.\n",
                 step->id().c_str());
        return BAD_STATE;
    }
    if (preempted) {
        // Its own machines, each put through the same checks: its
        // preemption gave back what it held there.
        int result = OK;
        // Each machine is locked just for its own check, so no two machine locks are held at once
        // by this loop.
        for (Machine* m : step->machineList()) {
            auto* cm = dynamic_cast<cmMachine*>(m);
            if (!cm) return MACHINE_UNUSABLE;
            dprintfx(dbg::LOCKING, "%s: Requesting lock for machine %s.\n", fn, cm->name().c_str());
            cm->lockMachine(fn);
            dprintfx(dbg::LOCKING, "%s: Acquired lock for machine %s.\n", fn, cm->name().c_str());
            result = check_mach(step, cm, machines);
            cm->unlockMachine(fn);
            dprintfx(dbg::LOCKING, "%s: Released lock for machine %s.\n", fn, cm->name().c_str());
            if (result != OK) return result;
        }
        return OK;
    }
    // A machine list shorter than the step's minimum, or empty, is refused
    // before anything is looked up by it.
    Vector<string>& names = parms.machines();
    // The least number of tasks is the sum over the nodes of minimum instances times initiators. A
    // node with at least 2 instances of 4 initiators and one with 1 instance of 1 need 9 names,
    // since the list names a machine once per task.
    int minTasks = 0;
    for (int i = 0; i < step->nodeCount(); ++i)
        if (Node* n = step->node(i)) minTasks += n->minInstances() * n->initiatorCount();
    if (names.size() == 0 || names.size() < minTasks) {
        dprintfx(dbg::PARAMS, "%s: Min tasks=%d, Machine List Size=%d\n", fn, minTasks,
                 names.size());
        return MACHINE_COUNT;
    }
    int result = OK;
    for (int i = 0; i < names.size() && result == OK; ++i) {
        // The lookup returns a reference, so each way out of the loop body gives it back,
        // including the one where the machine is of another type. The cast gives null for a name
        // that was not found, so one test covers both.
        Machine* m = Machine::find_machine(names[i].c_str(), 1);
        auto* cm = dynamic_cast<cmMachine*>(m);
        if (!cm) {
            dprintfx(dbg::ALWAYS, "Cannot find machine %s.\n", names[i].c_str());
            if (m) m->rel_ref(fn);
            return MACHINE_UNUSABLE;
        }
        cm->lockMachine(fn);
        result = check_mach(step, cm, machines);
        cm->unlockMachine(fn);
        m->rel_ref(fn);
    }
    if (result != OK) return result;
    // The list's shape is checked whether or not adapter usages come with
    // it: a machine named again after another would otherwise start the
    // step on a placement its nodes cannot have.
    // With explicit network usages the protocols and modes are theirs: the
    // machine list's shape is checked alone.
    if (parms.networkIds().size() > 0) {
        // With these empty lists verifyUsage returns as soon as the list's shape has been
        // accepted, without looking at devices or protocols.
        Vector<string> none;
        Vector<string> noProtocols;
        Vector<string> noModes;
        return verifyUsage(step, machines, none, noProtocols, noModes);
    }
    return verifyUsage(step, machines, parms.devices(), parms.protocols(), parms.subsystems());
}

// Decides whether the machine can take one more task of the step, and if so appends it to
// machines. The caller holds the machine's lock, since the counters are read here. The step's
// requirements are evaluated only when the step has no host list of its own.
int StartCommand::check_mach(cmStep* step, cmMachine* machine, std::vector<cmMachine*>& machines) {
    const char* const fn = "int StartCommand::check_mach(cmStep*, cmMachine*)";
    const char* name = machine->name().c_str();
    if (!machine->flagIsSet(cmMachine::STARTD_UP)) {
        dprintfx(dbg::ALWAYS, "Machine %s not available.\n", name);
        return MACHINE_UNUSABLE;
    }
    // A step without a class record is looked up under an empty class name.
    const char* cls = step->classRec ? step->classRec->name : "";
    RunClassRec* rc = machine->find_runclass(cls);
    if (!rc) {
        dprintfx(dbg::ALWAYS, "Run class %s not found on machine %s.\n", cls, name);
        return NO_CLASS;
    }
    // The tasks this request already gives the machine count too.
    const int given = static_cast<int>(std::count(machines.begin(), machines.end(), machine));
    // The counters do not yet include this request's earlier entries, so these are added. With a
    // maximum of 4 and 2 tasks running, the first two mentions of a machine pass (2 + 0 and 2 +
    // 1), and the third is refused because 2 + 2 reaches the maximum.
    if (rc->count.getReal() + given >= rc->max) {
        dprintfx(dbg::ALWAYS, "count %d max_count %d.\n", rc->count.getReal() + given, rc->max);
        dprintfx(dbg::ALWAYS, "Initiator for class %s not available on machine %s.\n", cls, name);
        return NO_CLASS;
    }
    dprintfx(dbg::PARAMS, "machine:%s class: %s starter_inuse=%d\n", name, cls,
             rc->count.getReal());
    // The requirements text is evaluated as a statement of its own length.
    if (step->stepVars().hostList().size() == 0 && machine->checkStepRequirements(step) != 0) {
        dprintfx(dbg::ALWAYS, "Requirements not met on machine %s.\n", name);
        return NODE_REQUIREMENTS;
    }
    // The step is measured against one of the two starter limits, the ordinary one or the data
    // staging one, with the entries already given added as for the class.
    const bool dstg = (step->stepVars().flags() & kDataStaging) != 0;
    if (!dstg && machine->initiator_usage.getReal() + given >= machine->max_starters) {
        dprintfx(dbg::ALWAYS, "Machine %s busy: total_starters_inuse=%d max_starters=%d\n", name,
                 machine->initiator_usage.getReal() + given, machine->max_starters);
        return MACHINE_UNUSABLE;
    }
    if (dstg && machine->dstg_initiator_usage.getReal() + given >= machine->max_dstg_starters) {
        dprintfx(dbg::ALWAYS,
                 "Machine %s busy: total_dstg_starters_inuse=%d dstg_max_starters=%d\n", name,
                 machine->dstg_initiator_usage.getReal() + given, machine->max_dstg_starters);
        return MACHINE_UNUSABLE;
    }
    (void)fn;
    // Reached after all checks, so a refused machine is never in the list. A repeated machine is
    // intended: each entry stands for one task.
    machines.push_back(machine);
    return OK;
}

// Checks that the list of machines, one entry per task, can be cut into the step's nodes, then
// that the named adapters exist and the protocols agree. The shape is checked even if no adapter
// usage was given, because start_step_ext2 later reads the list by position and relies on it.
int StartCommand::verifyUsage(cmStep* step, const std::vector<cmMachine*>& machines,
                              Vector<string>& devices, Vector<string>& protocols,
                              Vector<string>& subsystems) {
    const char* const fn =
        "int StartCommand::verifyUsage(cmStep*, Vector<cmMachine*>&, Vector<string>&, "
        "Vector<string>&, Vector<string>&)";
    const int count = static_cast<int>(machines.size());
    // Also protects the two divisions that follow.
    if (count == 0) return MACHINE_COUNT;
    const int protocolsPerTask = protocols.size() / count;
    // Devices are listed task by task. With 8 tasks and 16 devices each task has 2, and those of
    // task 3 are entries 6 and 7.
    const int devicesPerTask = devices.size() / count;
    int minTasks = 0, maxTasks = 0, minNodes = 0, maxNodes = 0;
    for (int i = 0; i < step->nodeCount(); ++i) {
        Node* n = step->node(i);
        if (!n) continue;
        minTasks += n->minInstances() * n->initiatorCount();
        maxTasks += n->maxInstances() * n->initiatorCount();
        minNodes += n->minInstances();
        maxNodes += n->maxInstances();
    }
    // Counts tasks, not machines; the number of distinct machines is compared with the node
    // instances further down.
    if (count < minTasks || count > maxTasks) {
        dprintfx(dbg::PARAMS, "%s: Min tasks=%d, Machine List Size=%d, Max tasks=%d\n", fn,
                 minTasks, count, maxTasks);
        return MACHINE_COUNT;
    }
    // Looks for each device of one task on that task's machine. With no devices named the loop is
    // empty and the task passes.
    auto deviceOk = [&](int task) {
        for (int d = 0; d < devicesPerTask; ++d) {
            const string& dev = devices[task * devicesPerTask + d];
            if (!machines[static_cast<size_t>(task)]->find_adapter(dev.c_str())) {
                dprintfx(dbg::ALWAYS, "Adapter %s could not be found for machine %s\n", dev.c_str(),
                         machines[static_cast<size_t>(task)]->name().c_str());
                return false;
            }
        }
        return true;
    };
    // A blocking of 0 means that the nodes' instances dictate the shape, and a larger value than 1
    // that the list comes in blocks of that many entries on one machine. With 1 each entry is a
    // block by itself, so the total count above is the whole shape check.
    const int blocking = step->blocking();
    if (blocking == 0) {
        // Each machine's entries together; as many machines as the nodes allow.
        std::set<cmMachine*> seen;
        for (int i = 0; i < count; ++i) {
            cmMachine* m = machines[static_cast<size_t>(i)];
            // A machine that was seen before may not come back after another one. In A, A, B, A
            // the last entry differs from its neighbour and is already in the set, so it is
            // refused; A, A, B, B passes.
            if (i > 0 && m != machines[static_cast<size_t>(i - 1)] && seen.count(m)) {
                dprintfx(dbg::PARAMS, "%s: Out of order node %s (follows %s)\n", fn,
                         m->name().c_str(), machines[static_cast<size_t>(i - 1)]->name().c_str());
                return OUT_OF_ORDER;
            }
            seen.insert(m);
        }
        const int distinct = static_cast<int>(seen.size());
        if (distinct < minNodes || distinct > maxNodes) {
            dprintfx(dbg::PARAMS,
                     "%s: Min node instances=%d, Node list size=%d, Max node "
                     "instances=%d\n",
                     fn, minNodes, distinct, maxNodes);
            return MACHINE_COUNT;
        }
        // Walks the nodes in order and lets each instance consume as many entries as the node has
        // initiators, all on one machine. With 2 initiators A, A, B, B fills two instances, while
        // A, A, B fails because the second instance finds the list at its end.
        int at = 0;
        cmMachine* previous = nullptr;
        for (int i = 0; i < step->nodeCount() && at < count; ++i) {
            Node* n = step->node(i);
            for (int inst = 0; n && inst < n->maxInstances() && at < count; ++inst) {
                cmMachine* m = machines[static_cast<size_t>(at)];
                // Two instances in a row may not share a machine. previous is kept from one node
                // to the next, so the rule holds across nodes as well.
                if (previous && m == previous) {
                    dprintfx(dbg::PARAMS, "%s: Machine %s assigned to node after  %s\n", fn,
                             m->name().c_str(), previous->name().c_str());
                    return MACHINE_COUNT;
                }
                for (int t = 0; t < n->initiatorCount(); ++t, ++at) {
                    if (at >= count || machines[static_cast<size_t>(at)] != m) {
                        dprintfx(
                            dbg::PARAMS, "%s: Found Machine %s instead of %d occurances of %s\n",
                            fn, at < count ? machines[static_cast<size_t>(at)]->name().c_str() : "",
                            n->initiatorCount(), m->name().c_str());
                        return MACHINE_COUNT;
                    }
                    if (!deviceOk(at)) return NO_DEVICE;
                }
                previous = m;
            }
        }
    } else if (blocking != 1) {
        // Each block must be complete. With a blocking of 3 the list A, A, A, B, B is refused at
        // the missing sixth entry, so the count has to be a multiple of the blocking.
        for (int at = 0; at < count; at += blocking) {
            cmMachine* m = machines[static_cast<size_t>(at)];
            for (int t = at; t < at + blocking; ++t) {
                if (t >= count || machines[static_cast<size_t>(t)] != m) {
                    dprintfx(dbg::PARAMS, "%s: Found Machine %s instead of %d occurances of %s\n",
                             fn, t < count ? machines[static_cast<size_t>(t)]->name().c_str() : "",
                             blocking, m->name().c_str());
                    return MACHINE_COUNT;
                }
                if (!deviceOk(t)) return NO_DEVICE;
            }
        }
    }
    // Nothing more to compare: the shape was the whole question.
    if (protocols.size() == 0) {
        dprintfx(dbg::ALWAYS,
                 "%s Node check OK.  No adapter resources being assigned.  Returning API_OK\n", fn);
        return OK;
    }
    dprintfx(dbg::PARAMS, "%s: Protocols = %d, Machines = %d\n", fn, protocols.size(), count);
    (void)protocolsPerTask;
    const int protocolsOk = verifyProtocols(protocols, subsystems, devicesPerTask);
    if (protocolsOk != OK) return protocolsOk;
    dprintfx(dbg::ALWAYS, "%s successful\n", fn);
    return OK;
}

// Produces the usages the step will start with. Without explicit ones they are built from the
// step's adapter requirements, on a network taken from the named devices or, failing these,
// searched for among the cluster's networks. Explicit ones are converted entry by entry and then
// compared with the requirements. A step with neither explicit usages nor requirements leaves
// usages empty.
int StartCommand::buildNetworkUsages(cmStep* step, StartParms& parms,
                                     const std::vector<cmMachine*>& machines,
                                     const std::set<uint64_t>& networks,
                                     std::vector<QwNetworkUsage>& usages) {
    const int explicitUsages = parms.networkIds().size();
    uint64_t networkId = 0;
    if (explicitUsages == 0) {
        if (step->adapterReqCount() == 0) return OK;
        if (parms.devices().size() > 0) {
            // The usages come from the step's adapter requirements, on the
            // switch network the request's devices name where one network
            // is asked for.
            const int rc = pickNetworkId(step, parms, machines, networkId);
            if (rc != OK) return rc;
            // networkId is still 0 here if no requirement asked for a network. The usages are
            // built before the check, which recognises this case by finding them filled.
            cmStep::buildNetworkUsage(step, usages, networkId);
            return verifyNetworkUsage(step, machines, usages, networks, false, networkId);
        }
        // No adapter usage named: the network is one of the cluster's that
        // can take the step.
        const int rc = verifyNetworkUsage(step, machines, usages, networks, false, networkId);
        if (rc != OK) return rc;
        // The check was called with empty usages and left the network that fits in networkId. The
        // usages it tried were its own, so they are built once more for the caller.
        cmStep::buildNetworkUsage(step, usages, networkId);
        return OK;
    }
    // The request's lists run in parallel, and a list that is too short is filled up with
    // defaults: protocol mpi, no windows, one instance per task, not exclusive. Type and mode have
    // no usable default; a missing one stays empty and is refused below.
    for (int i = 0; i < explicitUsages; ++i) {
        const string type = i < parms.networkTypes().size() ? parms.networkTypes()[i] : string("");
        const string mode = i < parms.subsystems().size() ? parms.subsystems()[i] : string("");
        const string protocol = i < parms.protocols().size() ? parms.protocols()[i] : string("mpi");
        const int windows = i < parms.windowsPerInstance().size() ? parms.windowsPerInstance()[i] : 0;
        const int instances = i < parms.instancesPerTask().size() ? parms.instancesPerTask()[i] : 1;
        const int exclusive = i < parms.exclusive().size() ? parms.exclusive()[i] : 0;
        const uint64_t id = static_cast<uint64_t>(parms.networkIds()[i]);
        dprintfx(dbg::PARAMS,
                 "NetworkId = %llu, NetworkType = %s, Protocol = %s, Subsystem = %s, "
                 "WindowPerInstance = %d, InstancePerTask = %d, exclusive = %d\n",
                 static_cast<unsigned long long>(id), type.c_str(), protocol.c_str(), mode.c_str(),
                 windows, instances, exclusive);
        QwNetworkUsage u;
        // Just a switch usage keeps the id it was given; the other two kinds are found by type, so
        // their id is replaced. The type must be spelled in lower case, while the mode is compared
        // without regard to case.
        if (type == "switch") {
            u.network_id = id;
            u.kind = QwNetworkUsage::SWITCH;
        } else if (type == "multilink") {
            u.network_id = QwNetworkUsage::BY_TYPE;
            u.kind = QwNetworkUsage::MULTILINK;
        } else if (type == "ethernet") {
            u.network_id = QwNetworkUsage::BY_TYPE;
            u.kind = QwNetworkUsage::ETHERNET;
        } else {
            return UNKNOWN_NETWORK_TYPE;
        }
        if (sameNoCase(mode, "ip")) {
            u.mode_value = 1;
        } else if (sameNoCase(mode, "us")) {
            u.mode_value = 0;
        } else {
            return UNKNOWN_MODE;
        }
        u.protocol = protocol;
        // The fields have 16 bits, so the numbers are clamped before the cast: 40000 becomes 32767
        // and -1 becomes 0. A plain cast would turn 40000 into -25536.
        u.windows_per_instance = static_cast<int16_t>(std::clamp(windows, 0, 32767));
        u.instances = static_cast<int16_t>(std::clamp(instances, 0, 32767));
        u.reserved = 0;
        u.ordinal = i;
        u.exclusive = exclusive != 0 ? 1 : 0;
        dprintfx(dbg::PARAMS, "convert No.[%d] QW_NETWORK_USAGE into QwNetworkUsage object:\n%s\n\n",
                 i, u.to_string().c_str());
        usages.push_back(u);
    }
    return verifyNetworkUsage(step, machines, usages, networks, true, networkId);
}

// Finds the switch network that the request's devices stand for by looking at the first task's
// devices on the first machine. The id found serves all of the step's requirements. If none of
// them asks for a network, networkId is left as it was and the answer is OK.
int StartCommand::pickNetworkId(cmStep* step, StartParms& parms,
                                const std::vector<cmMachine*>& machines, uint64_t& networkId) {
    const int requirements = step->adapterReqCount();
    if (requirements == 0 || machines.empty()) return OK;
    cmMachine* first = machines.front();
    // The test for an empty machine list above keeps this from dividing by zero. With 4 entries
    // and 8 protocols the first task owns entries 0 and 1, the ones the inner loop reads.
    const int perTask = parms.protocols().size() / static_cast<int>(machines.size());
    bool found = false;
    for (int i = 0; i < requirements; ++i) {
        AdapterReq* r = step->adapterReq(i);
        if (!r) continue;
        string text;
        dprintfx(dbg::PARAMS,
                 "processing adapter request [%s] and pick up network id from input adapter "
                 "usages.\n",
                 r->format(text).c_str());
        // Once one requirement has found its network, the remaining ones are only logged.
        if (!needsNetworkId(r->name()) || found) continue;
        first->lockMachineRead("int StartCommand::pickNetworkId()");
        for (int k = 0; k < perTask && k < parms.devices().size(); ++k) {
            const string& device = parms.devices()[k];
            const string& protocol = parms.protocols()[k];
            const string mode = k < parms.subsystems().size() ? parms.subsystems()[k] : string("");
            dprintfx(0x2020000, "Device = %s, Protocol = %s, Subsystem = %s\n", device.c_str(),
                     protocol.c_str(), mode.c_str());
            // A device counts if it is listed with the requirement's protocol and is a switch
            // adapter on this machine; the first such device decides.
            if (!sameNoCase(protocol, r->protocol().c_str())) continue;
            QwAdapter* a = first->find_adapter(device.c_str());
            if (!a || !a->isType(adapter_kind::SWITCH)) continue;
            networkId = a->networkId();
            found = true;
            dprintfx(0x2020000, "The network id of adapter %s on machine %s is %llu.\n",
                     device.c_str(), first->name().c_str(),
                     static_cast<unsigned long long>(networkId));
            break;
        }
        // The inner loop is left by break and not by return, so the read lock is given back
        // whether or not a network was found.
        first->unlockMachine("int StartCommand::pickNetworkId()");
        if (!found) {
            dprintfx(dbg::ALWAYS,
                     "Invalid input adapter usage! Could not find valid network id for sn_single "
                     "job on machine %s.\n",
                     first->name().c_str());
            return NO_NETWORK_ID;
        }
    }
    return OK;
}

// Asks the scheduler whether the adapters of each node's machine can carry the given usages. It
// changes the step for a moment, so the caller must hold the step's write lock, as do_command
// does.
int StartCommand::adaptersTake(cmStep* step, const std::vector<cmMachine*>& machines,
                               const std::vector<QwNetworkUsage>& usages) {
    const char* const fn = "int StartCommand::verifyNetworkUsage()";
    Scheduler* scheduler =
        DispatchState::installed() ? DispatchState::installed()->scheduler : nullptr;
    if (!scheduler) return NODE_REQUIREMENTS;
    // The adapter check asks about the step's own usages: these, for the
    // question's length.
    const std::vector<QwNetworkUsage> held = step->networkUsages;
    // From here to the restoring assignment at the end the step carries the trial usages. The
    // loops therefore leave by break and rc; a return in between would leave the step with usages
    // that may have been refused.
    step->networkUsages = usages;
    int rc = OK;
    size_t at = 0;
    for (int i = 0; i < step->nodeCount() && at < machines.size() && rc == OK; ++i) {
        Node* n = step->node(i);
        if (!n) continue;
        // One entry per instance is asked about, as the instance's other entries name the same
        // machine. With 4 initiators that is entries 0, 4 and 8. The minimum of 1 keeps the walk
        // moving for a node with no initiators.
        const size_t k = static_cast<size_t>(std::max(1, n->initiatorCount()));
        for (int inst = 0; inst < n->maxInstances() && at < machines.size(); ++inst, at += k) {
            cmMachine* m = machines[at];
            dprintfx(dbg::LOCKING, "%s: Requesting shared lock for machine %s.\n", fn,
                     m->name().c_str());
            m->lockMachineRead(fn);
            dprintfx(dbg::LOCKING, "%s: Acquired shared lock for machine %s.\n", fn,
                     m->name().c_str());
            // The allocation exists for this one question. It is made and released under the
            // machine's read lock, so the adapters do not change while they are examined.
            Machine_Allocation* a = newMachineAllocation(m, fn);
            const int served = scheduler->check_adapter_usage(step, n, a, 0, 0);
            a->rel_ref(fn);
            m->unlockMachine(fn);
            if (served < 1) {
                rc = NODE_REQUIREMENTS;
                // Leaves the loop over instances; the outer loop then ends on rc.
                break;
            }
        }
    }
    step->networkUsages = held;
    return rc;
}

// Serves three callers' cases. Usages already built on a chosen network are put to the adapters.
// With none built, it tries the cluster's networks and reports the first that fits through
// networkId. Usages given explicitly are compared with the step's requirements and the cluster's
// networks, without asking the adapters.
int StartCommand::verifyNetworkUsage(cmStep* step, const std::vector<cmMachine*>& machines,
                                     const std::vector<QwNetworkUsage>& usages,
                                     const std::set<uint64_t>& networks, bool given,
                                     uint64_t& networkId) {
    const char* const fn = "int StartCommand::verifyNetworkUsage()";
    const int requirements = step->adapterReqCount();
    const int count = static_cast<int>(usages.size());
    if (!given && !usages.empty()) {
        // Built on the network the devices named.
        const int rc = adaptersTake(step, machines, usages);
        if (rc == OK)
            dprintfx(0x2020000, "%s: network %llu could satisfy.\n", fn,
                     static_cast<unsigned long long>(networkId));
        return rc;
    }
    if (!given) {
        if (requirements == 0) return OK;
        // Every network of the cluster in turn (only the first when the
        // first requirement is on all of them), the usages built on it.
        std::vector<uint64_t> candidates(networks.begin(), networks.end());
        // The candidates come from a set, so they are in ascending order and the one kept is the
        // smallest id. For a requirement on all networks further attempts are left out.
        AdapterReq* firstReq = step->adapterReq(0);
        if (firstReq && strcasecmp(firstReq->name().c_str(), "sn_all") == 0 &&
            candidates.size() > 1)
            candidates.resize(1);
        if (candidates.empty()) {
            // Without a network only a requirement that names none can be
            // met.
            for (int i = 0; i < requirements; ++i) {
                AdapterReq* r = step->adapterReq(i);
                if (r && needsNetworkId(r->name())) {
                    dprintfx(dbg::ALWAYS,
                             "%s: the cluster has no switch network for the adapter requirement "
                             "%s of step %s.\n",
                             fn, r->name().c_str(), step->id().c_str());
                    return NO_NETWORK_ID;
                }
            }
            // Network 0 stands for none. It gives the loop below one pass, so the adapters are
            // asked about requirements that do not name a network.
            candidates.push_back(0);
        }
        // If every candidate is refused, the answer of the last one is returned. built is new on
        // each pass, so nothing of a refused attempt is carried into the next.
        int rc = NODE_REQUIREMENTS;
        for (uint64_t candidate : candidates) {
            std::vector<QwNetworkUsage> built;
            cmStep::buildNetworkUsage(step, built, candidate);
            rc = adaptersTake(step, machines, built);
            if (rc != OK) continue;
            dprintfx(0x2020000, "%s: network %llu could satisfy.\n", fn,
                     static_cast<unsigned long long>(candidate));
            networkId = candidate;
            return OK;
        }
        return rc;
    }
    // Without adapter requirements a parallel step still communicates over IP, so exactly one
    // usage in IP mode is expected, the value 1 that buildNetworkUsages sets for ip. For other job
    // types the usages are not examined.
    if (requirements == 0) {
        if (step->jobType() != Step::JOB_PARALLEL) return OK;
        if (count != 1) {
            dprintfx(0x2020000,
                     "rc = %d, Input network usages are not sufficient: has %d, requires 1 for "
                     "implicit parallel IP.\n",
                     FEW_NETWORK_USAGES, count);
            return FEW_NETWORK_USAGES;
        }
        if (usages.front().mode_value != 1) {
            dprintfx(0x2020000,
                     "rc = %d, Input network usages for implicit parallel IP are not correct.\n",
                     NOT_IP_USAGE);
            return NOT_IP_USAGE;
        }
        return OK;
    }
    // One usage is expected for each requirement, neither fewer nor more.
    if (count != requirements) {
        dprintfx(0x2020000, "rc = %d, Input network usages are not sufficient. has %d, requires %d\n",
                 FEW_NETWORK_USAGES, count, requirements);
        return FEW_NETWORK_USAGES;
    }
    for (const QwNetworkUsage& u : usages) {
        // Usages found by type and those with id 0 name no particular network, so there is nothing
        // to look up for them.
        if (u.kind != QwNetworkUsage::SWITCH || u.network_id == 0) continue;
        if (!networks.count(u.network_id)) {
            dprintfx(0x2020000, "rc = %d. Do not find required fabric %llu in this cluster.\n",
                     NO_SUCH_NETWORK, static_cast<unsigned long long>(u.network_id));
            return NO_SUCH_NETWORK;
        }
    }
    return OK;
}

// Walks all machines under the path's read lock, with one machine read-locked at a time, and
// collects the ids of their switch adapters. The set removes the repetitions that come from
// machines sharing a network, and an id of 0 is left out. The result is a snapshot; later changes
// to the adapters do not show in it.
std::set<uint64_t> StartCommand::clusterNetworkIds() {
    const char* const fn = "std::set<uint64_t> StartCommand::clusterNetworkIds()";
    std::set<uint64_t> ids;
    MachineIndex& index = MachineIndex::the();
    ReadGuard g(index.serverpath.lock(), "serverpath", fn);
    BT_Path::NodePath p(0, 5);
    for (cmMachine* m = index.serverpath.path().locate_first(p); m;
         m = index.serverpath.path().locate_next(p)) {
        m->lockMachineRead(fn);
        for (QwAdapter* a : m->adapters().records())
            if (a && a->isType(adapter_kind::SWITCH) && a->networkId() != 0)
                ids.insert(a->networkId());
        m->unlockMachine(fn);
    }
    return ids;
}

// False without a cluster configuration, in which case do_command falls back on the ordinary
// administrator test.
bool StartCommand::secServicesOn() {
    QwCluster* c = QwConfig::this_cluster;
    return c && strcasecmp(c->getString("SEC_ENABLEMENT").c_str(), "VQNZSEC") == 0;
}

// Every doubt ends in a refusal: no configuration or stream, an identity that is not verified, a
// verified name other than the one in the command, no group configured, or a group the system does
// not know.
bool StartCommand::requesterInSecAdminGroup() const {
    QwCluster* c = QwConfig::this_cluster;
    QwStream* s = stream();
    if (!c || !s) return false;
    const ConnectionIdentity& who = s->identity();
    if (!who.verified() || who.userName != requesterName.str()) return false;
    const std::string group = c->getString("SEC_ADMIN_GROUP");
    if (group.empty()) return false;
    struct group gr{};
    struct group* found = nullptr;
    // The lookup puts the group's strings, members included, into this buffer. An entry that does
    // not fit makes the call fail, which counts as not being a member.
    std::vector<char> buf(16384);
    if (getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    // Both the primary group and the supplementary ones count.
    return who.gid == found->gr_gid ||
           std::find(who.groups.begin(), who.groups.end(), found->gr_gid) != who.groups.end();
}

// Commits what the earlier stages have approved. A preempted step is refiled and its schedd told
// to resume it; any other step gets its usages and machines and is handed to the services. It
// expects the caller's queues lock and step lock.
int StartCommand::start_step_ext2(cmStep* step, const std::vector<cmMachine*>& machines,
                                  const std::vector<QwNetworkUsage>& usages) {
    const char* const fn = "int StartCommand::start_step_ext2(cmStep*, Vector<cmMachine*>&)";
    dprintfx(dbg::PARAMS, "%s: %s\n", fn, step->id().c_str());
    dprintfx(dbg::PARAMS, "network usage size is %d\n", static_cast<int>(usages.size()));
    for (size_t i = 0; i < machines.size(); ++i)
        dprintfx(dbg::PARAMS, "mach_list[%d] = %s\n", static_cast<int>(i),
                 machines[i]->name().c_str());
    if (step->state() == Step::PREEMPTED) {
        const int rc = reassign_step(step);
        // The order to resume is queued only after the refiling has succeeded, and only for a step
        // that has a schedd machine to send it to.
        if (rc == OK && step->scheddMachine)
            step->scheddMachine->queueSchedd(new ResumeJobOutboundTransaction(step));
        return rc;
    }
    // The step's network usages; the filing charges their windows.
    if (!usages.empty()) {
        // The new usages replace the old ones as a whole. When none were produced, this block is
        // skipped and the step keeps those it has.
        step->networkUsages.clear();
        step->networkUsages.insert(step->networkUsages.end(), usages.begin(), usages.end());
    }
    // Each instance of a node takes the node's initiator count of entries,
    // all naming its machine; the queues count the step on its machines
    // when it is filed Pending.
    size_t at = 0;
    for (int i = 0; i < step->nodeCount() && at < machines.size(); ++i) {
        Node* n = step->node(i);
        if (!n) continue;
        // This mirrors the way verifyUsage reads the list for a step without blocking. With 2
        // initiators and the list A, A, B, B, the first instance gets A from entry 0 and the
        // second B from entry 2. The minimum of 1 again keeps the position moving.
        const size_t k = static_cast<size_t>(std::max(1, n->initiatorCount()));
        for (int inst = 0; inst < n->maxInstances() && at < machines.size(); ++inst) {
            n->addMachine(machines[at], 1);
            dprintfx(0x120002, "mach_list[%d] = %s added to node\n", static_cast<int>(at),
                     machines[at]->name().c_str());
            at += k;
        }
    }
    // Comes last because the step must have its machines and usages by the time it is filed.
    services().start_step(step);
    dprintfx(dbg::PARAMS, "Started step %s\n", step->id().c_str());
    return OK;
}

// Moves a preempted step to Resume Pending. The adapters and the queue membership are tested
// first; from decrement_preempted_initiators on there is no way to fail, so the step is either
// untouched or completely refiled.
int StartCommand::reassign_step(cmStep* step) {
    const char* const fn = "int StartCommand::reassign_step(cmStep*)";
    // Everything that may refuse is asked before the step changes, so that
    // a refused resume never leaves it Resume Pending without an order.
    if (step->adapterReqCount() > 0) {
        Scheduler* scheduler = DispatchState::installed() ? DispatchState::installed()->scheduler
                                                          : nullptr;
        if (!scheduler) return NODE_REQUIREMENTS;
        // Asks about the machines the step's nodes already have, with the usages it already
        // carries, so unlike adaptersTake it does not swap anything in.
        for (int i = 0; i < step->nodeCount(); ++i) {
            Node* n = step->node(i);
            for (int j = 0; n && j < n->machineCount(); ++j) {
                auto* m = dynamic_cast<cmMachine*>(n->machine(j));
                if (!m) return NODE_REQUIREMENTS;
                m->lockMachineRead(fn);
                Machine_Allocation* a = newMachineAllocation(m, fn);
                const int served = scheduler->check_adapter_usage(step, n, a, 0, 0);
                a->rel_ref(fn);
                m->unlockMachine(fn);
                if (served < 1) return NODE_REQUIREMENTS;
            }
        }
    } else {
        dprintfx(dbg::ALWAYS, "%s: No adapter resources need to be assigned. \n", fn);
    }
    // Only a step on the system preempted queue can be resumed this way. The lookup may return
    // another object than this step, whose reference then has to be given back as well.
    cmStep* found = QueueState::installed()->systempreemptedpath.find_r(step);
    if (found != step) {
        if (found) found->rel_ref(fn);
        dprintfx(dbg::ALWAYS,
                 " could not find step %s on system preempted steps queue. Request to restart "
                 "step will be ignored\n",
                 step->id().c_str());
        return NO_STEP;
    }
    // This reference can go at once, because do_command holds one of its own for the whole
    // operation.
    found->rel_ref(fn);
    // The order matters: the preempted counts are taken back while the nodes still show what was
    // preempted, the step leaves its queue under its old state, and it is filed again after the
    // new state is set.
    decrement_preempted_initiators(step);
    services().dequeue_step(step);
    step->setPreemptingStepId("");
    step->state(Step::RESUME_PENDING);
    if (!StepResources::hasRealResources(step)) {
        // Its preemption gave the machines back: the filing counts the step
        // on them again from its Nodes, once.
        for (int i = 0; i < step->runMachCapacity && step->run_mach; ++i)
            step->run_mach[i] = nullptr;
        // Reset together with the array's entries, so that the filing starts from an empty list.
        // The array itself stays allocated for it.
        step->runMachCount = 0;
        step->primaryMachine = nullptr;
    }
    services().enqueue_step(step);
    return OK;
}

// Takes the step's tasks out of the count of preempted initiators on each of its machines, so that
// they no longer count as preempted once it resumes. Each machine is locked for its own update.
void StartCommand::decrement_preempted_initiators(cmStep* step) {
    const char* const fn = "void StartCommand::decrement_preempted_initiators(cmStep*)";
    // A step counts as data staging by its own flags or by its class, and this picks which of the
    // machine's two counters is reduced.
    const bool dstg = (step->stepVars().flags() & kDataStaging) != 0 ||
                      (step->classRec && step->classRec->is_data_stage);
    for (int i = 0; i < step->nodeCount(); ++i) {
        Node* n = step->node(i);
        for (int j = 0; n && j < n->machineCount(); ++j) {
            auto* m = dynamic_cast<cmMachine*>(n->machine(j));
            if (!m) continue;
            // Multiplied in 64 bits so that the product cannot overflow an int. With 4 initiators
            // and a usage of 2 tasks it is 8: a count of 10 falls to 2, and a count of 5 stops at
            // 0.
            const int64_t tasks = static_cast<int64_t>(n->initiatorCount()) * n->usage(j)->tasks();
            m->lockMachine(fn);
            // A reference, so the assignment below changes the machine's own counter; it is used
            // only while the machine is locked.
            int& count = dstg ? m->dstg_preempted_initiators : m->preempted_initiators;
            // Never below 0: what the preemption added is all it gives back.
            count = static_cast<int>(std::max<int64_t>(0, count - tasks));
            dprintfx(dbg::PARAMS,
                     dstg ? "decrement_preempted_initiators: dstg_preempted_initiators decremented "
                            "to %d on machine %s\n"
                          : "decrement_preempted_initiators: preempted_initiators decremented to %d "
                            "on machine %s\n",
                     count, m->name().c_str());
            m->unlockMachine(fn);
        }
    }
}
