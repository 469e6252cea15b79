// The short orders to startds, schedds and the query helper that the user
// commands and the query hand-off build (byte forms: docs/wire.md, "Orders to
// startds, the master and the query helper"):
//   Resume (46), Flush (47)   to a machine's startd: an empty record
//   UpdateRXQ (260)           to a schedd: the new amount of a running
//                             step's consumable resource on one machine
//   FairShareOrder (155)      to a schedd: reset its fair-share data, or
//                             restore it from the table the order carries
//   EOT (0)                   on the stream that just passed a job query
//                             to the query helper: an empty record; run at
//                             once on that stream, never queued
// None of them reads an answer except the fair-share order, for which an
// acknowledgement of 0 means taken. A failed send is a failed attempt: the
// queue sends the order again after its pause, up to its attempt limit.
#pragma once

#include <cstdint>

#include "base/String.h"
#include "trans/AllCommands.h"
#include "trans/OutboundTransAction.h"

class FairShareHashtable;

// Transactions 46 and 47: an empty record; the status is the end of
// record's result.
class ResumeCommand : public OutboundTransAction {
  public:
    ResumeCommand() : OutboundTransAction(AllCommands::Resume, SOCKET_STREAM) {}
    void do_command() override;
};

class FlushCommand : public OutboundTransAction {
  public:
    FlushCommand() : OutboundTransAction(AllCommands::Flush, SOCKET_STREAM) {}
    void do_command() override;
};

// Transaction 0: an empty record on the hand-off stream. Runs without the
// thread-control lock: it touches nothing of the daemon's.
class EOTCmd : public OutboundTransAction {
  public:
    EOTCmd() : OutboundTransAction(AllCommands::EOT, SOCKET_STREAM) {}
    void set_thread_control() override;
    void do_command() override;
};

// Transaction 260: the step id, the modify kind (1 ConsumableCpus, 2
// ConsumableMemory) and the resource's real amount on the machine after the
// change (64 bits).
class UpdateRXQCommand : public OutboundTransAction {
  public:
    static constexpr int CONSUMABLE_CPUS = 1;
    static constexpr int CONSUMABLE_MEMORY = 2;

    UpdateRXQCommand(const string& stepId, int kind, int64_t amount);
    void do_command() override;
    const string& stepId() const { return stepId_; }
    int kind() const { return kind_; }
    int64_t amount() const { return amount_; }

  private:
    string stepId_;
    int kind_;
    int64_t amount_;
};

// Transaction 155: the order (0 reset, 1 restore) and, for a restore, the
// table's name and the table. The schedd's acknowledgement of 0 means it
// took the order; a restore it took is merged into the central manager's
// table as that schedd's data. The order owns its table.
class FairShareOrderOutboundTransaction : public OutboundTransAction {
  public:
    static constexpr int RESET = 0;
    static constexpr int RESTORE = 1;

    // table: the restore's data (null for a reset); deleted with the order.
    FairShareOrderOutboundTransaction(int order, FairShareHashtable* table);
    ~FairShareOrderOutboundTransaction() override;
    void do_command() override;

    int order() const { return order_; }
    const FairShareHashtable* table() const { return table_; }
    // "RESET", "RESTORE"; "UNKNOWN" for any other value.
    static const char* orderName(int order);

  private:
    int order_;
    FairShareHashtable* table_;
};
