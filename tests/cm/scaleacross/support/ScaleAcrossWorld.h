// A central manager in the test process that is one cluster of a
// multi-cluster: the collector tests' world (colltest::CollectorWorld: its own
// configuration, captured outbound queues, handlers run on socket pairs)
// with cluster stanzas for a main cluster, two local clusters that take
// scale-across jobs and one that takes none, each with a central manager
// and a gateway schedd of its own. The world is either the main or the first
// local cluster. Names carry the world's tag, so that the process-wide
// cluster and machine records of one test never meet another's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/support/CollectorWorld.h"
#include "peers/SimJobs.h"

class MetaData;
class QwMCluster;
class cmMachine;
class cmStep;

namespace satest {

enum class Role { Main, Local1, Local2, Plain };

class ScaleAcrossWorld {
  public:
    // self: Main or Local1; globals: extra global keyword lines.
    explicit ScaleAcrossWorld(Role self, const std::string& globals = "");
    ~ScaleAcrossWorld();
    ScaleAcrossWorld(const ScaleAcrossWorld&) = delete;
    ScaleAcrossWorld& operator=(const ScaleAcrossWorld&) = delete;

    colltest::CollectorWorld& w() { return *w_; }
    cm& daemon() { return w_->daemon(); }
    QueueCapture& capture() { return w_->capture(); }

    // The cluster's name, its central manager's and its gateway's host names.
    std::string cluster(Role r) const;
    std::string cmHost(Role r) const;
    std::string gateway(Role r) const;
    // The cluster's record (the registry holds it; no reference).
    QwMCluster* record(Role r) const;
    // The record of a host that speaks to the daemon (made when missing).
    cmMachine* host(const std::string& name);
    // Marks the cluster up (as a finished cluster-up thread would).
    void up(Role r);

    // The world's schedd, up and connected.
    cmMachine* schedd();
    // A one-step scale-across job of the world's schedd asking for the
    // clusters (empty: any), received and admitted, once the orders of its
    // admission were answered (a distribution order with 0 unless a test
    // scripts the capture otherwise).
    cmStep* scaleAcrossJob(int number, const std::vector<std::string>& clusters = {});
    // An ordinary one-step job of the world's schedd, received and admitted.
    cmStep* ordinaryJob(int number);

    // MetaCmd from the host with the messages (each handed over), answered
    // as the daemon answers it.
    colltest::HandlerRun metaCmd(const std::string& from, const std::vector<MetaData*>& m,
                                 int version = 212);

  private:
    std::string tag_;
    std::unique_ptr<colltest::CollectorWorld> w_;
};

// A copy the main cluster distributed, job number of a local world's
// admission, admitted as its schedd sends it; the job as sent.
qwpeers::SimJob admitDistributedCopy(ScaleAcrossWorld& w, int number);

// Whether done() holds within ten seconds, asked every 10 ms.
bool eventually(const std::function<bool()>& done);

// The arrival state of the scale-across step s at the cluster c, read under
// the step's scale-across lock.
int arrivalState(cmStep* s, QwMCluster* c);

// The framed record of a list of messages as a sender writes it (the
// messages are handed over).
std::string messagesRecord(const std::vector<MetaData*>& messages, int version = 212);

}  // namespace satest
