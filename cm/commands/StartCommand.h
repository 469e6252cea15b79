// Start (84): with the external scheduler (scheduler type 2) an outside
// program decides where a step runs and sends the step, one machine name
// per task and, optionally, adapter and network usages. The command checks
// the request, the requester (an administrator), every machine and the
// usages, puts the step on the machines and starts it (JobStart, 3), or,
// for a preempted step, resumes it on its own machines (ResumeJob, 96).
// One integer answers: 0 started or resumed, else a negative code (the
// table in docs/wire.md, "Job-control requests").
//
// The cluster keeps no network ids yet and switch adapters are not
// accounted: a step that asks for adapters, or a request with network
// usages that name switch networks, cannot be placed.
#pragma once

#include <string>
#include <vector>

#include "cm/commands/UserCommand.h"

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
    // The explicit network usages: 0 or a code.
    int verifyNetworkUsage(cmStep* step, StartParms& parms);
    // Starts the step on the machines (0), or resumes a preempted step.
    int start_step_ext2(cmStep* step, const std::vector<cmMachine*>& machines);
    // A preempted step resumed where it ran: 0, -5 or -12; nothing changes
    // unless it is 0.
    int reassign_step(cmStep* step);

  private:
    int checkRequest(cmStep* step, StartParms& parms, std::vector<cmMachine*>& machines);
};
