// The protocol reset (transaction 36, "ProtocolReset"): a daemon of the
// cluster tells the master the protocol version a machine now speaks. The
// master takes the version for that machine and passes the reset on to each
// daemon it manages here that takes orders (the central manager, the startd,
// the schedd). Body in both directions: the machine's name (XDR string) and
// the version (XDR int), in one record; nothing is answered. Only the
// daemons of a machine of the configuration may send it.
#pragma once

#include <string>

#include "trans/InboundTransAction.h"
#include "trans/OutboundTransAction.h"

class MasterProtocolResetCommand : public InboundTransAction {
  public:
    MasterProtocolResetCommand(QwStream* stream, Machine* machine)
        : InboundTransAction(stream, machine) {}
    void do_command() override;
};

class OutProtocolResetCommand : public OutboundTransAction {
  public:
    OutProtocolResetCommand(const std::string& machine, int version)
        : OutboundTransAction(AllCommands::ProtocolReset, SOCKET_STREAM),
          machine_(machine),
          version_(version) {}
    void do_command() override;
    const std::string& machine() const { return machine_; }
    int version() const { return version_; }

  private:
    std::string machine_;
    int version_;
};
