// MetaCmd (transaction 172): a list of scale-across messages from one
// central manager to another, answered with one integer (0 accepted, -1
// refused). The sender fills the list and queues the transaction to the
// other cluster's central manager; the receiver files each message where it
// belongs (the step's tables and received messages, or the central
// manager's synchronisation). Peers of version 180 or lower end one more
// record after the answer. Byte form: docs/wire.md, "Scale-across messages".
#pragma once

#include "cm/scaleacross/MetaData.h"
#include "cm/scaleacross/ScaleAcrossInbound.h"
#include "thread/Semaphore.h"
#include "trans/OutboundTransAction.h"
#include "util/ContextList.h"

class QwMCluster;

class MetaTransaction {
  public:
    MetaTransaction();
    virtual ~MetaTransaction();
    MetaTransaction(const MetaTransaction&) = delete;
    MetaTransaction& operator=(const MetaTransaction&) = delete;

    // Appends m; the list takes a reference.
    void add(MetaData* m);
    ContextList<MetaData>& messages() { return messages_; }

  protected:
    ContextList<MetaData> messages_;
};

class MetaOutboundTransaction : public OutboundTransAction, public MetaTransaction {
  public:
    // Retries after the first attempt; then the target cluster is taken for down.
    static constexpr int kMaxRetries = 3;
    // The last protocol version whose peers end one more record after the answer.
    static constexpr int kOldAckVersion = 180;

    MetaOutboundTransaction();
    ~MetaOutboundTransaction() override;

    void do_command() override;
    // Sends again while failures are at most kMaxRetries; past that logs,
    // starts the cluster-down thread of the target's cluster and drops it.
    int reInit(int failures) override;
    // The queue gave up first: as reInit giving up.
    void givenUp(int failures) override;

    // A refusal (-1) from a peer of version 181 or later fails the
    // transaction (set for the step-arrived notice).
    bool ackTest = false;
    int attempts() const { return attempts_; }

  private:
    void giveUp();

    Semaphore listLock_{1, 0};
    int attempts_ = 0;
    bool gaveUp_ = false;
};

class MetaInboundTransaction : public ScaleAcrossInbound, public MetaTransaction {
  public:
    MetaInboundTransaction(QwStream* stream, Machine* machine);
    ~MetaInboundTransaction() override;
    void do_command() override;

  private:
    // Files one message received from the cluster (MetaReceipt.cpp).
    void process(MetaData* m, QwMCluster* from, bool main);
};
