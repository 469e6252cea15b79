// The process framework of the daemons. main() runs the hooks in the order
// initialize, config, set_sigs, startThreads, then blocks until shutdown()
// ends the daemon's life. Signals are taken by one signal thread (sigwait)
// and handed to the handle* hooks there, never inside a signal handler.
// Listener threads accept connections; each connection gets a thread of its
// own that reads the conversation header and runs the command table's entry
// for the transaction number.
//
// Call main() before the program starts threads of its own: the signals the
// framework takes are blocked in the calling thread, and only threads started
// after that inherit the block.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/String.h"
#include "trans/CommandTable.h"
#include "trans/ConversationHeader.h"
#include "trans/ListenInfo.h"
#include "trans/RefusalLog.h"

class ConversationStream;
class DatagramListener;
class FileDesc;
class Machine;
class NetRecordStream;

class NetProcess {
  public:
    NetProcess();
    // Destroy the object only after main() returned (or was never called).
    virtual ~NetProcess();
    NetProcess(const NetProcess&) = delete;
    NetProcess& operator=(const NetProcess&) = delete;

    // The process object whose main() runs (the latest one).
    static NetProcess* theNetProcess;

    // Runs the hooks and blocks for the daemon's life. Answers 0, or 1 when
    // start-up failed (a hook answered below 0).
    virtual int main(int argc, char** argv);

    // Start-up hooks, in the order main() runs them; below 0 is a failure.
    virtual int initialize(int argc, char** argv);
    virtual int config();
    // Registers SIGINT and SIGTERM.
    virtual void set_sigs();
    // Starts the TCP listener when netprocessStreamPort() is 0 or more and
    // the Unix-domain listener when netprocessUnixPath() is not empty.
    virtual int startThreads();

    // Orderly end: stops every listener, lets the conversations in progress
    // finish (for at most the conversation limit, then shuts their
    // connections), drains every machine queue (for at most the drain limit)
    // and lets main() return. Later calls do nothing.
    virtual void shutdown();

    // The TCP listener's port: below 0 none, 0 a free port.
    virtual int netprocessStreamPort();
    // The Unix-domain listener's path; null or empty: none.
    virtual const char* netprocessUnixPath();

    // Whether a conversation whose speaker was verified may go on to its
    // handler: the process's check of who may send the transaction, made
    // before anything acts on the conversation (the sender's machine record
    // included). It may note on the stream's identity what it checked.
    // False, saying why, refuses the conversation: one log line, the
    // connection closed, no handler run. The default admits every one.
    virtual bool admitConversation(const ConversationHeader& header, NetRecordStream& stream,
                                   std::string* why);
    // The sender's machine record of a conversation, with a reference, or
    // null to refuse the conversation. The default is Machine::get_machine
    // of the sender's name.
    virtual Machine* conversationMachine(const ConversationHeader& header);

    // Signals: registerSignal makes the signal thread pass sig to its hook;
    // a signal the framework takes but nobody registered keeps its system
    // default. SIGPIPE is ignored.
    void registerSignal(int sig);
    virtual void handleSigint();   // shutdown()
    virtual void handleSigterm();  // shutdown()
    virtual void handleSighup();
    virtual void handleSigquit();
    virtual void handleSigtstp();
    virtual void handleSigusr1();
    virtual void handleSigusr2();
    virtual void handleSigcont();
    virtual void handleSigpipe();
    // Called on the signal thread as soon as a signal the process takes
    // arrives, before the thread takes the Configuration lock and control
    // back to pass it to its hook: a process that must not wait for a busy
    // thread to begin its end says so here. Holds no lock; the default does
    // nothing.
    virtual void signalArrived(int sig);

