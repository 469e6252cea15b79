// The lists that option words become: names, hosts, job and step ids, and
// cluster names. Each routine takes a cursor into a null-terminated array of
// words; "the words" are those from the cursor up to the first word that is
// null or begins with "-", and the cursor is left on that word.
//
// A word list is a null-terminated array of copies (strdup), with room for
// 128 words at first and 32 more at a time; an identifier array holds
// PROC_ID records closed by a record of zeros, with the same room. The
// caller owns both (free_word_list, free).
#pragma once

#include "api/ProcId.h"
#include "base/String.h"
#include "util/SimpleVector.h"

class QwCluster;

// Null when the cursor is at the end of the array; an empty list when the
// first word begins with "-".
char** GetStrings(char*** cursor);
char** GetStrings2(char*** cursor, int* count);
// With canonical 1 each host is first made canonical (adjustHostName).
char** GetHosts(char*** cursor, int canonical);
char** GetHosts2(char*** cursor, int* count);

// Every remaining word of the array (also words beginning with "-") as an
// identifier. 1 with *out set (only the closing record when there is no
// word); 0 with *out null after 7430-232 for the first word that is no
// identifier, or after 7430-010.
int GetProcs(char*** cursor, PROC_ID** out);
// The words only, each first cut at its first "@" (in place); the count.
int GetProcs2(char*** cursor, PROC_ID** out, int* count);

// Step ids "host.job.step" of the records with a step, job ids "host.job" of
// the records of whole jobs; records with a negative job number, no host, a
// host of 256 characters or more, or a step below -1 are passed over. 1 with
// both lists set; 0 with both null for no records or exhausted memory.
int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids);
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* step_count,
                           int* job_count);

// The words as cluster names for -X, appended once each in the order
// given: "any" ends the command (status 1), "all" stands for the local
// cluster and every other cluster reached by inbound and outbound hosts.
void GetClusters(char*** cursor, QwCluster* local, SimpleVector<string>& clusters);

// What -X asks of the local cluster: a multi-cluster configuration with a
// record of its own. Without one the command prints "No multicluster
// environment found." and ends with status (0 for the listings).
void RequireMultiCluster(QwCluster* local, int status = 0);

void free_word_list(char** list);
