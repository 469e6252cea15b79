/*
 * Reads a query's request and closes its answer, leaving the caller to turn the stream to encoding
 * in between.
 */
#include "cm/commands/QueryAnswer.h"

#include "api/CmdParms.h"
#include "log/Log.h"
#include "stream/QwStream.h"

namespace query_answer {

QueryParms* decodeQueryParms(QwStream& s) {
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return nullptr;
    auto* parms = dynamic_cast<QueryParms*>(e);
    // The decoder allocated this record although its type is wrong, so it is freed here; parms is
    // already null.
    if (!parms) Element::discard(e);
    return parms;
}

int sendEndingInteger(QwStream& s) {
    return sendEndingInteger(s, s.isQuernwrightAdministrator() ? 1 : 0);
}

int sendEndingInteger(QwStream& s, int value) {
    int ok = 1;
    Element* ending = Element::allocate_int(value);
    if (!s.route(ending)) {
        dprintfx(dbg::ALWAYS, "Cannot send ending integer indicator\n");
        ok = 0;
    }
    ending->deallocate();
    // The record is ended even when the integer failed; either failure makes the result 0.
    if (!s.endofrecord(1)) {
        dprintfx(dbg::ALWAYS, "Cannot send end of record\n");
        ok = 0;
    }
    return ok;
}

}  // namespace query_answer
