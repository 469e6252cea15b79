/*
 * Builds a relayed make-reservation record and plays the schedd's part when a user sends such a
 * request. relayUsersMakeRequest proves the sender from the conversation's credential, decodes the
 * first payload record, compares its owner with the proven user, fills in this schedd's name and
 * the number, and sends the result on through the schedd. Each check that fails returns early with
 * its refusal code as the answer's raw bytes, so nothing reaches the central manager from a
 * refused request.
 */
#include "peers/SimReservationRequests.h"

#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/ReservationParms.h"
#include "peers/PrivateMunge.h"
#include "peers/DaemonCommandLine.h"
#include "peers/RawRecord.h"
#include "peers/SimSchedd.h"
#include "security/ConnectionAuthenticator.h"
#include "security/Munge.h"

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

namespace {

// The id goes on the wire with code 0 alone: answer(0, "node01.7.r") writes an int and a string,
// answer(-19, "") writes just the int.
std::string answer(int code, const std::string& id) {
    datum buffer{};
    {
        QwStream s(&buffer, XDR_ENCODE);
        s.route(code);
        if (code == 0) {
            string text = id;
            s.route(text);
        }
        s.endofrecord(1);
    }
    std::string bytes(static_cast<const char*>(buffer.data), static_cast<size_t>(buffer.size));
    std::free(buffer.data);
    return bytes;
}

// The MUNGE service this process speaks through: the one its own
// conversations are sealed with (a program's --munge-socket, a test
// process's private service), so that the credential of a client pointed
// to the same service decodes whatever the environment says.
MungeService processMunge() {
    if (auto a = std::dynamic_pointer_cast<ConnectionAuthenticator>(
            ConversationSecurity::installed()))
        return a->munge();
    return MungeService(PrivateMunge::socket());
}

void logRefusal(const SimSchedd& schedd, const ReceivedConversation& c, const std::string& why) {
    std::fprintf(stderr, "%sSimSchedd %s: the make-reservation request from %s is refused: %s\n",
                 logStamp().c_str(), schedd.name().c_str(), c.header.sender.c_str(),
                 why.c_str());
}

}  // namespace

SimMaster::Answer relayUsersMakeRequest(const ReceivedConversation& c, SimSchedd& schedd,
                                        int number) {
    SimMaster::Answer a;
    MungeService::Decoded who;
    std::string why;
    if (!processMunge().decode(c.header.credential, who, &why)) {
        logRefusal(schedd, c, "its credential does not prove its sender: " + why);
        a.raw = answer(-19, "");
        return a;
    }
    const passwd* pw = getpwuid(who.uid);
    if (!pw) {
        logRefusal(schedd, c, "its sender, user id " + std::to_string(who.uid) +
                                  ", is no user of this machine");
        a.raw = answer(-19, "");
        return a;
    }
    Element* e = nullptr;
    if (!c.records.empty()) {
        MemoryReader r(frame(c.records.front()));
        r.stream().decode();
        if (!Element::route_decode(r.stream(), e)) e = nullptr;
    }
    auto* p = dynamic_cast<QwMakeReservationParms*>(e);
    if (!p) {
        // An element of another type was decoded but fails the cast, so it is freed here; with no
        // element there is nothing to free.
        if (e) Element::discard(e);
        logRefusal(schedd, c, "it holds no make-reservation request");
        a.raw = answer(-18, "");
        return a;
    }
    // The owner is compared with the name the credential's user id maps to here, not with a name
    // the sender gave.
    if (p->owner != string(pw->pw_name)) {
        logRefusal(schedd, c, "it is made for " + p->owner.str() + " by " + pw->pw_name);
        Element::discard(e);
        a.raw = answer(-19, "");
        return a;
    }
    // What the client put in these two fields is overwritten, so the schedd decides the host and
    // the number. For schedd node01 and number 7 the id is "node01.7.r".
    p->schedd_host = string(schedd.name().c_str());
    p->reservation_number = number;
    const std::string id = schedd.name() + "." + std::to_string(number) + ".r";
    // relayedMakeRequest discards p while it encodes it, so neither p nor e may be used or freed
    // from here on.
    const int code = schedd
                         .send(AllCommands::MakeReservation,
                               relayedMakeRequest(who.uid, who.gid, pw->pw_name, p))
                         .ack();
    a.raw = answer(code, id);
    return a;
}

}  // namespace qwpeers
