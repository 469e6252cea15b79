// The client side of one conversation, for programs that speak to a daemon
// without a machine queue (the command programs): the connection to the
// daemon's address and the conversation header written on it, sealed by the
// process's security hook. What follows the header is the transaction's own.
#pragma once

#include <memory>
#include <string>

#include "trans/ConversationHeader.h"
#include "trans/ConversationStream.h"

// Where a daemon is reached: a TCP host and port, or a Unix-domain path.
struct ConversationEndpoint {
    std::string host;
    int port = -1;
    std::string unixPath;  // when set, the host and port are not used

    // "host:port" or the path, for messages.
    std::string text() const;
};

class OutboundConversation {
  public:
    // Connects within connectTimeoutMs and writes the header. The stream's
    // reads and writes then wait at most ioTimeoutSeconds (0: the stream's
    // default); it carries the header's route flag and the version sent.
    // Null when the connection cannot be made or the header not written,
    // with the reason in *why.
    static std::unique_ptr<ConversationStream> open(const ConversationEndpoint& to,
                                                    const ConversationHeader& header,
                                                    int connectTimeoutMs, int ioTimeoutSeconds,
                                                    std::string* why);

    // The local address every outgoing TCP connection of the process leaves
    // from (the one a daemon's listeners are bound to), so that a peer that
    // checks its sender's address sees the daemon's own; empty: the system
    // chooses. Also the machine queues' connections.
    static void setSourceAddress(const std::string& address);
    static std::string sourceAddress();
};
