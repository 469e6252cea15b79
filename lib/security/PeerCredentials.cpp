/*
 * Asks the kernel about a socket's family, its Unix-domain peer and its two ends, and turns IPv4
 * and IPv6 addresses into text. endpoint, peerAddress and addressText each fill a zeroed
 * sockaddr_storage and pass it to hostPort, so one address reads the same from all three. Nothing
 * is kept between calls, and failure shows as false or an empty string.
 */
#include "security/PeerCredentials.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace peer_credentials {

namespace {
// host and port of an address; false for families other than IPv4 and IPv6.
bool hostPort(const sockaddr_storage& a, socklen_t len, std::string& host, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    // The length is checked before the cast, so a truncated address is refused instead of being
    // read as zeros.
    if (a.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        host = text;
        port = ntohs(v4->sin_port);
        return true;
    }
    if (a.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            in_addr v4{};
            std::memcpy(&v4, &v6->sin6_addr.s6_addr[12], sizeof v4);
            inet_ntop(AF_INET, &v4, text, sizeof text);
            host = text;
        } else {
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            // Brackets keep the port apart from the address's own colons: ::1 with port 8080 gives
            // [::1]:8080 in endpoint.
            host = std::string("[") + text + "]";
        }
        port = ntohs(v6->sin6_port);
        return true;
    }
    return false;
}
}  // namespace

bool isUnixSocket(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.ss_family == AF_UNIX;
}

bool unixPeer(int fd, Credentials& out) {
    ucred c{};
    socklen_t len = sizeof c;
    // out is written only after the kernel filled the whole structure, so on failure the caller's
    // values stay.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0 || len != sizeof c) return false;
    out.pid = c.pid;
    out.uid = c.uid;
    out.gid = c.gid;
    return true;
}

std::string endpoint(int fd, bool local) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int rc = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)
                   : ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string host;
    int port = 0;
    if (rc != 0 || !hostPort(a, len, host, port)) return "";
    return host + ":" + std::to_string(port);
}

std::string addressText(const sockaddr* address, socklen_t length) {
    sockaddr_storage a{};
    // A length beyond sockaddr_storage would overrun the copy below.
    if (!address || length <= 0 || static_cast<size_t>(length) > sizeof a) return "";
    std::memcpy(&a, address, static_cast<size_t>(length));
    std::string host;
    int port = 0;
    return hostPort(a, length, host, port) ? host : "";
}

std::string peerAddress(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    std::string host;
    int port = 0;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        !hostPort(a, len, host, port))
        return "";
    return host;
}

}  // namespace peer_credentials
