/*
 * Establishes who is at each end of a conversation, from the kernel on a Unix-domain socket and
 * from MUNGE credentials elsewhere. The sender binds a credential to the header, the receiving
 * endpoint and the request. The receiver's verify checks everything but the request's digest and
 * puts the identity on the stream; verifyRequest, which needs that identity, compares the digest
 * after the request has been read. In the other direction, proveAnswer and checkAnswer tie the
 * daemon's proof to the caller's credential. Checks that fail answer false and put the reason in
 * why when the caller passed one.
 */
#include "security/ConnectionAuthenticator.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "config/QwMasterConfig.h"
#include "security/PeerCredentials.h"
#include "security/UserDirectory.h"
#include "stream/NetRecordStream.h"
#include "trans/ConversationHeader.h"

namespace {
// The tag of a credential that covers the header and the whole request. A
// credential of the older form ("quernwright-conversation 1", the header
// alone) is refused: it proves nothing of the request it came with.
const char kBindingTag[] = "quernwright-conversation 2";
// Recognised only to give a more exact reason for the refusal; a payload with this tag is not
// accepted.
const char kOldBindingTag[] = "quernwright-conversation 1";
// A tag of its own keeps the two directions apart: a credential made for a request cannot match
// the payload checkAnswer expects.
const char kAnswerTag[] = "quernwright-answer 1";

// The lines of a payload, each ended by a newline.
std::vector<std::string> linesOf(const std::string& text) {
    // An empty line stays in the result as an empty string, so later lines keep their index for
    // the comparison in verifyCredential.
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

bool isStreamSocket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}
}  // namespace

// Members are initialised in the order of their declaration, so settings_ has to be declared
// before munge_, which takes its socket path from it.
ConnectionAuthenticator::ConnectionAuthenticator(Settings settings)
    : settings_(std::move(settings)), munge_(settings_.mungeSocket) {
    // Without makeAhead, pool_ stays null and sealRequest has each credential encoded at the
    // moment it is needed.
    if (settings_.makeAhead) pool_ = std::make_unique<CredentialPool>(munge_);
}

std::string ConnectionAuthenticator::digest(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1) return "";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    // Two lowercase digits per byte, high half first: 0xa7 becomes "a7", and the 32 bytes of a
    // SHA-256 digest become 64 characters.
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 0xf]);
    }
    return out;
}

// Both ends build this text separately and compare it, so the order and format of the lines are
// part of the protocol. Size and digest must remain the last two lines, because verifyCredential
// treats exactly those two apart from the rest. The request's own bytes stay out of the payload,
// which therefore does not grow with them.
std::string ConnectionAuthenticator::binding(const ConversationHeader& header,
                                             const std::string& endpoint,
                                             const std::string& request) {
    // Names are printable and hold no blanks, so a line each is unambiguous.
    char flag[16];
    // Zero-padded to eight digits, so 0x1f is written as 0000001f on both sides.
    std::snprintf(flag, sizeof flag, "%08x", header.routeFlag);
    std::string s = kBindingTag;
    s += "\n" + std::to_string(header.version) + "\n" + flag + "\n" + header.sender + "\n" +
         header.target + "\n";
    // The follow-on offer is part of the header it covers (a line of its own
    // only when made, so that a payload without it keeps its form).
    if (header.followOn) s += std::string(ConversationHeader::kFollowOnField) + "\n";
    s += endpoint + "\n" + std::to_string(request.size()) + "\n" + digest(request) + "\n";
    return s;
}

std::string ConnectionAuthenticator::answerBinding(const std::string& credential,
                                                   const std::string& endpoint) {
    // Hashing the caller's credential ties the proof to this one conversation and keeps the
    // payload short however long the credential is.
    return std::string(kAnswerTag) + "\n" + digest(credential) + "\n" + endpoint + "\n";
}

std::string ConnectionAuthenticator::userText(uid_t uid) {
    user_directory::User u;
    if (user_directory::lookup(uid, u))
        return "user " + u.name + " (uid " + std::to_string(uid) + ")";
    // A user the directory does not know is still named by number, so a refusal can say who it was
    // about.
    return "uid " + std::to_string(uid);
}

bool ConnectionAuthenticator::seal(ConversationHeader& header, int fd, std::string* why) {
    // The receiver of a Unix-domain conversation asks the kernel who we are;
    // we ask it who listens, and speak only to the daemons.
    if (peer_credentials::isUnixSocket(fd)) {
        peer_credentials::Credentials pc;
        if (!peer_credentials::unixPeer(fd, pc)) {
            if (why) *why = "the kernel does not say who listens on the socket";
            return false;
        }
        if (!isDaemonUser(pc.uid)) {
            if (why)
                *why = "the socket's listener is " + userText(pc.uid) +
                       ", not root or the daemons' user";
            return false;
        }
        // header.credential is left as it was: verify on the other side of a Unix-domain socket
        // asks the kernel for the user and does not read it.
        return true;
    }
    if (header.requestLength < 0) header.requestLength = 0;
    // Seals for an empty request; a caller that has request bytes to cover uses sealRequest.
    return sealRequest(header, fd, std::string(), why);
}

