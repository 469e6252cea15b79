// A small client of the job-control requests, for tests: it sends one
// parameter record to a central manager as a chosen user and reads the
// one-int answer. The conversation is authenticated as that user: as this
// process's own user by the process's security hook, as another user by a
// credential that user made (the test must run as root for that).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "trans/AllCommands.h"

class Element;
class QwStream;

namespace qwpeers {

class PeerConversation;

// Who sends a request.
struct SimRequester {
    std::string name;  // the user's name, as the machine knows it
    uid_t uid = 0;
    gid_t gid = 0;
    // The user of that name on this machine; false when there is none.
    static bool lookup(const std::string& name, SimRequester& out);
};

struct SimCommandReply {
    bool connected = false;
    bool answered = false;  // an int came back; false: the connection closed
    int value = 0;
    std::string error;
};

class SimCommandClient {
  public:
    SimCommandClient(std::string host, int port, std::string sender = "client1");
    // The protocol version the header announces (this release's by default).
    void setVersion(int version) { version_ = version; }

    // One conversation: the header for number, the record and the end of
    // the record, then the answer (within timeoutSeconds).
    SimCommandReply send(const SimRequester& as, AllCommands number, Element& record,
                         int timeoutSeconds = 20) const;
    // The same conversation with an answer of its own kind: read decodes it
    // from the stream (set to decode, with the time-out); answered is what
    // read answers.
    SimCommandReply ask(const SimRequester& as, AllCommands number, Element& record,
                        const std::function<bool(QwStream&)>& read,
                        int timeoutSeconds = 20) const;

  private:
    // Connects, sends the header as the requester and the record: the
    // conversation, or null with r.error said.
    std::unique_ptr<PeerConversation> open(const SimRequester& as, AllCommands number,
                                                 Element& record, SimCommandReply& r) const;

    std::string host_;
    int port_;
    std::string sender_;
    int version_ = 0;
};

// A reader for ask: the objects of an answer up to its ending integer, each
// handed to take, which keeps it or frees it; false when take refuses one or
// the stream ends first. ending, when given, gets the integer.
bool readAnswer(QwStream& s, const std::function<bool(Element*)>& take, int* ending = nullptr);
// The same, each object dropped.
bool readToTheEnd(QwStream& s);

}  // namespace qwpeers
