// A cluster for the tests of the users' commands: the example configuration
// under a real Quern_negotiator with four machines (node02 to node05, two CPUs
// each), its schedd node01 simulated, and a small client that sends a request
// as a chosen user: the job owner "bin", another user "nobody", or the
// administrator "root" (the credentials of other users need root).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/support/RoadCluster.h"
#include "peers/SimMaster.h"
#include "peers/SimCommandClient.h"
#include "peers/SimJobs.h"

class Element;
class QwStream;

namespace e2e {

enum Who { OWNER, OTHER, ADMIN };

// node01.N, owner bin unless said; Idle for good (it asks for more
// machines than there are), Running for a long while, or done at once.
enum Shape { STAYS_IDLE, RUNS_LONG, RUNS_SHORT };
qwpeers::SimJob commandJob(int number, Shape shape, const std::string& owner = "bin",
                           int interactive = 0);
std::string stepOf(int job);
bool runningAsRoot();

class CommandCluster {
  public:
    // The keywords and the stanza of a cluster whose reservations may be
    // made at once, whose administrators are quern and root, and where
    // root may hold fifty reservations.
    static std::map<std::string, std::string> rootReservingKeywords();
    static constexpr const char* kRootReserving = "root: type = user\n    max_reservations = 50\n";

    // extraAdmin: stanzas added to the administration file; machineSpec:
    // what each of the four machines has (RoadCluster::machines);
    // scheddEverywhere: the simulated schedd also answers the orders to the
    // schedd of every other machine.
    explicit CommandCluster(const std::string& scheduler,
                            const std::map<std::string, std::string>& keywords = {},
                            const std::string& extraAdmin = "",
                            const std::string& machineSpec = kMachineSpec,
                            bool scheddEverywhere = false);
    static constexpr const char* kMachineSpec = "cpus=2 classes=No_Class:2 adapters=eth0";

    // Starts the daemon and sends the jobs; waits until the jobs that run
    // long are Running and the short ones Completed.
    bool start(const std::vector<qwpeers::SimJob>& jobs);

    // One request as who, answered by one int.
    qwpeers::SimCommandReply send(Who who, AllCommands number, Element& record);
    // One request as who from a client of that protocol version, whose
    // answer read decodes.
    qwpeers::SimCommandReply ask(Who who, AllCommands number, Element& record,
                                 const std::function<bool(QwStream&)>& read, int version);

    size_t mark();
    // The orders received since mark that pass the filter, once at least n
    // of them came (or the wait ended), and a moment more for any that
    // should not come.
    std::vector<qwpeers::ReceivedConversation> ordersSince(
        size_t mark, size_t n, const std::function<bool(AllCommands)>& filter);

    RoadCluster& road() { return r_; }
    const qwpeers::SimRequester& user(Who w) const { return users_[w]; }

  private:
    RoadCluster r_;
    qwpeers::SimRequester users_[3];
};

// The machines the schedd was told to run the step on, run by run.
std::vector<std::string> machinesOf(CommandCluster& c, const std::string& step);

}  // namespace e2e
