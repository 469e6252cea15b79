// What a schedd tells the central manager about its jobs, and the orders
// about a step that the reports and the admission of new jobs send back.
//
// Received (each one object per conversation, built by CommandDriver):
//   JobNew (7) and RecurringJobArrived (171): the jobs of the schedd, read up
//     to the end marker, put on the new-jobs list and answered 1.
//   StartingJob (114, 179), JobStarted (9, 175), JobCompleted (10, 178),
//   JobRejected (11, 174), JobVacated (12, 177), JobRemoved (8, 176),
//   PreemptedJob (98), ResumedJob (99): one step's news. The listener reads
//   it, answers 1 at once, checks it against the step as far as it can
//   without the Queues lock and queues (step, number) as pending work; the
//   dispatch thread applies it later through the class's do_work. The end
//   of a step not known yet while its schedd's jobs are on their way (a
//   send-all exchange) waits for them (ReportsAwaitingJobs).
// The numbers 174 to 179 are the same reports from the scale-across main
// cluster: same classes, and they queue the ordinary number.
//
// All of them run without the global thread-control lock and rely on the
// named locks: the step index's read lock, the step's lock, then
// "pending_status_update_lock", each alone. do_work runs on the dispatch
// thread holding "serverpath", the Queues lock and, under the backfill
// scheduler, "JobStartPreemptCollection"; it takes the step's write lock.
//
//   MoveSpoolJobs (156): a job moved from a fenced schedd to the one that
//     took over its spool (holds the thread-control lock and the Queues
//     lock; see below).
//
// Sent: JobNotRun (65) for a step that will not run, JobFlags (4) with a
// step's hold and favour flags. Byte forms: docs/wire.md, "Job reports".
#pragma once

#include <cstdint>

#include "base/String.h"
#include "cm/protocol/StepOrders.h"
#include "cm/queues/JobNotRunCommand.h"
#include "cm/records/ReportsAwaitingJobs.h"
#include "trans/AllCommands.h"
#include "trans/InboundTransAction.h"
#include "trans/OutboundTransAction.h"
#include "util/Vector.h"

class cmJob;
class cmMachine;
class cmStep;

// The common base of the schedd's reports.
class InboundScheddTransAction : public InboundTransAction {
  public:
    InboundScheddTransAction(QwStream* stream, Machine* machine);
    // Asks for a dispatch cycle when the report left work pending.
    ~InboundScheddTransAction() override;

    // The banner; then the schedd is marked heard from (and up), or, for
    // the main cluster's forms 174 to 179, the main cluster's state is
    // checked.
    void log_trans_start() override;

    // Reads the jobs of a JobNew or RecurringJobArrived, answers, and hands
    // them to the dispatch thread; the status is the reader's result.
    virtual void receive_steps(bool recurring);

    // The peer's machine record: the schedd, or the sending central manager.
    cmMachine* peer() const;

  protected:
    // The parts every report shares. Each logs what the report's messages
    // say and answers false when the report goes no further.
    // With a command name, a failure logs "Cannot receive ..." for it and
    // sets the status 0; with sayGot the "Got <command> command for" line
    // comes first.
    bool readStepId(string& id, const char* command = nullptr, bool sayGot = false);
    bool readTime(int64_t& t, const string& id = string(), const char* command = nullptr);
    // Answers 1 to the schedd: one XDR int and an end of record.
    void answer();
    // The step of that id in "global_steppath", with a reference, or null.
    cmStep* lookStep(const string& id, const char* fn);
    // The step of that id in "global_steppath", with a reference, or null;
    // with a command name a missing step is logged for it. A step the
    // sender may not report on (reportsOn) is logged and answered as null.
    cmStep* findStep(const string& id, const char* fn, const char* command = nullptr);
    // Whether the sender may report on the step: a schedd only on the steps
    // of its own jobs, another cluster only on the pieces of its steps that
    // run here. Logs the refusal.
    bool reportsOn(cmStep* step, const char* command);
    // Gives the step the report is about (found, refused and logged as
    // findStep does) to the rest of the report's work. A step not known
    // because its schedd's jobs are on their way (a send-all exchange under
    // way) has the work kept until they are admitted
    // (cmMachine::awaiting_reports); so the work holds what it needs, never
    // the transaction.
    void onStep(const string& id, const char* fn, const char* command,
                ReportsAwaitingJobs::Work work);
    // Queues the report for the dispatch thread (taking over the reference)
    // after showing its state to queries.
    static void queue(cmStep* step, int queryState, AllCommands command);

