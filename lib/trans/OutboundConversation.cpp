/*
 * Opens the client side of a conversation: it connects to a Unix path or a TCP port, wraps the
 * descriptor in an encoding stream, sets the time-out and route flag, and writes the sealed
 * header. The caller gets the stream only when all of that worked. TCP connections leave from one
 * process-wide source address, which a mutex guards.
 */
#include "trans/OutboundConversation.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "stream/Socket.h"

namespace {
std::mutex sourceMutex;
// Built on first use, so a setter that runs during static initialization finds a constructed
// string. Use the reference only while holding sourceMutex.
std::string& source() {
    static std::string address;
    return address;
}
}  // namespace

void OutboundConversation::setSourceAddress(const std::string& address) {
    std::lock_guard<std::mutex> g(sourceMutex);
    source() = address;
}

// Returns a copy made under the lock, so a later setSourceAddress cannot change the text a connect
// is using.
std::string OutboundConversation::sourceAddress() {
    std::lock_guard<std::mutex> g(sourceMutex);
    return source();
}

std::string ConversationEndpoint::text() const {
    if (!unixPath.empty()) return unixPath;
    return host + ":" + std::to_string(port);
}

std::unique_ptr<ConversationStream> OutboundConversation::open(const ConversationEndpoint& to,
                                                               const ConversationHeader& header,
                                                               int connectTimeoutMs,
                                                               int ioTimeoutSeconds,
                                                               std::string* why) {
    std::unique_ptr<FileDesc> fd;
    if (!to.unixPath.empty()) {
        fd = Socket::connectUnix(to.unixPath.c_str(), connectTimeoutMs);
    } else if (to.port > 0 && to.port <= 65535) {
        fd = Socket::connectTcp(to.host.c_str(), to.port, connectTimeoutMs,
                                sourceAddress().c_str());
    } else {
        // No connect call ran to set errno, so the shared failure message below gets its reason
        // here.
        errno = EINVAL;
    }
    if (!fd) {
        if (why) *why = "cannot connect to " + to.text() + ": " + strerror(errno);
        return nullptr;
    }
    auto s = std::make_unique<ConversationStream>(std::move(fd), XDR_ENCODE);
    if (ioTimeoutSeconds > 0) s->setTimeout(ioTimeoutSeconds);
    s->setRouteFlag(header.routeFlag);
    // Sealed by the process's security hook: the credential of this header
    // to this connection.
    ConversationHeader sealed = header;
    std::string reason;
    if (!sealed.encodeSealed(*s, &reason)) {
        if (why)
            *why = "cannot send the conversation header to " + to.text() +
                   (reason.empty() ? std::string() : " (" + reason + ")");
        return nullptr;
    }
    return s;
}
