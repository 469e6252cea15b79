// A cluster for the job-road tests: the example configuration under a real
// Quern_negotiator, its schedd node01 played by a SimSchedd and its machines
// by one SimStartd, both on loopback ports of their own. Cycles come at
// least every second and the dispatch debug lines are on.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "peers/SimJobs.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"

namespace e2e {

// node02, node17: the names of the example's machines.
std::string machineName(int i);

class RoadCluster {
  public:
    // The administration file made from the example's (as writeConfig left
    // it) and the ports of the simulated schedd and startd.
    using AdminText =
        std::function<std::string(const std::string& example, int scheddPort, int startdPort)>;
    // How step i of a job list is shaped.
    using Shape = std::function<void(int i, qwpeers::SimStep& step)>;

    // machines: the startd's machine lines; admin: unless given, the
    // example's file with the two peers' ports and the schedd's address;
    // keywords: configuration keywords set besides (or instead of) the
    // cluster's own.
    RoadCluster(const std::string& scheduler, const std::string& machines,
                const AdminText& admin = {},
                const std::map<std::string, std::string>& keywords = {});
    ~RoadCluster();
    RoadCluster(const RoadCluster&) = delete;
    RoadCluster& operator=(const RoadCluster&) = delete;

    // Starts the daemon (with the environment entries env, NAME=value),
    // brings the schedd up by its reset and starts the machines' reports.
    bool start(const std::vector<std::string>& env = {});

    // An administration file of its own for count machines node02 on
    // (node01 runs the schedd), the masters' port kept from the example's,
    // and the limits of classes, users and groups out of the way of many
    // jobs.
    static AdminText adminFor(int count);
    // The lines of count machines node02 on, each with the same spec.
    static std::string machines(int count, const std::string& spec);
    // count one-step jobs of alice numbered from 1, of an hour's wall clock
    // and runs of 20 to 50 ms, each step then given its shape.
    static std::vector<qwpeers::SimJob> jobs(int count, const Shape& shape);

    // Once the jobs' runs are done: each step reaches Completed in the log,
    // no machine held more than it has, and each step ran acknowledged in
    // its shape: its machines, and its tasks on each.
    void expectRunsInShape(const std::vector<qwpeers::SimJob>& jobs);
    // The steps the log shows reaching Completed.
    std::set<std::string> completed();

    NegotiatorFixture& n() { return n_; }
    qwpeers::SimSchedd& schedd() { return schedd_; }
    qwpeers::SimStartd& startd() { return startd_; }
    std::string log() { return n_.child().log(); }

  private:
    qwpeers::SimSchedd schedd_;
    qwpeers::SimStartd startd_;
    NegotiatorFixture n_;
};

}  // namespace e2e
