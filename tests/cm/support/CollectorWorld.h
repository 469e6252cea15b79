// A central manager for the tests of the machine transactions, on the
// admission tests' world (admtest::AdmissionWorld: a configuration of its
// own, a scheduler, machine names of its own so that the process-wide
// machine records of one test never meet another's, steps admitted and
// moved through the daemon's own queues and terminated when it goes). Here
// the configuration also writes machine stanzas (node01 to node04 and
// schedd1, without the world's prefix), the outbound queues answer the
// send-all order with an empty job list and every other order with 1, and
// a handler of this family runs on a local socket pair as the listener
// would run it, with the bytes it answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cm/support/AdmissionWorld.h"
#include "stream/ConnectionIdentity.h"
#include "stream/QwStream.h"
#include "trans/AllCommands.h"
#include "trans/QueueCapture.h"

class cm;
class cmMachine;
class cmStep;

namespace colltest {

// node01..node04 and schedd1, each a machine stanza.
std::string machineStanzas();

// What one handler run gave: the driver's result and the bytes it wrote back.
struct HandlerRun {
    int result = -1;
    std::string reply;
};

class CollectorWorld {
  public:
    // scheduler: 0 hold-and-defer (steps need no wall-clock limit), 1 backfill.
    explicit CollectorWorld(const std::string& globals = "", const std::string& extraStanzas = "",
                            int scheduler = 0);
    ~CollectorWorld();
    CollectorWorld(const CollectorWorld&) = delete;
    CollectorWorld& operator=(const CollectorWorld&) = delete;

    admtest::AdmissionWorld& admission() { return *adm_; }
    cm& daemon();
    QueueCapture& capture();

    // This world's name of a machine, and its record (made when missing; the
    // machine index keeps it).
    std::string name(const std::string& n) const { return adm_->name(n); }
    cmMachine* machine(const std::string& n);
    // The schedd of this world's jobs ("schedd"); down and not connected
    // until a test says otherwise.
    cmMachine* schedd() { return machine("schedd"); }

    // Runs the daemon's command table entry of the number on a socket pair:
    // payload (framed records) is what the peer sent after the header,
    // version what its header announced.
    HandlerRun run(cmMachine* from, AllCommands number, const std::string& payload,
                   int version = 212);
    // The same from a user's command: the connection is verified as as.
    HandlerRun runAs(const ConnectionIdentity& as, AllCommands number,
                     const std::string& payload);
    // Waits until the machine's local queue has run what it was given.
    bool waitLocal(cmMachine* m, int64_t timeoutMs = 10000);
    // Waits until at least n orders were captured.
    bool waitOrders(size_t n, int64_t timeoutMs = 10000);
    // Waits until count attempts of the order number to the machine (this
    // world's name n) were captured.
    bool waitOrder(AllCommands number, const std::string& n, size_t count = 1,
                   int64_t timeoutMs = 10000);
    // The numbers of the first attempts of the orders to a machine (this
    // world's name n), in order.
    std::vector<AllCommands> orderNumbers(const std::string& n) const;

    // The steps of one job of this world's schedd, admitted and moved into
    // the given states (on machine "exec" for the states that need one).
    // The schedd is left as it was.
    std::vector<cmStep*> scheddSteps(const std::vector<int>& states, int jobNumber = 1);

  private:
    HandlerRun runWith(cmMachine* from, const ConnectionIdentity* as, AllCommands number,
                       const std::string& payload, int version);

    std::unique_ptr<admtest::AdmissionWorld> adm_;
    std::vector<cmStep*> handedOut_;  // each with a reference
};

}  // namespace colltest
