// Making the stream connections the daemons talk over: TCP by host name and
// port, Unix-domain sockets by path, and connected pairs for tests. Every
// descriptor is close-on-exec. Failures answer null with errno set; the caller
// logs them in its own words.
#pragma once

#include <memory>

#include "stream/FileDesc.h"

class Socket {
  public:
    // Listens on host (null or "" for every local address) and port; port 0
    // takes a free port, which *boundPort then tells.
    static std::unique_ptr<FileDesc> listenTcp(const char* host, int port, int* boundPort = nullptr,
                                               int backlog = 128);
    // Connects to host and port within timeoutMs (0: no limit), trying each
    // address of the name in turn. With a source address (a numeric address
    // of this machine) the connection leaves from it wherever the address
    // is of the same family; where it cannot be bound the system chooses.
    // The port is taken at the connect, never searched for at the bind.
    static std::unique_ptr<FileDesc> connectTcp(const char* host, int port, int timeoutMs,
                                                const char* source = nullptr);

    // A datagram socket bound to host (null or "" for every local address)
    // and port (0: a free one, told by *boundPort), IPv4 only; each datagram
    // it receives carries the address it was sent to (IP_PKTINFO).
    static std::unique_ptr<FileDesc> bindUdp(const char* host, int port, int* boundPort = nullptr);
    // A datagram socket connected to host and port (IPv4 first).
    static std::unique_ptr<FileDesc> connectUdp(const char* host, int port);

    // Listens on the Unix-domain path. A stale socket left at the path is
    // replaced; a live one, or anything that is not a socket, is refused.
    // A mode of 0 or more is given to the socket file before anyone can
    // connect (the process's umask decides otherwise).
    static std::unique_ptr<FileDesc> listenUnix(const char* path, int backlog = 128,
                                                int mode = -1);
    static std::unique_ptr<FileDesc> connectUnix(const char* path, int timeoutMs);

    // The next connection on a listening socket, waiting up to the listener's
    // time-out (FileDesc::setTimeout).
    static std::unique_ptr<FileDesc> accept(FileDesc& listener);

    // Two connected Unix-domain stream sockets.
    static bool pair(std::unique_ptr<FileDesc>& a, std::unique_ptr<FileDesc>& b);

    // The local port of a TCP socket, or -1.
    static int localPort(const FileDesc& socket);

    // Makes the close of a stream socket a refusal: the peer sees the
    // connection reset, never an orderly end it could take for success,
    // whatever it had sent. Answers false when the socket cannot be set so.
    static bool resetOnClose(int fd);
};