    Vector<cmJob*> jobs_{0, 5};
};

// The reports that are read without the global thread-control lock: all
// but the spool move.
class InboundScheddReport : public InboundScheddTransAction {
  public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void set_thread_control() override;

  protected:
    // The reports that carry only a step id (JobStarting, JobPreempted,
    // JobResumed): read, answered, the step shown in the state and queued.
    void queueStepReport(const char* fn, const char* command, const char* banner, int queryState,
                         AllCommands order);
    // The step id and dispatch time that begin the reports of a dispatch's
    // end (JobCompleted, JobRemoved, JobRejected, JobVacated).
    bool readDispatchReport(const char* command, string& id, int64_t& when);
};

class JobNewCommand : public InboundScheddReport {
  public:
    using InboundScheddReport::InboundScheddReport;
    void do_command() override;
    void receive_steps(bool recurring) override;
};

class RecurringJobArrivedCommand : public InboundScheddReport {
  public:
    using InboundScheddReport::InboundScheddReport;
    void do_command() override;
};

class JobStartingInboundTransaction : public InboundScheddReport {
  public:
    using InboundScheddReport::InboundScheddReport;
    void do_command() override;
    static void do_work(cmStep* step);
};

class JobStartedCommand : public InboundScheddReport {
  public:
    using InboundScheddReport::InboundScheddReport;
    void do_command() override;
    static void do_work(cmStep* step);
};

class JobCompletedCommand : public InboundScheddReport {
  public:
    using InboundScheddReport::InboundScheddReport;
    void do_command() override;
    static void do_work(cmStep* step);
};

class JobRemovedCommand : public InboundScheddReport {
  public:
    using InboundScheddReport::InboundScheddReport;
    void do_command() override;
    static void do_work(cmStep* step);
};

class JobRejectedCommand : public InboundScheddReport {
  public:
    using InboundScheddReport::InboundScheddReport;
    void do_command() override;
    static void do_work(cmStep* step);
};

class JobVacatedCommand : public InboundScheddReport {
  public:
    using InboundScheddReport::InboundScheddReport;
    void do_command() override;
    static void do_work(cmStep* step);
};

class JobPreemptedInboundTransaction : public InboundScheddReport {
  public:
    using InboundScheddReport::InboundScheddReport;
    void do_command() override;
    static void do_work(cmStep* step);
};

class JobResumedInboundTransaction : public InboundScheddReport {
  public:
    using InboundScheddReport::InboundScheddReport;
    void do_command() override;
    static void do_work(cmStep* step);
};

// Transaction 156: a schedd that took over the spool of a fenced schedd
// asks for one job to be moved from the fenced schedd to itself: job id, old
// schedd host, new schedd host (XDR strings). Answered with one int: 1 moved,
// 2 no such job, 3 no machine record for the new schedd (or the sender is
// not the new schedd), 4 the old schedd is not fenced, 5 the new schedd is
// fenced; nothing when a field cannot be read. Runs holding the global
// thread-control lock; takes the Queues lock, then the job's, then each
// step's in turn.
class MoveSpoolJobsInboundTransaction : public InboundScheddTransAction {
  public:
    static constexpr int MOVED = 1;
    static constexpr int NO_JOB = 2;
    static constexpr int NO_NEW_SCHEDD = 3;
    static constexpr int OLD_NOT_FENCED = 4;
    static constexpr int NEW_FENCED = 5;

    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;

  private:
    // The move itself, under the Queues lock: the code to answer.
    int move(const string& jobId, cmMachine* oldSchedd, cmMachine* newSchedd);
};

// Transaction 4: the step's hold and favour flags (masked with 0x1FFD01F)
// and, for peers above version 159, the user hold time and start, above 160
// the system hold start. The acknowledgement must be 1.
class JobFlagsCommand : public OutboundStepTransAction {
  public:
    static constexpr uint32_t kFlagsSent = 0x1FFD01F;
    explicit JobFlagsCommand(cmStep* step);
    void do_command() override;
};

// "UNKNOWN" for 0, else the local time of t.
string dispatch_time_text(int64_t t);
