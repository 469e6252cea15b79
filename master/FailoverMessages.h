// The messages of the managers' failover, five per managed service, between
// the masters of the candidate machines and from a machine's own daemons to
// its master. None is answered. Numbers (central manager / resource manager
// / region manager) and bodies (one record each):
//   66 / 192 / 197 timeout    a local daemon -> master: the manager it could
//                             not reach (string)
//   67 / 193 / 189 notify     master -> master, master -> its local daemons:
//                             the manager's name (string); from the service's
//                             daemon of the master's own machine: nothing (it
//                             announces itself)
//   68 / 194 / 198 heartbeat  master -> master, a datagram (a stream when
//                             resent): nothing
//   69 / 195 / 199 request    master -> master: nothing (the active one
//                             answers with its notify)
//   70 / 196 / 200 retiring   master -> master: nothing (an alternate handed
//                             back)
// Who may send which is Master::admitConversation's (MasterConversations.cpp).
// The handlers give up the thread-control lock: the failover guards its own
// state, and a take-over or hand-back may wait for a daemon.
#pragma once

#include <string>

#include "master/LocalDaemonOrders.h"
#include "master/ManagerKind.h"
#include "trans/InboundTransAction.h"
#include "trans/OutboundTransAction.h"

// ---------------------------------------------------------------- inbound

// The handlers of one kind's five messages.
class ManagerTimeoutIn : public InboundTransAction {
  public:
    ManagerTimeoutIn(QwStream* s, Machine* m, ManagerKind k) : InboundTransAction(s, m), kind_(k) {}
    void set_thread_control() override;
    void do_command() override;

  private:
    ManagerKind kind_;
};

class ManagerNotifyIn : public InboundTransAction {
  public:
    ManagerNotifyIn(QwStream* s, Machine* m, ManagerKind k) : InboundTransAction(s, m), kind_(k) {}
    void set_thread_control() override;
    void do_command() override;

  private:
    ManagerKind kind_;
};

class ManagerHeartbeatIn : public InboundTransAction {
  public:
    ManagerHeartbeatIn(QwStream* s, Machine* m, ManagerKind k)
        : InboundTransAction(s, m), kind_(k) {}
    void set_thread_control() override;
    void do_command() override;

  private:
    ManagerKind kind_;
};

class ManagerRequestIn : public InboundTransAction {
  public:
    ManagerRequestIn(QwStream* s, Machine* m, ManagerKind k) : InboundTransAction(s, m), kind_(k) {}
    void set_thread_control() override;
    void do_command() override;

  private:
    ManagerKind kind_;
};

class ManagerRetiringIn : public InboundTransAction {
  public:
    ManagerRetiringIn(QwStream* s, Machine* m, ManagerKind k)
        : InboundTransAction(s, m), kind_(k) {}
    void set_thread_control() override;
    void do_command() override;

  private:
    ManagerKind kind_;
};

// The classes of the command table, one per number.
#define QW_FAILOVER_IN(Name, Base, Kind)                                             \
    class Name : public Base {                                                       \
      public:                                                                        \
        Name(QwStream* s, Machine* m) : Base(s, m, ManagerKind::Kind) {}             \
    };
QW_FAILOVER_IN(CMtimeoutCommand, ManagerTimeoutIn, CM)
QW_FAILOVER_IN(CMnotifyCommandIn, ManagerNotifyIn, CM)
QW_FAILOVER_IN(CMheartbeatCommandIn, ManagerHeartbeatIn, CM)
QW_FAILOVER_IN(CMrequestCommandIn, ManagerRequestIn, CM)
QW_FAILOVER_IN(CMretiringCommandIn, ManagerRetiringIn, CM)
QW_FAILOVER_IN(RESDtimeoutCommand, ManagerTimeoutIn, RESD)
QW_FAILOVER_IN(RESDnotifyCommandIn, ManagerNotifyIn, RESD)
QW_FAILOVER_IN(RESDheartbeatCommandIn, ManagerHeartbeatIn, RESD)
QW_FAILOVER_IN(RESDrequestCommandIn, ManagerRequestIn, RESD)
QW_FAILOVER_IN(RESDretiringCommandIn, ManagerRetiringIn, RESD)
QW_FAILOVER_IN(RegMgrtimeoutCommand, ManagerTimeoutIn, REGMGR)
QW_FAILOVER_IN(RegMgrnotifyCommandIn, ManagerNotifyIn, REGMGR)
QW_FAILOVER_IN(RegMgrheartbeatCommandIn, ManagerHeartbeatIn, REGMGR)
QW_FAILOVER_IN(RegMgrrequestCommandIn, ManagerRequestIn, REGMGR)
QW_FAILOVER_IN(RegMgrretiringCommandIn, ManagerRetiringIn, REGMGR)
#undef QW_FAILOVER_IN

