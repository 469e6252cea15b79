// qwq: lists the jobs and job steps of the queue, one cluster after another
// when several are named with -X.
//
//   qwq [-?] [-H] [-v] [-W] [-x [-d]] [-s] [-p] [-l] [-w] [-X {cluster_list | all}]
//       [-j joblist | joblist] [-u userlist] [-h hostlist] [-c classlist]
//       [-R reservationlist] [-f category_list] [-r category_list] [-b]
//
// The command's state lives in module-level variables for the whole run
// (the command is single-threaded), shared with its listings.
#pragma once

#include "base/String.h"
#include "util/SimpleVector.h"

struct QWQ_STATUS_LINE;

// Options and modes.
extern int Cmd_Debug;     // -D
extern int W_option;      // -W: columns widen to their widest value
extern int X_option;      // -X
extern int schedd_query;  // -x
extern int query_main;    // the cluster asked is the scale-across main cluster
extern int query_all_jobs;  // no selecting list: "in queue" rather than "in query"
extern int first_trip;      // 1 until a listing's header is printed
// Query modes: 1 standard, 2 extended (-x), 4 why not running (-s), 64
// workload statistics (-w), 128 Kestrane (-b), 256 preemption history (-p).
extern int query_mode;
// Listing kinds: 1 long, 2 standard, 4 custom, 8 raw, 64 job command file.
extern int listing_kind;
extern char** Host_List;
extern int Host_List_len;
extern SimpleVector<string> cluster_list;
extern string cluster_name;
extern string local_cluster_name;
// The central manager asked: the one the file Quern_CM names, else the
// configuration's first.
extern string activeCM;
extern string OfficialHostname;

// The steps of all answers, by class.
extern int TotalJobSteps_qwqx;
extern int WaitingJobSteps_qwqx;
extern int PendingJobSteps_qwqx;
extern int RunningJobSteps_qwqx;
extern int HeldJobSteps_qwqx;
extern int PreemptedJobSteps_qwqx;

// The usage line; with a non-zero exitFlag the command ends with status 1.
void usage(int exitFlag);
// The usage line and the help text; the command ends with status 0.
[[noreturn]] void extended_usage();

// The central manager's name as the file Quern_CM gives it, fit to be a
// host name: trailing blanks and line ends cut ("" for none).
string cm_host_from_file(const char* record);

int qwq_main(int argc, char** argv);
