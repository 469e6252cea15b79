/*
 * Creates sockets and hands each to its caller as an owned FileDesc. The TCP and UDP makers share
 * one shape: resolve() turns host and port into candidate addresses, these are tried until one
 * works, and the latest failure is kept in err, because later calls may overwrite errno before it
 * is reported. The Unix-domain makers build their address with unixAddress() instead, and
 * listenUnix() calls connectUnix() to find out whether a path is still served. TCP connections get
 * noDelay() whether they were made by connectTcp() or taken by accept().
 */
#include "stream/Socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Small request-and-answer records must not wait for the peer's delayed ack.
void noDelay(FileDesc& fd) {
    int on = 1;
    // The result is ignored because the connection works without the option, just with more delay.
    setsockopt(fd.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

bool unixAddress(const char* path, sockaddr_un& addr) {
    // The comparison is >= because strcpy() below also writes the terminating zero: a sun_path of
    // 108 bytes holds a path of at most 107.
    if (!path || !*path || strlen(path) >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        if (!path || !*path) errno = EINVAL;
        return false;
    }
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path);
    return true;
}

// Frees the resolver's list on every way out of the function that holds it; the list stays null if
// nothing was resolved.
struct AddrList {
    addrinfo* list = nullptr;
    ~AddrList() {
        if (list) freeaddrinfo(list);
    }
};

bool resolve(const char* host, int port, int flags, AddrList& out, int socktype = SOCK_STREAM) {
    if (port < 0 || port > 65535) {
        errno = EINVAL;
        return false;
    }
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo() from listing the same address once for each type.
    hints.ai_socktype = socktype;
    hints.ai_flags = flags | AI_NUMERICSERV;
    int rc = getaddrinfo(host, service, &hints, &out.list);
    if (rc != 0) {
        // getaddrinfo() has its own error codes and sets errno just for EAI_SYSTEM. Other
        // failures, such as an unknown name, reach the caller as EHOSTUNREACH.
        errno = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
        return false;
    }
    return true;
}

// Whether binding the source address changes where a connection leaves
// from: a wildcard source is the system's own choice, and a connection to
// one of this machine's addresses leaves from that address anyway.
bool sourceNeeded(const addrinfo& source, const addrinfo& to) {
    if (source.ai_family == AF_INET) {
        const auto* s = reinterpret_cast<const sockaddr_in*>(source.ai_addr);
        const auto* t = reinterpret_cast<const sockaddr_in*>(to.ai_addr);
        if (s->sin_addr.s_addr == htonl(INADDR_ANY)) return false;
        return s->sin_addr.s_addr != t->sin_addr.s_addr;
    }
    if (source.ai_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(source.ai_addr);
        const auto* t = reinterpret_cast<const sockaddr_in6*>(to.ai_addr);
        if (IN6_IS_ADDR_UNSPECIFIED(&s->sin6_addr)) return false;
        // The same link-local address can exist on several interfaces, so the scope id counts as
        // part of the address.
        return memcmp(&s->sin6_addr, &t->sin6_addr, sizeof(s->sin6_addr)) != 0 ||
               s->sin6_scope_id != t->sin6_scope_id;
    }
    return true;
}

}  // namespace

