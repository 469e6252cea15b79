// What the kernel says about the two ends of a connection: the family of a
// socket, the credentials of a Unix-domain peer, the addresses of either
// end as text.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

namespace peer_credentials {

bool isUnixSocket(int fd);

struct Credentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};
// The peer of a connected Unix-domain socket (SO_PEERCRED); false when the
// kernel cannot say.
bool unixPeer(int fd, Credentials& out);

// "address:port" of the socket's own end (local) or of its peer; an IPv4
// address mapped into IPv6 is written as IPv4, so both ends of one
// connection write the same text. Empty when the socket has no address.
std::string endpoint(int fd, bool local);
// The peer's address without the port.
std::string peerAddress(int fd);

// An IPv4 or IPv6 address as text, as peerAddress writes it (an IPv4 address
// mapped into IPv6 as IPv4, an IPv6 one in brackets); empty for another family.
std::string addressText(const sockaddr* address, socklen_t length);

}  // namespace peer_credentials
