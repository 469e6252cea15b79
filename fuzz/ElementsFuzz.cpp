// Element sequences as a schedd sends its jobs or a peer its reservations:
// elements one after the other until an integer element ends them. Every
// record factory a daemon registers is in place, so any sub-type may come.
#include "FuzzInput.h"
#include "util/Context.h"
#include "util/Element.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t selector = qwfuzz::beginWithPeerVersion(data, size);
    qwfuzz::Input in(data, size, true);
    QwStream& s = in.stream();
    s.setListMode((selector >> 2) & 3);
    for (int n = 0; n < 4096; ++n) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) break;
        const bool end = e->type() == QW_INTEGER;
        Element::discard(e);
        if (end) break;
    }
    return 0;
}
