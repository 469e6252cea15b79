// The orders with which the main cluster's central manager has a
// scale-across job copied to the local clusters through the job's schedd,
// and the schedd's report of a failed copy:
// - 173 DistributeJob: the job id and the clusters to copy it to; 0 back
//   when the schedd takes the order (else every target may be tried again);
// - 183 DistributeFail (received): the step, a reason (1: may be tried
//   again) and the cluster;
// - 108 SendJobMap: the job's data the schedd hands on with the copies;
// - 116 RefetchJobs: the schedd sends its jobs again for the clusters named;
// - 148 RemoveDuplicateRemoteJob: a copy of another cluster's job that
//   differs from the one queued here is to go.
// The orders keep copies of what they send (never the job itself) and are
// sent again as each one's reInit says. Byte forms: docs/wire.md, "Job
// distribution".
#pragma once

#include <vector>

#include "base/String.h"
#include "cm/scaleacross/ScaleAcrossInbound.h"
#include "stream/Datum.h"
#include "trans/OutboundTransAction.h"
#include "util/Vector.h"

class cmJob;

class DistributeJobOutboundTransaction : public OutboundTransAction {
  public:
    static constexpr int kMaxRetries = 3;
    DistributeJobOutboundTransaction(cmJob* job, const std::vector<string>& clusters);
    void do_command() override;
    int reInit(int failures) override;
    void givenUp(int failures) override;
    const string& jobId() const { return jobId_; }
    const Vector<string>& clusters() const { return clusters_; }

  private:
    // The schedd refused the order: every target may be tried again.
    void refused(int ack);

    string jobId_;
    string firstStepId_;
    Vector<string> clusters_{0, 5};
};

class DistributeFailInboundTransaction : public ScaleAcrossInbound {
  public:
    using ScaleAcrossInbound::ScaleAcrossInbound;
    void do_command() override;
};

class SendJobMapOutboundTransaction : public OutboundTransAction {
  public:
    static constexpr int kMaxRetries = 3;
    // Takes over both buffers (either may be null: not sent).
    SendJobMapOutboundTransaction(cmJob* job, datum* jobMap, datum* credentialMap);
    ~SendJobMapOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override;
    const string& jobId() const { return jobId_; }

  private:
    // Logs a failed field and fails the attempt; answers 0.
    int failed(const char* what);

    datum* jobMap_;
    datum* credentialMap_;
    string clusterName_;
    string jobId_;
};

class RefetchJobsOutboundTx : public OutboundTransAction {
  public:
    explicit RefetchJobsOutboundTx(const std::vector<string>& clusters = {});
    void do_command() override;
    // Sent again while the schedd is up.
    int reInit(int failures) override;
    const Vector<string>& clusters() const { return clusters_; }

  private:
    Vector<string> clusters_{0, 5};
};

class RemoveDuplicateRemoteJobOutboundTransaction : public OutboundTransAction {
  public:
    static constexpr int kMaxRetries = 5;
    explicit RemoveDuplicateRemoteJobOutboundTransaction(const string& jobId);
    void do_command() override;
    int reInit(int failures) override;
    const string& jobId() const { return jobId_; }

  private:
    string jobId_;
};
