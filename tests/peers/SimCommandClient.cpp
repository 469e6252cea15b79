/*
 * Plays one request per connection: open() connects, sends the header and then the record, and
 * send() or ask() reads the answer on the same conversation. When open() fails, its reason is in
 * the reply's error, and connected tells whether the connection had been made. The conversation
 * belongs to the call and ends with it.
 */
#include "peers/SimCommandClient.h"

#include <pwd.h>
#include <unistd.h>

#include <utility>

#include "peers/PeerConversation.h"
#include "peers/PrivateMunge.h"
#include "security/ConnectionAuthenticator.h"
#include "security/PeerCredentials.h"
#include "stream/QwStream.h"
#include "trans/ConversationHeader.h"
#include "util/Element.h"

namespace qwpeers {

bool SimRequester::lookup(const std::string& name, SimRequester& out) {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    // getpwnam_r returns 0 also when there is no such user, so found is checked as well.
    if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) return false;
    out.name = name;
    out.uid = found->pw_uid;
    out.gid = found->pw_gid;
    return true;
}

SimCommandClient::SimCommandClient(std::string host, int port, std::string sender)
    : host_(std::move(host)), port_(port), sender_(std::move(sender)) {}

std::unique_ptr<PeerConversation> SimCommandClient::open(const SimRequester& as,
                                                        AllCommands number, Element& record,
                                                        SimCommandReply& r) const {
    auto c = PeerConversation::connectTcp(host_, port_);
    if (!c) {
        r.error = "cannot connect";
        return nullptr;
    }
    r.connected = true;
    ConversationHeader h;
    h.routeFlag = QwStream::makeRouteFlag(number_of(number));
    h.sender = sender_;
    // While version_ is 0, the header keeps the version it was constructed with.
    if (version_ > 0) h.version = version_;
    // The effective uid decides: a requester who is this process's own user needs no credential
    // made as another user, hence no root.
    const bool sent = as.uid == ::geteuid() ? c->sendHeader(h) : c->sendHeaderAs(h, as.uid, as.gid);
    if (!sent) {
        r.error = "cannot send the header";
        return nullptr;
    }
    QwStream& s = c->stream();
    s.encode();
    if (!record.route(s) || !s.endofrecord(1)) {
        r.error = "cannot send the record";
        return nullptr;
    }
    return c;
}

SimCommandReply SimCommandClient::send(const SimRequester& as, AllCommands number, Element& record,
                                       int timeoutSeconds) const {
    SimCommandReply r;
    auto c = open(as, number, record, r);
    if (!c) return r;
    // Without a value, answered stays false and error stays empty, which tells this case from a
    // failure in open().
    if (auto v = c->readAck(timeoutSeconds)) {
        r.answered = true;
        r.value = *v;
    }
    return r;
}

SimCommandReply SimCommandClient::ask(const SimRequester& as, AllCommands number, Element& record,
                                      const std::function<bool(QwStream&)>& read,
                                      int timeoutSeconds) const {
    SimCommandReply r;
    auto c = open(as, number, record, r);
    if (!c) return r;
    QwStream& s = c->stream();
    s.setTimeout(timeoutSeconds);
    s.decode();
    // A reader of the raw descriptor gets the answer after the daemon's proof.
    r.answered = s.beginAnswer() && read(s);
    return r;
}

bool readAnswer(QwStream& s, const std::function<bool(Element*)>& take, int* ending) {
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) return false;
        // The first integer element ends the answer, so take never sees one. For two objects and
        // then the integer 0, take runs twice and ending becomes 0.
        if (e->type() == QW_INTEGER) {
            if (ending) e->to_int(*ending);
            e->deallocate();
            return true;
        }
        // Nothing is freed here after take, so take must also dispose of an element it refuses.
        if (!take(e)) return false;
    }
}

bool readToTheEnd(QwStream& s) {
    return readAnswer(s, [](Element* e) {
        Element::discard(e);
        return true;
    });
}

}  // namespace qwpeers
