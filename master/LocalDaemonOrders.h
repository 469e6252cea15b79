// The orders the master passes to the daemons of its machine and to the
// central manager (byte forms in docs/wire.md, "Orders of the master"):
//
//   Drain 45, Resume 46, Flush 47, Suspend 48   an empty record
//   AcctEvent 61, DrainClass 85, ResumeClass 86 the control request's record
//   Dumplogs 170                                an empty record; never resent
//   Logs 111, SaveLogs 112, Accounting 113,
//   ReservationAccounting 145                   one integer element, 1 on or
//                                               0 off; one int answered;
//                                               resent at most three times
//
// No order waits for an outcome: each is handed to a queue, which delivers it
// and decides on resends. The entry points that choose who gets what are the
// Master operations of this room (sendDrainCommand, sendResumeCommand,
// sendDrainClassCommand, sendResumeClassCommand, sendFlushCommand,
// sendSuspendCommand, sendAcctEventCommand, sendDumplogsCommand, enableLogs,
// enableSavelogs, enableAccounting, enableReservationAccounting; declared in
// master/Master.h, built in LocalDaemonOrders.cpp). They may be called from
// any thread, with or without the thread-control lock; each takes
// "daemon_list_lock" for reading only while it looks at the daemon slots.
#pragma once

#include "trans/AllCommands.h"
#include "trans/OutboundTransAction.h"

class CtlParms;

// Targets of the drain and resume operations.
namespace order_target {
constexpr int SCHEDD = 1;
constexpr int STARTD = 4;
}  // namespace order_target

// An order without a body: the end of the record only. The status is that
// of the end of record.
class EmptyOrder : public OutboundTransAction {
  public:
    explicit EmptyOrder(AllCommands number, SocketType type = SOCKET_STREAM)
        : OutboundTransAction(number, type) {}
    void do_command() override;
};

class DrainCommand : public EmptyOrder {
  public:
    DrainCommand() : EmptyOrder(AllCommands::Drain) {}
};

class ResumeCommand : public EmptyOrder {
  public:
    ResumeCommand() : EmptyOrder(AllCommands::Resume) {}
};

class FlushCommand : public EmptyOrder {
  public:
    FlushCommand() : EmptyOrder(AllCommands::Flush) {}
};

class SuspendCommand : public EmptyOrder {
  public:
    SuspendCommand() : EmptyOrder(AllCommands::Suspend) {}
};

// Asked once, given up at the first failure.
class DumplogsCommand : public EmptyOrder {
  public:
    DumplogsCommand() : EmptyOrder(AllCommands::Dumplogs) {}
    int reInit(int failures) override;
};

// An order carrying the control request's record, which it holds a
// reference to from construction to destruction. The record is ended only
// when it was written.
class ControlRecordOrder : public OutboundTransAction {
  public:
    ControlRecordOrder(AllCommands number, CtlParms* parms);
    ~ControlRecordOrder() override;
    void do_command() override;
    CtlParms* parms() const { return parms_; }

  private:
    CtlParms* parms_;
};

class AcctEventCommand : public ControlRecordOrder {
  public:
    explicit AcctEventCommand(CtlParms* p) : ControlRecordOrder(AllCommands::AcctEvent, p) {}
};

class DrainClassCommand : public ControlRecordOrder {
  public:
    explicit DrainClassCommand(CtlParms* p) : ControlRecordOrder(AllCommands::DrainClass, p) {}
};

class ResumeClassCommand : public ControlRecordOrder {
  public:
    explicit ResumeClassCommand(CtlParms* p) : ControlRecordOrder(AllCommands::ResumeClass, p) {}
};

// An on/off switch (111, 112, 113 or 145): the value travels as an integer
// element, 1 for on and 0 for anything else; the peer's one int is read and
// not looked at. A failed order is sent again at most three times.
class BinaryControlCommand : public OutboundTransAction {
  public:
    BinaryControlCommand(AllCommands number, int value);
    void do_command() override;
    int reInit(int failures) override;
    int value() const { return value_; }

  private:
    int value_;
    int resends_ = 3;
};
