// What the central manager's orders share on the wire: the acknowledgement
// a peer answers with (and the one it must answer), the empty record, and the name of the peer an
// order goes to (for their log lines).
#pragma once

#include "log/Log.h"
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

// Reads the acknowledgement of an order the peer must take (ack 1). A read
// that fails is logged as "Error receiving <order> ack from <host>"; unless
// the peer took it, the order fails (status 0).
inline bool requireAck(OutboundTransAction& t, QwStream& s, const char* order, const char* host) {
    int ack = -1;
    if (!receiveAck(s, ack)) {
        dprintfx(dbg::ALWAYS, "Error receiving %s ack from %s\n", order, host);
        t.setStatus(0);
        return false;
    }
    if (ack != 1) t.setStatus(0);
    return ack == 1;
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
