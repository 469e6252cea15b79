// Job and step identifiers as users write them, host names as the commands
// compare them, and the check that a command-line word is plain ASCII.
#pragma once

#include "base/String.h"

// One job or step: the schedd host that owns the job, the job's number at
// that schedd and the step's number in the job (-1: the whole job). A job
// number of 0 ends an array of identifiers.
struct PROC_ID {
    int job_number;
    int step_number;
    char* host;
};

// Reads "host.jobid.stepid", "host.jobid", "jobid.stepid" or "jobid": the
// job and step numbers are the last one or two words of digits, the host
// what stands before them (the local machine when nothing does); a host
// that is an address of four numbers stays whole ("127.0.0.2.1" is a job). Null for a
// word that is no identifier (no job number above 0, an empty part, a step
// number that does not fit). The answer and its host stay the library's.
PROC_ID* ConvertToProcId(char* word);

// Replaces the name by the host's canonical name when the resolver knows
// one; answers 0 (the name is left alone when it does not).
int adjustHostName(string& name);

// 0 when every byte of the word is in the ASCII set; 1 otherwise.
int nls_verify_string(const char* program, const char* word);