bool ConnectionAuthenticator::sealsRequests(int fd) {
    // The descriptor is tested first, so a negative one never reaches the socket calls. Datagram
    // sockets answer false.
    return fd >= 0 && !peer_credentials::isUnixSocket(fd) && isStreamSocket(fd);
}

bool ConnectionAuthenticator::sealRequest(ConversationHeader& header, int fd,
                                          const std::string& request, std::string* why) {
    // seal and sealRequest call each other, but on opposite outcomes of this same socket test, so
    // the exchange ends after one step.
    if (peer_credentials::isUnixSocket(fd)) return seal(header, fd, why);
    // The sender names the far end of its connection (false) and the receiver its own end (true).
    // Both mean the receiver's endpoint, which is why the two payloads can agree.
    const std::string endpoint = peer_credentials::endpoint(fd, false);
    if (endpoint.empty()) {
        if (why) *why = "the connection has no peer address";
        return false;
    }
    // The header has to carry the same length as the payload's size line, since verifyCredential
    // compares the two.
    header.requestLength = static_cast<int64_t>(request.size());
    const std::string payload = binding(header, endpoint, request);
    return pool_ ? pool_->take(payload, header.credential, why)
                 : munge_.encode(payload, header.credential, why);
}

bool ConnectionAuthenticator::isDaemonUser(uid_t uid) const {
    // The effective user is read at each call, so the answer follows a process that changes it.
    if (uid == 0 || uid == ::geteuid()) return true;
    return std::find(settings_.daemonUsers.begin(), settings_.daemonUsers.end(), uid) !=
           settings_.daemonUsers.end();
}

bool ConnectionAuthenticator::isAdministrator(const std::string& user) const {
    // A supplied function replaces the cluster's list altogether: when it says no, the list is not
    // consulted. With neither a function nor a cluster, nobody is an administrator.
    if (settings_.isAdministrator) return settings_.isAdministrator(user);
    QwCluster* c = QwConfig::this_cluster;
    if (!c) return false;
    const std::vector<std::string> admins = c->administrators();
    return std::find(admins.begin(), admins.end(), user) != admins.end();
}

// Fills in who the user is and leaves source and address to the caller. When the lookup fails, out
// has not been touched.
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
    // The administrator test goes by name, so userName has to be set before it.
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

bool ConnectionAuthenticator::verifyRequest(const ConversationHeader& header,
                                            NetRecordStream& stream, const std::string& request,
                                            std::string* why) {
    // Only a MUNGE identity carries a request digest to compare; for a local peer the kernel has
    // named the process itself. The source is read from the stream, so verify must have succeeded
    // before this call.
    if (stream.identity().source != ConnectionIdentity::Source::Munge) return true;
    // The length is compared first, which refuses a request of the wrong size without hashing it.
    if (static_cast<int64_t>(request.size()) != header.requestLength ||
        digest(request) != stream.identity().requestDigest) {
        if (why) *why = "the request is not the one its credential was made for";
        return false;
    }
    return true;
}

// The whole request is already at hand, so both checks run in one call. Their order matters:
// verifyCredential puts on the stream the digest that verifyRequest then compares.
bool ConnectionAuthenticator::verifyDatagram(const ConversationHeader& header,
                                             NetRecordStream& stream, const std::string& peer,
                                             const std::string& local, const std::string& request,
                                             std::string* why) {
    // A datagram's credential is bound to the address and port it was sent
    // to as a connection's is to its receiving socket, and to the datagram's
    // records; MUNGE refuses one decoded before, so a datagram caught on the
    // way cannot be sent again.
    return verifyCredential(header, stream, peer, local, why) &&
           verifyRequest(header, stream, request, why);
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
    const std::vector<std::string> lines = linesOf(d.payload);
    if (!lines.empty() && lines[0] == kOldBindingTag) {
        if (why)
            *why = "the credential covers the header alone, not the request (a peer of an older "
                   "release)";
        return false;
    }
    if (header.requestLength < 0) {
        if (why) *why = "the header does not say how long the request its credential covers is";
        return false;
    }
    // Everything but the request's digest, which is checked once the
    // request has been read.
    const std::string expected = binding(header, endpoint, std::string());
    const std::vector<std::string> want = linesOf(expected);
    bool same = lines.size() == want.size();
    for (size_t i = 0; same && i + 2 < want.size(); ++i) same = lines[i] == want[i];
    // The size line is held against the length the header states. same is tested first, so the
    // index is used only when both lists have equal length.
    if (!same || lines[want.size() - 2] != std::to_string(header.requestLength)) {
        if (why) *why = "the credential was made for another conversation";
        return false;
    }
    id.source = ConnectionIdentity::Source::Munge;
    id.origin = d.origin;
    id.requestDigest = lines.back();
    if (!identify(d.uid, d.gid, id, why)) return false;
    // Set as the last step, so a refusal at any earlier point leaves the stream's identity as it
    // was.
    stream.setIdentity(std::move(id));
    return true;
}

