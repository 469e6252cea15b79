// A transaction this process sends: an order queued to a peer machine's
// daemon, or work queued on a machine's local queue. A queue owns it from
// the moment it is queued (see MachineQueue).
#pragma once

#include <atomic>

#include "trans/AllCommands.h"
#include "trans/TransAction.h"

class Machine;
class MachineQueue;

// How an order travels. Every order goes over a stream connection; the
// datagram kind is kept for the callers that name it.
enum SocketType { SOCKET_STREAM = 1, SOCKET_DGRAM = 2 };

class OutboundTransAction : public TransAction {
  public:
    // Count 0, status 1, both route variants 0.
    OutboundTransAction(AllCommands number, SocketType type);
    ~OutboundTransAction() override;

    int enableRoute(Element* element) override;
    // The target machine's last known protocol version (212 before it is known).
    int remoteVersion() override;
    // (number & 0xFFFFFF) | ((lower & 0xF) << 24) | (upper << 28).
    RouteFlag_t routeFlag() override;

    // Runs the transaction on the given stream (null for local work) until
    // it is done; answers the status.
    virtual int executeCommand(QwStream* stream);
    // The queue took the transaction (queue() and targetMachine() are set by
    // then); answers 1.
    virtual int enqueued(MachineQueue* queue);
    // The queue is done with it (delivered, dropped or purged).
    virtual void dequeued();
    // The queue sends it again: the status goes back to 1.
    virtual void requeue();
    // The queue is about to make an attempt.
    virtual void start();
    // Asks the queue not to send it (again): a waiting transaction is dropped
    // unsent, one in flight is not sent again. Safe from any thread.
    virtual void purge();
    // Does nothing.
    virtual void cancel();
    // Asked after a failed attempt (status 0) with the number of failed
    // attempts so far: 1 send again, 0 drop.
    virtual int reInit(int failures);
    // The queue drops the transaction although reInit asked for another
    // attempt: it failed MachineQueue::attemptLimit() times. What reInit
    // would have done on giving up belongs here. Does nothing by default.
    virtual void givenUp(int failures);
    // What the order's delivery must keep in step with: orders of one key
    // reach the peer one after the other, in the order they were queued,
    // while orders of different keys may travel at once. Null (the
    // default) goes alone: after everything queued before it and before
    // anything queued after it.
    virtual const void* deliveryKey() const;
    // Whether the order is a notice: news the peer may take at any time,
    // which yields to every order that is not (see MachineQueue). No by
    // default.
    virtual bool isNotice() const { return false; }
    // Whether the order's conversation ends with the peer's answer, the
    // last record either side sends: then the queue may offer the peer a
    // follow-on (docs/wire.md, "Follow-on conversations") and send its next
    // order on the same connection. No by default.
    virtual bool mayFollowOn() const { return false; }

    AllCommands number() const { return number_; }
    SocketType socketType() const { return socketType_; }
    int upperVariant() const { return upper_; }
    int lowerVariant() const { return lower_; }
    void setUpperVariant(int upper) { upper_ = upper & 0xF; }
    void setLowerVariant(int lower) { lower_ = lower & 0xF; }
    // The stream of the attempt in progress (null between attempts and for local work).
    QwStream* stream() const { return stream_; }
    // The queue that holds the transaction and the machine it goes to.
    MachineQueue* queue() const { return queue_; }
    Machine* targetMachine() const { return target_; }
    bool purged() const { return purged_.load(); }

  protected:
    AllCommands number_;
    SocketType socketType_;
    int upper_ = 0;
    int lower_ = 0;
    QwStream* stream_ = nullptr;

  private:
    friend class MachineQueue;
    MachineQueue* queue_ = nullptr;
    Machine* target_ = nullptr;
    std::atomic<bool> purged_{false};
};
