// The messages of the central manager's failover (transactions 66 to 70),
// between the masters of the candidate machines and from a machine's own
// daemons to its master. None is answered. Bodies (one record each):
//   66 CMtimeout    a local daemon -> master: the manager it could not reach (string)
//   67 CMnotify     master -> master, master -> its startd and schedd: the
//                   manager's name (string); from the central manager of the
//                   master's own machine: nothing (it announces itself)
//   68 CMheartbeat  master -> master, a datagram (a stream when resent): nothing
//   69 CMrequest    master -> master: nothing (the active one answers with 67)
//   70 CMretiring   master -> master: nothing (an alternate handed back)
// Who may send which is Master::admitConversation's (MasterConversations.cpp).
// The handlers give up the thread-control lock: the failover guards its own
// state, and a take-over or hand-back may wait for a daemon.
#pragma once

#include <string>

#include "master/LocalDaemonOrders.h"
#include "trans/InboundTransAction.h"
#include "trans/OutboundTransAction.h"

class CMtimeoutCommand : public InboundTransAction {
  public:
    CMtimeoutCommand(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

class CMnotifyCommandIn : public InboundTransAction {
  public:
    CMnotifyCommandIn(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

class CMheartbeatCommandIn : public InboundTransAction {
  public:
    CMheartbeatCommandIn(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

class CMrequestCommandIn : public InboundTransAction {
  public:
    CMrequestCommandIn(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

class CMretiringCommandIn : public InboundTransAction {
  public:
    CMretiringCommandIn(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

// 67 with the manager's name; tried twice at most, not at all once the
// master shuts down.
class CMnotifyStreamCommandOut : public OutboundTransAction {
  public:
    explicit CMnotifyStreamCommandOut(const std::string& manager)
        : OutboundTransAction(AllCommands::CMnotify, SOCKET_STREAM), manager_(manager) {}
    void set_thread_control() override;
    void do_command() override;
    int reInit(int failures) override;

  private:
    std::string manager_;
    int retries_ = 1;
};

// 68: a datagram; one that could not be sent goes once more over a stream.
class CMheartbeatCommandOut : public EmptyOrder {
  public:
    explicit CMheartbeatCommandOut(SocketType type = SOCKET_DGRAM)
        : EmptyOrder(AllCommands::CMheartbeat, type) {}
    int reInit(int failures) override;
};

// 69: never sent again.
class CMrequestCommandOut : public EmptyOrder {
  public:
    CMrequestCommandOut() : EmptyOrder(AllCommands::CMrequest) {}
    int reInit(int) override { return 0; }
};

// 169 to the central manager: this machine runs neither a startd nor a
// schedd. Body: startd runs here (XDR int), schedd runs here (XDR int).
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
  public:
    SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd)
        : OutboundTransAction(AllCommands::SendDaemonsRunsHere, SOCKET_STREAM),
          startd_(startd),
          schedd_(schedd) {}
    void do_command() override;

  private:
    int startd_;
    int schedd_;
};

// 70.
class CMretiringCommandOut : public EmptyOrder {
  public:
    CMretiringCommandOut() : EmptyOrder(AllCommands::CMretiring) {}
};
