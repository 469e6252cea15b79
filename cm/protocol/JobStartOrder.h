// The job-start order: the central manager hands a placed step to its
// schedd to start. The order carries the step id and the step record, whose
// nodes name the machines the step was placed on and the tasks each runs.
// It goes on the outbound queue of the step's schedd machine (transaction 3,
// or 109 and 110 for the pieces of a scale-across step) and the schedd
// answers one int.
//
// What the answers do with an ordinary step:
//   1               the step, still Pending, becomes Starting; the schedd's
//                   reports move it on.
//   anything else   the schedd will not start it: the step goes back to
//                   Idle, what it holds on its machines is given back and,
//                   with a dispatch interval above 0, a cycle is requested.
//   no answer       the queue asks reInit: sent again, after the queue's
//                   growing pause, at most retryLimit times while the schedd
//                   is up; given up at once when the schedd is down. A step
//                   given up goes back to Idle as above.
// A start whose schedd is missing or flagged not available is not sent:
// the step goes back to Idle at once.
//
// Threads and locks: a JobStart (3) is encoded when it is queued, with the
// step's write lock held by the caller, for the protocol version its schedd
// is known by then; the delivery thread sends those bytes without thread
// control or a step lock, so that no order waits for a cycle, and an ack of
// 1 is passed to the dispatch thread as the schedd's report of the start
// would be. The scale-across orders (109, 110), and a JobStart whose schedd
// is known by another version when it goes, are encoded as they go: in
// control, under the step's write lock, the state change too. A give-up
// takes the Queues lock before the step's.
#pragma once

#include "base/String.h"
#include "cm/protocol/StepOrders.h"
#include "trans/AllCommands.h"
#include "util/Vector.h"

class cmStep;

class JobStartCommand : public OutboundStepTransAction {
  public:
    // The route flag word the step record is encoded under: the number in
    // the low 24 bits and this above.
    static constexpr uint32_t STEP_ROUTE_BITS = 0x32000000;
    // Resends of one order before it is given up.
    static constexpr int RETRY_LIMIT = 5;

    JobStartCommand(AllCommands number, cmStep* step);
    ~JobStartCommand() override;
    JobStartCommand(const JobStartCommand&) = delete;
    JobStartCommand& operator=(const JobStartCommand&) = delete;

    void do_command() override;
    // 1 to send again, 0 to drop (the step then goes back to Idle).
    int reInit(int failures) override;
    // Only the orders encoded as they go take control (in do_command).
    void set_thread_control() override {}
    // The schedd's acknowledgement ends the conversation: the schedd queue
    // sends the next start on the same connection when the schedd follows on.
    bool mayFollowOn() const override { return true; }

    const string& commandName() const { return commandName_; }
    int retryCount() const { return retryCount_; }
    int retryLimit() const { return retryLimit_; }
    // The clusters a scale-across step runs on (null until one is added).
    const Vector<string>* runClusters() const { return runClusters_; }
    void addRunCluster(const string& name);

    // The number of a step's order: JobStart, for a scale-across step
    // ScaleAcrossMainJobStart on the main cluster and
    // ScaleAcrossLocalJobStart elsewhere.
    static AllCommands numberFor(cmStep* step);
    // The start of a placed step (the daemon's start_step): Pending, its
    // dispatch time and end times stamped, filed again, and its order queued
    // (queueFor). The caller holds the Queues lock and the step's write lock.
    static void start(cmStep* step);
    // Builds the step's order and queues it to its schedd. The caller holds
    // the Queues lock and the step's write lock. 1 when queued; 0 when the
    // schedd cannot take it, and then the step has gone back to Idle.
    static int queueFor(cmStep* step);
    // A Pending step goes back to Idle: out of the state queues and its
    // class-user and class-group queues, Idle, filed again (which gives back
    // what it holds on its machines), its dispatch time cleared and, with a
    // dispatch interval above 0, a cycle requested. Any other step is left
    // alone and logged. The caller holds the Queues lock and the step's
    // write lock. true when the step went back.
    static bool returnToIdle(cmStep* step, const char* who, const string& commandName);

  private:
    // What a JobStart sends, encoded from the step as it is now; the caller
    // holds the step's write lock.
    void encodeNow();
    // Encodes and sends the order from the step as it is when it goes.
    bool sendEncodingTheStep(QwStream& s, string& id, int64_t& dispatched);
    // The give-up: the Queues lock, then the step's write lock, then
    // returnToIdle.
    void giveUp(const char* who);
    const char* scheddName() const;
    bool scheddUp() const;

    string commandName_;
    int retryCount_ = 0;
    int retryLimit_ = RETRY_LIMIT;
    Vector<string>* runClusters_ = nullptr;  // owned
    // Set by encodeNow: the record's body, the version it was encoded for,
    // the step's id and dispatch time then.
    bool encoded_ = false;
    std::string body_;
    int encodedVersion_ = 0;
    string id_;
    int64_t dispatched_ = 0;
};
