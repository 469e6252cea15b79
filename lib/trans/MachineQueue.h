// The outbound queue of one peer daemon of one machine. It owns what it is
// given: it takes a reference, tells the transaction (enqueued), and
// delivery threads of its own, started when work arrives and ended when the
// queue is empty, send the transactions. Each attempt is one connection:
// conversation header, then the transaction's do_command() on the stream.
// Up to deliveryConnections() attempts of one queue are under way at once;
// the transactions of one delivery key go one after the other in the order
// they came, and a transaction without a key goes alone, after all that came
// before it and before all that came after it. Notices (isNotice: news the
// peer may take at any time, such as a step's eligible time) yield to every
// other transaction: one goes only when no other may, never holds one of
// its key back, and leaves one connection free for the others. A failed attempt (status 0)
// asks the transaction's reInit(failures): 1 sends it again after a pause
// that doubles from attempt to attempt up to a bound, 0 drops it. During the
// pause the transactions of other keys go on, unless the peer could not be
// reached at all: then the whole queue pauses. When it is done the queue
// calls dequeued() and releases its reference, which normally deletes it.
// Queueing never waits for a delivery.
//
// The local queue of a machine connects nowhere: it runs each transaction's
// do_command() without a stream, once, in the order they came; a local
// transaction that fails is dropped, not run again. The local queues of the
// process have no threads of their own: a few runners (localThreads()) serve
// them all, one transaction of a queue at a time, taking the queues with
// work in turn, and in batches (setLocalBatch) that a program may bracket
// with work of its own. In capture mode a queue also makes one attempt at a
// time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Machine;
class OutboundTransAction;
class QueueCapture;
class ConversationStream;
class QwStream;

// MasterDatagram reaches a machine's master by datagram: one datagram per
// transaction (the conversation header, then what do_command() writes), sent
// once; nothing comes back. The resource and region managers are the
// machine's daemons of those services.
enum class QueueKind {
    Schedd = 0,
    Startd = 1,
    Master = 2,
    CentralManager = 3,
    Local = 4,
    MasterDatagram = 5,
    ResourceManager = 6,
    RegionManager = 7,
};
constexpr int kQueueKinds = 8;

const char* queue_kind_name(QueueKind kind);

// Where a queue connects: a Unix-domain path when one is given, else host and port.
struct QueueEndpoint {
    std::string host;
    int port = -1;
    std::string unixPath;
};

class MachineQueue {
  public:
    // Finds where a machine's daemon of the given kind listens; false when it
    // cannot be reached at all. The program installs its own (from the
    // configuration); an empty resolver restores the default.
    using Resolver = std::function<bool(Machine& machine, QueueKind kind, QueueEndpoint& where)>;
    static void setResolver(Resolver resolver);
    // The default: the machine's address (its name when it has none) and the
    // machine's port for the daemon, else the default port of the kind.
    static bool defaultResolve(Machine& machine, QueueKind kind, QueueEndpoint& where);
    // Schedd 9605, startd 9611, master 9616 (datagrams 9617), central
    // manager 9614, resource manager 9620, region manager 9621.
    static void setDefaultPort(QueueKind kind, int port);
    static int defaultPort(QueueKind kind);

    // Pause before the first resend and the bound of the doubling pauses
    // (1 and 60 seconds by default). Pauses are measured by the clock seam.
    static void setRetryDelays(int64_t firstMillis, int64_t maxMillis);
    static int64_t retryDelay(int failures);
    // How many failed attempts an order may have: at that many it is
    // dropped whatever its reInit answers (20 by default; at least 1), so
    // that no order is sent again for ever.
    static void setAttemptLimit(int attempts);
    static int attemptLimit();
    // How long a connection may take to open (10 seconds by default).
    static void setConnectTimeout(int millis);
    // How many attempts one queue to a peer daemon may have under way at
    // once, each on its own connection and thread (4 by default; 1 to 64).
    static void setDeliveryConnections(int connections);
    static int deliveryConnections();
    // How many threads run the local queues of the process (2 by default;
    // 1 to 64). Fewer take effect as the runners find nothing to do.
    static void setLocalThreads(int threads);
    static int localThreads();
    // What a local runner does around each batch: begin before the first
    // transaction it runs after it found work, end after the last (the
    // ready queues ran dry, or kLocalBatchItems transactions, or
    // kLocalBatchMillis went by). Both run on the runner holding no queue's
    // mutex; empty functions do nothing. Set before the first local work.
    static void setLocalBatch(std::function<void()> begin, std::function<void()> end);
    static constexpr int kLocalBatchItems = 2000;
    static constexpr int64_t kLocalBatchMillis = 100;
    // Whether the calling thread is a local runner.
    static bool onLocalRunner();

    // The sender name written into conversation headers (the host name by default).
    static void setSenderName(const std::string& name);
    static std::string senderName();

    // Test mode (see QueueCapture); null ends it.
    static void setCapture(std::shared_ptr<QueueCapture> capture);
    static std::shared_ptr<QueueCapture> capture();

    // Drains every queue of the process (see drain); true when all emptied in time.
    static bool drainAll(int64_t deadlineMillis);

