// Who may send a transaction: the role its sender must hold, checked against
// the conversation's verified identity and the installed configuration
// before any handler acts on the conversation. The name a header gives as its
// sender is believed only once this check passed.
//
// The daemons are root and the product user (ConnectionIdentity::daemon).
// A machine role also asks that the header's sender be a machine of the
// configuration that runs the daemon the role names and that the connection
// come from that machine's configured address (its address keyword, else
// its name as the resolver gives it; on a Unix-domain socket, an address of
// this machine), unless SENDER_ADDRESS_CHECK is off. MACHINE_AUTHENTICATE on
// asks the address of the administrator and remote-cluster roles too, and
// cannot be turned off by SENDER_ADDRESS_CHECK.
#pragma once

#include <cstdint>
#include <string>

struct ConnectionIdentity;

enum class SenderRole : uint8_t {
    // Any verified user: a user's own request, whose requester is the user.
    User,
    // An administrator (QUERN_ADMIN) or the daemons, at a machine of the
    // configuration.
    Administrator,
    // The daemons of a machine of the configuration.
    Machine,
    // The daemons of a machine of the configuration that runs a schedd.
    Schedd,
    // The daemons of a machine of the configuration that runs a startd.
    Startd,
    // The daemons of a host that another cluster of the configuration names
    // (its central managers and gateway schedds).
    RemoteCluster,
};

// The role's name, for logs and tests.
const char* senderRoleName(SenderRole role);

// Whether the conversation whose header names sender, spoken by identity,
// may carry a transaction of the role. On success, for every role but User,
// identity.machine becomes sender. Otherwise false, saying why (the reason
// names the verified user and what is missing). Reads the installed
// configuration: call it holding the Configuration lock shared.
bool admitSender(SenderRole role, const std::string& sender, ConnectionIdentity& identity,
                 std::string* why);
