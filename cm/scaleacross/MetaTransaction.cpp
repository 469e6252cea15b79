/*
 * Exchanges a list of messages between two central managers: the sender writes the list and a
 * record end, then reads one integer as the answer, while the receiver reads the whole list,
 * checks who sent it, answers, and then processes the messages one by one. The result of a send
 * goes into the transaction's status; reInit and givenUp deal with failed sends and share a giveUp
 * that acts once. Both sides branch on the peer's protocol version, and those branches must agree
 * or the two ends lose count of the records.
 */
#include "cm/scaleacross/MetaTransaction.h"

#include "cm/protocol/OrderWire.h"
#include "cm/scaleacross/MetaRouting.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "stream/QwStream.h"
#include "trans/Machine.h"

// ---------------------------------------------------------------- the list

MetaTransaction::MetaTransaction() {
    messages_.setRefcount(true);
}

MetaTransaction::~MetaTransaction() {
    messages_.clearList();
}

void MetaTransaction::add(MetaData* m) {
    if (!m) return;
    UiLink<MetaData>* cur = nullptr;
    messages_.insert_last(m, cur);
}

// ---------------------------------------------------------------- sending

MetaOutboundTransaction::MetaOutboundTransaction()
    : OutboundTransAction(AllCommands::MetaCmd, SOCKET_STREAM) {}

MetaOutboundTransaction::~MetaOutboundTransaction() = default;

void MetaOutboundTransaction::do_command() {
    const char* const fn = "virtual void MetaOutboundTransaction::do_command()";
    QwStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    // Held until the release at the end of the method, so the steps below carry a failure in ok
    // and do not return early.
    listLock_.pr();
    s->encode();
    int ok = messages_.routeFastPath(*s);
    if (!ok) dprintfx(dbg::PARAMS, "%s: unable to send the MetaData ContextList\n", fn);
    if (ok) {
        ok = s->endofrecord(1);
        if (!ok) dprintfx(dbg::PARAMS, "%s: unable to send endofrecord\n", fn);
    }
    int ack = 0;
    if (ok) {
        s->decode();
        ok = s->route(ack) && s->skiprecord();
        if (!ok) dprintfx(dbg::PARAMS, "%s: unable to receive ack for MetaData ContextList\n", fn);
    }
    // With ackTest set, an answer of -1 from a version 181 peer turns the status to 0; the same -1
    // from a version 180 peer is ignored, and the status stays 1 if the extra record is read.
    if (remoteVersion() <= kOldAckVersion) {
        // Older peers end one more record; their answer's value says nothing.
        if (ok) {
            ok = s->skiprecord();
            if (!ok) dprintfx(dbg::PARAMS, "%s: unable to send skiprecord\n", fn);
        }
    } else if (ok && ackTest && ack == -1) {
        dprintfx(dbg::ALWAYS, "SA: Receiving cluster was unable to accept the transaction.\n");
        ok = 0;
    }
    if (ok) {
        if (Printer::defPrinter().shows(dbg::PARAMS)) {
            for (auto* l = messages_.list.first(); l && l->element; l = l->next)
                dprintfx(dbg::PARAMS, "SA: MetaOutboundTransaction: sent %s for %s%s\n",
                         l->element->type_name(), l->element->forWhat(), l->element->forWhich());
        }
    } else {
        dprintfx(dbg::ALWAYS, "SA: Could not send the MetaOutboundTransaction\n");
    }
    setStatus(ok ? 1 : 0);
    listLock_.v();
}

int MetaOutboundTransaction::reInit(int failures) {
    attempts_ = failures;
    // With kMaxRetries at 3, failures of 1, 2 and 3 ask for another attempt; 4 gives up.
    if (failures <= kMaxRetries) return 1;
    giveUp();
    return 0;
}

void MetaOutboundTransaction::givenUp(int failures) {
    attempts_ = failures;
    giveUp();
}

void MetaOutboundTransaction::giveUp() {
    // reInit and givenUp can both lead here; the flag limits the log line and the cluster-down
    // thread to one time per transaction.
    if (gaveUp_) return;
    gaveUp_ = true;
    const char* target = orderwire::peerName(*this);
    dprintfx(dbg::ALWAYS, "%s: Could not send MetaOutboundTransaction to CM on %s.\n",
             qw_program_name(), target);
    // A central manager that cannot be reached: its cluster is taken for down.
    QwMCluster* cluster = ScaleAcrossState::clusterOfCentralManager(target);
    // A target that matches no cluster is only logged. Past this point the lookup's reference must
    // be given back, also when no state is installed.
    if (!cluster) return;
    if (ScaleAcrossState* state = ScaleAcrossState::installed())
        state->startClusterDownThread(cluster);
    cluster->rel_ref("void MetaOutboundTransaction::giveUp()");
}

// ---------------------------------------------------------------- receiving

MetaInboundTransaction::MetaInboundTransaction(QwStream* stream, Machine* machine)
    : ScaleAcrossInbound(stream, machine) {}

MetaInboundTransaction::~MetaInboundTransaction() = default;

void MetaInboundTransaction::do_command() {
    const char* const fn = "virtual void MetaInboundTransaction::do_command()";
    dprintfx(sa_log::BANNER, "@@@ MetaCmd\n");
    QwStream& s = *stream_;
    s.decode();
    if (!meta_route::decodeHeld(messages_, s)) {
        dprintfx(dbg::ALWAYS, "%s: unable to receive the MetaData ContextList\n", fn);
        setStatus(0);
        return;
    }

    // Only a central manager of a cluster of the configuration is heard.
    QwMCluster* from = nullptr;
    if (!ScaleAcrossState::configured()) {
        dprintfx(dbg::ALWAYS,
                 "SA: MetaInboundTransaction(): ERROR - Non-scale-across cluster does not accept "
                 "MetaTransactions.\n");
    } else if (!(from = ScaleAcrossState::clusterOfCentralManager(sender()))) {
        dprintfx(
            dbg::ALWAYS,
            "SA: MetaInboundTransaction(): ERROR - can not locate cluster with CM machine %s\n",
            sender());
    }
    // A refused sender is answered too, with -1. A 0 means only that the list was read and the
    // sender is known: the messages are processed afterwards, so their outcome is not part of the
    // answer.
    if (!send_ack(from ? 0 : -1)) {
        dprintfx(dbg::ALWAYS, "%s: unable to send the ack for the MetaInboundTransaction\n", fn);
        if (from) from->rel_ref(fn);
        setStatus(0);
        return;
    }
    if (!from) return;
    if (remoteVersion() <= MetaOutboundTransaction::kOldAckVersion && !s.endofrecord(1))
        dprintfx(dbg::ALWAYS, "%s: unable to send endofrecord\n", fn);

    ScaleAcrossState& state = ScaleAcrossState::the();
    if (!from->flagIsSet(QwMCluster::UP)) state.startClusterUpThread(from);
    const bool main = ScaleAcrossState::isScaleAcrossMain() != 0;
    // The reference on the cluster is kept until every message has been processed, since process
    // is handed the bare pointer.
    for (auto* l = messages_.list.first(); l && l->element; l = l->next)
        process(l->element, from, main);
    from->rel_ref(fn);
}
