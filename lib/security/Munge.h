// The MUNGE credential service of this machine, reached through its socket.
// A credential proves the user and group of the process that made it to
// every holder of the cluster's key; the service refuses one that expired,
// was decoded before (a replay) or was altered.
#pragma once

#include <sys/types.h>

#include <string>

class MungeService {
  public:
    // The service's default socket.
    static const char* const kDefaultSocket;

    // An empty socket path means the default.
    explicit MungeService(std::string socketPath = "");
    const std::string& socketPath() const { return socket_; }

    // A credential of the calling process carrying the payload; ttlSeconds 0
    // takes the service's default. False, saying why, when none can be made.
    bool encode(const std::string& payload, std::string& credential, std::string* why,
                int ttlSeconds = 0) const;

    struct Decoded {
        std::string payload;
        uid_t uid = static_cast<uid_t>(-1);
        gid_t gid = static_cast<gid_t>(-1);
        std::string origin;  // the IPv4 address of the host that made it
    };
    // Checks a credential. False, saying why (expired, replayed, invalid,
    // service unreachable), when it is not to be believed.
    bool decode(const std::string& credential, Decoded& out, std::string* why) const;

  private:
    std::string socket_;
};
