// The reservation requests as their senders put them on the wire, for the
// simulated schedd and the tests: the make request as a schedd relays it
// (the user it proved its client to be, then the request's record).
#pragma once

#include <sys/types.h>

#include <string>

#include "peers/SimMaster.h"

class Element;

namespace qwpeers {

class SimSchedd;

// One record: the relayed user's id, group id and name, then the request's
// element (freed).
std::string relayedMakeRequest(uid_t uid, gid_t gid, const std::string& user, Element* request);

// What the schedd does with a user's make request (MakeReservation from the
// public interface): the user its credential proves, the request numbered
// (number) as a reservation of this schedd and passed on to the central
// manager for that user. The answer to the user: the central manager's code,
// then the new reservation's id when it was made. The sender is proven by
// the MUNGE service this process seals its own conversations with. A
// request whose sender is not proven, whose owner is someone else or that
// does not read is refused (-19, -18) without asking the central manager,
// and the reason is written to standard error (a program's log).
SimMaster::Answer relayUsersMakeRequest(const ReceivedConversation& c, SimSchedd& schedd,
                                        int number);

}  // namespace qwpeers
