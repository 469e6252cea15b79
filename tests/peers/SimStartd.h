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
// machine unless it is silent; StepLimit (90) is acknowledged with 1.
// QueryRxqStat (157), the workload manager's statistics of the step the
// request names on that machine, is answered as a startd answers qwq -w:
// the statistics of what the step holds there (see SimRxqStat) with code 0,
// else code 2 when the step does not run there, 3 when the machine does
// not enforce consumable resources, -6 when no step is named; a machine
// it does not play is not answered. Everything received is recorded.
//
// It plays what a startd does when its master drains or resumes it, or the
// central manager flushes it, and tells the central manager as a startd
// does (as the machine the order was for):
//   Drain (45)        the machine reports "Drain" from now on; Drain is
//                     sent to the central manager
//   Resume (46)       a drained, flushed or suspended machine reports
//                     "Idle" again (or "Running" while it runs something)
//                     and Resume is sent to the central manager; a machine
//                     that runs on is left as it is
//   DrainClass (85),  the drained mark (0x2) of the classes the order's
//   ResumeClass (86)  record names (all for "allclasses") is set or
//                     cleared in what the machine reports, and the order's
//                     record is sent on to the central manager
//   Flush (47)        the machine reports "Flush", and every step running
//                     there is vacated: the schedd that runs it is told
//                     (the vacate hook in process, else kRunVacated with the
//                     step id to the schedd's address), and it reports the
//                     step vacated; then the machine reports at once
// Orders for a machine the startd does not play change nothing.
//
// A machine can be changed (load, startd state, anything of its spec) and
// made silent: a silent machine sends nothing, neither on the interval nor
// in answer to VerifyJobs. A report the central manager refuses (it resets
// the connection: a machine it does not take) is not counted as delivered,
// and the machine is listed as refused until a report of it goes through.
//
// It plays what runs on its machines: a simulated schedd hands it, per
// machine, the part of a started step that runs there (tasks, initiators,
// consumable resources) and takes it back when the step ends, in process
// (startRun, endRun) or over its order port with two messages of the
// simulated peers' own (kRunStart, kRunEnd; see runStartRecord). What runs
// is reported in the machine's next reports: the load rises by the tasks,
// the startd's running count and the class's in-use count by the
// initiators. Every start that takes a machine past what it has (more tasks
// than its task limit, more initiators than its starters or its class
// allows, more of a consumable resource than it has, a task bound to a CPU
// the machine does not have or, with ConsumableCpus, to a CPU another task
// is bound to) is recorded as an overcommit, so that a test can assert that
// none happened.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peers/SimMachines.h"
#include "peers/CentralManagerTimeout.h"
#include "peers/SimMaster.h"

namespace qwpeers {

// What the workload manager counts of one step on one machine. Unless set
// by hand, the startd counts what the step holds there: the CPU snapshot
// its tasks, the total a thousand times that, the real-memory snapshot and
// high water its ConsumableMemory (MB), the virtual ones its
// ConsumableVirtualMemory (else its real memory) and the large-page
// snapshot its ConsumableLargePageMemory.
struct SimRxqStat {
    int64_t cpuTotal = 0;
    int cpuSnapshot = 0;
    int realMemorySnapshot = 0;
    int64_t realMemoryHighWater = 0;
    int64_t virtualMemorySnapshot = 0;
    int64_t virtualMemoryHighWater = 0;
    int largePageSnapshot = 0;
};

// The part of one step that runs on one machine.
struct SimRunUse {
    std::string step;
    std::string className;
    int tasks = 0;
    int initiators = 0;
    std::vector<std::pair<std::string, int64_t>> resources;
    // The CPUs each task is bound to (none: the tasks are not bound).
    std::vector<std::vector<int>> cpus;
    // Where the schedd's order placed it (not part of the run messages): the
    // step's node and the node's instances on the machine.
    int node = 0;
    int instances = 0;
};

// What runs on one machine now, and the most it ever held.
struct SimOccupancy {
    int tasks = 0;
    int initiators = 0;
    std::map<std::string, int> classInitiators;
    std::map<std::string, int64_t> resources;
    // The tasks bound to each CPU now.
    std::map<int, int> cpuTasks;
    std::vector<std::string> steps;
    int peakTasks = 0;
    int peakInitiators = 0;
    int runsStarted = 0;
};

class SimStartd {
  public:
    // The simulated peers' own messages (schedd to startd, target: the
    // machine): one record, answered with an acknowledgement of 1.
    static constexpr AllCommands kRunStart{9001};
    static constexpr AllCommands kRunEnd{9002};
    // Startd to schedd (target: the machine): the step id of a run the
    // startd vacated; answered with an acknowledgement of 1.
    static constexpr AllCommands kRunVacated{9003};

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
    // A CMnotify (67) from the master names the machine of the new central
    // manager: when it is one of these names, the startd reports to its host
    // from then on (on the same port); other names are not followed.
    void setCentralManagerHosts(std::map<std::string, std::string> hosts);
    // The central managers CMnotify named, in order.
    std::vector<std::string> followed() const;
    // Where the master of the startd's machine (sender) takes its notices:
    // once set, a central manager the startd cannot reach is named to the
    // master (CMtimeout, peers/CentralManagerTimeout.h), whose CMnotify the
    // startd then follows.
    void setMaster(const std::string& host, int port, const std::string& sender);
    // The time-out notices delivered to the master.
    int timeoutsSent() const { return cmTimeout_.sent(); }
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
    // The machines whose last report the central manager refused (it closed
    // the conversation unread: a name it does not take), in name order.
    std::vector<std::string> refused() const;
    // Reports every machine that is not silent every intervalMs until stopped.
    void startReporting(int intervalMs);
    void stopReporting();
    // Reports sent (attempted, delivered) so far, by transaction number.
    int sent(AllCommands number) const;

