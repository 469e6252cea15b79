// The small transactions with which the central managers of a multi-cluster
// keep track of each other, each on its sending and its receiving side:
// - 184 PollingLocalCM: the main polls a cluster it does not know to be up;
//   the answer is 1 from a local scale-across cluster, else 0;
// - 185 LocalCMReset and 186 LocalCMShutdown: a local cluster tells the main
//   that it was reset or that it is going (its cluster's name, no answer);
// - 187 ClusterDown: the main tells a schedd which of its steps a cluster
//   that went down affects;
// - 104 RemoteCMContact: a cluster asks a gateway schedd of another for
//   contact with that cluster's central manager; the local cluster's first
//   contact with the main at start ends with a reset notice (185).
// None of 184, 185, 186 is sent again after a failure. Byte forms:
// docs/wire.md, "Cluster links".
#pragma once

#include <vector>

#include "base/String.h"
#include "cm/scaleacross/ScaleAcrossInbound.h"
#include "thread/Semaphore.h"
#include "trans/OutboundTransAction.h"
#include "util/Vector.h"

class QwMCluster;

class PollingLocalCMOutboundTransaction : public OutboundTransAction {
  public:
    // Holds a reference on the polled cluster until it is destroyed.
    explicit PollingLocalCMOutboundTransaction(QwMCluster* cluster);
    ~PollingLocalCMOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override { return 0; }
    QwMCluster* cluster() const { return cluster_; }

  private:
    QwMCluster* cluster_;
};

class PollingLocalCMInboundTransaction : public ScaleAcrossInbound {
  public:
    using ScaleAcrossInbound::ScaleAcrossInbound;
    void do_command() override;
};

class LocalCMResetOutboundTransaction : public OutboundTransAction {
  public:
    LocalCMResetOutboundTransaction();
    // The own cluster's name.
    void do_command() override;
    int reInit(int) override { return 0; }
};

class LocalCMShutdownOutboundTransaction : public OutboundTransAction {
  public:
    // name: the cluster's name to send (empty: the own cluster's at sending
    // time); done, when given, is released when the transaction is
    // destroyed (sent or given up), for a waiter that took it.
    explicit LocalCMShutdownOutboundTransaction(const string& name = string(),
                                                Semaphore* done = nullptr);
    ~LocalCMShutdownOutboundTransaction() override;
    void do_command() override;
    int reInit(int) override { return 0; }
    const string& clusterName() const { return name_; }

  private:
    string name_;
    Semaphore* done_;
};

// What the reset and shutdown notices share on the receiving side: the
// cluster's name, taken only from a central manager of that cluster.
class LocalCMNoticeInbound : public ScaleAcrossInbound {
  public:
    using ScaleAcrossInbound::ScaleAcrossInbound;

  protected:
    // Reads the name and answers the named cluster (with a reference) when
    // it is configured and the sender is one of its central managers; null
    // otherwise (logged; a cluster that is not configured only when
    // logUnknown). banner is the handler's "@@@" line.
    QwMCluster* noticedCluster(const char* banner, bool logUnknown);
};

class LocalCMResetInboundTransaction : public LocalCMNoticeInbound {
  public:
    using LocalCMNoticeInbound::LocalCMNoticeInbound;
    void do_command() override;
};

class LocalCMShutdownInboundTransaction : public LocalCMNoticeInbound {
  public:
    using LocalCMNoticeInbound::LocalCMNoticeInbound;
    void do_command() override;
};

class ClusterDownOutboundTx : public OutboundTransAction {
  public:
    ClusterDownOutboundTx(const string& cluster, const std::vector<string>& stepIds);
    void do_command() override;
    const string& clusterName() const { return cluster_; }
    const Vector<string>& stepIds() const { return stepIds_; }

  private:
    string cluster_;
    Vector<string> stepIds_{0, 5};
};

// Asks the target cluster's gateway schedd for contact with its central
// manager: the own cluster's name; one integer back. A failure that is
// final takes the target cluster for down.
class RemoteCMContactOutboundTransaction : public OutboundTransAction {
  public:
    static constexpr int kMaxRetries = 3;
    // Holds a reference on the target cluster.
    explicit RemoteCMContactOutboundTransaction(QwMCluster* target);
    ~RemoteCMContactOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override;
    void givenUp(int failures) override;
    // The last attempt failed: the cluster-down thread for the target.
    virtual void transactionFailed();
    QwMCluster* target() const { return target_; }
    bool failed() const { return failed_; }
    // An attempt reached the gateway and had its answer.
    bool delivered() const { return delivered_; }
    // Hands t to the first inbound schedd of the cluster (its gateway): 1
    // when queued; 0 (logged, t released) when it names none.
    static int queueToGateway(QwMCluster* cluster, RemoteCMContactOutboundTransaction* t);

  private:
    QwMCluster* target_;
    bool failed_ = false;
    bool delivered_ = false;
};

// The local cluster's first contact with the main at start. When it was
// delivered and the main's record shows it as the main with
// a known central manager, the main is told this cluster was reset.
class FirstRemoteCMContactOutboundTransaction : public RemoteCMContactOutboundTransaction {
  public:
    using RemoteCMContactOutboundTransaction::RemoteCMContactOutboundTransaction;
    ~FirstRemoteCMContactOutboundTransaction() override;
};
