#include "cm/commands/QueryHandOff.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "api/CmdParms.h"
#include "cm/protocol/PeerOrders.h"
#include "log/Log.h"
#include "security/ConnectionAuthenticator.h"
#include "security/PeerCredentials.h"
#include "stream/DescriptorPassing.h"
#include "stream/QwStream.h"
#include "stream/Socket.h"
#include "trans/ConversationHeader.h"
#include "trans/MachineQueue.h"

namespace {

int routeSource(QwStream& s, ConnectionIdentity::Source& source) {
    int v = static_cast<int>(source);
    if (!s.route(v)) return 0;
    if (s.decoding()) {
        if (v < 0 || v > static_cast<int>(ConnectionIdentity::Source::Munge)) return 0;
        source = static_cast<ConnectionIdentity::Source>(v);
    }
    return 1;
}

int routeId(QwStream& s, unsigned& id) {
    return s.route(id);
}

}  // namespace

int QueryHandOff::routeClient(QwStream& s, Client& who) {
    ConnectionIdentity& id = who.identity;
    unsigned uid = id.uid;
    unsigned gid = id.gid;
    bool daemon = id.daemon;
    bool administrator = id.administrator;
    if (!s.route(who.machine) || !s.route(who.version) || !routeSource(s, id.source) ||
        !routeId(s, uid) || !routeId(s, gid) || !s.route(id.userName) || !s.route(daemon) ||
        !s.route(administrator) || !s.route(id.address) || !s.route(id.origin))
        return 0;
    id.uid = static_cast<uid_t>(uid);
    id.gid = static_cast<gid_t>(gid);
    id.daemon = daemon;
    id.administrator = administrator;
    return 1;
}

bool QueryHandOff::peerIsDaemon(int fd, std::string* who) {
    peer_credentials::Credentials pc;
    if (!peer_credentials::unixPeer(fd, pc)) {
        if (who) *who = "a peer the kernel does not name";
        return false;
    }
    if (who) *who = "uid " + std::to_string(pc.uid) + " (pid " + std::to_string(pc.pid) + ")";
    // The same test of the daemons' users as every received conversation's.
    auto* auth = dynamic_cast<ConnectionAuthenticator*>(ConversationSecurity::installed().get());
    if (auth) {
        ConnectionIdentity id;
        std::string why;
        return auth->identify(pc.uid, pc.gid, id, &why) && id.daemon;
    }
    return pc.uid == 0 || pc.uid == ::geteuid();
}

bool QueryHandOff::pass(const std::string& socketPath, QwStream& client, unsigned routeFlag,
                        QueryParms& parms, const Client& who) {
    std::unique_ptr<FileDesc> sock = Socket::connectUnix(socketPath.c_str(), kConnectMs);
    if (!sock) {
        dprintfx(dbg::ALWAYS, "Cannot connect to query helper daemon at %s. errno=%d.\n",
                 socketPath.c_str(), errno);
        return false;
    }
    // Anyone may put a socket into a shared directory: only the daemons'
    // own listener gets a client's connection.
    std::string peer;
    if (!peerIsDaemon(sock->fd(), &peer)) {
        dprintfx(dbg::ALWAYS,
                 "QueryJobs: the listener at %s is %s, not the daemons' user; the query is "
                 "answered here.\n",
                 socketPath.c_str(), peer.c_str());
        return false;
    }
    const int clientFd = client.get_fd();
    QwStream s(std::move(sock), XDR_ENCODE);
    s.setTimeout(kExchangeSeconds);
    s.setRouteFlag(routeFlag);

    auto failed = [](const char* text) {
        dprintfx(dbg::ALWAYS, text, errno);
        return false;
    };
    ConversationHeader h;
    h.version = QW_PROTOCOL_VERSION;
    h.routeFlag = routeFlag;
    h.sender = MachineQueue::senderName();
    std::string why;
    if (!h.encodeSealed(s, &why))
        return failed("QueryJobs: Cannot send protocol to query helper daemon. errno = %d.\n");
    Element* e = &parms;
    if (!s.route(e))
        return failed("QueryJobs: Cannot send QueryParms to query helper daemon. errno = %d.\n");
    Client copy = who;
    if (!routeClient(s, copy))
        return failed(
            "QueryJobs: Cannot send qwmachine name to query helper daemon. errno = %d.\n");
    if (!s.endofrecord(TRUE))
        return failed("QueryJobs: Cannot send endofrecord to query helper daemon. errno = %d.\n");

    s.decode();
    int ack = 0;
    if (!s.route(ack))
        return failed("QueryJobs: Cannot receive_ack from query helper daemon. errno = %d.\n");
    s.skiprecord();
    // Only a helper that took the query (1) gets the client: any other
    // answer leaves no one to answer it but us.
    if (ack != 1) {
        dprintfx(dbg::ALWAYS,
                 "QueryJobs: the query helper daemon answered %d; the query is answered here.\n",
                 ack);
        return false;
    }

    // The helper answers on the client's connection: the proof that the
    // daemons answer goes out first, from here, where the request is known.
    if (clientFd < 0 || !client.sendPreface(&why) ||
        !DescriptorPassing::send(s.get_fd(), clientFd, &why)) {
        dprintfx(dbg::ALWAYS, "QueryJobs: Cannot pass fd to query helper daemon. errno = %d\n",
                 errno);
        return false;
    }
    // The end of the transaction (order 0): an empty record. The client
    // is the helper's now: the order gives the thread-control lock up.
    EOTCmd eot;
    eot.executeCommand(&s);
    return true;
}
