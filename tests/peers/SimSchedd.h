// A simulated schedd for tests and the local cluster. It speaks to a central
// manager as a schedd does (JobNew with jobs from SimJobs, RecurringJobArrived,
// and each job report with the dispatch time the caller gives, right or
// wrong), and it listens on its own schedd port for the central manager's
// orders, recording each conversation and answering it as its script says
// (an acknowledgement of 1 unless told otherwise; see SimMaster).
//
// Every send is one conversation: the header (sender: the schedd's name),
// one payload record, then the reply read back (up to the ints the
// transaction answers). Sending can be scripted to wait first, or to drop
// the conversation after the header.
//
// It plays the steps the central manager starts: a JobStart (3) that its
// script answers with 1 (the default) is decoded (the step id and the step
// record, whose nodes name the machines and tasks), and, once the central
// manager has closed the order's conversation, the schedd hands each
// machine's part of the step to the simulated startd that plays the
// machine (SimStartd::startRun in process, or the kRunStart message to a
// startd's order port), reports StartingJob and JobStarted with the
// order's dispatch time, waits the step's run time (SimStep::runMs of the
// jobs it sent, else its default), takes the parts back and reports
// JobCompleted (code 0). A JobStart answered otherwise, or dropped, is not
// played.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peers/SimJobs.h"
#include "peers/SimMaster.h"
#include "peers/SimStartd.h"

class Job;

namespace qwpeers {

class SimStartd;
struct SimRunUse;

// A JobStart as the schedd read it.
struct SimJobStart {
    AllCommands number{};
    std::string step;
    int64_t dispatchTime = 0;
    std::string className;
    std::string localCluster;              // 109
    std::vector<std::string> runClusters;  // 110
    // Per machine of the step's nodes, in node order, what runs there: the
    // node's instances on the machine (the usage's count) times its
    // initiators, one task and one initiator each, with the task's
    // resources per task and the node's per instance.
    std::vector<std::pair<std::string, SimRunUse>> machines;
};

// One step the schedd played (or is playing).
struct SimRun {
    SimJobStart order;
    int startingAck = -1;  // the central manager's answers to the reports
    int startedAck = -1;
    int completedAck = -1;
    bool done = false;
};

// How one conversation of the schedd is sent.
struct SimScheddOptions {
    int delayMs = 0;               // wait before connecting
    bool dropAfterHeader = false;  // send the header, then close
    bool remote = false;           // a report in the main cluster's form (174 to 179)
    int version = 0;               // the header's protocol version; 0: the schedd's
    int replyTimeoutSeconds = 10;
};

// What the central manager answered.
struct SimScheddReply {
    bool connected = false;
    std::vector<int> values;  // the ints of the answer record; empty: no answer
    bool answered() const { return !values.empty(); }
    // The first int; -1 without an answer.
    int ack() const { return values.empty() ? -1 : values.front(); }
};

class SimSchedd {
  public:
    using Options = SimScheddOptions;
    using Reply = SimScheddReply;

    explicit SimSchedd(std::string name = "schedd1");
    ~SimSchedd();
    SimSchedd(const SimSchedd&) = delete;
    SimSchedd& operator=(const SimSchedd&) = delete;

    const std::string& name() const { return name_; }
    void setCentralManager(const std::string& host, int port);
    // The protocol version the schedd announces (212 by default).
    void setVersion(int version) { version_ = version; }
    int version() const { return version_; }

    // ---- the orders of the central manager
    // Listens on loopback for orders (port 0: a free port).
    bool listen(int port = 0);
    int port() const { return orders_.port(); }
    void setScript(SimMaster::Script script);
    // Answers the conversations it takes before the script sees them (a
    // submission, see SimSubmissions); nothing: the script answers. Once a
    // setter of a hook returns, no call of the hook it replaced is running.
    using OrderHook = std::function<std::optional<SimMaster::Answer>(const ReceivedConversation&)>;
    void setOrderHook(OrderHook hook);
    // Called when a played step has been reported completed.
    using StepEndHook = std::function<void(const std::string& step, int code)>;
    void setStepEndHook(StepEndHook hook);
    // Conversations that have ended, in the order they were accepted.
    std::vector<ReceivedConversation> orders() const { return orders_.conversations(); }
    bool waitForOrders(size_t n, int64_t timeoutMs) const { return orders_.waitFor(n, timeoutMs); }
    // Stops taking orders and ends the runs in play (without their reports).
    void stop();

