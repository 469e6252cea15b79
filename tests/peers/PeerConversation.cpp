/*
 * Opens TCP or Unix connections as a client, drives them through one QwStream and watches how the
 * peer ends them. The header senders differ in when the credential is made: sendHeader leaves it
 * to encodeSealed, sendHeaderAs defers it until the request is known, and sendHeaderWithholding
 * makes it for a request it does not send. The check of the answer's proof has to be registered
 * before the answer is read. waitEnd and shutdownWrite finish a held request first, so call them
 * after the request has been written.
 */
#include "peers/PeerConversation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "peers/PrivateMunge.h"
#include "peers/RawRecord.h"
#include "security/ConnectionAuthenticator.h"
#include "security/PeerCredentials.h"
#include "stream/Socket.h"
#include "trans/ConversationSecurity.h"

namespace qwpeers {

// The stream starts in encode mode because this side speaks first; readAck turns it to decode, and
// sendIntRecord turns it back.
PeerConversation::PeerConversation(std::unique_ptr<FileDesc> fd)
    : stream_(std::make_unique<QwStream>(std::move(fd), XDR_ENCODE)) {}

PeerConversation::~PeerConversation() = default;

std::unique_ptr<PeerConversation> PeerConversation::connectTcp(const std::string& host, int port,
                                                               int timeoutMs) {
    auto fd = Socket::connectTcp(host.c_str(), port, timeoutMs);
    if (!fd) return nullptr;
    return std::unique_ptr<PeerConversation>(new PeerConversation(std::move(fd)));
}

std::unique_ptr<PeerConversation> PeerConversation::connectTcpFrom(const std::string& source,
                                                                   const std::string& host,
                                                                   int port, int timeoutMs) {
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes numeric IPv4 addresses only, so a host name such as "localhost" gives null
    // here.
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1)
        return nullptr;
    auto fd = FileDesc::socket(AF_INET, SOCK_STREAM, 0);
    if (!fd) return nullptr;
    // The local port is chosen at the connect, for this destination: a port
    // chosen at the bind must be free for every destination, and on a busy
    // machine's loopback the bind then fails with "Address already in use".
    int one = 1;
    ::setsockopt(fd->fd(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(fd->fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return nullptr;
    // timeoutMs is meant for the connect alone; the setting goes back to 0 afterwards so that
    // later reads do not inherit it.
    fd->setTimeout(timeoutMs);
    if (fd->connect(reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return nullptr;
    fd->setTimeout(0);
    return std::unique_ptr<PeerConversation>(new PeerConversation(std::move(fd)));
}

std::unique_ptr<PeerConversation> PeerConversation::connectUnix(const std::string& path,
                                                                int timeoutMs) {
    auto fd = Socket::connectUnix(path.c_str(), timeoutMs);
    if (!fd) return nullptr;
    return std::unique_ptr<PeerConversation>(new PeerConversation(std::move(fd)));
}

bool PeerConversation::sendHeader(const ConversationHeader& header) {
    // Sealing works on a copy, so the caller's header stays as it was and can be sent again.
    ConversationHeader sealed = header;
    return sealed.encodeSealed(*stream_) != 0;
}

bool PeerConversation::sealed(ConversationHeader& header, const std::string& endpoint,
                              const std::string& request, uid_t uid, std::string* why,
                              int ttlSeconds) {
    // The length must be in the header before binding() is computed from it: a request of 40 bytes
    // gives requestLength 40, and a later change of either would no longer match the credential.
    header.requestLength = static_cast<int64_t>(request.size());
    const std::string payload = ConnectionAuthenticator::binding(header, endpoint, request);
    // A MUNGE credential carries the identity of the process that asks for it. Our own uid can
    // therefore use the installed hook's service directly, while another uid needs a munge program
    // run as that user.
    if (uid == ::geteuid()) {
        auto security =
            std::dynamic_pointer_cast<ConnectionAuthenticator>(ConversationSecurity::installed());
        if (!security) {
            if (why) *why = "no security hook is installed";
            return false;
        }
        return security->munge().encode(payload, header.credential, why, ttlSeconds);
    }
    return PrivateMunge::credentialAs(uid, uid, payload, header.credential, ttlSeconds, why);
}

bool PeerConversation::sendHeaderAs(const ConversationHeader& header, uid_t uid, gid_t) {
    FileDesc* fd = stream_->fileDesc();
    if (!fd) return false;
    const std::string endpoint = peer_credentials::endpoint(fd->fd(), false);
    // Nothing is sent yet. When the stream has the whole request it runs this callback, which
    // seals a private copy of the header over it and hands back the header's bytes to go before
    // it. A true result from sendHeaderAs thus says only that the header is held; a credential
    // that cannot be made shows up later, through the callback's false and *why. Capturing this is
    // possible because stream_ belongs to this object.
    stream_->holdRequest([h = ConversationHeader(header), endpoint, uid, this](
                             const std::string& request, std::string& before,
                             std::string* why) mutable {
        if (!sealed(h, endpoint, request, uid, why)) return false;
        before = h.bytes();
        expectProof(h);
        return true;
    });
    return true;
}

void PeerConversation::expectProof(const ConversationHeader& header) {
    auto security = ConversationSecurity::installed();
    FileDesc* fd = stream_->fileDesc();
    // Without a hook, a credential or sealing on this descriptor, no check is registered and the
    // answer is read as it comes.
    if (!security || !fd || header.credential.empty() || !security->sealsRequests(fd->fd())) return;
    const int raw = fd->fd();
    // The check runs later, when the answer arrives, so it holds its own copy of the header and a
    // share of the hook.
    stream_->expectAnswerProof([security, header, raw](const std::string& record, std::string* why) {
        return security->checkAnswer(header, raw, record, why);
    });
}

bool PeerConversation::sendHeaderAsIs(const ConversationHeader& header) {
    if (header.encode(*stream_) == 0) return false;
    expectProof(header);
    return true;
}

bool PeerConversation::sendHeaderWithholding(const ConversationHeader& header,
                                             const std::string& request) {
    FileDesc* fd = stream_->fileDesc();
    if (!fd) return false;
    ConversationHeader h = header;
    std::string why;
    if (!sealed(h, peer_credentials::endpoint(fd->fd(), false), request, ::geteuid(), &why))
        return false;
    // Written at once and not held: the header already announces the length of a request that does
    // not follow, which leaves the peer waiting for it.
    return sendHeaderAsIs(h);
}

bool PeerConversation::sendHeader(AllCommands number, const std::string& sender,
                                  const std::string& target, int version, int lower, int upper) {
    ConversationHeader h;
    h.version = version;
    h.routeFlag = QwStream::makeRouteFlag(number_of(number), lower, upper);
    h.sender = sender;
    h.target = target;
    return sendHeader(h);
}

bool PeerConversation::sendRecord(const std::string& body) {
    return sendRaw(frame(body));
}

bool PeerConversation::sendRaw(const std::string& bytes) {
    return stream_->fileDesc() && stream_->writeRaw(bytes);
}

bool PeerConversation::sendIntRecord(int value) {
    stream_->encode();
    return stream_->route(value) && stream_->endofrecord(1);
}

std::optional<int> PeerConversation::readAck(int timeoutSeconds) {
    stream_->setTimeout(timeoutSeconds);
    stream_->decode();
    int value = -1;
    if (!stream_->route(value)) return std::nullopt;
    // Moves past whatever follows the int, so the next read starts at a new record. A peer that
    // really sends -1 gives the value -1, which stays distinct from nullopt.
    if (!stream_->skiprecord()) return std::nullopt;
    return value;
}

bool PeerConversation::waitClosed(int timeoutMs) {
    // A reset counts as closed too; use waitEnd to tell the two apart.
    return waitEnd(timeoutMs) != End::TimedOut;
}

PeerConversation::End PeerConversation::waitEnd(int timeoutMs) {
    FileDesc* fd = stream_->fileDesc();
    if (!fd) return End::Closed;
    // The request is whole once the peer waits for the end.
    stream_->finishRequest();
    // One deadline covers the whole wait, so a peer that keeps sending cannot stretch it: with
    // timeoutMs 1000 and bytes arriving after 300 ms, the next poll gets about 700.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return End::TimedOut;
        pollfd p{fd->fd(), POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return End::TimedOut;
        }
        if (rc == 0) continue;
        char buf[4096];
        // revents need not be looked at: poll also returns on a hang-up or an error, and recv
        // tells them apart, 0 for an orderly close and a failure for a reset. Data is dropped and
        // the loop goes on.
        ssize_t n = ::recv(fd->fd(), buf, sizeof buf, 0);
        if (n == 0) return End::Closed;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return End::Reset;
        }
    }
}

void PeerConversation::shutdownWrite() {
    // The held request has to go out first, since nothing can be written after SHUT_WR; reading
    // still works.
    stream_->finishRequest();
    if (FileDesc* fd = stream_->fileDesc()) ::shutdown(fd->fd(), SHUT_WR);
}

}  // namespace qwpeers