bool ConnectionAuthenticator::proveAnswer(const ConversationHeader& header, int fd,
                                          std::string& record, std::string* why) {
    record.clear();
    // True with an empty record means that no proof is due: the caller sent no credential to
    // answer, or it can ask the kernel who listens.
    if (header.credential.empty() || peer_credentials::isUnixSocket(fd)) return true;
    std::string credential;
    if (!munge_.encode(answerBinding(header.credential, peer_credentials::endpoint(fd, true)),
                       credential, why))
        return false;
    datum d;
    {
        NetRecordStream s(&d, XDR_ENCODE);
        datum c;
        // c only points into credential, which must stay alive and unchanged until the record has
        // been written.
        c.data = credential.data();
        c.size = static_cast<int>(credential.size());
        if (!s.route(c) || !s.endofrecord(TRUE)) {
            std::free(d.data);
            if (why) *why = "the proof cannot be encoded";
            return false;
        }
    }
    // The bytes are copied out once the inner block has ended the stream, and the buffer left in d
    // is then freed here.
    record.assign(d.data, static_cast<size_t>(d.size));
    std::free(d.data);
    return true;
}

bool ConnectionAuthenticator::checkAnswer(const ConversationHeader& header, int fd,
                                          const std::string& record, std::string* why) {
    const std::string endpoint = peer_credentials::endpoint(fd, false);
    // The record's body is one XDR opaque: a length, the bytes, padding.
    std::string credential;
    if (record.size() >= 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(record.data());
        // The length is big-endian, so 00 00 01 02 means 258. Each of the first three bytes is
        // widened before its shift; as a plain int, a first byte of 0x80 or more would not fit
        // after moving 24 bits.
        const size_t n = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
        // The length is the peer's claim, so it is held against what follows the four-byte prefix:
        // a record of 12 bytes allows 1 to 8. The subtraction cannot wrap because the size is at
        // least 4. A length outside the range leaves credential empty, which is refused below.
        if (n > 0 && n <= record.size() - 4) credential.assign(record.data() + 4, n);
    }
    if (credential.empty()) {
        if (why)
            *why = "the peer at " + endpoint +
                   " does not prove who it is; it is not taken for the daemon";
        return false;
    }
    MungeService::Decoded d;
    // Collected separately so that the message can put the peer's endpoint in front of MUNGE's own
    // reason.
    std::string reason;
    if (!munge_.decode(credential, d, &reason)) {
        if (why) *why = "the proof of the peer at " + endpoint + " is not valid: " + reason;
        return false;
    }
    if (!isDaemonUser(d.uid)) {
        if (why)
            *why = "the peer at " + endpoint + " is " + userText(d.uid) +
                   ", not root or the daemons' user: somebody else holds the daemon's port";
        return false;
    }
    // A daemon's user alone is not enough: the payload must also match this caller's credential
    // and endpoint, so a proof made for another conversation is refused.
    if (d.payload != answerBinding(header.credential, endpoint)) {
        if (why) *why = "the proof of the peer at " + endpoint + " was made for another conversation";
        return false;
    }
    return true;
}

// Sends one credential through MUNGE and back. Both the payload, which holds this process's id,
// and the effective user must return unchanged.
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
    // Tested before it is installed, so a failure leaves the security in force as it was.
    if (!a->selfTest(why)) return false;
    ConversationSecurity::install(std::move(a));
    return true;
}

bool ConnectionAuthenticator::startForDaemon(const std::string& mungeSocket, std::string* why) {
    Settings settings;
    settings.mungeSocket = mungeSocket;
    QwMasterConfig master;
    uid_t product = 0;
    // No configuration path, an unreadable file or an unknown user is not an error here: the list
    // stays empty, and isDaemonUser then accepts only root and the process's own effective user.
    if (const std::string path = get_quern_cfg(); !path.empty() && master.read(path) &&
                                                  user_directory::uidOf(master.userid(), product))
        settings.daemonUsers.push_back(product);
    return start(std::move(settings), why);
}
