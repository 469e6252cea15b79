// The machine query (32): the machine records of every machine the daemon
// heard from (flag ALL) or of the hosts named (BY_HOSTS), then the ending
// integer. Runs without the thread-control lock, on the named locks alone:
// "MachineSync" for read while the machines are collected, one machine's
// shared lock at a time.
#pragma once

#include "model/MachineRouter.h"
#include "trans/InboundTransAction.h"

class cmMachine;

class QueryMachines : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    ~QueryMachines() override;
    void set_thread_control() override;
    void do_command() override;

    // Whether a query lists the machine: it is in the configuration and has
    // reported, or it has a provisioning node.
    static bool listable(cmMachine& m);

  private:
    MachineRouter router_;
    int allMachines_ = 0;
};
