/*
 * Sends the short orders that go to startds, schedds and the query helper. Each do_command writes
 * one record to the transaction's stream and leaves the outcome in the status, where 0 is a failed
 * attempt. Only the fair-share order then turns the stream round and reads an answer. When a
 * schedd has taken a restore, the same table that was sent is handed to the central fair-share
 * table, so it has to live until the order is destroyed.
 */
#include "cm/protocol/PeerOrders.h"

#include "cm/protocol/OrderWire.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/RecordState.h"
#include "log/Log.h"
#include "model/FairShareHashtable.h"
#include "stream/QwStream.h"
#include "thread/Thread.h"

using orderwire::peerName;
using orderwire::receiveAck;

namespace {

// The number and name of the table's name as a field of the transaction.
constexpr long kTableName = 108001;

// Resume and flush carry nothing: a failed send is logged and sent again.
void sendToStartd(OutboundTransAction& t) {
    // The status is already set when this returns. A missing stream also counts as a failed send,
    // so it is logged here too.
    if (!orderwire::sendEmptyRecord(t))
        dprintfx(dbg::ALWAYS, "Cannot send %s (%d) to the startd on %s\n",
                 transaction_name(t.number()), number_of(t.number()), peerName(t));
}

}  // namespace

void ResumeCommand::do_command() {
    sendToStartd(*this);
}

void FlushCommand::do_command() {
    sendToStartd(*this);
}

void EOTCmd::set_thread_control() {
    Thread::loseControl();
}

void EOTCmd::do_command() {
    // The result is not looked at because the status already holds it; a failure here writes no
    // log line.
    orderwire::sendEmptyRecord(*this);
}

// ---------------------------------------------------------------- 260

UpdateRXQCommand::UpdateRXQCommand(const string& stepId, int kind, int64_t amount)
    : OutboundTransAction(AllCommands::UpdateRXQ, SOCKET_STREAM),
      stepId_(stepId),
      kind_(kind),
      amount_(amount) {}

void UpdateRXQCommand::do_command() {
    QwStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    // The schedd gets the fields in this order: step id, kind, amount. The first one that fails
    // stops the chain, so the record is not ended after a partial write.
    s->encode();
    // A lost update would leave the step's enforcement at its old amount:
    // a failed send is a failed attempt, sent again.
    setStatus(s->route(stepId_) && s->route(kind_) && s->route(amount_) && s->endofrecord(1) ? 1
                                                                                             : 0);
    if (!status())
        dprintfx(dbg::ALWAYS, "Cannot send UpdateRXQ for step %s to schedd on %s\n",
                 stepId_.c_str(), peerName(*this));
}

// ---------------------------------------------------------------- 155

FairShareOrderOutboundTransaction::FairShareOrderOutboundTransaction(int order,
                                                                     FairShareHashtable* table)
    : OutboundTransAction(AllCommands::FairShareOrder, SOCKET_STREAM),
      order_(order),
      table_(table) {}

FairShareOrderOutboundTransaction::~FairShareOrderOutboundTransaction() {
    // The table empties itself under its own lock (its label: its name and
    // " Destructor").
    delete table_;
}

// Returns string literals, so the caller may keep the pointer and has nothing to free.
const char* FairShareOrderOutboundTransaction::orderName(int order) {
    switch (order) {
        case RESET:
            return "RESET";
        case RESTORE:
            return "RESTORE";
        default:
            return "UNKNOWN";
    }
}

void FairShareOrderOutboundTransaction::do_command() {
    const char* const fn = "virtual void FairShareOrderOutboundTransaction::do_command()";
    QwStream* s = stream();
    const char* schedd = peerName(*this);
    const char* name = orderName(order_);
    if (!s) {
        setStatus(0);
        return;
    }
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: Send Fair Share order %s to Schedd %s.\n", fn, name,
             schedd);
    s->encode();
    // route takes a variable it can also write to, as receiveAck shows. The copy keeps order_ out
    // of its reach, since order_ decides the later steps. A reset sends 0 and nothing more; a
    // restore sends 1, the table's name and the table.
    int order = order_;
    if (!s->route(order)) {
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: %s: Failed to send fair_share_order %s to Schedd %s.\n", fn,
                 name, schedd);
        setStatus(0);
        return;
    }
    if (order_ == RESTORE) {
        // Stays false when there is no table, when its name fails or when its contents fail, so
        // the three cases share the failure branch below.
        bool sent = false;
        if (table_) {
            string tableName = table_->name();
            dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: Sending %s to Schedd %s.\n", fn,
                     tableName.c_str(), schedd);
            if (s->route(tableName)) {
                dprintfx(dbg::FULLDEBUG, "%s: Routed %s (%ld) in %s\n", qw_program_name(),
                         "table_name", kTableName, fn);
                // The lock is held for the whole transfer, so the table cannot change halfway
                // through being written.
                table_->readLock(fn);
                sent = table_->routeFastPath(*s, fn) != 0;
                table_->unlock(fn);
            } else {
                dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                         qw_program_name(), "table_name", kTableName, fn);
            }
        }
        if (!sent) {
            dprintfx(dbg::ALWAYS,
                     "FAIRSHARE_WARNING: %s: Failed to send objects in %s to Schedd %s.\n", fn,
                     table_ ? table_->name().c_str() : "", schedd);
            // The record is ended, so that the schedd is not left in the
            // middle of it, and the attempt counts as failed.
            s->endofrecord(1);
            // Whether ending the record worked makes no difference: the attempt has failed either
            // way.
            setStatus(0);
            return;
        }
    }
    if (!s->endofrecord(1)) {
        dprintfx(dbg::ALWAYS, "FAIRSHARE_WARNING: %s: Error routing endofrecord to %s.\n", fn,
                 schedd);
        setStatus(0);
        return;
    }
    // requireAck does not fit here, because it takes 1 as acceptance and this order is accepted
    // with 0.
    int ack = -1;
    if (!receiveAck(*s, ack)) {
        dprintfx(dbg::ALWAYS, "FAIRSHARE_WARNING: %s: Error receiving ack from Schedd %s.\n", fn,
                 schedd);
        setStatus(0);
        return;
    }
    // The schedd's answer here is 0 for an order it took.
    if (ack != 0) return;
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: %s order received by Schedd %s.\n", fn, name, schedd);
    // The merge waits for the schedd's acceptance, so a restore that was refused or lost leaves
    // the central table as it was. A reset changes nothing here.
    RecordState* records = RecordState::installed();
    if (order_ == RESTORE && table_ && records && records->fair_share_table)
        records->fair_share_table->receiveNewData(string(schedd), table_,
                                                  "FairShareOrderOutboundTransaction");
}