    // ---- playing started steps
    // Where the machines of a started step run: a simulated startd of this
    // process, or one listening on host:port. Without either the run is
    // still reported.
    void setStartd(SimStartd* startd);
    void setStartdAddress(const std::string& host, int port);
    // The run time of a step whose job gave none (50 ms by default).
    void setDefaultRunMs(int ms) { defaultRunMs_.store(ms); }
    // Whether accepted JobStart orders are played (on by default).
    void setPlayRuns(bool on) { play_.store(on); }
    std::vector<SimRun> runs() const;
    size_t runsDone() const;
    // Waits until n runs have ended; false on time-out.
    bool waitRunsDone(size_t n, int64_t timeoutMs) const;
    // Decodes the payload record of a JobStart of that number; false with
    // the reason when it does not read.
    static bool parseJobStart(AllCommands number, const std::string& record, SimJobStart* out,
                              std::string* why = nullptr);

    // ---- the schedd's state
    // ScheddReset (22): the schedd has (re)started; the header alone, no
    // answer. The central manager then takes the schedd for up and asks it
    // for its jobs.
    bool scheddReset(const Options& o = {});

    // ---- new jobs
    Reply jobNew(const std::vector<SimJob>& jobs, const Options& o = {});
    Reply jobNew(const std::vector<Job*>& jobs, const Options& o = {});
    // Answered with the occurrence number, then 1.
    Reply recurringJobArrived(const std::vector<SimJob>& jobs, const Options& o = {});
    // Any payload: number, the framed bytes of its records, and how many
    // ints the answer record holds.
    Reply send(AllCommands number, const std::string& framedPayload, int answerInts = 1,
               const Options& o = {});

    // ---- job reports (times as 32-bit ints on the wire)
    Reply startingJob(const std::string& step, const Options& o = {});
    Reply jobStarted(const std::string& step, int64_t dispatchTime, const Options& o = {});
    Reply jobCompleted(const std::string& step, int64_t dispatchTime, int code,
                       const Options& o = {});
    Reply jobRemoved(const std::string& step, int64_t dispatchTime, const Options& o = {});
    Reply jobRejected(const std::string& step, int64_t dispatchTime, const std::string& machine,
                      const Options& o = {});
    // The flag travels only when the announced version is above 201.
    Reply jobVacated(const std::string& step, int64_t dispatchTime, int holdAndVacate,
                     const Options& o = {});
    Reply preemptedJob(const std::string& step, const Options& o = {});
    Reply resumedJob(const std::string& step, const Options& o = {});

    // The byte forms of the report payloads (one record each, framed).
    static std::string stepIdPayload(const std::string& step);
    static std::string timedPayload(const std::string& step, int64_t dispatchTime);

  private:
    Reply report(AllCommands number, const std::string& payload, const Options& o);
    SimMaster::Answer onOrder(const ReceivedConversation& c);
    void play(size_t index, int sequence);
    void joinFinishedPlayers();
    bool handOver(const std::string& machine, const SimRunUse& use, bool start);
    void rememberRunTimes(const std::vector<SimJob>& jobs);

    std::string name_;
    std::string cmHost_ = "127.0.0.1";
    int cmPort_ = -1;
    int version_ = 212;
    SimMaster orders_;

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    SimMaster::Script script_;
    OrderHook orderHook_;
    StepEndHook stepEndHook_;
    int hookCalls_ = 0;  // hook calls running (under m_)
    SimStartd* startd_ = nullptr;
    std::string startdHost_;
    int startdPort_ = -1;
    std::atomic<int> defaultRunMs_{50};
    std::atomic<bool> play_{true};
    bool stopping_ = false;
    std::map<std::string, int> runMs_;
    std::vector<SimRun> runs_;
    // One thread per run in play; finished ones are joined as new runs come.
    struct Player {
        std::thread thread;
        bool done = false;
    };
    std::vector<std::unique_ptr<Player>> players_;
};

}  // namespace qwpeers
