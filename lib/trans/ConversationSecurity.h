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
    // connection fd. False, saying why, when no credential can be made.
    virtual bool seal(ConversationHeader& header, int fd, std::string* why) = 0;
    // Checks a received header against the connection it came on and sets
    // the stream's identity. False, saying why, to refuse the conversation.
    virtual bool verify(const ConversationHeader& header, NetRecordStream& stream,
                        std::string* why) = 0;
    // The same for a datagram, which has no connection: peer is the
    // sender's address, local the "address:port" it was sent to, stream the
    // datagram's memory stream. The default refuses every datagram.
    virtual bool verifyDatagram(const ConversationHeader& header, NetRecordStream& stream,
                                const std::string& peer, const std::string& local,
                                std::string* why);

    // The process's hook (null: none). Installing replaces the previous one;
    // conversations under way keep the one they started with.
    static void install(std::shared_ptr<ConversationSecurity> security);
    static std::shared_ptr<ConversationSecurity> installed();
};
