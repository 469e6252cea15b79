// The MUNGE service of a test process: the one the environment names
// (QW_MUNGE_SOCKET, as the CI run and the local cluster start one), else one
// started for this process alone, with its own socket and a key made in a
// private directory, ended with the process. The programs a test starts are
// pointed to the same socket.
#pragma once

#include <sys/types.h>

#include <string>

namespace qwpeers {

class PrivateMunge {
  public:
    // The service's socket; empty, saying why, when none can be had.
    static std::string socket(std::string* why = nullptr);
    // Authenticates this process's conversations over that service: what it
    // sends carries a credential, what it receives is checked. False,
    // saying why, when the service cannot be used.
    static bool authenticate(std::string* why = nullptr);
    // A credential that another user made (the service's own client run as
    // that user), carrying the payload; ttlSeconds 0 is the service's
    // default. For tests of refusals; the test must run as root.
    static bool credentialAs(uid_t uid, gid_t gid, const std::string& payload, std::string& out,
                             int ttlSeconds = 0, std::string* why = nullptr);
    // The socket that the programs a test starts get as QW_MUNGE_SOCKET:
    // the service's (started when needed), empty while the service itself
    // is being started.
    static std::string socketForChildren();
    // A program of the service's package ("munged", "mungekey", "munge"),
    // looked for where the package installs it; empty when absent.
    static std::string program(const std::string& name);
};

// For the simulated peers' programs: QW_MUNGE_SOCKET, else empty (the
// service's default socket).
std::string mungeSocketFromEnvironment();
// Makes the program's conversations carry credentials of the service at
// socketPath (empty: its default); false, saying why, when it cannot.
bool authenticateProgram(const std::string& socketPath, std::string* why);

}  // namespace qwpeers
