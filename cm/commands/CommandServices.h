// What the user commands ask of the daemon beyond the state they read
// themselves (RecordState, QueueState, DispatchState): the step queues'
// filings, the starts and resumes, the dispatch thread's requests. The cm
// object implements it (cm/daemon/CommandsServed.cpp) and installs it with
// its parts, so that the commands never include the whole daemon.
//
// The filings are called with the Queues lock and the step's write lock
// held, as the queues require; the cycle requests take only the dispatch
// event's lock.
#pragma once

#include <string>

#include "base/String.h"
#include "cm/records/Installed.h"

class ScanSteps;
class UserRec;
class cmMachine;
class cmStep;
template <class T>
class Vector;

class CommandServices : public Installed<CommandServices> {
  public:
    virtual ~CommandServices() = default;

    // ---- the step queues (Queues lock and step write lock held)
    virtual void dequeue_step(cmStep* step) = 0;
    virtual void enqueue_step(cmStep* step) = 0;
    // Decides anew whether the step counts as queued and files it in its
    // class records' queues.
    virtual void add_to_user(cmStep* step) = 0;
    // 1 when the step was in the system-preempted queue (and left it).
    virtual int dequeue_systempreempted(cmStep* step) = 0;
    virtual void enqueue_step_user_preempted(cmStep* step) = 0;
    virtual void enqueue_step_system_preempted(cmStep* step) = 0;
    // 1 when the step was in the user-preempted queue (and left it).
    virtual int dequeue_userpreempted(cmStep* step) = 0;
    // The queue dump of debug category 0x4000000.
    virtual void show_queues(cmStep* step) = 0;
    // Pending, dispatch time and the job-start order to its schedd.
    virtual void start_step(cmStep* step) = 0;

    // ---- the scans of the selection (no lock held): the steps the check
    // accepts, each with a reference, appended to steps. Those of one
    // schedd machine, and those of one job (the id as the job index keys it).
    virtual void scan_steps(Vector<cmStep*>* steps, cmMachine* schedd, ScanSteps* check) = 0;
    virtual void scan_steps(Vector<cmStep*>* steps, string* job_id, ScanSteps* check) = 0;
    // Every step of the user's class-user records, queued and not queued
    // (the Queues lock held).
    virtual void scan_steps(Vector<cmStep*>* steps, UserRec* user, ScanSteps* check) = 0;

    // ---- the dispatch thread (no lock held)
    // Hands the work a command left (the pending-work mark) to the
    // dispatch thread.
    virtual void tapNegotiatorThread() = 0;
    // Asks for a dispatch cycle now: posts the dispatch event unless it is
    // posted already. who names the requester in the trace.
    virtual void requestCycle(const char* who) = 0;

    // A step that a scale-across main cluster sent here is acted on there:
    // the command is handed to that cluster. Called after the Queues lock
    // is given back (the hand-over may wait for the other cluster).
    virtual void forward_to_main_cluster(const char* command, cmStep* step) = 0;

    // ---- the job query (no lock held)
    // Numbers the waiting steps of each queue whose order changed since the
    // last numbering, so that a query shows current queue positions.
    virtual void update_queue_info() {}

    // ---- the query helper
    // The path of the query helper's socket while job queries are handed to
    // it (QRYHELPER_ENABLED), else empty.
    virtual std::string queryHelperSocket() { return {}; }

  protected:
    CommandServices() = default;
};
