// The reservation requests as their senders put them on the wire, for the
// simulated schedd and the tests: the make request as a schedd relays it
// (the user it proved its client to be, then the request's record).
#pragma once

#include <sys/types.h>

#include <string>

class Element;

namespace qwpeers {

// One record: the relayed user's id, group id and name, then the request's
// element (freed).
std::string relayedMakeRequest(uid_t uid, gid_t gid, const std::string& user, Element* request);

}  // namespace qwpeers
