// A cluster whose central manager can move, with the real daemons, on the
// namespace bed: cm1 (the primary), cm2 and cm3 (the alternates) each run
// Quern_master, which starts Quern_negotiator when it takes the role; node9
// runs the simulated schedd and a simulated startd that plays node9 and the
// machines m001... (their stanzas name node9's address). Both follow their
// master's CMnotify to whichever central manager serves (with
// reportTimeouts, they also ask for it when theirs cannot be reached). The schedd sends
// the jobs of "before" at once, those of "after" once the test says so
// (release("after")), then those of "back" (release("back")), waiting each
// time for every job sent so far to have run; then it prints its figures.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/support/NamespaceBed.h"
#include "e2e/support/ServingWatch.h"
#include "peers/ChildProcess.h"
#include "peers/PrivateMunge.h"
#include "peers/RunProgram.h"

namespace e2e {

class FailoverCluster {
  public:
    struct Host {
        std::string name;
        std::string address;
        std::string dir;
        qwpeers::ChildProcess master;
    };
    struct Shape {
        int heartbeat = 1;      // CENTRAL_MANAGER_HEARTBEAT_INTERVAL
        int retries = 2;        // CENTRAL_MANAGER_TIMEOUT
        int machines = 1;       // node9 and machines - 1 more
        int slots = 8;          // per machine
        // The jobs (SimJobs lines without the number) of each batch.
        std::vector<std::string> before, after, back;
        // The schedd takes the jobs users submit (qwsubmit).
        bool submissions = false;
        // The schedd and the startd tell node9's master of a central manager
        // they cannot reach (CMtimeout), as the real ones do.
        bool reportTimeouts = false;
    };

    // Makes the bed and writes every host's files; ok() says whether it could,
    // why() why not (the test skips).
    explicit FailoverCluster(const Shape& shape);
    ~FailoverCluster();
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

    Host& host(int i) { return hosts_[i]; }
    Host& node() { return hosts_[3]; }
    bool startMaster(int i);
    // Lets the schedd go on to the batch ("after" or "back").
    void release(const std::string& batch);

    // Runs a command program of the build on host i as a user of that
    // machine runs it (its configuration, its name), to its end.
    qwpeers::ProgramResult run(int i, const std::string& program,
                               const std::vector<std::string>& args, int64_t timeoutMs = 60000);
    std::string log(int i) const;
    size_t count(int i, const std::string& text) const;
    std::string schedd() const;
    bool scheddSaid(const std::string& text) const;
    std::string cmRecord(int i) const;
    std::string cmLog(int i) const;
    // Which of cm1..cm3 run a central manager now ("cm2", "cm1,cm2", "");
    // each call is a sample of the watch (e2e/support/ServingWatch.h).
    std::string serving();
    // The proof that two central managers ran at once ("" while none), and
    // how many samples saw more than one (a look at one host and a later
    // look at another).
    const std::string& twice() const { return watch_.twice(); }
    int samplesSeenTwice() const { return watch_.seenTwice(); }
    int samples() const { return watch_.samples(); }
    // The same from the daemons' own words, read once they are written: each
    // central manager serves from its master's "started" line to its own
    // last one (it ends for its master, or by SIGTERM on a hand-back); the
    // first start on a host while another host's still serves ("" while
    // none), and how many starts there were.
    std::string overlapInLogs(int* starts = nullptr) const;
    int jobs() const { return static_cast<int>(before_ + after_ + back_); }
    int before() const { return static_cast<int>(before_); }
    int afterToo() const { return static_cast<int>(before_ + after_); }

    // The runs the schedd played, per step; the JobStart orders it took (all,
    // steps, most for one step); false when it has not printed them.
    std::map<std::string, int> runsPerStep() const;
    // From host from's network namespace, a CMnotify naming name to the
    // master of host to, its header naming sender; true once the master has
    // closed the conversation (having refused or handled it).
    bool notifyFrom(int from, int to, const std::string& sender, const std::string& name);
    bool jobStarts(int* total, int* steps, int* most) const;
    // Whether a connection from host from's network namespace to the
    // central manager's port of host to is taken (within a second).
    bool cmListens(int from, int to);

  private:
    void writeConfig(Host& h, const Shape& s);
    // The pids host i's master logged it started a central manager with,
    // read on from where the last call ended.
    const std::vector<int>& cmPids(int i);
    bool isCmOf(int i, int pid) const;

    std::unique_ptr<NamespaceBed> bed_;
    qwpeers::PrivateDir root_{"failover-cm"};
    Host hosts_[4];
    std::map<std::string, int> ports_;
    struct LogRead {
        size_t offset = 0;
        std::vector<int> pids;
    };
    LogRead logRead_[3];
    ServingWatch watch_;
    size_t before_ = 0, after_ = 0, back_ = 0;
    bool ok_ = false;
    std::string why_;
};

}  // namespace e2e
