// The public interface of the core library, as the command programs call it.
// Every request takes the interface version (410) first and answers 0 when
// the daemon accepted it, a negative code otherwise; what it has to tell is
// left in an error object (QwError) for the caller to print and delete.
#pragma once

#include "api/JobManagement.h"
#include "api/QwError.h"
#include "api/QwQuery.h"

class Element;
class Job;

// ---- queries
// A new query object of the kind (QwQueryType), kept by the process object
// until qw_deallocate; null for a kind this library does not ask.
QwQuery* qw_query(int type);
// 0 on success (see QwQuery::setRequest).
int qw_set_request(QwQuery* query, int flag, char** list, int unused);
// The first object of the answer, the count and the code (0 or negative).
Element* qw_get_objs(QwQuery* query, int daemon, const char* host, int* count, int* code);
Element* qw_next_obj(QwQuery* query);
// A copy of the field spec of the object, by the field's kind: an integer
// into *(int*)out, a 64-bit one into *(int64_t*)out, a real into
// *(double*)out, a text into *(char**)out (freed by the caller with free),
// a list of texts into *(char***)out (null-terminated; free_strings frees
// it), a sub-object into *(Element**)out (kept by its object). 0 when
// delivered, -1 when the object has no such field.
int qw_get_data(Element* object, int spec, void* out);
void free_strings(char** list);
int qw_free_objs(QwQuery* query);
int qw_deallocate(QwQuery* query);

// ---- requests
// Asks the central manager for one dispatch cycle now. 0 accepted; the
// central manager's refusals (-4 its dispatch interval is not 0, -7 the
// requester is no administrator); -1 when it cannot be reached or did not
// answer, -2 for an interface version other than 410.
int qw_run_scheduler(int version, QwError** error);

// The fair-share request of qwfs: operation 1 saves the central manager's
// table into savedir (a file named for the time of the save, on the central
// manager's machine); 0 clears it, or restores it from savedfile when one is
// named (a full path there). 0 done (a save adds the file's name to error as
// information), else the central manager's code (-41 not an administrator,
// -39 not the backfill scheduler, -40 fair share off, -43 cannot write, -42
// cannot read, -38 a schedd is down), -6 when it cannot be reached or did
// not answer, -2 for an interface version other than 410.
struct QW_FAIRSHARE_PARAM {
    int operation;
    char* savedir;
    char* savedfile;
};
int qw_fair_share(int version, QwError** error, QW_FAIRSHARE_PARAM* request);

// Preempts (type 0) or resumes (type 1) the job steps each record selects:
// its users, hosts (the schedd machines; the local machine when only users
// are named) and job list ("host.job.step" or "host.job"; the host is the
// local machine when the word has none). method is a value of
// preemptMethodEnum, or -1 for the default (suspend). One PreemptJob request
// per record to the central manager. 0 when every record was accepted; the
// central manager's refusal (-1), -1 when it cannot be reached, -3 for a word
// of the job list that is no id, -2 for an interface version other than 410.
struct QW_PREEMPT_PARAM {
    int type;
    int method;
    char** user_list;  // null-terminated, or null
    char** host_list;
    char** job_list;
};
int qw_preempt_jobs(int version, QwError** error, QW_PREEMPT_PARAM** list);
// The preempt method of a name: "su" suspend 0, "vc" vacate 1, "rm" remove
// 2, "sh" system hold 3, "uh" user hold 4; -1 for any other.
int preemptMethodEnum(const char* name);

// Moves each record's job to the cluster it names (one MoveJob request per
// record to the central manager). 0 when every move was accepted; the
// central manager's refusal (-1 not allowed, -2 no such job, -32 the job's
// steps cannot move now) with its reason in the error object, -1 when it
// cannot be reached, -2 for an interface version other than 410.
struct QW_MOVEJOB_PARAM {
    char* cluster_name;
    char* job_id;
};
int qw_move_job(int version, QwError** error, QW_MOVEJOB_PARAM** list);

// The checkpoint of one job step, asked of the schedd that owns the step's
// job (the host part of the step id). The record is the caller's; the
// library sets result (the checkpoint's own outcome when waited for, 0 for
// success) and error_data->error_text (a malloc'd text the caller frees).
// 0 when the schedd took the request (and, when waiting, the outcome came),
// 1 when it took it but no outcome came, -1 when it refused or cannot be
// reached.
struct QW_CKPT_ERROR {
    char* error_text;
    int fields[4];
};
struct QW_CKPT_PARAM {
    int version;        // 410
    char* step_id;      // host.job.step
    int ckpt_type;      // 0 go on, 1 terminate after it, 2 user hold after it
    int wait;           // 1 wait for the outcome
    int unused2;        // 2
    QW_CKPT_ERROR* error_data;
    int result;
    int unused[2];
};
int qw_ckpt(QW_CKPT_PARAM* record);
// Whether the process runs under a checkpoint environment of its own
// (never, on this system).
bool qw_is_UVR();

// Changes one attribute of one job step: the first modification of the list
// (its code, a QwModifyParms::Type, and its value: a pointer to an int for
// the codes whose value is a number, else a text) of the first step of the
// list, asked of the central manager of the local cluster or of the cluster
// QW_CLUSTER_LIST names. A start date ("YYYY-MM-DD HH:MM[:SS]") and a
// wall-clock limit ("hard[,soft]") go as the integers the central manager
// reads. 0 when the step was changed; -29 when it was, with messages in the
// error object; the central manager's refusal (its code, with its reason in
// the error object), -1 when it cannot be reached or a value cannot be
// read, -2 for an interface version other than 410.
struct QW_MODIFY_PARAM {
    int code;
    void* value;
};
int qw_modify(int version, QwError** error, QW_MODIFY_PARAM** modifications, char** steps);

// Submits the job command file to the user's schedd, which numbers the job
// and hands it to the central manager. *management receives the object that
// keeps the submission (the caller deletes it), *job the job as the file made
// it (kept by *management; null when management is null). With a monitor
// program the schedd runs it with the argument at the end of each step. QW_CLUSTER_LIST (cluster names, or
// "any") and QW_CLUSTER_OPTION ("scale_across") are read from the
// environment. The two constants are kept for callers (10 and 1). 0 when
// the job was submitted; JobManagement's codes, or the schedd's refusal.
int qw_submit_xtnd(const char* file, JobManagement** management, Job** job,
                   const char* monitorProgram, const char* monitorArgument, int unused10,
                   void* unusedNull, QwError** error, int unused1);

// Copies standard input into a new file of its own (mode 0600, made by
// mkstemp under $TMPDIR, else /tmp) and answers its name, a copy the caller
// frees; null when standard input cannot be saved.
char* write_stdin();
// Removes a file write_stdin made.
int rm_temp_file(const char* name);

// Prints the error object's messages on standard output (destination 1).
void qw_error(QwError** error, int destination);
