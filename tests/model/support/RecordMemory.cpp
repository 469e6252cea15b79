/*
 * Encodes into one Memory and decodes from it again. The inner scope destroys the writing stream
 * before the reading one starts, and a failed encode returns 0 without decoding.
 */
#include "model/support/RecordMemory.h"

#include "stream/QwStream.h"
#include "util/Element.h"

namespace mtest {

int roundTrip(const std::function<int(QwStream&)>& enc, const std::function<int(QwStream&)>& dec) {
    Memory mem;
    {
        QwStream s(&mem, XDR_ENCODE);
        if (!enc(s)) return 0;
        s.endofrecord(TRUE);
    }
    QwStream s(&mem, XDR_DECODE);
    return dec(s);
}

bool routedBack(Element* sent, Element*& got) {
    return roundTrip([&](QwStream& s) { return s.route(sent); },
                     [&](QwStream& s) { return Element::route_decode(s, got); });
}

}  // namespace mtest
