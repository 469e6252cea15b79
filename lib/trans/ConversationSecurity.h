// The hook through which conversations are authenticated. The security layer
// installs one per process: the opening side seals each conversation header
// (fills its credential), the listener verifies each received header before
// any handler runs and leaves the verified identity on the conversation's
// stream. Without one installed, headers go out with an empty credential and
// received conversations carry no verified identity.
#pragma once

#include <memory>
#include <string>

class NetRecordStream;
struct ConversationHeader;

class ConversationSecurity {
  public:
    virtual ~ConversationSecurity() = default;

    // Fills header.credential for the conversation about to open on the
    // connection fd. False, saying why, when no credential can be made (or,
    // on a Unix-domain socket, when the listener is nobody to trust).
    virtual bool seal(ConversationHeader& header, int fd, std::string* why) = 0;

    // Whether conversations on fd carry a credential of their whole request
    // (then the header waits for the request; see ConversationHeader).
    virtual bool sealsRequests(int fd);
    // The credential of header and the request that follows it on fd (or,
    // for a datagram, in it); header.requestLength is request's length.
    virtual bool sealRequest(ConversationHeader& header, int fd, const std::string& request,
                             std::string* why);
    // Receiving side, after verify: whether the request read is the one the
    // header's credential covers.
    virtual bool verifyRequest(const ConversationHeader& header, NetRecordStream& stream,
                               const std::string& request, std::string* why);
    // Receiving side: the record (in record marking) that goes before the
    // answer to a sealed request, proving who answers; empty for none.
    virtual bool proveAnswer(const ConversationHeader& header, int fd, std::string& record,
                             std::string* why);
    // Opening side: whether the first record of the answer (its bytes
    // without marks) proves that the daemons answer the request sealed in
    // header; false, saying why, for anyone else.
    virtual bool checkAnswer(const ConversationHeader& header, int fd, const std::string& record,
                             std::string* why);
    // Checks a received header against the connection it came on and sets
    // the stream's identity. False, saying why, to refuse the conversation.
    virtual bool verify(const ConversationHeader& header, NetRecordStream& stream,
                        std::string* why) = 0;
    // The same for a datagram, which has no connection: peer is the
    // sender's address, local the "address:port" it was sent to, stream the
    // datagram's memory stream, request its bytes after the header. The
    // default refuses every datagram.
    virtual bool verifyDatagram(const ConversationHeader& header, NetRecordStream& stream,
                                const std::string& peer, const std::string& local,
                                const std::string& request, std::string* why);

    // The process's hook (null: none). Installing replaces the previous one;
    // conversations under way keep the one they started with.
    static void install(std::shared_ptr<ConversationSecurity> security);
    static std::shared_ptr<ConversationSecurity> installed();
};
