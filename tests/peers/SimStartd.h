// A simulated startd that plays many machines from one process: each
// machine has its own name, hardware, load, classes, resources and adapters
// (from the SimMachines text form) and reports to the central manager under
// its own name, as its startd would:
//   StartdInfo (20)       the machine group instance and the machine record,
//                         in one buffer; no answer
//   SendAllAdapters (120) the machine record with its adapters, in one
//                         buffer; peers of version 91 and later read the
//                         scheduler type and preemption setting answered
//   StartdShutdown (27)   nothing; no answer
// and, playing a regional manager, SendHeartbeatStatus (206): the count of
// machines, then each one's name and record, in one buffer; one
// acknowledgement read.
//
// It also listens for the orders the central manager sends to startds, on
// one port for all its machines (the conversation header's target names
// the machine): VerifyJobs (50) is answered by a fresh StartdInfo of that
// machine unless it is silent; StepLimit (90) is acknowledged with 1;
// Resume (46) and Flush (47) are only recorded. Everything received is
// recorded.
//
// A machine can be changed (load, startd state, anything of its spec) and
// made silent: a silent machine sends nothing, neither on the interval nor
// in answer to VerifyJobs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/SimMachines.h"
#include "peers/SimMaster.h"

namespace qwpeers {

class SimStartd {
  public:
    struct Reply120 {
        int schedulerType = -1;
        int preemptionSupport = -1;
    };

    SimStartd();
    ~SimStartd();
    SimStartd(const SimStartd&) = delete;
    SimStartd& operator=(const SimStartd&) = delete;

    // Where the central manager listens (its main or collector port).
    void setCentralManager(const std::string& host, int port);
    // The protocol version the machines announce (212 by default).
    void setVersion(int version);
    int version() const { return version_.load(); }

    // Machines from the text form (SimMachines.h); false with the reason.
    bool addMachines(const std::string& text, std::string* error = nullptr);
    void addMachine(const SimMachineSpec& spec);
    std::vector<std::string> machineNames() const;
    bool hasMachine(const std::string& name) const;
    // Changes one machine's spec under the simulator's lock; false when there
    // is no machine of that name.
    bool update(const std::string& name, const std::function<void(SimMachineSpec&)>& change);
    SimMachineSpec spec(const std::string& name) const;
    void setSilent(const std::string& name, bool silent);
    bool silent(const std::string& name) const;

    // ---- reports, each one conversation; true when it was delivered (and,
    // where one is read, answered)
    bool reportStartdInfo(const std::string& name);
    bool reportAdapters(const std::string& name, Reply120* reply = nullptr);
    bool reportShutdown(const std::string& name);
    // As a regional manager named sender, the heartbeat of the given machines.
    bool reportHeartbeat(const std::string& sender, const std::vector<std::string>& names);
    // StartdInfo of every machine that is not silent; answers how many went.
    int reportAll();
    // Reports every machine that is not silent every intervalMs until stopped.
    void startReporting(int intervalMs);
    void stopReporting();
    // Reports sent (attempted, delivered) so far, by transaction number.
    int sent(int number) const;

    // The payloads as they travel, for tests that send them by hand.
    static std::string startdInfoBuffer(const SimMachineSpec& spec);
    static std::string adaptersBuffer(const SimMachineSpec& spec);
    static std::string heartbeatBuffer(const std::vector<SimMachineSpec>& specs);

    // ---- orders received
    // Listens on loopback (port 0: a free one).
    bool listen(int port = 0);
    int port() const { return orders_.port(); }
    std::vector<ReceivedConversation> received() const { return orders_.conversations(); }
    // Orders of that number received (for one machine when target is given).
    int receivedCount(int number, const std::string& target = "") const;
    bool waitReceived(int number, int count, int64_t timeoutMs,
                      const std::string& target = "") const;
    // Called for every order as it arrives (before it is answered).
    void setOrderObserver(std::function<void(const ReceivedConversation&)> observer);

    void stop();

  private:
    bool converse(int number, const std::string& sender, const std::string& payloadRecord, int acks,
                  std::vector<int>* replies = nullptr);
    void reportLoop(int intervalMs);
    void onOrder(const ReceivedConversation& c);

    mutable std::mutex m_;
    std::map<std::string, SimMachineSpec> machines_;
    std::map<std::string, bool> silent_;
    std::string cmHost_ = "127.0.0.1";
    int cmPort_ = -1;
    std::atomic<int> version_{212};
    std::map<int, int> sent_;

    SimMaster orders_;

    std::mutex loopMutex_;
    std::condition_variable loopCv_;
    bool stopLoop_ = false;
    std::thread loop_;
    std::function<void(const ReceivedConversation&)> observer_;
};

}  // namespace qwpeers
