// What the central manager's orders share on the wire: the acknowledgement
// a peer answers with, the empty record, and the name of the peer an order goes to (for their
// log lines).
#pragma once

#include "stream/QwStream.h"
#include "trans/Machine.h"
#include "trans/OutboundTransAction.h"

namespace orderwire {

// Reads the peer's acknowledgement: one XDR int, then the rest of its
// record. False when either fails; ack stays -1 when the int did not come.
inline bool receiveAck(QwStream& s, int& ack) {
    s.decode();
    ack = -1;
    return s.route(ack) && s.skiprecord();
}

// Sends a record with no fields: the order's status is what ending it
// gave. False when it failed (or there is no stream).
inline bool sendEmptyRecord(OutboundTransAction& t) {
    QwStream* s = t.stream();
    bool ok = false;
    if (s) {
        s->encode();
        ok = s->endofrecord(1) != 0;
    }
    t.setStatus(ok ? 1 : 0);
    return ok;
}

// The name of the machine the order goes to ("" before it is queued).
inline const char* peerName(const OutboundTransAction& t) {
    Machine* m = t.targetMachine();
    return m ? m->name().c_str() : "";
}

}  // namespace orderwire