    // Listeners. Each opens the socket, logs where it listens (a TCP port
    // asked as 0 is logged with the port it got) and starts the listener
    // thread; 0 on success, -1 on failure (logged).
    int startStreamConnectionThread();
    int startUnixConnectionThread();
    int startListenerThread(ListenInfo& listener);
    // The datagram listener (DatagramListener): datagram transactions on
    // port of host ("" every local address), each served through the
    // command table as a connection's conversation would be (header,
    // credential, admission, handler), one after the other on the
    // listener's thread; nothing is answered. 0, or -1 (logged) when the
    // port cannot be bound. shutdown() stops it.
    int startDgramConnectionThread(int port, const std::string& host = "");
    // The port it listens on; -1 while none listens.
    int dgramPort() const;
    // Serves one datagram: its bytes, the sender's address and the
    // "address:port" it was sent to. The listener's handler.
    void serveDatagram(const std::string& bytes, const std::string& peer,
                       const std::string& local);
    InetListenInfo& streamListener() { return streamListener_; }
    UnixListenInfo& unixListener() { return unixListener_; }

    CommandTable& commandTable() { return commandTable_; }

    // Seconds a new conversation may take to deliver its whole header (30),
    // and the seconds it may keep the daemon waiting within each record
    // after it (60).
    void setHeaderTimeout(int seconds) { headerTimeout_.store(seconds); }
    void setRecordTimeout(int seconds) { recordTimeout_.store(seconds); }
    // Connections each listener holds at once, from accept until close,
    // those still sending their header included (128; at least 1). At the
    // bound, the oldest connection of the address (on a Unix-domain socket,
    // the user) that holds the most of those that have not yet sent their
    // whole header is closed for a new one; when none is left to close, new
    // connections wait in the listen backlog. A conversation thread starts
    // only once its header has arrived.
    void setMaxConversations(int connections) {
        maxConversations_.store(connections < 1 ? 1 : connections);
    }
    int maxConversations() const { return maxConversations_.load(); }
    // How a listener's conversations are shared (ConversationShares): once
    // its speaker is verified and admitted, a conversation of anyone but the
    // daemons and the administrators takes a place that one speaker holds
    // at most `share` of (16), and all of them together at most those the
    // listener does not keep for the daemons and administrators (32). A
    // conversation that finds no place is refused (reset).
    void setConversationShare(int conversations) {
        conversationShare_.store(conversations < 1 ? 1 : conversations);
    }
    void setReservedConversations(int conversations) {
        reservedConversations_.store(conversations < 0 ? 0 : conversations);
    }
    int conversationShare() const { return conversationShare_.load(); }
    int reservedConversations() const { return reservedConversations_.load(); }
    // Seconds the first record after the header may keep the daemon waiting
    // (10, and never more than the record time-out): a speaker that sends a
    // header and falls silent gives its place back soon. The daemons' own
    // conversations, whose first record may be a whole job list, keep the
    // record time-out.
    void setFirstRecordTimeout(int seconds) {
        firstRecordTimeout_.store(seconds < 1 ? 1 : seconds);
    }
    int firstRecordTimeout() const { return firstRecordTimeout_.load(); }
    // Descriptors the listeners leave free for the process's own outbound
    // connections and files (64): a connection accepted into one of the last
    // that many descriptors below the process's limit is closed at once.
    void setDescriptorReserve(int descriptors) {
        descriptorReserve_.store(descriptors < 0 ? 0 : descriptors);
    }
    int descriptorReserve() const { return descriptorReserve_.load(); }
    // Whether descriptor fd lies among the last descriptorReserve() below
    // the process's limit (descriptors come lowest first: one this high
    // means fewer than the reserve are left).
    bool inDescriptorReserve(int fd) const;
    // Milliseconds shutdown() waits for conversations and for the queues (10000 each).
    void setShutdownLimits(int64_t conversationMillis, int64_t drainMillis);

    // Conversations being served now.
    int activeConversations() const;
    // The threads that serve conversations, and of them those idle now.
    int conversationWorkers() const;
    int idleConversationWorkers() const;
    bool shuttingDown() const { return shuttingDown_.load(); }

  protected:
    CommandTable commandTable_;

