// Who is at the other end of a connection, as the receiving side verified it
// (the security layer fills it in before a transaction's handler runs). A
// name the peer merely wrote into a message is never an identity.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ConnectionIdentity {
    enum class Source {
        None,       // nothing verified: no handler may rest a permission on it
        LocalPeer,  // the kernel's word for a Unix-domain peer (its credentials)
        Munge,      // a credential the receiver decoded and checked
    };

    Source source = Source::None;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups;  // supplementary groups, as this machine knows the user
    std::string userName;
    // The connection's peer address ("a local process" on a Unix socket).
    std::string address;
    // For a credential: the address of the host it was made on.
    std::string origin;
    // Root or the user the daemons run as: may give daemons' orders and reports.
    bool daemon = false;
    // On the cluster's administrator list.
    bool administrator = false;
    // The machine of the cluster this conversation speaks for, once the
    // receiving daemon checked that the verified user may speak for the
    // machine its header names, in the role the transaction needs; empty
    // until then (and for a user's own requests).
    std::string machine;
    // For a credential: the digest of the request it covers (SHA-256, hex),
    // which the request read must have.
    std::string requestDigest;

    bool verified() const { return source != Source::None; }
    // One line for logs: "user alice (uid 1000) from 10.0.0.7, by credential".
    std::string describe() const;
};
