/*
 * Refuses encoding, inserting and fetching with 0 or null, while decode alone touches its stream.
 */
#include "cm/records/cmContext.h"

#include "stream/QwStream.h"

cmContext::~cmContext() = default;

int cmContext::encode(QwStream&) {
    return 0;
}

int cmContext::decode(QW_Specification, QwStream& s) {
    Element* e = nullptr;
    // Consuming the element leaves the stream at what follows it.
    if (!Element::route_decode(s, e)) return 0;
    Element::discard(e);
    return 1;
}

Element* cmContext::fetch(QW_Specification) {
    return nullptr;
}

Element* cmContext::fetch(const char*) {
    return nullptr;
}

int cmContext::insert(QW_Specification, Element*) {
    return 0;
}
