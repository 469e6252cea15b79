/*
 * Turns a request into the bytes of one record, and decodes an answer element by element until an
 * integer ends it.
 */
#include "cm/support/QueryAnswer.h"

#include "peers/RawRecord.h"
#include "stream/QwStream.h"
#include "util/Context.h"
#include "util/Element.h"

namespace cmtest {

std::string recordOf(Context* request) {
    std::string bytes = qwpeers::elementRecord(request);
    delete request;
    return bytes;
}

bool readQueryAnswer(const std::string& bytes, const std::function<void(Element*)>& each,
                     int* ending) {
    if (bytes.empty()) return false;
    qwpeers::MemoryReader r(bytes);
    QwStream& s = r.stream();
    for (;;) {
        Element* e = nullptr;
        // On this path *ending is untouched, though elements read earlier have already gone to
        // each.
        if (!Element::route_decode(s, e) || !e) return false;
        // The first integer is the end, so each never sees one.
        if (e->type() == QW_INTEGER) {
            e->to_int(*ending);
            e->deallocate();
            return true;
        }
        each(e);
        Element::discard(e);
    }
}

}  // namespace cmtest
