// The submission of one job: the job command file read into a job record,
// the user's identity and host put on it, the schedd chosen, the job handed
// over and the schedd's answer taken (docs/wire.md, "Job submission"). The
// object keeps the job it made; deleting it deletes the job.
#pragma once

#include <memory>
#include <string>

#include "api/ApiTargets.h"
#include "trans/AllCommands.h"

class Job;
class QwError;
class QwStream;

// What a schedd is told with a job.
struct SubmitRequest {
    std::string monitorProgram;   // run at the end of each step ("" none)
    std::string monitorArgument;  // its argument
    std::string clusterList;      // the clusters the user named (QW_CLUSTER_LIST)
    std::string clusterOption;    // "scale_across" or ""
};

// What the schedd answered.
struct SubmitReply {
    int code = 0;            // 0 accepted, else the schedd's refusal
    int jobNumber = 0;       // the number it gave the job
    std::string scheddHost;  // the schedd's machine name, the job id's first part
    int64_t queueDate = 0;
    std::string reason;  // why it refused
};

class JobManagement {
  public:
    // The transaction a job is submitted as.
    static constexpr AllCommands kSubmitTransaction = AllCommands::SubmitJob;

    // Results of submit() besides a schedd's own refusal code.
    static constexpr int OK = 0;
    static constexpr int FAILED = -1;       // the library could not go on
    static constexpr int UNREADABLE = -2;   // the job command file cannot be read
    static constexpr int INVALID = -3;      // the job command file is wrong
    static constexpr int NO_SCHEDD = -4;    // no schedd to take the job
    static constexpr int UNREACHABLE = -5;  // the schedd did not take the conversation

    JobManagement();
    ~JobManagement();

    // Submits the file; the messages go to *error (made when needed).
    int submit(const char* file, const SubmitRequest& request, QwError** error);
    // The job made of the file (null before submit, or when it was refused).
    Job* job() const { return job_.get(); }
    const ApiTarget& schedd() const { return schedd_; }

    // The request's record and the answer's, as both ends read and write them.
    static int routeRequest(QwStream& s, Job*& job, SubmitRequest& request, int* version);
    static int routeReply(QwStream& s, SubmitReply& reply);

  private:
    std::unique_ptr<Job> job_;
    ApiTarget schedd_;
};
