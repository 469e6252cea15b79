// QueryJobs (31) and QueryJobSchedd (147): the job query of qwq and of a
// schedd. The central manager selects the steps the request names and sends
// their jobs, each job once and with only its selected steps, then the
// ending integer (1 when the requester is an administrator).
//
// With the query helper enabled the central manager does not answer a
// user's query: handOff passes it, with the client's connection, to the
// helper (QueryHandOff), which answers with this same code over its copy of
// the jobs. A query the helper cannot take is answered here. The helper's
// own refresh is always answered here; it is known by its connection (a
// local daemon on the Unix-domain socket), never by the name it gives.
//
// Before it answers, a query brings the waiting queues' positions up to
// date (not a schedd's 147, nor a query whose field list leaves them out);
// each selected step's list of the steps it waits to see preempted is made
// current, and, when the options ask for it (CLASS_LIMIT_MARK), its flag
// CLASS_AT_RUNNING_LIMIT says whether its class runs as many steps as it
// may.
//
// The whole queue (QueryParms::ALL, what qwq asks) is answered from the
// bytes that QueryAnswerShare keeps for every client asking at once: one of
// them builds them (the marks above, then every job encoded into memory)
// and each writes them to its own connection, holding no lock of the
// daemon's meanwhile. The build takes the job-start collection's lock once
// for all its steps, not once a step.
//
// Runs on the listener's thread without the thread-control lock: a query
// relies on the named locks and never waits for the dispatch cycle.
// Locks, in order: "global_steppath" (read, only while the steps are
// collected), a job's step-list lock (read), the job-start collection's
// lock (read) then a step's write lock (the selection's marks), a step's
// lock (read, while it is sent).
#pragma once

#include <unordered_set>

#include "cm/commands/UserCommand.h"

class Job;
class QueryParms;

class QueryJobs : public UserCommand {
  public:
    using UserCommand::UserCommand;

    // The request's option that asks for the class mark below.
    static constexpr int CLASS_LIMIT_MARK = 0x1;
    // The step's flag: its class has a running-step limit and runs that many.
    static constexpr uint32_t CLASS_AT_RUNNING_LIMIT = 0x4000000;
    // The queue positions' field numbers; a field list without either asks
    // for no renumbering.
    static constexpr int QUEUE_POSITION_FIELDS[2] = {40114, 40115};

    void set_thread_control() override;
    void do_command() override;
    // Every element but a step that is not selected, unless all jobs are asked.
    int enableRoute(Element* e) override;
    Vector<int>* specificationVector() override;
    int validateFailure() override;
    int check_step(cmStep* step) override;
    // Every step of the job passes check_step (under its step-list lock).
    bool check_job(Job* job);

  protected:
    // Passes the query to the query helper; false when it is answered here.
    virtual bool handOff(QueryParms& parms);
    // The answer from this process's step index: the selection, the jobs and
    // the ending integer on the stream.
    void answerLocally(QueryParms& parms);
    // Whether the request is the query helper's refresh.
    bool isHelperRefresh(QueryParms& parms) const;

  private:
    // Whether the step passes the filters the query flags ask for.
    bool passesFilters(cmStep* step) const;
    // The steps of the flag TOP_DOGS: every top dog of the last cycle (a
    // member of a coscheduled set brings the set) that check_step takes,
    // each with a reference.
    std::vector<cmStep*> topDogSteps(const char* label);
    // Whether the answer should show current queue positions.
    bool wantsQueuePositions(bool fromSchedd) const;
    // The marks check_step keeps on a selected step.
    void refreshPreemptWaitList(cmStep* step);
    void markClassLimit(cmStep* step);
    // Sends the jobs of the selected steps, each once; answers the send result.
    int route_joblist(const std::vector<cmStep*>& steps);
    // The whole queue from the share; false when it must be answered here
    // (the bytes could not be made).
    bool answerWholeQueue(bool fromSchedd, uint32_t routeFlag);
    // The marks of check_step on every step of a whole-queue answer: the
    // job-start collection's lock taken once for all of them, a step's
    // write lock only where its wait list is out of date.
    void markAll(const std::vector<cmStep*>& steps);
    int sendEnding();

    int flags_ = 0;
    int options_ = 0;
    Vector<string> classList_{0, 5};
    Vector<string> groupList_{0, 5};
    Vector<string> reservationList_{0, 5};
    Vector<int> specifications_{0, 5};
    std::unordered_set<const Element*> selected_;
};
