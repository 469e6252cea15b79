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
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peers/SimJobs.h"
#include "peers/SimMaster.h"

class Job;

namespace qwpeers {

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
    void setScript(SimMaster::Script script) { orders_.setScript(std::move(script)); }
    // Conversations that have ended, in the order they were accepted.
    std::vector<ReceivedConversation> orders() const { return orders_.conversations(); }
    bool waitForOrders(size_t n, int64_t timeoutMs) const { return orders_.waitFor(n, timeoutMs); }
    void stop() { orders_.stop(); }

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
    Reply send(int number, const std::string& framedPayload, int answerInts = 1,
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

    // The numbers of the reports, and their forms from the main cluster.
    static int remoteNumber(int number);

    // The byte forms of the report payloads (one record each, framed).
    static std::string stepIdPayload(const std::string& step);
    static std::string timedPayload(const std::string& step, int64_t dispatchTime);

  private:
    Reply report(int number, const std::string& payload, const Options& o);

    std::string name_;
    std::string cmHost_ = "127.0.0.1";
    int cmPort_ = -1;
    int version_ = 212;
    SimMaster orders_;
};

}  // namespace qwpeers
