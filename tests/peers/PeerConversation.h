// The client side of one conversation, for tests and simulated peers: it can
// send any header (right or wrong), any record, any raw bytes, and read
// acknowledgements.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "stream/QwStream.h"
#include "trans/AllCommands.h"
#include "trans/ConversationHeader.h"

namespace qwpeers {

class PeerConversation {
  public:
    // Null when the connection cannot be made within timeoutMs.
    static std::unique_ptr<PeerConversation> connectTcp(const std::string& host, int port,
                                                        int timeoutMs = 5000);
    static std::unique_ptr<PeerConversation> connectUnix(const std::string& path,
                                                         int timeoutMs = 5000);
    // A TCP connection from the given local IPv4 address (another loopback
    // address, as a machine of a loopback cluster speaks from its own).
    static std::unique_ptr<PeerConversation> connectTcpFrom(const std::string& source,
                                                            const std::string& host, int port,
                                                            int timeoutMs = 5000);
    ~PeerConversation();

    // The conversation's stream, for routing values by hand.
    QwStream& stream() { return *stream_; }

    // Writes the header record, with a credential of this process's
    // security hook when the header has none and a hook is installed. On
    // TCP the header waits for the request (what is written until the first
    // read, waitEnd or shutdownWrite), which the credential then covers, and
    // the answer must begin with the daemons' proof.
    bool sendHeader(const ConversationHeader& header);
    // The same with a credential made as another user (the test must run
    // as root).
    bool sendHeaderAs(const ConversationHeader& header, uid_t uid, gid_t gid);
    // Writes the header record exactly as given (no credential added); one
    // with a credential has the answer's proof checked.
    bool sendHeaderAsIs(const ConversationHeader& header);
    // Writes only the header of a request sealed whole (its credential
    // covers request, this process's), and none of the request: a peer that
    // holds a conversation.
    bool sendHeaderWithholding(const ConversationHeader& header, const std::string& request);
    // The header with a credential (of this process, or as uid) that covers
    // request sent to endpoint ("address:port"); false with *why.
    static bool sealed(ConversationHeader& header, const std::string& endpoint,
                       const std::string& request, uid_t uid, std::string* why,
                       int ttlSeconds = 0);
    bool sendHeader(AllCommands number, const std::string& sender, const std::string& target = "",
                    int version = 212, int lower = 0, int upper = 0);
    // One record with this body (raw XDR bytes).
    bool sendRecord(const std::string& body);
    // Bytes as they are, framing or not.
    bool sendRaw(const std::string& bytes);
    // One int and the end of the record.
    bool sendIntRecord(int value);

    // Reads an acknowledgement (one int, then to the end of its record).
    std::optional<int> readAck(int timeoutSeconds = 10);
    // True when the other side closes the connection within timeoutMs; what
    // it sends meanwhile is read and dropped.
    bool waitClosed(int timeoutMs);
    // How the other side ended the conversation: an orderly close (it read
    // what it took), a reset (it closed with bytes of ours unread: a refusal),
    // or nothing within timeoutMs.
    enum class End { Closed, Reset, TimedOut };
    End waitEnd(int timeoutMs);
    // No more bytes from this side.
    void shutdownWrite();

  private:
    explicit PeerConversation(std::unique_ptr<FileDesc> fd);
    // The answer of a conversation sealed in header must begin with the
    // daemons' proof (when this process checks proofs).
    void expectProof(const ConversationHeader& header);
    std::unique_ptr<QwStream> stream_;
};

}  // namespace qwpeers
