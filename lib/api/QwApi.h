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
