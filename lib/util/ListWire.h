// What the two routable lists (ContextList, AttributedList) share on the
// wire: the peer's version that picks the layout, the bare and numbered
// integers of their headers, the reading of the mode field, the end marker,
// the routine that keeps the enclosing record's list mode and the fast
// path's choice.
#pragma once

#include "stream/QwStream.h"
#include "thread/Thread.h"
#include "util/Context.h"
#include "util/ElementValue.h"

namespace list_wire {

// The peer's protocol version from the thread's conversation (212 when
// there is none).
inline int peerVersion() {
    return Thread::peerVersionOr212();
}

inline int routeInt(QwStream& s, int value) {
    return s.route(value);
}

// The number, then an integer element holding value.
inline int routeNumbered(QwStream& s, QW_Specification spec, int value) {
    int number = spec;
    IntElement e(value);
    return s.route(number) && e.route(s);
}

// The list's record routine. Decoding keeps the stream's list mode of the
// enclosing record: it is put back after the list.
inline int routeKeepingListMode(Context& list, QwStream& s) {
    if (!s.decoding()) return list.Context::routeValue(s);
    int mode = s.listMode();
    int ok = list.Context::routeValue(s);
    s.setListMode(mode);
    return ok;
}

// Reads the list's mode field and makes it the stream's list mode (a value
// that is no integer leaves the mode as it was). Answers 0 when the stream
// failed; the list clears itself on mode 0.
inline int readListMode(QwStream& s) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    int mode = s.listMode();
    e->to_int(mode);
    Element::discard(e);
    s.setListMode(mode);
    return 1;
}

// The end marker after a list's items: a text element.
inline int routeEndMarker(QwStream& s, const char* marker) {
    StringElement e{string(marker)};
    return e.route(s);
}

// Whether a received key is the list's end marker.
inline bool isEndMarker(Element* key, const char* marker) {
    if (!key || key->type() != QW_STRING) return false;
    string text;
    return key->to_string(text) == marker;
}

// Reads the next item's key. 0 when the stream failed; at the end marker 1
// with key null (the marker is freed); else 1 with the key.
inline int readItemKey(QwStream& s, const char* marker, Element*& key) {
    key = nullptr;
    if (!Element::route_decode(s, key)) return 0;
    if (isEndMarker(key, marker)) {
        Element::discard(key);
        key = nullptr;
    }
    return 1;
}

// The list's fast path by the stream's direction.
template <class List>
int routeFastPath(List& list, QwStream& s) {
    switch (s.direction()) {
        case XDR_ENCODE:
            return list.encodeFastPath(s);
        case XDR_DECODE:
            return list.decodeFastPath(s);
        default:
            return 0;
    }
}

}  // namespace list_wire
