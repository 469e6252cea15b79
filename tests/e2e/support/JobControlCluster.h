// The cluster of the job-control command tables: the example configuration
// under a real Quern_negotiator with the backfill scheduler, count machines
// of one CPU each, its schedd simulated. The tests run the commands as the
// administrator and look at the steps' states and the orders that reach the
// schedd.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "e2e/support/CommandOrders.h"
#include "e2e/support/RoadCluster.h"
#include "peers/RunProgram.h"

namespace e2e {

class JobControlCluster {
  public:
    explicit JobControlCluster(int count, const std::map<std::string, std::string>& keywords = {});

    // Starts the daemon and sends the jobs.
    bool start(const std::vector<qwpeers::SimJob>& jobs);
    // Waits for the step's change to that state in the daemon's log.
    bool waitState(const std::string& step, const std::string& state);
    qwpeers::ProgramResult run(const std::string& program, const std::vector<std::string>& args);
    // The state code qwq shows for the step ("" when it does not list it).
    std::string listed(const std::string& step);
    // Waits until qwq shows the step in that state.
    bool listedAs(const std::string& step, const std::string& code);
    // The orders the schedd has received so far, and the command orders
    // received since such a mark (commandOrdersSince).
    size_t mark();
    std::vector<Order> ordersSince(size_t mark, size_t n);

    RoadCluster& road() { return r_; }

  private:
    RoadCluster r_;
};

// The rows of a command table run in order on the cluster
// (expectCommandRows), each row's orders waited for up to kWaitMs.
void expectRows(JobControlCluster& c, const std::vector<CommandRow>& rows);

}  // namespace e2e
