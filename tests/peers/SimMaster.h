// A listening fixture that plays a peer daemon (a master, a schedd, a
// startd, for any machine name): it accepts conversations on a TCP port or
// a Unix-domain path, records each one (the header, the payload records as
// bytes) and answers the first payload record as its script says (an
// acknowledgement of 1 unless told otherwise). A conversation ends when the
// opening side closes, or, when its header offered a follow-on, with the
// follow-on mark: then the fixture answers it and serves the next
// conversation on the same connection, as a daemon's listener does.
//
// A peer that takes orders for long (a schedd under a large workload) turns
// the record off: the conversations are then only counted, by number, and
// handed to the end observer as they end.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stream/FileDesc.h"
#include "trans/AllCommands.h"
#include "trans/ConversationHeader.h"

namespace qwpeers {

struct ReceivedConversation {
    bool headerOk = false;
    std::string headerError;           // why the header was refused
    ConversationHeader header;         // when headerOk
    std::vector<std::string> records;  // payload records after the header, as bytes
    bool answered = false;             // the script's answer was sent
    int sequence = 0;                  // 1 for the first conversation begun, 2 for the next...
    bool followedOn = false;           // came on a connection after a follow-on mark
    AllCommands number() const { return transaction_of(header.routeFlag); }
};

class SimMaster {
  public:
    struct Answer {
        std::optional<int> ack = 1;  // none: send nothing back
        std::string raw;             // bytes to send instead of an ack when not empty
        int delayMs = 0;             // wait before answering
        bool close = false;          // close at once instead of answering
        // Whether the fixture's proof of who answers goes first, as a
        // daemon's does; without, raw goes as it is (with a proof of its own).
        bool proved = true;
    };
    // Chooses the answer once the first payload record has arrived.
    using Script = std::function<Answer(const ReceivedConversation& received)>;

    SimMaster();
    ~SimMaster();
    SimMaster(const SimMaster&) = delete;
    SimMaster& operator=(const SimMaster&) = delete;

    // Listens on loopback (port 0: a free port), or on the local address given.
    bool listenTcp(int port = 0);
    bool listenTcp(int port, const std::string& address);
    bool listenUnix(const std::string& path);
    int port() const { return port_; }

    void setScript(Script script);
    // Whether ended conversations are kept for conversations() (on by
    // default); off, they are only counted.
    void setRecording(bool on);
    // Called on the serving thread for every conversation as it ends,
    // before waitFor sees it; an empty observer removes it.
    using EndObserver = std::function<void(const ReceivedConversation& ended)>;
    void setEndObserver(EndObserver observer);

    // Conversations that have ended (the peer closed), in the order they were
    // accepted; empty while recording is off.
    std::vector<ReceivedConversation> conversations() const;
    // Conversations that have ended, recorded or not.
    size_t count() const;
    // Of them, those whose header carried that transaction number.
    size_t countOf(AllCommands number) const;
    std::map<AllCommands, size_t> countsByNumber() const;
    // Waits until at least n conversations have ended; false on time-out.
    bool waitFor(size_t n, int64_t timeoutMs) const;
    // Connections accepted so far (ended or not), and of them those still open.
    int accepted() const;
    int openConnections() const;

    // Stops listening and ends every conversation.
    void stop();

  private:
    void acceptLoop();
    void serve(std::unique_ptr<FileDesc> fd, int sequence);
    // A conversation has ended: told to the observer, counted, recorded.
    void ended(ReceivedConversation rc);
    // A worker: serves accepted connections until the fixture stops.
    void work();
    bool start(std::unique_ptr<FileDesc> listener);

    std::unique_ptr<FileDesc> listener_;
    int wakeFd_ = -1;
    int port_ = -1;
    std::string unixPath_;
    std::thread acceptor_;

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    Script script_;
    EndObserver endObserver_;
    bool recording_ = true;
    std::vector<ReceivedConversation> done_;
    size_t ended_ = 0;
    std::map<AllCommands, size_t> endedByNumber_;
    // Workers serve the accepted connections, each one at a time, and stay
    // for the next: starting and ending a thread per conversation costs
    // more than the conversation.
    std::condition_variable workCv_;
    std::deque<std::pair<int, int>> pending_;  // accepted: descriptor, sequence
    std::vector<std::thread> workers_;
    int idle_ = 0;
    std::vector<int> openFds_;
    int accepted_ = 0;
    int conversationsBegun_ = 0;  // the sequence of the last conversation begun
    int open_ = 0;                // connections accepted and not yet ended
    bool stopping_ = false;
};

}  // namespace qwpeers
