// Start (84): with the external scheduler (scheduler type 2) an outside
// program decides where a step runs and sends the step, one machine name
// per task and, optionally, adapter and network usages. The command checks
// the request, the requester (an administrator), every machine and the
// usages, puts the step on the machines and starts it (JobStart, 3), or,
// for a preempted step, resumes it on its own machines (ResumeJob, 96).
// One integer answers: 0 started or resumed, else a negative code (the
// table in docs/wire.md, "Job-control requests").
//
// The cluster's switch networks are those its machines' switch adapters
// report. With SEC_ENABLEMENT VQNZSEC the requester must be in
// SEC_ADMIN_GROUP, else on the administrator list.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cm/commands/UserCommand.h"
#include "model/QwNetworkUsage.h"

class StartParms;
class cmMachine;

class StartCommand : public UserCommand {
  public:
    using UserCommand::UserCommand;
    void do_command() override;

    // The codes of the answer.
    enum Result {
        OK = 0,
        PROTOCOL_MISMATCH = -1,
        NO_STEP = -5,
        NO_CONTEXT = -6,
        NOT_ADMINISTRATOR = -7,
        BAD_STATE = -9,
        MACHINE_UNUSABLE = -10,
        NO_CLASS = -11,
        NODE_REQUIREMENTS = -12,
        MACHINE_COUNT = -13,
        INTERNAL_SCHEDULER = -14,
        OUT_OF_ORDER = -15,
        NO_NETWORK_ID = -20,
        NO_DEVICE = -21,
        UNEVEN_USAGES = -22,
        MIXED_MODES = -23,
        UNKNOWN_PROTOCOL = -24,
        EXCLUSIVE_PROTOCOL = -25,
        UNKNOWN_MODE = -26,
        FEW_NETWORK_USAGES = -45,
        NOT_IP_USAGE = -46,
        NO_SUCH_NETWORK = -47,
        UNKNOWN_NETWORK_TYPE = -48,
    };

    // Whether the machine can take the step (the caller holds the machine's
    // lock): 0 and the machine appended, or -10, -11, -12.
    int check_mach(cmStep* step, cmMachine* machine, std::vector<cmMachine*>& machines);
    // The machine list and the adapter usages against the step's nodes:
    // 0 or a code of the table.
    int verifyUsage(cmStep* step, const std::vector<cmMachine*>& machines, Vector<string>& devices,
                    Vector<string>& protocols, Vector<string>& subsystems);
    // The step's network usages: the explicit ones converted (-48, -26),
    // else built from its adapter requirements on the network the devices
    // name (-20), or, when the request names no adapter usage, on the
    // first of the cluster's networks whose adapters take them; then
    // verified: 0 or a code.
    int buildNetworkUsages(cmStep* step, StartParms& parms, const std::vector<cmMachine*>& machines,
                           const std::set<uint64_t>& networks, std::vector<QwNetworkUsage>& usages);
    // Given usages (given): their count against the requirements (-45), an
    // implicit parallel IP step's one IP usage (-46), a switch network the
    // cluster has (-47). Built ones: every instance's machine's adapters
    // take them (-12). No usages: the candidate networks (every network of
    // the cluster, only the first for an "sn_all" first requirement) in
    // order, the first whose adapters take the usages built on it on every
    // instance's machine chosen into networkId (-12 when none does, -20
    // when the cluster has none for a requirement that needs one).
    int verifyNetworkUsage(cmStep* step, const std::vector<cmMachine*>& machines,
                           const std::vector<QwNetworkUsage>& usages,
                           const std::set<uint64_t>& networks, bool given, uint64_t& networkId);
    // Starts the step on the machines with the usages (0), or resumes a
    // preempted step.
    int start_step_ext2(cmStep* step, const std::vector<cmMachine*>& machines,
                        const std::vector<QwNetworkUsage>& usages);
    // A preempted step resumed where it ran: 0, -5 or -12; nothing changes
    // unless it is 0.
    int reassign_step(cmStep* step);
    // Its machines count its starters no longer as preempted ones.
    void decrement_preempted_initiators(cmStep* step);

    // The network ids of the switch adapters of the server path's machines.
    static std::set<uint64_t> clusterNetworkIds();

  private:
    int checkRequest(cmStep* step, StartParms& parms, std::vector<cmMachine*>& machines);
    int pickNetworkId(cmStep* step, StartParms& parms, const std::vector<cmMachine*>& machines,
                      uint64_t& networkId);
    // Whether the adapters of every instance's machine take the usages: 0
    // or -12.
    int adaptersTake(cmStep* step, const std::vector<cmMachine*>& machines,
                     const std::vector<QwNetworkUsage>& usages);
    static bool secServicesOn();
    bool requesterInSecAdminGroup() const;
};
