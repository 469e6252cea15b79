/*
 * Binds a loopback TCP socket without ever listening on it, so the port stays taken while the
 * descriptor is open. Both constructors leave port_ at -1 when a step fails.
 */
#include "peers/HeldPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qwpeers {

HeldPort::HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // sin_port is zero here, so the kernel picks a free port, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port_ = ntohs(a.sin_port);
}

HeldPort::HeldPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // As the listener that had it did: the port may still have connections
    // in TIME_WAIT.
    int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        port_ = port;
}

HeldPort::~HeldPort() {
    release();
}

void HeldPort::release() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second release, or the destructor after one, do nothing; port() goes on answering
    // the old number.
    fd_ = -1;
}

}  // namespace qwpeers
