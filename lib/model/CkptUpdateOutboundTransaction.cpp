/*
 * Sends one checkpoint update and waits for its answer. The constructor stores the record and
 * three settings and takes a reference that the destructor gives back. do_command then encodes the
 * record, the settings and the end of record, and turns the stream round to decode one integer. A
 * failure at any stage sets the status to 0.
 */
#include "model/CkptUpdateOutboundTransaction.h"

#include "log/Log.h"
#include "model/CkptUpdateData.h"
#include "stream/QwStream.h"
#include "trans/Machine.h"

namespace {
const char* const kLabel = "CkptUpdateOutboundTransaction";
}  // namespace

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* record,
                                                             int setting1, int setting2,
                                                             int setting3)
    : OutboundTransAction(AllCommands::CkptUpdate, SOCKET_STREAM),
      record_(record),
      settings_{setting1, setting2, setting3} {
    setUpperVariant(9);
    setLowerVariant(4);
    // A null record is accepted here and takes no reference; do_command later ends such an order
    // with status 0. The release in the destructor uses the same label and the same null test, so
    // the two stay paired.
    if (record_) record_->get_ref(kLabel);
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() {
    if (record_) record_->rel_ref(kLabel);
}

void CkptUpdateOutboundTransaction::do_command() {
    QwStream* s = stream();
    Machine* m = targetMachine();
    const char* host = m ? m->name().c_str() : "";
    if (!s || !record_) {
        setStatus(0);
        return;
    }
    s->encode();
    bool ok = s->route(*static_cast<Element*>(record_)) != 0;
    // ok is tested before each setting, so nothing more is routed once the record or an earlier
    // setting has failed.
    for (int i = 0; ok && i < 3; ++i) ok = s->route(settings_[i]) != 0;
    if (!ok || !s->endofrecord(1)) {
        dprintfx(dbg::ALWAYS, "CkptUpdate: cannot send the checkpoint update of step %s to %s.\n",
                 record_->stepId().c_str(), host);
        setStatus(0);
        return;
    }
    // The direction changes only after endofrecord has ended the outgoing message.
    s->decode();
    int ack = -1;
    // Both the integer and the rest of its record must be read; on success the status is left as
    // it stood.
    if (!s->route(ack) || !s->skiprecord()) {
        dprintfx(dbg::ALWAYS, "CkptUpdate: no answer from %s to the checkpoint update of step %s.\n",
                 host, record_->stepId().c_str());
        setStatus(0);
    }
}