std::unique_ptr<FileDesc> Socket::listenTcp(const char* host, int port, int* boundPort,
                                            int backlog) {
    // With AI_PASSIVE, a null host resolves to the wildcard addresses; an empty string would be
    // looked up as a name.
    if (host && !*host) host = nullptr;
    AddrList addrs;
    if (!resolve(host, port, AI_PASSIVE, addrs)) return nullptr;
    int err = EADDRNOTAVAIL;
    // Without a host, prefer IPv4 "any" so that plain IPv4 peers always reach us.
    for (int pass = 0; pass < 2; ++pass) {
        for (addrinfo* a = addrs.list; a; a = a->ai_next) {
            // Pass 0 takes the IPv4 addresses and pass 1 the others, so each is tried at most
            // once. The first that listens is returned alone.
            if ((pass == 0) != (a->ai_family == AF_INET)) continue;
            auto fd = FileDesc::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (!fd) {
                err = errno;
                continue;
            }
            int on = 1;
            // Must precede bind(): it lets a restarted daemon take its port while old connections
            // are still in TIME_WAIT.
            setsockopt(fd->fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            if (fd->bind(a->ai_addr, a->ai_addrlen) < 0 || fd->listen(backlog) < 0) {
                err = errno;
                continue;
            }
            // Asked after bind(), because a requested port 0 has no real number before that.
            if (boundPort) *boundPort = localPort(*fd);
            return fd;
        }
    }
    errno = err;
    return nullptr;
}

std::unique_ptr<FileDesc> Socket::bindUdp(const char* host, int port, int* boundPort) {
    if (host && !*host) host = nullptr;
    AddrList addrs;
    if (!resolve(host, port, AI_PASSIVE, addrs, SOCK_DGRAM)) return nullptr;
    int err = EADDRNOTAVAIL;
    for (addrinfo* a = addrs.list; a; a = a->ai_next) {
        // A host that has only IPv6 addresses therefore ends with EADDRNOTAVAIL.
        if (a->ai_family != AF_INET) continue;
        auto fd = FileDesc::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (!fd) {
            err = errno;
            continue;
        }
        // Each datagram tells the address it was sent to, which the
        // receiver's credential check binds it to.
        int on = 1;
        setsockopt(fd->fd(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
        if (fd->bind(a->ai_addr, a->ai_addrlen) < 0) {
            err = errno;
            continue;
        }
        if (boundPort) *boundPort = localPort(*fd);
        return fd;
    }
    errno = err;
    return nullptr;
}

std::unique_ptr<FileDesc> Socket::connectUdp(const char* host, int port) {
    if (!host || !*host) host = "localhost";
    AddrList addrs;
    if (!resolve(host, port, 0, addrs, SOCK_DGRAM)) return nullptr;
    int err = ECONNREFUSED;
    for (int pass = 0; pass < 2; ++pass) {
        for (addrinfo* a = addrs.list; a; a = a->ai_next) {
            if ((pass == 0) != (a->ai_family == AF_INET)) continue;
            auto fd = FileDesc::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (!fd) {
                err = errno;
                continue;
            }
            // Connecting a datagram socket sends nothing and just fixes the peer, so success does
            // not show that anyone is listening there. A refusal can surface at a later send or
            // receive.
            if (fd->connect(a->ai_addr, a->ai_addrlen) < 0) {
                err = errno;
                continue;
            }
            return fd;
        }
    }
    errno = err;
    return nullptr;
}

std::unique_ptr<FileDesc> Socket::connectTcp(const char* host, int port, int timeoutMs,
                                             const char* source) {
    if (!host || !*host) host = "localhost";
    AddrList addrs;
    if (!resolve(host, port, 0, addrs)) return nullptr;
    // A source that is no numeric address leaves the choice to the system.
    AddrList from;
    // A failure here is deliberately not checked: from.list stays null and the bind loop below
    // does nothing. AI_NUMERICHOST rules out a name lookup.
    if (source && *source) resolve(source, 0, AI_NUMERICHOST, from);
    int err = ECONNREFUSED;
    for (addrinfo* a = addrs.list; a; a = a->ai_next) {
        auto fd = FileDesc::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (!fd) {
            err = errno;
            continue;
        }
        for (addrinfo* f = from.list; f; f = f->ai_next) {
            if (f->ai_family != a->ai_family || !sourceNeeded(*f, *a)) continue;
            // The address alone: the port is chosen at the connect, among
            // those free for this destination, not searched for at bind().
            int on = 1;
            setsockopt(fd->fd(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
            // When bind() fails, the next source address is tried; when none can be bound, the
            // connect goes ahead from an address the system picks.
            if (fd->bind(f->ai_addr, f->ai_addrlen) == 0) break;
        }
        // The limit is set anew for each address, so a name with three addresses and 5000 ms may
        // take about 15 seconds in all.
        fd->setTimeout(timeoutMs);
        if (fd->connect(a->ai_addr, a->ai_addrlen) < 0) {
            err = errno;
            continue;
        }
        // The limit was meant for the connect; without this it would stay on the descriptor handed
        // to the caller.
        fd->setTimeout(0);
        noDelay(*fd);
        return fd;
    }
    errno = err;
    return nullptr;
}

std::unique_ptr<FileDesc> Socket::listenUnix(const char* path, int backlog, int mode) {
    sockaddr_un addr;
    if (!unixAddress(path, addr)) return nullptr;
    struct stat st;
    // lstat() does not follow links, so a symbolic link at the path is refused even if it points
    // to a socket.
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return nullptr;
        }
        // Someone still answering there keeps the path.
        if (auto probe = connectUnix(path, 1000)) {
            errno = EADDRINUSE;
            return nullptr;
        }
        // ENOENT means the stale file vanished in the meantime, which is just as good.
        if (unlink(path) < 0 && errno != ENOENT) return nullptr;
    }
    auto fd = FileDesc::socket(AF_UNIX, SOCK_STREAM, 0);
    if (!fd) return nullptr;
    if (fd->bind(reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) return nullptr;
    // Nobody can connect before listen(): the mode holds from the first connection on.
    if (mode >= 0 && chmod(path, static_cast<mode_t>(mode)) < 0) {
        // unlink() may change errno, so the chmod() failure is saved around it. The file goes away
        // so that no socket with the wrong mode stays behind.
        int err = errno;
        unlink(path);
        errno = err;
        return nullptr;
    }
    if (fd->listen(backlog) < 0) return nullptr;
    return fd;
}

std::unique_ptr<FileDesc> Socket::connectUnix(const char* path, int timeoutMs) {
    sockaddr_un addr;
    if (!unixAddress(path, addr)) return nullptr;
    auto fd = FileDesc::socket(AF_UNIX, SOCK_STREAM, 0);
    if (!fd) return nullptr;
    fd->setTimeout(timeoutMs);
    if (fd->connect(reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) return nullptr;
    fd->setTimeout(0);
    return fd;
}

std::unique_ptr<FileDesc> Socket::accept(FileDesc& listener) {
    sockaddr_storage from;
    socklen_t len = sizeof(from);
    auto fd = listener.accept(reinterpret_cast<sockaddr*>(&from), &len);
    // The address is filled in only by a successful accept, hence the test of fd first.
    // Unix-domain connections have no TCP option to set.
    if (fd && (from.ss_family == AF_INET || from.ss_family == AF_INET6)) noDelay(*fd);
    return fd;
}

bool Socket::pair(std::unique_ptr<FileDesc>& a, std::unique_ptr<FileDesc>& b) {
    int fds[2];
    // SOCK_CLOEXEC marks both ends as they are created, leaving no moment in which a concurrent
    // fork and exec could inherit them. On failure a and b keep what they held.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) return false;
    a = std::make_unique<FileDesc>(fds[0]);
    b = std::make_unique<FileDesc>(fds[1]);
    return true;
}

int Socket::localPort(const FileDesc& socket) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&ss), &len) < 0) return -1;
    // The port is stored in network byte order: the bytes 1F 90 become 8080.
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return -1;
}

bool Socket::resetOnClose(int fd) {
    // A zero linger makes close() send a reset at once instead of a close.
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    // This just prepares the socket: the reset is sent when the descriptor is closed, and data not
    // yet sent is then discarded.
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
}
