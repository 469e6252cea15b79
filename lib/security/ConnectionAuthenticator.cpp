#include "security/ConnectionAuthenticator.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "config/QwMasterConfig.h"
#include "security/PeerCredentials.h"
#include "security/UserDirectory.h"
#include "stream/NetRecordStream.h"
#include "trans/ConversationHeader.h"

namespace {
const char kBindingTag[] = "quernwright-conversation 1";
}  // namespace

ConnectionAuthenticator::ConnectionAuthenticator(Settings settings)
    : settings_(std::move(settings)), munge_(settings_.mungeSocket) {
    if (settings_.makeAhead) pool_ = std::make_unique<CredentialPool>(munge_);
}

std::string ConnectionAuthenticator::binding(const ConversationHeader& header,
                                             const std::string& endpoint) {
    // Names are printable and hold no blanks, so a line each is unambiguous.
    char flag[16];
    std::snprintf(flag, sizeof flag, "%08x", header.routeFlag);
    std::string s = kBindingTag;
    s += "\n" + std::to_string(header.version) + "\n" + flag + "\n" + header.sender + "\n" +
         header.target + "\n" + endpoint + "\n";
    return s;
}

bool ConnectionAuthenticator::seal(ConversationHeader& header, int fd, std::string* why) {
    // The receiver of a Unix-domain conversation asks the kernel who we are.
    if (peer_credentials::isUnixSocket(fd)) return true;
    const std::string endpoint = peer_credentials::endpoint(fd, false);
    if (endpoint.empty()) {
        if (why) *why = "the connection has no peer address";
        return false;
    }
    const std::string payload = binding(header, endpoint);
    return pool_ ? pool_->take(payload, header.credential, why)
                 : munge_.encode(payload, header.credential, why);
}

bool ConnectionAuthenticator::isDaemonUser(uid_t uid) const {
    if (uid == 0 || uid == ::geteuid()) return true;
    return std::find(settings_.daemonUsers.begin(), settings_.daemonUsers.end(), uid) !=
           settings_.daemonUsers.end();
}

bool ConnectionAuthenticator::isAdministrator(const std::string& user) const {
    if (settings_.isAdministrator) return settings_.isAdministrator(user);
    QwCluster* c = QwConfig::this_cluster;
    if (!c) return false;
    const std::vector<std::string> admins = c->administrators();
    return std::find(admins.begin(), admins.end(), user) != admins.end();
}

bool ConnectionAuthenticator::identify(uid_t uid, gid_t gid, ConnectionIdentity& out,
                                       std::string* why) const {
    user_directory::User u;
    if (!user_directory::lookup(uid, u)) {
        if (why) *why = "user id " + std::to_string(uid) + " is not a user of this machine";
        return false;
    }
    out.uid = uid;
    out.gid = gid;
    out.userName = u.name;
    out.groups = std::move(u.groups);
    out.daemon = isDaemonUser(uid);
    out.administrator = isAdministrator(out.userName);
    return true;
}

bool ConnectionAuthenticator::verify(const ConversationHeader& header, NetRecordStream& stream,
                                     std::string* why) {
    const int fd = stream.get_fd();
    ConnectionIdentity id;
    if (peer_credentials::isUnixSocket(fd)) {
        peer_credentials::Credentials pc;
        if (!peer_credentials::unixPeer(fd, pc)) {
            if (why) *why = "the kernel does not say who the local peer is";
            return false;
        }
        id.source = ConnectionIdentity::Source::LocalPeer;
        id.address = "a local process";
        if (!identify(pc.uid, pc.gid, id, why)) return false;
        stream.setIdentity(std::move(id));
        return true;
    }
    return verifyCredential(header, stream, peer_credentials::peerAddress(fd),
                            peer_credentials::endpoint(fd, true), why);
}

bool ConnectionAuthenticator::verifyDatagram(const ConversationHeader& header,
                                             NetRecordStream& stream, const std::string& peer,
                                             const std::string& local, std::string* why) {
    // A datagram's credential is bound to the address and port it was sent
    // to as a connection's is to its receiving socket; MUNGE refuses one
    // decoded before, so a datagram caught on the way cannot be sent again.
    return verifyCredential(header, stream, peer, local, why);
}

bool ConnectionAuthenticator::verifyCredential(const ConversationHeader& header,
                                               NetRecordStream& stream, const std::string& peer,
                                               const std::string& endpoint, std::string* why) {
    ConnectionIdentity id;
    id.address = peer;
    if (header.credential.empty()) {
        if (why) *why = "no credential";
        return false;
    }
    MungeService::Decoded d;
    if (!munge_.decode(header.credential, d, why)) return false;
    if (d.payload != binding(header, endpoint)) {
        if (why) *why = "the credential was made for another conversation";
        return false;
    }
    id.source = ConnectionIdentity::Source::Munge;
    id.origin = d.origin;
    if (!identify(d.uid, d.gid, id, why)) return false;
    stream.setIdentity(std::move(id));
    return true;
}

bool ConnectionAuthenticator::selfTest(std::string* why) const {
    const std::string payload = "quernwright-self-test " + std::to_string(::getpid());
    std::string credential;
    if (!munge_.encode(payload, credential, why)) return false;
    MungeService::Decoded d;
    if (!munge_.decode(credential, d, why)) return false;
    if (d.payload != payload || d.uid != ::geteuid()) {
        if (why) *why = "MUNGE at " + munge_.socketPath() + " answers with another credential";
        return false;
    }
    return true;
}

bool ConnectionAuthenticator::start(Settings settings, std::string* why) {
    auto a = std::make_shared<ConnectionAuthenticator>(std::move(settings));
    if (!a->selfTest(why)) return false;
    ConversationSecurity::install(std::move(a));
    return true;
}

bool ConnectionAuthenticator::startForDaemon(const std::string& mungeSocket, std::string* why) {
    Settings settings;
    settings.mungeSocket = mungeSocket;
    QwMasterConfig master;
    uid_t product = 0;
    if (const std::string path = get_quern_cfg(); !path.empty() && master.read(path) &&
                                                  user_directory::uidOf(master.userid(), product))
        settings.daemonUsers.push_back(product);
    return start(std::move(settings), why);
}
