// What the scale-across records share when they route their fields: the
// log lines of a routed field and of a failed one, and the reading of a
// list whose records may be held elsewhere too.
#pragma once

#include "stream/QwStream.h"
#include "util/Context.h"
#include "util/ContextList.h"

namespace meta_route {

// Logs a routed field ("Routed", category 0x400) or its failure (the
// catalogued message 31/2, always shown); answers ok.
int logged(int ok, const char* field, QW_Specification spec, const char* where);

// Reads a list into l, which is emptied first and then holds each record
// read with a reference of its own, whatever owner flag the peer sent.
template <class T>
int decodeHeld(ContextList<T>& l, QwStream& s) {
    l.clearList();
    l.setOwner(0);
    int ok = l.decodeFastPath(s);
    l.setOwner(0);
    return ok;
}

// Sends or reads l by the stream's direction (reading as decodeHeld does).
template <class T>
int routeList(ContextList<T>& l, QwStream& s) {
    return s.decoding() ? decodeHeld(l, s) : l.routeFastPath(s);
}

}  // namespace meta_route
