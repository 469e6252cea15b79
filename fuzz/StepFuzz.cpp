// A step record on its own, as the job-start order carries it: read into a
// new step, then written again (what a query or the next order does with it).
#include "FuzzInput.h"
#include "model/Step.h"
#include "stream/Datum.h"
#include "util/Element.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t selector = qwfuzz::beginWithPeerVersion(data, size);
    Step* step = Step::createNew();
    step->get_ref("fuzz");
    {
        qwfuzz::Input in(data, size, true);
        Element* target = step;
        if (Element::route_decode(in.stream(), target) && (selector & 4)) {
            datum out;
            {
                QwStream enc(&out, XDR_ENCODE);
                Element* e = step;
                Element::route_decode(enc, e);
            }
            free(out.data);
        }
    }
    step->rel_ref("fuzz");
    return 0;
}
