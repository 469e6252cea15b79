// The hand-off of a job query to the query helper Quern_qryhelper, both
// ends of it: the central manager passes the query's parameters, the
// client's machine, version and verified identity, and then the client's
// open connection, over the helper's Unix-domain socket; the helper answers
// the client on that connection. The byte form is in docs/wire.md ("Job
// query hand-off").
//
// Each end proves the other is the daemons' own (root or the daemons' user)
// by the kernel's word about the peer (SO_PEERCRED), never by a name: the
// central manager checks the socket's listener before it sends anything,
// the helper refuses a conversation from anyone else before it reads one.
#pragma once

#include <string>

#include "stream/ConnectionIdentity.h"

class QueryParms;
class QwStream;

class QueryHandOff {
  public:
    // The helper's socket in the communication directory.
    static constexpr const char* SocketFileName = "qryhelper_unix_stream_socket";
    // Milliseconds the central manager gives the connect and each exchange.
    static constexpr int kConnectMs = 5000;
    static constexpr int kExchangeSeconds = 10;

    // What the helper learns of the client besides the parameters.
    struct Client {
        std::string machine;  // the client's machine name, as the central manager knows it
        int version = 0;      // the client's protocol version
        ConnectionIdentity identity;  // as the central manager verified it
    };

    // The central manager's side: hands the query, received on client
    // (the conversation's stream, its request read) under route flag
    // routeFlag, to the helper listening at socketPath. True once the
    // client's descriptor was passed: the helper answers it. False when the
    // helper cannot be reached, is not the daemons' own, or the exchange
    // failed before the descriptor went: the caller answers itself.
    static bool pass(const std::string& socketPath, QwStream& client, unsigned routeFlag,
                     QueryParms& parms, const Client& who);

    // The client part of the first record (after the parameters), both ways.
    static int routeClient(QwStream& s, Client& who);

    // Whether the peer of a connected Unix-domain socket is root or the
    // daemons' user; *who describes the peer either way.
    static bool peerIsDaemon(int fd, std::string* who);
};
