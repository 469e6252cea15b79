// Several clusters on one machine, as a site of a multi-cluster runs them:
// each cluster a real Quern_negotiator with a configuration, ports and
// spool of its own, its own simulated schedd and startd, all on a loopback
// address of the cluster's own (127.0.0.2, 127.0.0.3, ...), authenticated
// through the test's one MUNGE service (the key the clusters share).
//
// A cluster's central manager and schedd run on the machine named by the
// cluster's address (its machine stanza is central_manager = true and
// run_schedd = true; the schedd is the cluster's gateway, its inbound
// host); its startd plays machines "<cluster>n1", "<cluster>n2", ... at
// the same address. Every cluster's configuration has a cluster stanza for
// each cluster of the set, its own marked local = true, so that the
// central managers find and trust each other by their addresses; each
// stanza also names an outbound host "<cluster>-out" that is no central
// manager (nothing runs there). Each schedd answers the multi-cluster query
// (qwstatus -C) with the cluster stanzas of its cluster's configuration.
//
// The scale-across scheduling tests start from here too. What the set
// leaves running ends with it: each central manager first (SIGKILL), then
// its simulated peers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "peers/SimJobs.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"

namespace e2e {

struct ClusterPlan {
    std::string name;
    bool main = false;             // main_scale_across_cluster
    bool scaleAcrossJobs = false;  // allow_scale_across_jobs
    int machines = 2;              // machines its startd plays
    bool gateway = true;           // its schedd is its inbound host (else it has none)
};

class ClusterMember {
  public:
    ClusterMember(const ClusterPlan& plan, const std::string& address);
    ~ClusterMember();
    ClusterMember(const ClusterMember&) = delete;
    ClusterMember& operator=(const ClusterMember&) = delete;

    const ClusterPlan& plan() const { return plan_; }
    const std::string& name() const { return plan_.name; }
    // The cluster's address, which is also the name of its central
    // manager's and its schedd's machine.
    const std::string& address() const { return address_; }
    NegotiatorFixture& n() { return n_; }
    qwpeers::SimSchedd& schedd() { return schedd_; }
    qwpeers::SimStartd& startd() { return startd_; }
    std::string log() { return n_.child().log(); }
    // A job of the cluster's schedd: steps of one node each, of alice.
    qwpeers::SimJob job(int number, bool scaleAcross,
                        const std::vector<std::string>& clusters = {}) const;

  private:
    friend class MultiCluster;
    ClusterPlan plan_;
    std::string address_;
    qwpeers::SimSchedd schedd_;
    qwpeers::SimStartd startd_;
    NegotiatorFixture n_;
};

class MultiCluster {
  public:
    // The clusters take 127.0.0.2, 127.0.0.3, ... in the order given; every
    // configuration gets the keywords besides its own.
    explicit MultiCluster(const std::vector<ClusterPlan>& plans,
                          const std::map<std::string, std::string>& keywords = {});
    ~MultiCluster();
    MultiCluster(const MultiCluster&) = delete;
    MultiCluster& operator=(const MultiCluster&) = delete;

    size_t size() const { return members_.size(); }
    ClusterMember& operator[](size_t i) { return *members_[i]; }
    ClusterMember* find(const std::string& name);

    // Starts the cluster's central manager and waits until it listens, then
    // brings its schedd up (its reset) and starts its machines' reports.
    bool start(size_t i);
    // Every cluster, in order.
    bool startAll();
    // Stops the cluster's central manager by SIGTERM (its orderly end) and
    // waits for its exit status.
    std::optional<int> stop(size_t i, int64_t timeoutMs = NegotiatorFixture::kWaitMs);

    // The administration file of one cluster of the set (the ports of its
    // peers and of every cluster's central manager filled in).
    std::string adminText(size_t i);

  private:
    std::vector<std::unique_ptr<ClusterMember>> members_;
};

}  // namespace e2e
