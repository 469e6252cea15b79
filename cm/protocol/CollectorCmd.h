// The daemons' status reports to the central manager: what schedds,
// startds and regional managers tell of their machines (ScheddInfo 19 and
// 23, StartdInfo 20, SendAllAdapters 120, SendHeartbeatStatus 206), the
// schedd's reset (22, and 180 from another cluster's schedd), the shutdown
// notices of schedds (24) and startds (27), and the machine clean command
// (21) that names machines to be treated as lost, and the master's word on
// which daemons run on its machine (169).
//
// The buffered reports (19, 20, 120, 206) are read on the listener as one
// opaque buffer, answered when the protocol asks for it, and applied later
// by a local transaction of the same number on the sending machine's local
// queue, without a connection. The local queue runs a local transaction
// once, whatever its status: its buffer is released by its first run.
//
// Senders: every number of this family but 180 is taken only from a machine
// of the cluster's configuration (their rows in cm/daemon/CmCommandTable.cpp
// say so); the others are refused before a handler runs, without creating a
// machine record.
#pragma once

#include <functional>
#include <string>

#include "stream/Datum.h"
#include "trans/AllCommands.h"
#include "trans/InboundTransAction.h"
#include "trans/OutboundTransAction.h"

class cmMachine;

// Whether name is a machine stanza of the installed configuration (the
// "default" stanza is none). False without a configuration.
bool isConfiguredMachine(const std::string& name);
// Whether name is a host another cluster's stanza names (its central
// managers, inbound or outbound hosts): the senders of the remote forms
// 174 to 180.
bool isRemoteClusterMachine(const std::string& name);

// The most machine entries one heartbeat may carry, and the most names one
// machine clean command may carry.
constexpr int kMaxHeartbeatMachines = 65536;
constexpr int kMaxCleanMachNames = 65536;

// The base of the status reports: marks the sending machine heard from (for
// the remote schedd reset 180 it checks the main cluster instead).
class InboundColTransAction : public InboundTransAction {
  public:
    InboundColTransAction(QwStream* stream, Machine* machine)
        : InboundTransAction(stream, machine) {}
    ~InboundColTransAction() override;
    void log_trans_start() override;

  protected:
    // The peer machine as the central manager's record (never null once
    // log_trans_start has run).
    cmMachine* cmMachinePeer() const;
};

// ---- the buffered reports, received on the listener without the
// thread-control lock

// Reads one counted buffer from the conversation; null (logged with the
// given format and the machine's name) when it cannot be read.
datum* receiveReportBuffer(QwStream& stream, const char* failureFormat, const char* machine);
// Releases a buffer and its holder.
void releaseReportBuffer(datum* buffer);

class ScheddInfoInboundTransaction : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    ~ScheddInfoInboundTransaction() override;
    void set_thread_control() override;
    void do_command() override;
};

class StartdInfoInboundTransaction : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    ~StartdInfoInboundTransaction() override;
    void set_thread_control() override;
    void do_command() override;
};

class SendAllAdaptersInboundTransaction : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    ~SendAllAdaptersInboundTransaction() override;
    void set_thread_control() override;
    void do_command() override;
};

class HeartbeatStatusInboundTransaction : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    ~HeartbeatStatusInboundTransaction() override;
    void set_thread_control() override;
    void do_command() override;
};

// ---- the local transactions that apply them

// A received buffer and the machine it came from (not referenced: machine
// records live as long as the machine index holds them). Owns the buffer;
// each run releases its bytes, and it is never run again (reInit answers 0).
class ReportLocalTransaction : public OutboundTransAction {
  public:
    ReportLocalTransaction(AllCommands number, cmMachine* machine, datum* buffer);
    ~ReportLocalTransaction() override;
    int reInit(int failures) override;
    cmMachine* machine() const { return machine_; }

  protected:
    // A decoding memory stream over the buffer, its list settings and the
    // peer's version as a conversation with the machine would have them.
    void decodeBuffer(const std::function<void(QwStream&)>& body);
    cmMachine* machine_;
    datum* buffer_;
};

class ScheddInfoLocalTransaction : public ReportLocalTransaction {
  public:
    ScheddInfoLocalTransaction(cmMachine* machine, datum* buffer)
        : ReportLocalTransaction(AllCommands::ScheddInfo, machine, buffer) {}
    void do_command() override;
};

class StartdInfoLocalTransaction : public ReportLocalTransaction {
  public:
    StartdInfoLocalTransaction(cmMachine* machine, datum* buffer)
        : ReportLocalTransaction(AllCommands::StartdInfo, machine, buffer) {}
    void set_thread_control() override;
    void do_command() override;
};

class SendAllAdaptersLocalTransaction : public ReportLocalTransaction {
  public:
    SendAllAdaptersLocalTransaction(cmMachine* machine, datum* buffer)
        : ReportLocalTransaction(AllCommands::SendAllAdapters, machine, buffer) {}
    void set_thread_control() override;
    void do_command() override;
};

class HeartbeatStatusLocalTransaction : public ReportLocalTransaction {
  public:
    HeartbeatStatusLocalTransaction(cmMachine* machine, datum* buffer)
        : ReportLocalTransaction(AllCommands::SendHeartbeatStatus, machine, buffer) {}
    void set_thread_control() override;
    void do_command() override;
};

// ---- the reports applied at once, holding the thread-control lock

// 23: the schedd's machine record directly on the stream.
class ScheddInfoCommand : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    ~ScheddInfoCommand() override;
    void do_command() override;
};

// 22 and 180: the schedd (re)started; nothing is read, nothing answered.
class ScheddResetCommand : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    ~ScheddResetCommand() override;
    void do_command() override;
};

// 24: the schedd is going down.
class ScheddShutdownCommand : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    ~ScheddShutdownCommand() override;
    void do_command() override;
};

// 27: the startd is going down.
class StartdShutdownCommand : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    ~StartdShutdownCommand() override;
    void do_command() override;
};

// 169: the master of a machine that runs neither daemon tells whether a
// startd and a schedd run there; nothing is answered.
class SendCMDaemonsRunsHereInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    ~SendCMDaemonsRunsHereInboundTransaction() override;
    void do_command() override;
};

// 21: machines to be treated as lost; their steps' schedds are told.
class CleanMachCommand : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    // Asks the dispatch thread for a cycle when the work left some pending.
    ~CleanMachCommand() override;
    void do_command() override;
};