// ---------------------------------------------------------------- outbound

// A notify with the manager's name; tried twice at most, not at all once the
// master shuts down.
class ManagerNotifyOut : public OutboundTransAction {
  public:
    ManagerNotifyOut(ManagerKind k, const std::string& manager)
        : OutboundTransAction(managerTransactions(k).notify, SOCKET_STREAM),
          kind_(k),
          manager_(manager) {}
    void set_thread_control() override;
    void do_command() override;
    int reInit(int failures) override;

  private:
    ManagerKind kind_;
    std::string manager_;
    int retries_ = 1;
};

class CMnotifyStreamCommandOut : public ManagerNotifyOut {
  public:
    explicit CMnotifyStreamCommandOut(const std::string& m) : ManagerNotifyOut(ManagerKind::CM, m) {}
};
class RESDnotifyStreamCommandOut : public ManagerNotifyOut {
  public:
    explicit RESDnotifyStreamCommandOut(const std::string& m)
        : ManagerNotifyOut(ManagerKind::RESD, m) {}
};
class RegMgrnotifyStreamCommandOut : public ManagerNotifyOut {
  public:
    explicit RegMgrnotifyStreamCommandOut(const std::string& m)
        : ManagerNotifyOut(ManagerKind::REGMGR, m) {}
};

// A heartbeat: a datagram; one that could not be sent goes once more over a
// stream.
class ManagerHeartbeatOut : public EmptyOrder {
  public:
    explicit ManagerHeartbeatOut(ManagerKind k, SocketType type = SOCKET_DGRAM)
        : EmptyOrder(managerTransactions(k).heartbeat, type), kind_(k) {}
    int reInit(int failures) override;

  private:
    ManagerKind kind_;
};

class CMheartbeatCommandOut : public ManagerHeartbeatOut {
  public:
    explicit CMheartbeatCommandOut(SocketType type = SOCKET_DGRAM)
        : ManagerHeartbeatOut(ManagerKind::CM, type) {}
};
class RESDheartbeatCommandOut : public ManagerHeartbeatOut {
  public:
    explicit RESDheartbeatCommandOut(SocketType type = SOCKET_DGRAM)
        : ManagerHeartbeatOut(ManagerKind::RESD, type) {}
};
class RegMgrheartbeatCommandOut : public ManagerHeartbeatOut {
  public:
    explicit RegMgrheartbeatCommandOut(SocketType type = SOCKET_DGRAM)
        : ManagerHeartbeatOut(ManagerKind::REGMGR, type) {}
};

// A request: never sent again.
class ManagerRequestOut : public EmptyOrder {
  public:
    explicit ManagerRequestOut(ManagerKind k) : EmptyOrder(managerTransactions(k).request) {}
    int reInit(int) override { return 0; }
};

class CMrequestCommandOut : public ManagerRequestOut {
  public:
    CMrequestCommandOut() : ManagerRequestOut(ManagerKind::CM) {}
};
class RESDrequestCommandOut : public ManagerRequestOut {
  public:
    RESDrequestCommandOut() : ManagerRequestOut(ManagerKind::RESD) {}
};
class RegMgrrequestCommandOut : public ManagerRequestOut {
  public:
    RegMgrrequestCommandOut() : ManagerRequestOut(ManagerKind::REGMGR) {}
};

// A retiring message.
class ManagerRetiringOut : public EmptyOrder {
  public:
    explicit ManagerRetiringOut(ManagerKind k) : EmptyOrder(managerTransactions(k).retiring) {}
};

class CMretiringCommandOut : public ManagerRetiringOut {
  public:
    CMretiringCommandOut() : ManagerRetiringOut(ManagerKind::CM) {}
};
class RegMgrretiringCommandOut : public ManagerRetiringOut {
  public:
    RegMgrretiringCommandOut() : ManagerRetiringOut(ManagerKind::REGMGR) {}
};

// The outbound messages of a kind.
OutboundTransAction* makeManagerNotify(ManagerKind k, const std::string& manager);
OutboundTransAction* makeManagerHeartbeat(ManagerKind k);
OutboundTransAction* makeManagerRequest(ManagerKind k);
OutboundTransAction* makeManagerRetiring(ManagerKind k);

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

// 102 and 103: the hierarchical transactions other peers send a master. The
// master only registers them: their payloads are the peers' own, read to
// their end and logged.
class HierarchicalFailureIn : public InboundTransAction {
  public:
    HierarchicalFailureIn(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class HierarchicalMessageIn : public InboundTransAction {
  public:
    HierarchicalMessageIn(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
