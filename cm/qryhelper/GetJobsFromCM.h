// The query helper's refresh request: the job query for all jobs (31) to the
// central manager of its own machine, under the user name "qryhelper", whose
// answer is every job with its steps. The central manager knows the helper
// by its connection (a daemon on the Unix-domain socket), and answers it
// itself. The received jobs go to the caller's list; the completion lock,
// taken when the request is made, is given back when the transaction goes,
// whether it ran, failed or was dropped unsent.
#pragma once

#include <atomic>

#include "trans/OutboundTransAction.h"
#include "util/UiList.h"

class Job;
class QueryParms;
class Semaphore;

class GetJobsFromCM : public OutboundTransAction {
  public:
    // parms, received and complete outlive the transaction; *complete is
    // set when the whole answer (up to its ending integer) was read.
    GetJobsFromCM(QueryParms* parms, UiList<Job>* received, Semaphore* done,
                  std::atomic<bool>* complete);
    ~GetJobsFromCM() override;

    void do_command() override;
    // Never sent again: the next period asks anew.
    int reInit(int failures) override;

    // The refresh request's parameters: all jobs, the user list "qryhelper".
    static void fillParms(QueryParms& parms);

  private:
    int exchange();

    QueryParms* parms_;
    UiList<Job>* received_;
    Semaphore* done_;
    std::atomic<bool>* complete_;
};