    // machine is the machine whose daemon the queue reaches; it owns the queue.
    MachineQueue(QueueKind kind, Machine* machine);
    // Drops what has not been delivered (after the attempt in flight).
    virtual ~MachineQueue();
    MachineQueue(const MachineQueue&) = delete;
    MachineQueue& operator=(const MachineQueue&) = delete;

    // Takes over t, to be sent to machine (this queue's machine when null).
    // Answers 1 when queued; 0 when the queue is closed, and then t has
    // been released already.
    virtual int enQueue(OutboundTransAction* t, Machine* machine);

    // Closes the queue to new work and delivers what it holds until it is
    // empty or the clock seam reaches deadlineMillis. At the deadline the
    // attempts in flight have their connections shut and whatever is left is
    // dropped (dequeued and released). Answers true when the queue emptied
    // in time. Never call it holding the Configuration lock exclusively: the
    // delivery thread takes it shared between attempts.
    bool drain(int64_t deadlineMillis);
    bool closed() const;

    // Transactions waiting or in flight.
    int count() const;
    // When, by the clock seam, the first resend pause of what waits ends;
    // -1 when nothing waits for one (tests move the clock by it).
    int64_t pauseEnd() const;
    // Waits, by the system's clock, until count() is 0 and the delivery
    // threads have ended; false on time-out.
    bool waitIdle(int64_t timeoutMillis) const;

    QueueKind kind() const { return kind_; }
    Machine* machine() const { return machine_; }

  private:
    struct Item {
        OutboundTransAction* t;
        Machine* target;
        int failures;
        const void* key;       // the transaction's delivery key
        int64_t notBefore;     // by the clock seam: the pause after a failed attempt
        bool unreachable;      // the last attempt found no connection
    };

    static void threadMain(void* self);
    static void localRunnerMain(void* unused);
    static void localRunnerLoop();
    // A local queue with work is given to the runners (threads_ is 1 while
    // they hold it); the runner's mutex is taken under the queue's.
    bool scheduleLocalLocked();
    // The runners run one transaction of the queue (or drop its work when
    // it is abandoned); false when it has no more and was given back (the
    // queue may be gone then).
    bool runLocalOne();
    // A queue whose work waits without a delivery thread; the restarter
    // starts one for it after a pause.
    static void noteStarved(MachineQueue* q);
    static void restartLoop();
    void deliveryLoop();
    bool startThreadLocked();
    int maxThreads() const;
    // The first transaction that may go now: its place in items_, or in
    // notices_ when none of items_ may go; at -1 when none may. *wakeAt is
    // lowered to the end of a pause that holds one back.
    struct Pick {
        long at = -1;
        bool notice = false;
    };
    Pick nextLocked(int64_t now, int64_t* wakeAt) const;
    // How many notices may be under way at once: all connections but one.
    int noticeConnections() const;
    // One attempt; true when the transaction is finished with.
    bool deliverOne(Item& item);
    void attemptNetwork(Item& item);
    // One datagram: header and do_command() into memory, sent at once; the
    // status is do_command()'s and the send's.
    void attemptDatagram(Item& item, const QueueEndpoint& where);
    void attemptCaptured(Item& item, QueueCapture& capture);
    void attemptLocal(Item& item);
    // Header (unless captured) and do_command() on the stream. The header's
    // credential is made for the connection sealFd when one is given (a
    // datagram's socket), else for the stream's own descriptor; followOn
    // offers the peer a follow-on conversation.
    void converse(Item& item, QwStream& stream, bool writeHeader, int sealFd = -1,
                  bool followOn = false);
    // After an order that offered a follow-on: the mark, and on a connection
    // the peer has not confirmed yet its answer to it; true when the
    // connection may carry the next order.
    bool endFollowOn(QwStream& stream, bool confirmed);
    // Whether orders may offer the peer a follow-on now (not while a peer
    // that did not answer one is given time).
    bool followOnAllowed() const;
    void finish(OutboundTransAction* t);
    void dropAllLocked(std::unique_lock<std::mutex>& lk);

    const QueueKind kind_;
    Machine* const machine_;

    mutable std::mutex m_;
    std::condition_variable cv_;              // wakes the delivery threads
    mutable std::condition_variable idleCv_;  // an attempt ended, or a thread ended
    std::deque<Item> items_;                  // waiting, in the order they came
    std::deque<Item> notices_;                // notices waiting, in the order they came
    int inFlight_ = 0;                        // attempts under way, notices included
    int inFlightNotices_ = 0;
    std::vector<const void*> inFlightKeys_;   // keys of the attempts under way
    std::vector<const void*> inFlightNoticeKeys_;  // keys of the notices under way
    bool aloneInFlight_ = false;              // a transaction without a key is under way
    std::vector<int> inFlightFds_;
    int threads_ = 0;                         // delivery threads running
    int waiting_ = 0;                         // of them, waiting for a transaction that may go
    uint64_t changes_ = 0;                    // queued, or an attempt ended
    bool closed_ = false;
    bool abandon_ = false;
    int64_t nextAttemptMillis_ = 0;           // the whole queue pauses until then
    // A peer that answered no follow-on is offered none until then (clock seam).
    std::atomic<int64_t> noFollowOnUntil_{0};
};
