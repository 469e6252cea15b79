// The client side of one request of the public interface: the conversation
// to a daemon (header with the command's machine name as sender), the
// request's records, the answer. Each request is one conversation.
#pragma once

#include <memory>
#include <string>

#include "trans/AllCommands.h"
#include "trans/ConversationStream.h"
#include "trans/OutboundConversation.h"

class Element;

class ApiTransaction {
  public:
    // Limits of every request: connecting, and each wait for the daemon.
    static constexpr int kConnectTimeoutMs = 10000;
    static constexpr int kReplyTimeoutSeconds = 120;

    explicit ApiTransaction(AllCommands number, int lower = 0, int upper = 0);
    ~ApiTransaction();

    // Connects and sends the header; the target names the machine the
    // conversation is for ("" for a daemon that plays one machine). False
    // with error() set.
    bool open(const ConversationEndpoint& to, const std::string& target = "");
    QwStream& stream() { return *stream_; }
    bool isOpen() const { return stream_ != nullptr; }

    // Sends one element and ends the record.
    bool sendRecord(Element& e);
    // Ends the record written so far.
    bool endRecord();
    // Reads one int and skips to the end of its record.
    bool readInt(int& out);

    const std::string& error() const { return error_; }
    const ConversationEndpoint& endpoint() const { return to_; }

    // Whether a request of this process was answered since the last
    // forget(): the daemon took it, so that a refusal is told apart from a
    // request that never reached it.
    static bool answered();
    static void forget();

  private:
    bool fail(const std::string& why);

    AllCommands number_;
    int lower_;
    int upper_;
    ConversationEndpoint to_;
    std::unique_ptr<ConversationStream> stream_;
    std::string error_;
};
