// A list of records read in one of its two wire forms (the tagged form or
// the fast path, in the layout of the chosen peer version), under the list
// mode the stream carries, then written back in the same form.
#pragma once

#include <cstdlib>

#include "FuzzInput.h"
#include "util/ContextList.h"
#include "util/Element.h"

namespace qwfuzz {

// Selector: bits 0-1 the peer version, bit 2 the fast path, bits 3-4 the
// list mode, bit 5 an owning list, bit 6 a second read into the same list
// (an update of what the first one read), bit 7 the encode afterwards.
template <class List>
void fuzzList(List& list, const uint8_t* data, size_t size, uint8_t selector) {
    setPeerVersion(peerVersionFor(selector));
    const bool fast = selector & 4;
    if (selector & 32) list.setOwner(1);
    for (int round = 0; round < ((selector & 64) ? 2 : 1); ++round) {
        Input in(data, size, true);
        QwStream& s = in.stream();
        s.setListMode((selector >> 3) & 3);
        if (fast) {
            list.routeFastPath(s);
        } else {
            Element* target = &list;
            Element::route_decode(s, target);
        }
    }
    if (selector & 128) {
        datum out;
        {
            QwStream enc(&out, XDR_ENCODE);
            if (fast)
                list.routeFastPath(enc);
            else
                list.route(enc);
        }
        free(out.data);
    }
}

}  // namespace qwfuzz
