// What a simulated schedd does with the jobs users submit (qwsubmit, the
// public submit call): it takes each submission conversation, numbers the
// job (the schedd's name and a number of its own), answers the client and
// hands the job to the central manager with JobNew, batching what arrived
// meanwhile into one payload. As a schedd, it refuses at once, with the
// reason on the user's terminal, a job that could never run: a step of a
// class the cluster does not have (when it was told the classes), or one
// whose wall-clock limit is 0. When a step of a submitted job has been played
// to its end, it runs the job's monitor program (the step-completion
// notifier) with the job's monitor argument, the step's id and its code.
//
// A user's make-reservation request it numbers as a reservation of its own
// and passes on to the central manager (SimReservationRequests.h).
//
// An accepted job goes into the schedd's queue (SimSchedd::holdRecord):
// the schedd answers the central manager's send-all and the job query with
// it, and keeps it on disk when it has a spool. The monitor program runs
// for every step that ends, however it ended (completed, removed, or never
// to run), so that qwsubmit -s sees each step end.
//
// It plugs into a SimSchedd through its order and step-end hooks:
//   SimSchedd schedd("node01");
//   SimSubmissions submissions(schedd);
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/SimMaster.h"

class Job;

namespace qwpeers {

class SimSchedd;

// One submission as the schedd took it.
struct SimSubmission {
    int number = 0;
    std::string jobId;
    int steps = 0;
    std::string owner;
    std::string submitHost;
    std::string className;  // of the first step, as sent
    std::string jobCommandFile;
    std::string monitorProgram;
    std::string monitorArgument;
    std::string clusterList;
    std::string clusterOption;
    int version = 0;  // the interface version the client sent
};

class SimSubmissions {
  public:
    explicit SimSubmissions(SimSchedd& schedd);
    ~SimSubmissions();
    SimSubmissions(const SimSubmissions&) = delete;
    SimSubmissions& operator=(const SimSubmissions&) = delete;

    // Refuse every submission with code and reason (code 0: accept again).
    void setRefusal(int code, const std::string& reason);
    // The cluster's classes (the class stanzas, No_Class besides); a step
    // of another class is refused. Empty (the default): every class goes.
    void setClasses(std::vector<std::string> classes);
    // The code of the refusal of a job that could never run.
    static constexpr int kCannotRun = -1;
    // The queue date given to jobs (0: the time they arrive).
    void setQueueDate(int64_t t);
    void setNextJobNumber(int n);
    // The number the next make-reservation request is given.
    void setNextReservationNumber(int n);
    // Numbers on from those the schedd's spool kept (SimSchedd::setSpool),
    // when they are higher: a schedd started again gives no job or
    // reservation number twice.
    void continueNumbers();
    // Whether accepted jobs go on to the central manager (on by default).
    void setForward(bool on);

    std::vector<SimSubmission> submissions() const;
    // Submissions accepted so far, and jobs the central manager acknowledged.
    size_t accepted() const;
    size_t forwarded() const;
    // The JobNew conversations sent so far and their time in all (seconds).
    size_t forwardBatches() const;
    double forwardSeconds() const;
    bool waitAccepted(size_t n, int64_t timeoutMs) const;
    bool waitForwarded(size_t n, int64_t timeoutMs) const;
    // Monitor programs run so far and the wait status of each.
    std::vector<int> notifierStatuses() const;
    bool waitNotifiers(size_t n, int64_t timeoutMs) const;

    // The answer to one conversation, or nothing when it is no submission.
    std::optional<SimMaster::Answer> onConversation(const ReceivedConversation& c);
    void onStepEnd(const std::string& step, int code);

  private:
    SimMaster::Answer refuse(int code, const std::string& reason);
    // Why a job could never run ("" when it could); under m_.
    std::string cannotRun(Job& job) const;
    void forwardLoop();
    int runMonitor(const SimSubmission& s, const std::string& step, int code);

    SimSchedd& schedd_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    int refusalCode_ = 0;
    std::string refusalReason_;
    std::vector<std::string> classes_;
    int64_t queueDate_ = 0;
    int nextNumber_ = 1;
    int nextReservation_ = 1;
    int64_t lastStamp_ = 0;
    bool forward_ = true;
    bool stopping_ = false;
    std::vector<SimSubmission> submitted_;
    std::deque<Job*> pending_;  // accepted, not yet acknowledged by the central manager
    size_t forwarded_ = 0;
    size_t batches_ = 0;
    double forwardSeconds_ = 0;
    std::vector<int> notifiers_;
    std::thread forwarder_;
};

}  // namespace qwpeers
