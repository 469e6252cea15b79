// A central manager in the test process for the admission of new jobs and
// the schedd's job reports: a configuration of its own (StepWorld) that names
// the world's schedd machine, the scheduler of the given type, schedd
// machines marked up and connected, the outbound queues captured, and the
// schedd's transactions run as a listener thread runs them, over a socket
// pair (the request's bytes in, the answer out). When it goes, every step it admitted is terminated
// through the daemon's own queues, so that nothing is left in an index.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cm/support/StepWorld.h"
#include "peers/SimJobs.h"
#include "stream/ConnectionIdentity.h"
#include "trans/AllCommands.h"
#include "trans/QueueCapture.h"

class cm;
class cmJob;
class cmMachine;
class cmStep;

namespace admtest {

class AdmissionWorld {
  public:
    // globals: extra global keyword lines; scheduler: 0 hold-and-defer, 1
    // backfill, 2 external.
    explicit AdmissionWorld(int scheduler = 1, const std::string& globals = "",
                            const std::string& stanzas = steptest::standardStanzas());
    ~AdmissionWorld();
    AdmissionWorld(const AdmissionWorld&) = delete;
    AdmissionWorld& operator=(const AdmissionWorld&) = delete;

    bool ok() const { return world_.ok(); }
    const std::string& error() const { return world_.error(); }
    cm& daemon() { return world_.daemon(); }
    QueueCapture& capture() { return *capture_; }

    // A machine name of this world's own ("<prefix>-<name>"), so that the
    // process-wide machine records of one test never meet another's.
    std::string name(const std::string& n) const { return prefix_ + "-" + n; }
    // The schedd machine of that (prefixed) name, marked up and connected.
    cmMachine* schedd(const std::string& n = "schedd");
    // A machine of that (prefixed) name, made when missing.
    cmMachine* machine(const std::string& n);

    // A job of this world's schedd with steps of the given specs.
    qwpeers::SimJob job(int number, std::vector<qwpeers::SimStep> steps = {qwpeers::SimStep{}},
                        const std::string& owner = "alice");

    // A transaction of a schedd run over a socket pair: the driver of the
    // daemon's command table for the number runs on this thread with the
    // payload (framed records) as what the schedd sent; answers the ints of
    // the answer record, or nothing when the handler answered nothing (or
    // the daemon answers no such number).
    std::optional<std::vector<int>> run(AllCommands number, const std::string& payload,
                                        int answerInts = 1, int version = 212,
                                        const std::string& from = "schedd");
    // The same as a user's request: the stream carries the identity the
    // receiver verified.
    std::optional<std::vector<int>> runAs(const ConnectionIdentity& as, AllCommands number,
                                          const std::string& payload, int answerInts = 1);

    // JobNew through its handler, then the admission the dispatch thread
    // makes (processNewJobs under the Queues lock).
    std::optional<std::vector<int>> jobNew(const std::vector<qwpeers::SimJob>& jobs);
    void admit();

    // A step or job the daemon holds (no reference: valid while filed).
    cmStep* step(const std::string& id);
    cmJob* findJob(const std::string& id);
    // The step moved through the queues into state, with machine m (and
    // dispatch time t) when the state needs machines.
    void move(cmStep* s, int state, cmMachine* m = nullptr, int64_t t = 0);
    // The state of a step (under its lock).
    int state(const std::string& id);

  private:
    void terminateAll();
    std::optional<std::vector<int>> runWith(const ConnectionIdentity* as, AllCommands number,
                                            const std::string& payload, int answerInts,
                                            int version, const std::string& from);

    // Before the configuration, which names this world's schedd machine.
    std::string prefix_;
    steptest::StepWorld world_;
    std::shared_ptr<QueueCapture> capture_;
};

}  // namespace admtest
