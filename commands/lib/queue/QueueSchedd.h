// qwq -x: the jobs asked of the schedds, which hold their full records,
// rather than of the central manager. The planning finds which schedd holds
// each named job or step (by asking the central manager), or which schedds
// to ask when no job is named (those the central manager does not know as
// down), and makes one query record per schedd; the text lists it uses are
// null-terminated arrays of owned texts.
#pragma once

#include "base/String.h"
#include "util/Vector.h"

// One schedd's query: its host and the job ("host.jobid") and step
// ("host.jobid.stepid") identifiers to ask it for (none: as the command
// line selects).
struct SCHEDD_QUERY {
    char* host;
    char** jobs;
    char** steps;
    char** extra;  // always none
};

// The entries before the first none; 0 for none.
int size_of_list(void** list);
// A new list holding a copy of text; none for no text.
char** create_new_list(const char* text);
// Appends a copy of text unless the list holds it already (or either is none).
void add_string_to_list(char*** list, const char* text);
// Frees a list and its texts.
void free_text_list(char** list);

// The names of the machines whose schedd the central manager does not know
// as down, in its order: their number, 0 when it answered none, -1 when it
// answered that nothing matched. Ends the command when it cannot be asked.
int getActiveScheddList(Vector<string>& names);

// With a job or step list: one record per schedd that holds some of them
// (identifiers the central manager does not know are dropped); without:
// one record per host (the hosts given, else the local machine). Null-ended;
// free with FreeScheddRecords.
SCHEDD_QUERY** CreateScheddRecords(char** jobs, char** steps, char** hosts, char** extra);
void FreeScheddRecords(SCHEDD_QUERY** records);

class Job;
// -x -d: the job's command file as its user wrote it, under a line naming
// the job; the no-status message for a job that came without one.
void DisplayUsersJCF(Job* job);
