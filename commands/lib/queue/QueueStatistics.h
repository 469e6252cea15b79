// qwq -w: the workload manager's CPU and memory statistics of running steps,
// asked of the startd of each machine a step runs on, and the statistics
// block of one step on one machine.
#pragma once

class QwQuery;
class RxqStat;

// The statistics of one step on one host (-w -h HOST STEPID): 0 after a
// report or a message, -1 after a failed exchange (the exit status then 1).
int ProcessRxqStat(char** hosts, char** steps);
// The statistics of every running step of the jobs the central manager
// answers to query (with its request put): each step's banner, then its
// block for each of its machines. 0, or -1 without a query (status 1).
int ProcessJobsForRxqStat(QwQuery* query);
// The block of one host: 0, or -1 without statistics.
int DisplayRxqStatInfo(const char* host, RxqStat* statistics);