    // The payloads as they travel, for tests that send them by hand.
    static std::string startdInfoBuffer(const SimMachineSpec& spec);
    static std::string adaptersBuffer(const SimMachineSpec& spec);
    static std::string heartbeatBuffer(const std::vector<SimMachineSpec>& specs);

    // ---- orders received
    // Listens on loopback (port 0: a free one).
    bool listen(int port = 0);
    // The same on another address of loopback (one cluster of several).
    bool listen(int port, const std::string& address);
    int port() const { return orders_.port(); }
    std::vector<ReceivedConversation> received() const { return orders_.conversations(); }
    // Orders of that number received (for one machine when target is given).
    int receivedCount(AllCommands number, const std::string& target = "") const;
    bool waitReceived(AllCommands number, int count, int64_t timeoutMs,
                      const std::string& target = "") const;
    // Called for every order as it arrives (before it is answered).
    void setOrderObserver(std::function<void(const ReceivedConversation&)> observer);
    // Who is told of a run the startd vacated (a flush): the hook, when it
    // is set (a schedd of this process), else the schedd listening at
    // host:port.
    using VacateHook = std::function<void(const std::string& machine, const std::string& step)>;
    void setVacateHook(VacateHook hook);
    void setScheddAddress(const std::string& host, int port);

    // ---- what runs on the machines
    // Starts use on the machine (false for an unknown machine, or a step
    // already running there); a start past what the machine has is taken
    // and recorded as an overcommit.
    bool startRun(const std::string& machine, const SimRunUse& use);
    // Frees what the step holds on the machine; false when it runs nothing there.
    bool endRun(const std::string& machine, const std::string& step);
    SimOccupancy occupancy(const std::string& machine) const;
    // The workload manager's statistics of a step on a machine, as the
    // statistics query answers them (see SimRxqStat); false when the step
    // runs nothing there.
    bool statistics(const std::string& machine, const std::string& step, SimRxqStat* out) const;
    // The statistics the query answers for the step on the machine from now
    // on, instead of those of what it holds.
    void setStatistics(const std::string& machine, const std::string& step, const SimRxqStat& s);
    // Whether the machine enforces consumable resources (all do, unless set
    // otherwise): one that does not answers the statistics query with 3.
    void setEnforcing(const std::string& machine, bool enforcing);
    // The cluster's floating resources and their totals: what runs on all
    // the machines together takes them, a machine without a resource of
    // that name bounds nothing, and a start past a total is an overcommit.
    void setFloating(const std::map<std::string, int64_t>& totals);
    // The most of the floating resource that was ever in use at once.
    int64_t peakFloating(const std::string& name) const;
    // One line per overcommit, in the order they happened.
    std::vector<std::string> overcommits() const;
    // The machine's spec with what runs on it, as its reports carry it.
    SimMachineSpec reportedSpec(const std::string& name) const;
    // The record bodies of the two messages: the step id, the class, the
    // tasks, the initiators, the count of resources, then each name and
    // amount (the amount as two ints, high then low 32 bits), then (when the
    // tasks are bound) the count of tasks bound and each one's CPU count and
    // CPUs; kRunEnd carries the step id alone.
    static std::string runStartRecord(const SimRunUse& use);
    static std::string runEndRecord(const std::string& step);
    static bool parseRunStart(const std::string& record, SimRunUse* use);

    void stop();

  private:
    bool converse(AllCommands number, const std::string& sender, const std::string& payloadRecord,
                  int acks, std::vector<int>* replies = nullptr, bool* refused = nullptr);
    void reportLoop(int intervalMs);
    void onOrder(const ReceivedConversation& c);
    // What a machine's master or the central manager asks of its startd.
    void playControl(const ReceivedConversation& c);
    void vacateRuns(const std::string& machine);

    mutable std::mutex m_;
    std::map<std::string, SimMachineSpec> machines_;
    std::map<std::string, bool> silent_;
    std::map<std::string, SimOccupancy> occupancy_;
    std::map<std::string, std::map<std::string, SimRunUse>> runs_;  // machine -> step -> use
    std::map<std::string, std::map<std::string, SimRxqStat>> statistics_;  // set by hand
    std::map<std::string, bool> notEnforcing_;
    // The answer of a statistics query (raw bytes), or "" for none.
    std::string statisticsAnswer(const ReceivedConversation& c) const;
    std::vector<std::string> overcommits_;
    std::map<std::string, int64_t> floatingTotal_, floatingUse_, floatingPeak_;
    std::string cmHost_ = "127.0.0.1";
    // The address it listens on, from which it also speaks (empty: any).
    std::string source_;
    int cmPort_ = -1;
    std::map<std::string, std::string> cmHosts_;  // under m_
    std::vector<std::string> followed_;           // under m_
    std::string cmName_;                          // under m_: as CMnotify named it
    // The name of the central manager the startd reports to: the one
    // CMnotify named last, else the name whose host it reports to, else the
    // host; under m_.
    std::string centralManagerName() const;
    CentralManagerTimeout cmTimeout_;
    std::atomic<int> version_{212};
    std::map<AllCommands, int> sent_;
    std::map<std::string, bool> refused_;

    SimMaster orders_;

    std::mutex loopMutex_;
    std::condition_variable loopCv_;
    bool stopLoop_ = false;
    std::thread loop_;
    std::function<void(const ReceivedConversation&)> observer_;
    VacateHook vacateHook_;
    std::string scheddHost_ = "127.0.0.1";
    int scheddPort_ = -1;
};

}  // namespace qwpeers