  private:
    struct Conversation;
    struct ListenerSlots;
    struct Arrival;
    struct ListenerRun;
    static void listenerMain(void* process, void* listener);
    static void conversationMain(void* process, void* conversation);
    // One conversation on a worker: its serving and what its end gives back.
    void serveOne(std::unique_ptr<Conversation> c);
    // The next conversation for an idle worker, or null when it retires
    // (idle for kWorkerIdleMs, or the process's workers are stopped).
    struct Worker;
    Conversation* nextConversation(Worker& self);
    // Ends the idle workers and waits until every worker has ended.
    void stopWorkers();
    static void signalMain(void* process);

    void listen(ListenInfo& listener);
    void stopDgramListener();
    // The arrival the listener closes for a new connection at its bound,
    // and from when it may: the oldest of whoever holds the most of them
    // (one flooding address loses its own first), once the listener has read
    // it and it has had kArrivalGraceMs to send its header. index is
    // arrivals.size() when there are none.
    struct ToClose {
        size_t index;
        int64_t from;  // steady milliseconds
    };
    static ToClose arrivalToClose(const std::deque<Arrival>& arrivals);
    // Milliseconds a new connection is never closed for another, so that a
    // peer that makes its credential after it connected still gets to send
    // its header while others flood the listener from the same address.
    static constexpr int64_t kArrivalGraceMs = 250;
    // Hands a connection whose header has arrived to a conversation thread;
    // false (the connection closed) when none could be started.
    bool startConversation(Arrival& arrival, const std::shared_ptr<ListenerSlots>& slots);
    void serve(Conversation& c);
    // Takes the conversation's place among its listener's (after its
    // speaker was admitted); false, logged, to refuse it.
    bool takePlace(Conversation& c, const NetRecordStream& s, const std::string& what,
                   const ConversationHeader& h);
    // The deadlines of the records after the header.
    void setRecordDeadlines(ConversationStream& s);
    // A conversation whose header offered a follow-on, served whole: reads
    // past what is left to the opening side's follow-on mark and answers the
    // connection's first; false (the connection's end) when no mark comes.
    bool followOn(ConversationStream& s, bool firstMark);

    void signalLoop();
    void dispatchSignal(int sig);
    void stopSignalThread();
    void waitConversations(int64_t deadlineMillis, bool force);

    InetListenInfo streamListener_;
    UnixListenInfo unixListener_;
    // Every refusal of a conversation or datagram, at a bounded rate per
    // sender (what anyone may send must not flood the log).
    RefusalLog refusals_;
    mutable std::mutex dgramMutex_;
    std::unique_ptr<DatagramListener> dgramListener_;  // under dgramMutex_

    std::mutex listenersMutex_;
    std::vector<ListenInfo*> listeners_;

    mutable std::mutex convMutex_;
    std::condition_variable convCv_;
    std::set<int> convFds_;
    int conversations_ = 0;
    // The conversation workers: a thread serves one conversation after the
    // other, and waits (holding nothing) for the next; the one idle last is
    // handed the next, so that the others retire after kWorkerIdleMs. Their
    // number never exceeds the conversations the listeners hold at once.
    static constexpr int64_t kWorkerIdleMs = 2000;
    std::vector<Worker*> idleWorkers_;  // under convMutex_, the last idle at the back
    int workers_ = 0;
    bool stopWorkers_ = false;

    std::atomic<uint64_t> registered_{0};
    std::mutex sigMutex_;
    std::condition_variable sigCv_;
    bool sigStarted_ = false;
    bool sigRunning_ = false;
    bool sigEnded_ = false;
    std::atomic<bool> sigStop_{false};
    pthread_t sigHandle_{};

    std::atomic<int> headerTimeout_{30};
    std::atomic<int> recordTimeout_{60};
    std::atomic<int> maxConversations_{128};
    std::atomic<int> descriptorReserve_{64};
    std::atomic<int> conversationShare_{16};
    std::atomic<int> reservedConversations_{32};
    std::atomic<int> firstRecordTimeout_{10};
    std::atomic<int64_t> conversationLimit_{10000};
    std::atomic<int64_t> drainLimit_{10000};

    std::atomic<bool> shuttingDown_{false};
    std::mutex lifeMutex_;
    std::condition_variable lifeCv_;
    bool ended_ = false;
};
