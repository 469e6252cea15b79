#include "peers/SimReservationRequests.h"

#include <cstdlib>

#include "stream/Datum.h"
#include "stream/QwStream.h"
#include "util/Element.h"

namespace qwpeers {

std::string relayedMakeRequest(uid_t uid, gid_t gid, const std::string& user, Element* request) {
    datum buffer{};
    {
        QwStream s(&buffer, XDR_ENCODE);
        unsigned u = uid;
        unsigned g = gid;
        std::string name = user;
        s.route(u);
        s.route(g);
        s.route(name);
        s.route(request);
        s.endofrecord(1);
    }
    std::string bytes(static_cast<const char*>(buffer.data), static_cast<size_t>(buffer.size));
    std::free(buffer.data);
    Element::discard(request);
    return bytes;
}

}  // namespace qwpeers
