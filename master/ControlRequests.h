// The master's side of a control request (transaction 71, "Control", sent by
// qwctl): one CtlParms record in, one int out (0 accepted, -1 not an
// administrator) written before the master acts, then the code's action:
// shutdown, restart, reconfiguration, or an order to the local daemons
// (master/LocalDaemonOrders.h). Byte form in docs/wire.md ("Control
// requests").
//
// Who may ask is decided on the connection's verified identity, never on
// the user name the record carries: a user on QUERN_ADMIN, or, with
// SEC_ENABLEMENT = VQNZSEC, a member of SEC_ADMIN_GROUP.
#pragma once

#include <string>

#include "trans/InboundTransAction.h"

class CtlParms;
struct ConnectionIdentity;

class ControlCommand : public InboundTransAction {
  public:
    ControlCommand(QwStream* stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;

    // Whether the verified identity may control the daemons, by the
    // security enablement setting ("VQNZSEC", any case: the security
    // administrators' group, named by adminGroup; else the identity's place
    // on the administrator list).
    static bool mayControl(const ConnectionIdentity& identity, const std::string& enablement,
                           const std::string& adminGroup);
    // The name the master logs for a code ("unknown" for a code without an
    // action).
    static const char* codeName(int code);
    // Carries out the action of the record's code on the master.
    static void act(CtlParms& parms);

    // The answer to an order for a local daemon that does not listen.
    static constexpr int kNoDaemon = -4;
    // The slot of the local daemon the code orders when it does not listen
    // (or this master does not run it); -1 when the code orders none, or
    // the daemon listens.
    static int missingDaemon(int code);

  private:
    static void restartMaster(void* master);
};
